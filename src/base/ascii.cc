/*
 * Out-of-line ASCII helpers: the string Lower and EqualFold map each byte through the char Lower,
 * and the three trims share one routine that strips a given byte set from both ends.
 */
#include "base/ascii.h"

namespace rv::ascii {
namespace {

std::string_view TrimAny(std::string_view text, std::string_view chars) {
  const size_t begin = text.find_first_not_of(chars);
  // Empty or wholly in the set: an empty view, before find_last_not_of would also give npos.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view TrimSpace(std::string_view text) { return TrimAny(text, " \t\n\v\f\r"); }
std::string_view TrimBlankTabCrLf(std::string_view text) { return TrimAny(text, " \t\r\n"); }
std::string_view TrimBlankTab(std::string_view text) { return TrimAny(text, " \t"); }

}  // namespace rv::ascii
