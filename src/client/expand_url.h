// Placeholders in request paths ("{{.project_id}}").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv::client {

// Fills the template's placeholders with the values, as their plain text
// (no URL escaping: callers escape ids before they pass them). On failure
// the error is "cannot parse %v:%w" or "cannot apply template %v to %v:%w";
// callers that want the template back use it unchanged.
Result<std::string> ExpandURL(std::string_view url_template,
                              const std::map<std::string, std::string>& values);

}  // namespace rv::client
