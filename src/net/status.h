// HTTP status phrases and content-type checks.
#pragma once

#include <string>
#include <string_view>

namespace rv::net {

// The standard reason phrase of a status code ("Not Found" for 404); empty
// for a code without one.
std::string_view StandardReason(int code);

// True for "application/json" and any "<type>/<subtype>+json", letter case
// and parameters ("; charset=utf-8") ignored.
bool IsJsonContentType(std::string_view content_type);

}  // namespace rv::net
