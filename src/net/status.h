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

// True for a web page: "text/html" or "application/xhtml+xml", letter case
// and parameters ignored. Where JSON is expected such a reply is a failure
// (a proxy's login page, say), not an empty result.
bool IsPageContentType(std::string_view content_type);
// What a failure says of such a reply: `content type "text/html" is a page,
// not JSON`.
std::string PageInsteadOfJson(std::string_view content_type);

}  // namespace rv::net
