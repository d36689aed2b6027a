// ASCII-only case mapping, trimming and hexadecimal digits: bytes outside
// 'A'..'Z' keep their case, whatever the locale, and UTF-8 sequences pass
// through untouched. The trims differ only in which bytes they remove; each
// name says its set. (Unicode white space: utf8::TrimSpace.)
#pragma once

#include <string>
#include <string_view>

namespace rv::ascii {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string Lower(std::string_view text);
// Equal once both sides are Lower-ed.
bool EqualFold(std::string_view a, std::string_view b);

// Without blank, \t \n \v \f \r (the C locale's white space) at either end.
std::string_view TrimSpace(std::string_view text);
// Without blank, \t, \r and \n at either end; \v and \f stay.
std::string_view TrimBlankTabCrLf(std::string_view text);
// Without blanks and tabs at either end (the optional white space around an
// HTTP header value).
std::string_view TrimBlankTab(std::string_view text);

// The value of the hexadecimal digit `c` ('0'..'9', 'a'..'f', 'A'..'F'), or
// -1 for every other byte. Inline, so that the escape loops of the readers
// (the fast JSON reader's "\u" escapes) keep it in place; a byte taken
// unsigned, as the fast reader reads it, leaves its loop as it was.
constexpr int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace rv::ascii
