// The standard base64 alphabet with padding (RFC 4648 section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rv {

void AppendBase64(std::string_view data, std::string* out);
std::string Base64(std::string_view data);
// Decodes padded or unpadded text; nullopt on a character outside the
// alphabet, on a last group of one character and on a last group whose
// unused bits are not zero ("AB==": only the canonical "AQ==" is accepted).
// What follows the first "=" is not read.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace rv
