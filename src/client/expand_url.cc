/*
 * Parses the URL template, executes it with a JSON object of the string values, and wraps a parse
 * or execution failure in an error quoting the template text.
 */
#include "client/expand_url.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text_template.h"

namespace rv::client {

Result<std::string> ExpandURL(std::string_view url_template,
                              const std::map<std::string, std::string>& values) {
  auto parsed = ParseTemplate("url", url_template);
  if (!parsed) return Fail(Errorf("cannot parse %v:%w", url_template, parsed.error()));
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [k, v] : values) data[k] = v;
  auto text = parsed->Execute(data);
  if (!text)
    return Fail(Errorf("cannot apply template %v to %v:%w", url_template, values, text.error()));
  return *text;
}

}  // namespace rv::client
