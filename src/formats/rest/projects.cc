#include "formats/rest/projects.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace rv::formats {
namespace {

// The unit that case folding compares at text[*pos], advancing *pos: the
// simple case fold of a code point, or, for a byte that is not UTF-8, a value
// outside Unicode that only the same byte yields.
char32_t NextFoldUnit(std::string_view text, size_t* pos) {
  char32_t rune;
  const size_t n = utf8::Decode(text, *pos, &rune);
  const unsigned char byte = static_cast<unsigned char>(text[*pos]);
  *pos += n;
  if (rune == utf8::kRuneError && n == 1) return 0x110000 + byte;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(rune), U_FOLD_CASE_DEFAULT));
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFoldUnit(a, &i) != NextFoldUnit(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool MatchNameOrID(const NamedEntity* entity, std::string_view value, NameMatch mode) {
  if (entity == nullptr) return false;
  if (value == entity->id) return true;
  if (mode == NameMatch::kExact) return value == entity->name;
  return EqualFold(value, entity->name);
}

}  // namespace rv::formats
