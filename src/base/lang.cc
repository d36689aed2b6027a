/*
 * Maps a language name to its canonical name. An exact alias in kLanguages wins first, then the
 * first alias that EqualFold matches under simple case folding, and otherwise ToUpper of the name.
 * Both helpers walk UTF-8 with utf8::Decode and treat a kRuneError of length 1 as a raw byte kept
 * as itself.
 */
#include "base/lang.h"

#include <unicode/uchar.h>

#include <utility>

#include "base/utf8.h"

namespace rv {
namespace {

// Searched in order; the first hit wins.
constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"C_Cpp", "CXX"},
    {"C", "CXX"},
    {"C#", "CSHARP"},
    {"KOTLIN", "KOTLIN"},
    {"cs", "CSHARP"},
    {"CS", "CSHARP"},
    {"Python", "PYTHON"},
    {"Go", "GO"},
    {"go", "GO"},
    {"Java", "JAVA"},
    {"VisualBasic", "VISUALBASIC"},
    {"VB", "VISUALBASIC"},
    {"JS", "JAVASCRIPT"},
    {"JavaScript", "JAVASCRIPT"},
};

// Equality under simple Unicode case folding, code point by code point. An
// invalid byte equals only the same byte.
bool EqualFold(std::string_view a, std::string_view b) {
  // Separate indices are needed because folded pairs can differ in length: KELVIN SIGN takes three
  // bytes, 'k' one.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    const size_t na = utf8::Decode(a, i, &ra);
    const size_t nb = utf8::Decode(b, j, &rb);
    // A real U+FFFD decodes with length 3; only length 1 marks an invalid byte.
    const bool bad_a = ra == utf8::kRuneError && na == 1;
    const bool bad_b = rb == utf8::kRuneError && nb == 1;
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && a[i] == b[j])) return false;
    } else if (ra != rb && u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
                               u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += na;
    j += nb;
  }
  // A match must use up both strings, so a prefix of the other does not count.
  return i == a.size() && j == b.size();
}

std::string ToUpper(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    const size_t n = utf8::Decode(name, i, &r);
    // An invalid byte is copied as it is: "a\xffb" becomes "A\xffB".
    if (r == utf8::kRuneError && n == 1) {
      out.push_back(name[i]);
    } else {
      utf8::Append(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string NormalizeLang(std::string_view name) {
  for (const auto& [alias, canonical] : kLanguages) {
    if (alias == name) return std::string(canonical);
  }
  // The fold pass runs only after the exact pass, so an exact alias wins over any earlier alias
  // that only folds to the name.
  for (const auto& [alias, canonical] : kLanguages) {
    if (EqualFold(alias, name)) return std::string(canonical);
  }
  return ToUpper(name);
}

}  // namespace rv
