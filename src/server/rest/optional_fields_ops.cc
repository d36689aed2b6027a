/*
 * Converts an optional-fields map to and from JSON text, lists its keys and reads string values
 * from it. In the readers, a null pointer counts as no fields.
 */
#include "server/rest/optional_fields_ops.h"

namespace rv::formats::optional_fields {

std::string MarshalBinary(const OptionalFields* fields) {
  // A single NUL byte stands for no fields, and UnmarshalBinary reads it back as such.
  if (fields == nullptr || fields->empty()) return std::string(1, '\0');
  OrderedJson object = OrderedJson::object();
  // std::map iterates in ascending byte order, the order of the text.
  for (const auto& [name, value] : *fields) object[name] = OrderedJson(value);
  return JsonText(object);
}

Result<void> UnmarshalBinary(OptionalFields* fields, std::string_view data) {
  // Empty data or that NUL byte leaves *fields untouched rather than clearing it. A parse failure
  // returns before the assignment, so *fields is kept then too.
  if (data.empty() || data == std::string_view("\0", 1)) return {};
  *fields = RV_TRY(FromJsonText<OptionalFields>(data));
  return {};
}

std::string StringValue(const OptionalFields* fields, std::string_view key,
                        std::string_view fallback) {
  if (fields == nullptr) return std::string(fallback);
  const auto it = fields->find(std::string(key));
  if (it == fields->end() || !it->second.is_string()) return std::string(fallback);
  return it->second.get<std::string>();
}

std::optional<std::vector<std::string>> Keys(const OptionalFields* fields) {
  // An empty map gives nullopt, not an empty vector.
  if (fields == nullptr || fields->empty()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(fields->size());
  for (const auto& [name, value] : *fields) keys.push_back(name);
  return keys;
}

std::optional<OptionalFields> FilterNull(const OptionalFields* fields) {
  if (fields == nullptr) return std::nullopt;
  OptionalFields kept;
  for (const auto& [name, value] : *fields) {
    if (!value.is_null()) kept.emplace(name, value);
  }
  // A map whose values are all null gives nullopt, just as a null pointer does.
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace rv::formats::optional_fields
