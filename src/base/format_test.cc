/*
 * Tests of rv::Format and its helpers: the verbs and plain forms, error wrapping through %w,
 * escaping of argument texts, and the one-line excerpts of outside input. The error tests check
 * Error::Join, Find and Is through causes and parts, and the RV_TRY macro's early return. Most
 * tests build a table of cases whose results are computed when the table is built, then compare
 * each one with EXPECT_EQ, so every failing case is reported and none stops the rest.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace rv {
namespace {

TEST(FormatTest, PlainFormsAndVerbs) {
  const Error err("boom");
  const std::vector<std::string> list = {"a", "b"};
  // An empty optional converts to the absent value, so it prints as "<nil>" just as nullptr does.
  const std::optional<int> none;
  // Each got is computed when the array is built; a mismatch prints both texts.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%v|%s|%d", "text", std::string("s"), 42), "text|s|42"},
      {Format("%v %v", -7, uint64_t{18446744073709551615u}), "-7 18446744073709551615"},
      {Format("%v", err), "boom"},
      {Format("%+v", err), "boom"},
      {Format("%v", list), "[a b]"},
      {Format("%q", list), R"(["a" "b"])"},
      {Format("%v", none), "<nil>"},
      {Format("%v", nullptr), "<nil>"},
      {Format("%v", true), "true"},
      {Format("%q", "a\"b\n\x01я"), R"("a\"b\n\x01я")"},
      {Format("%q", std::string("\xff")), R"("\xff")"},
      {Format("%x", "hi"), "6869"},
      {Format("%x|%X", 255, 255), "ff|FF"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%v %v %v", 1.5, 1e6, 0.0001), "1.5 1e+06 0.0001"},
      {Format("%v", 123456.0), "123456"},
      {Format("%.3s", "абвг"), "абв"},
      {Format("%T %T %T", 1, "x", uint64_t{1}), "int string uint64"},
      {Format("100%%"), "100%"},
      {Format("100%% %v", 1), "100% 1"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%v %v", 1), "1 %!v(MISSING)"},
      {Format("%v", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%s", nullptr), "%!s(<nil>)"},
      {Format("{{date}} %v", 1), "{{date}} 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfWrapsTheCauseOfW) {
  Error inner = Error("no rows").WithKind(ErrorKind::kNoRows);
  // The %w operand is written in its plain form and also becomes the cause of the new error.
  Error outer = Errorf("cannot login to server %w", inner);
  EXPECT_EQ(outer.Message(), "cannot login to server no rows");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "no rows");
  // Is finds the kind through the cause, since outer itself has no kind set.
  EXPECT_TRUE(outer.Is(ErrorKind::kNoRows));
  // A %v operand is only text: Errorf keeps no cause for it.
  EXPECT_EQ(Errorf("x %v", inner).Cause(), nullptr);
}

// Escaping is for the texts of arguments only: the format keeps its own
// control bytes, verbs that quote or write hex are left as they are, and
// nothing but control bytes changes.
TEST(FormatTest, EscapedArgumentTextsKeepTheFormat) {
  // An empty format selects SprintValues, so the "extra operand" case tests SprintValues rather
  // than FormatValues.
  const auto escaped = [](std::string_view format, const auto&... args) {
    const FmtValue values[] = {ToFmt(args)...};
    return format.empty() ? SprintValues(values, ArgText::kEscaped)
                          : FormatValues(format, values, nullptr, ArgText::kEscaped);
  };
  // Written as is, this value would end the line and go on with text shaped like another entry;
  // escaped, it stays on the one line.
  const std::string forged = "a.c\n2024-01-01T00:00:00.000Z\tfatal\tforged";
  const std::vector<std::string> list = {"x\ny", "z"};
  // The control bytes sit in a key and a value, to show that escaping reaches both sides of a map.
  const std::map<std::string, std::string> map = {{"k\r", "v\x01"}};
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"text", escaped("file %v", forged), R"(file a.c\n2024-01-01T00:00:00.000Z\tfatal\tforged)"},
      {"every control byte", escaped("%s", std::string("\r\n\t\x01\x1f\x7f\0", 7)),
       R"(\r\n\t\u0001\u001f\u007f\u0000)"},
      {"error message", escaped("failed: %v", Errorf("open %v", "x\ny")), R"(failed: open x\ny)"},
      {"wrapped error", escaped("failed: %w", Error("x\ny")), R"(failed: x\ny)"},
      {"list and map", escaped("%v %v", list, map), R"([x\ny z] map[k\r:v\u0001])"},
      {"the format's own line feed", escaped("a\n%v\n", "b"), "a\nb\n"},
      {"width counts the escapes, precision the letters", escaped("[%6v|%.3v]", "\n", "a\nb"),
       R"([    \n|a\nb])"},
      {"quoted once", escaped("%q", "x\ny"), R"("x\ny")"},
      {"hex", escaped("%x", "\n"), "0a"},
      {"rune", escaped("%c", 10), R"(\n)"},
      {"misuse form", escaped("%d", "\n"), R"(%!d(string=\n))"},
      {"extra operand", escaped("", 1, "\n"), R"(1\n)"},
      {"no control byte: unchanged", escaped("%v %v", "tab-free \\n \xff я", 3),
       "tab-free \\n \xff я 3"},
      {"as is by default", Format("%v", "x\ny"), "x\ny"},
      {"escaping twice changes nothing", EscapeControls(EscapeControls("a\tb\x02")),
       R"(a\tb\u0002)"},
  };
  for (const Case& c : cases) {
    // Names the case in the failure message, since several cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// An excerpt keeps whole characters up to the limit and tells the size of
// a longer text; what it keeps is written so that the message stays one
// line of UTF-8, whatever bytes the input holds.
TEST(FormatTest, ExcerptKeepsWholeCharactersAndEscapesTheRest) {
  // The expected sizes below (121, 122) assume this limit.
  ASSERT_EQ(kExcerptBytes, 120u);
  const std::string a(kExcerptBytes, 'a');
  // Builds the expected text of a cut: the kept bytes, an ellipsis, then the whole input's size.
  const auto cut = [](std::string kept, size_t size) {
    return kept + "\u2026 (" + std::to_string(size) + " bytes in all)";
  };
  // Worked example: a.substr(2) is 118 bytes and the euro sign is 3 bytes, so it would end at byte
  // 121 and is left out whole; the input is 118 + 3 + 1 = 122 bytes.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII under the limit", a.substr(1), a.substr(1)},
      {"ASCII at the limit", a, a},
      {"ASCII one byte over", a + "b", cut(a, 121)},
      {"a multibyte character straddling the limit is left out whole", a.substr(2) + "\u20AC" + "b",
       cut(a.substr(2), 122)},
      {"a two-byte one straddling it", a.substr(1) + "\u044F", cut(a.substr(1), 121)},
      {"a four-byte one ending at the limit is kept", a.substr(4) + "\U0001F600" + "c",
       cut(a.substr(4) + "\U0001F600", 121)},
      {"characters of every length kept as they are", "Привет, €😀 \\\"'", "Привет, €😀 \\\"'"},
      {"a lone continuation byte", "a\x80z", "a\\x80z"},
      {"bytes no character starts with", "\xFF\xFE", "\\xff\\xfe"},
      {"a character cut short", "\xE2\x82z", "\\xe2\\x82z"},
      {"an overlong form and a surrogate", "\xC0\xAF\xED\xA0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"an invalid byte counts one byte of the limit", std::string(kExcerptBytes + 1, '\x80'),
       cut(
           [&] {
             std::string s;
             // 120 invalid bytes fill the limit, each written as four characters, so the kept text
             // is 480 characters long.
             for (size_t i = 0; i < kExcerptBytes; ++i) s += "\\x80";
             return s;
           }(),
           121)},
      {"control bytes", "a\nb\rc\td\x1B[2K\x7F", "a\\nb\\rc\\td\\u001b[2K\\u007f"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"escapes past the limit are not written", a + "\n", cut(a, 121)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.text), c.want);
  }
  // A 30 MiB input (31457280 bytes) is still cut to 120 bytes, and its full size is reported.
  const std::string big(30 << 20, 'x');
  EXPECT_EQ(Excerpt(big), cut(std::string(kExcerptBytes, 'x'), big.size()));
}

// The quoted excerpt keeps the same characters in the %q form, and marks a
// cut inside the quotes.
TEST(FormatTest, QuotedExcerptIsTheExcerptInTheQuotedForm) {
  const std::string a(kExcerptBytes, 'a');
  // For a.substr(1) plus é, 119 + 2 = 121 bytes, so é straddles the limit and is dropped; for a
  // plus a quote, the quote lies past the limit and is never escaped.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"key", "\"key\""},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\t\x01\xC3(\xC3\xA9", R"("\t\x01\xc3(é")"},
      {a.substr(1) + "\u00E9", "\"" + a.substr(1) + "\u2026 (121 bytes in all)\""},
      {a + "\"", "\"" + a + "\u2026 (121 bytes in all)\""},
  };
  for (const Case& c : cases) {
    // Traces only the first 20 bytes, since some texts are 121 bytes long.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(QuotedExcerpt(c.text), c.want);
  }
}

TEST(ErrorTest, JoinPrintsPartsByLineFeedsAndSplitsAgain) {
  // The second part carries a kind, to check that Is looks inside the parts.
  Error joined = Error::Join({Error("a"), Error("b").WithKind(ErrorKind::kNotFound)});
  EXPECT_EQ(joined.Message(), "a\nb");
  ASSERT_EQ(joined.Parts().size(), 2u);
  EXPECT_EQ(joined.Parts()[1].Message(), "b");
  EXPECT_TRUE(joined.Is(ErrorKind::kNotFound));
  // Joining one error still gives it as a single part.
  EXPECT_EQ(Error::Join({Error("only")}).Parts().size(), 1u);
}

TEST(ErrorTest, FindGivesTheErrorOfTheKindThroughCausesAndParts) {
  const Error fatal("cannot go on", ErrorKind::kFatal);
  const Error wrapped = Errorf("outer: %w", Errorf("middle: %w", fatal));
  const Error joined = Error::Join({Error("a"), Errorf("b: %w", fatal)});
  // The kind is reached three ways: on the error itself, through two causes, and through a part's
  // cause.
  for (const Error* e : {&fatal, &wrapped, &joined}) {
    SCOPED_TRACE(e->Message());
    const Error* found = e->Find(ErrorKind::kFatal);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Message(), "cannot go on");
    EXPECT_TRUE(e->Is(ErrorKind::kFatal));
  }
  // The outermost error of the kind is found first.
  const Error twice = Errorf("again: %w", wrapped).WithKind(ErrorKind::kFatal);
  // twice carries the kind itself, so Find stops at it and returns its own address before looking
  // at the causes.
  EXPECT_EQ(twice.Find(ErrorKind::kFatal), &twice);
  // A %v operand is no cause: its kind is not looked at.
  EXPECT_EQ(Errorf("x %v", fatal).Find(ErrorKind::kFatal), nullptr);
  // With no error of the kind anywhere, Find returns null.
  EXPECT_EQ(wrapped.Find(ErrorKind::kNotFound), nullptr);
}

Result<int> Half(int v) {
  // An odd input fails with its value in the message.
  if (v % 2) return Fail(Errorf("odd %d", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  // RV_TRY returns the failure from Quarter at once. Quarter(6): Half(6) gives 3, then Half(3)
  // fails with "odd 3".
  const int h = RV_TRY(Half(v));
  return RV_TRY(Half(h));
}

TEST(ErrorTest, TryPropagates) {
  // 8 halves to 4, then to 2.
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd 3");
}

}  // namespace
}  // namespace rv
