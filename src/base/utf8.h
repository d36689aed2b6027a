// UTF-8 decoding and validation, and the Unicode classes of code points
// that the program tells apart: white space, letters and digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rv::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at text[pos]. An invalid or truncated sequence
// decodes as kRuneError of length 1, so every byte is consumed exactly once.
// Returns the length in bytes (0 at the end of the text).
size_t Decode(std::string_view text, size_t pos, char32_t* rune);
// Decodes the code point that ends the text, as Decode would read it from
// its first byte. A tail that is not one well-formed code point decodes as
// kRuneError of length 1, its last byte. Returns the length in bytes (0 for
// an empty text).
size_t DecodeLast(std::string_view text, char32_t* rune);

// How many bytes at the end of the text start a character that needs more:
// a first byte of a sequence of several bytes and fewer continuation bytes
// than it announces, as where a text was cut by bytes; 0 after a whole
// character or a byte that starts none.
size_t CutTail(std::string_view text);

// Whether the text is well-formed UTF-8 (no surrogates, no overlong forms).
bool Valid(std::string_view text);

// Appends the UTF-8 form of a code point (kRuneError for invalid ones).
void Append(std::string& out, char32_t rune);

// A letter (general category L) or a decimal digit (Nd) of any script, as
// the Unicode character database says; kRuneError and values that are no
// code point are neither.
bool IsLetterOrDigit(char32_t rune);

// Unicode white space: blanks, \t \n \v \f \r, U+0085, U+00A0 and the
// other space separators (not U+200B).
bool IsSpace(char32_t rune);
// The text without Unicode white space at either end. An invalid byte is not
// white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace rv::utf8
