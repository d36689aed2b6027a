/*
 * Decodes UTF-8 one code point at a time from either end of a text. Decode is the base of the
 * other functions: DecodeLast finds a lead byte and checks it with Decode, Valid and TrimSpace
 * walk texts with Decode, and CutTail finds an incomplete last character. Every malformed byte is
 * read as kRuneError of length 1. Classification of white space is coded here, and classification
 * of letters and digits uses ICU.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace rv::utf8 {

// The lead byte gives the length, payload bits and smallest legal value. Each continuation byte
// adds six bits: C3 A4 gives (0x03<<6)|0x24 = 0xE4.
size_t Decode(std::string_view text, size_t pos, char32_t* rune) {
  if (pos >= text.size()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + pos;
  const size_t left = text.size() - pos;
  const uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  char32_t cp, min;
  // Bytes 0x80..0xBF (continuations) and 0xF8..0xFF match no lead pattern and fall to the error
  // branch.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    *rune = kRuneError;
    return 1;
  }
  if (left < n) {
    *rune = kRuneError;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) {
      *rune = kRuneError;
      return 1;
    }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Refuses overlong forms (C0 AF gives 0x2F, below 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *rune = kRuneError;
    return 1;
  }
  *rune = cp;
  return n;
}

size_t DecodeLast(std::string_view text, char32_t* rune) {
  if (text.empty()) return 0;
  // Back to the lead byte of at most a four-byte sequence.
  size_t start = text.size() - 1;
  // Steps back over at most three continuation bytes, so the start is at most four bytes from the
  // end.
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const size_t n = Decode(text, start, rune);
  // The decoded character must end exactly at the text's end. C3 A4 A4 decodes two bytes from
  // index 0 and so yields an error of length 1.
  if (start + n == text.size()) return n;
  *rune = kRuneError;
  return 1;
}

size_t CutTail(std::string_view text) {
  // Looks at the last three bytes at most; a fourth byte back would start a character that is
  // already whole.
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t length = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // For "a\xE2\x82" the lead E2 is two bytes back and announces 3, so 2 is returned. A lead
    // whose length is already met returns 0.
    return length > back ? back : 0;
  }
  return 0;
}

bool Valid(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, text.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes; any set bit means a non-ASCII byte
      // in the word.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t len = Decode(text, i, &r);
    // Tests the length as well because an encoded U+FFFD decodes as kRuneError with length 3 and
    // is valid.
    if (r == kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

void Append(std::string& out, char32_t r) {
  // Values outside the code point range and surrogates are written as U+FFFD, in three bytes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Values past U+10FFFF are refused before the cast to ICU's signed UChar32.
bool IsLetterOrDigit(char32_t r) { return r <= 0x10FFFF && u_isalnum(static_cast<UChar32>(r)); }

bool IsSpace(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r')) return true;  // \t \n \v \f \r
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t r;
    const size_t n = Decode(text, begin, &r);
    if (!IsSpace(r)) break;
    begin += n;
  }
  size_t end = text.size();
  // Decodes from the end of the part not yet trimmed, so it never reaches back past begin; a
  // malformed tail is kRuneError, not a space, and stops the loop.
  while (end > begin) {
    char32_t r;
    // A tail that is not one well-formed code point ends in a byte that is
    // not white space.
    const size_t n = DecodeLast(text.substr(begin, end - begin), &r);
    if (!IsSpace(r)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace rv::utf8
