// Operations on OptionalFields, a marker's additional attributes. An absent
// map is a null pointer. The operations live in namespace optional_fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "formats/rest/markers.h"

namespace rv::formats::optional_fields {

// The stored form: the single byte 0x00 for an empty or absent map, else the
// map's compact JSON text (JsonText).
std::string MarshalBinary(const OptionalFields* fields);

// Reads the stored form: empty data or the single byte 0x00 leaves the map
// as it is; otherwise the JSON object replaces the map (JSON null empties
// it). Data that is not a JSON object fails and leaves the map unchanged.
Result<void> UnmarshalBinary(OptionalFields* fields, std::string_view data);

// The value under key when it is a JSON text, else fallback.
std::string StringValue(const OptionalFields* fields, std::string_view key,
                        std::string_view fallback);

// The names in ascending byte order; absent for an empty or absent map.
std::optional<std::vector<std::string>> Keys(const OptionalFields* fields);

// A new map without the entries whose value is JSON null; absent when no
// entry is left.
std::optional<OptionalFields> FilterNull(const OptionalFields* fields);

}  // namespace rv::formats::optional_fields
