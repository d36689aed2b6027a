/*
 * Table tests of DecodeLast, CutTail and IsLetterOrDigit, covering whole characters of each
 * length, cut and malformed tails, and letters, digits, punctuation and other categories across
 * scripts.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace rv::utf8 {
namespace {

TEST(Utf8Test, DecodeLastReadsTheCharacterThatEndsTheText) {
  struct Case {
    std::string name;
    std::string text;
    char32_t rune;
    size_t length;
  };
  // The last four cases are malformed tails: a continuation byte with no lead, one past a whole
  // character, four in a row (more than DecodeLast walks back over) and an overlong form. Each
  // yields kRuneError of length 1.
  const Case cases[] = {
      {"empty text", "", U'?', 0},
      {"an ASCII byte", "ab", U'b', 1},
      {"two bytes", "a\xC3\xA4", U'\u00E4', 2},
      {"three bytes", "x\xC2\xBB\xE3\x80\x8D", U'\u300D', 3},
      {"four bytes", "\xF0\x9F\x94\x91", U'\U0001F511', 4},
      {"a sequence cut short", "ab\xE3\x80", kRuneError, 1},
      {"a lone continuation byte", "\xBB", kRuneError, 1},
      {"a continuation byte after a whole character", "\xC3\xA4\xA4", kRuneError, 1},
      {"four continuation bytes", "a\x80\x80\x80\x80", kRuneError, 1},
      {"an overlong form", "\xC0\xAF", kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to '?' so the empty case shows that DecodeLast leaves the rune untouched when it
    // returns 0.
    char32_t rune = U'?';
    EXPECT_EQ(DecodeLast(c.text, &rune), c.length);
    EXPECT_EQ(rune, c.rune);
  }
}

TEST(Utf8Test, CutTailIsTheStartOfACharacterThatNeedsMore) {
  struct Case {
    std::string name;
    std::string text;
    size_t cut;
  };
  // A lone continuation byte, a byte that starts no character and a continuation after a whole
  // character all give 0; only a lead with too few continuations counts.
  const Case cases[] = {
      {"empty text", "", 0},
      {"whole characters", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x91", 0},
      {"a first byte of two", "a\xC3", 1},
      {"two of three bytes", "a\xE2\x82", 2},
      {"three of four bytes", "\xF0\x9F\x94", 3},
      {"a lone continuation byte", "a\x80", 0},
      {"a byte that starts no character", "a\xFF", 0},
      {"a continuation byte after a whole character", "\xC3\xA4\xA4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutTail(c.text), c.cut);
  }
}

TEST(Utf8Test, LettersAndDigitsOfEveryScript) {
  struct Case {
    std::string name;
    char32_t rune;
    bool word;
  };
  // The false cases include symbols and punctuation of several scripts, a space, a superscript
  // digit that is not a decimal digit (Nd), a combining mark, U+FFFD and a value past the last
  // code point.
  const Case cases[] = {
      {"ASCII letter", U'q', true},
      {"ASCII digit", U'7', true},
      {"German letter", U'\u00DF', true},
      {"Cyrillic letter", U'\u0436', true},
      {"hiragana", U'\u3042', true},
      {"CJK ideograph", U'\u6F22', true},
      {"Arabic-Indic digit", U'\u0663', true},
      {"underscore", U'_', false},
      {"ASCII quote", U'"', false},
      {"hyphen", U'-', false},
      {"guillemet opening", U'\u00AB', false},
      {"guillemet closing", U'\u00BB', false},
      {"corner bracket", U'\u300C', false},
      {"en dash", U'\u2013', false},
      {"no-break space", U'\u00A0', false},
      {"superscript two (no decimal digit)", U'\u00B2', false},
      {"combining acute accent", U'\u0301', false},
      {"replacement character", kRuneError, false},
      {"past the last code point", static_cast<char32_t>(0x110000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLetterOrDigit(c.rune), c.word);
  }
}

}  // namespace
}  // namespace rv::utf8
