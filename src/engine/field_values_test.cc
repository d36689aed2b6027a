/*
 * Unit tests for field-name classification, including case folding and the two non-ASCII letters,
 * per-name value lists with empty texts and hex hashes, unsigned line widening, value lists that
 * survive moves and refills, the exact untriaged comparison, and module-version stripping
 * including invalid UTF-8.
 */
#include "engine/field_values.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <utility>

namespace rv::engine {
namespace {

proto::Review Parse(const char* text) {
  proto::Review r;
  // EXPECT_TRUE does not stop the test, so a parse failure is reported and the test goes on with
  // whatever was parsed.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
  return r;
}

// The views are copied into strings so that EXPECT_EQ compares the texts.
std::vector<std::string> ToStrings(const FieldValueList& list) {
  return {list.Values().begin(), list.Values().end()};
}

TEST(FieldValuesTest, ClassifyField) {
  // The cases cover ASCII case folding, both non-ASCII letters that lower to ASCII, a non-ASCII
  // letter that does not, trailing bytes, names too long to match, and invalid UTF-8.
  const std::pair<std::string_view, Field> cases[] = {
      {"warnclass", Field::kWarnClass},
      {"WarnClass", Field::kWarnClass},
      {"FILE", Field::kFile},
      {"Content_Hash", Field::kContentHash},
      {"MAR\u212AER_HASH", Field::kMarkerHash},  // KELVIN SIGN lower-cases to k
      {"F\u0130LE", Field::kFile},               // I WITH DOT ABOVE lower-cases to i
      {"f\u00EFle", Field::kNone},
      {"invariant", Field::kInvariant},
      {"Invariant", Field::kNone},
      {"line", Field::kNone},
      {"LINE", Field::kNone},
      {"", Field::kNone},
      {"file ", Field::kNone},
      {"content_hashes", Field::kNone},
      {"fil\xff", Field::kNone},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(ClassifyField(name), want);
  }
}

TEST(FieldValuesTest, ValuesPerName) {
  // The warn classes B, A, B give {A, B}; the hashes "\x0a\xff" twice plus "" give {"", "0aff"}.
  const proto::Review review = Parse(R"pb(
    invariant: "inv"
    locations { warnClass: "B" file: "y" tool: "" content_hash: "\x0a\xff" line: 7 }
    locations { warnClass: "A" file: "x" tool: "" content_hash: "" line: 3 }
    locations { warnClass: "B" file: "x" tool: "t" content_hash: "\x0a\xff" line: 7 }
  )pb");
  // Without locations, the file list is empty, while the invariant still gives one value.
  const proto::Review bare = Parse(R"pb(invariant: "only")pb");
  struct Case {
    const proto::Review* review;
    const char* name;
    std::vector<std::string> want;
  };
  // "line" and the empty name select nothing, and a null review gives nothing even for the
  // invariant.
  const Case cases[] = {
      {&review, "warnclass", {"A", "B"}},
      {&review, "File", {"x", "y"}},
      {&review, "tool", {"", "t"}},  // an empty text is a value
      {&review, "content_hash", {"", "0aff"}},
      {&review, "invariant", {"inv"}},
      {&bare, "invariant", {"only"}},
      {&bare, "file", {}},
      {&review, "line", {}},
      {&review, "", {}},
      {nullptr, "invariant", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToStrings(FieldValues(c.review, c.name)), c.want);
  }
  EXPECT_EQ(LineValues(&review), (std::vector<int64_t>{3, 7}));
  EXPECT_TRUE(LineValues(&bare).empty());
  EXPECT_TRUE(LineValues(nullptr).empty());
}

TEST(FieldValuesTest, LineIsUnsigned) {
  // 4294967295 is the largest unsigned 32-bit value; it stays positive after widening and sorts
  // after 1.
  const proto::Review review = Parse("locations { line: 4294967295 } locations { line: 1 }");
  EXPECT_EQ(LineValues(&review), (std::vector<int64_t>{1, 4294967295}));
}

TEST(FieldValuesTest, ListsSurviveMovesAndReuse) {
  // Short hashes fit a string's inline buffer; the list must not point there.
  const proto::Review review = Parse(R"pb(locations { trace_hash: "\x01" }
                                          locations { trace_hash: "\x02\x03" })pb");
  FieldValueList list;
  CollectFieldValues(review, Field::kTraceHash, &list);
  // A moved vector keeps its heap buffer, so the views into the hex buffer still read "01" and
  // "0203".
  FieldValueList moved = std::move(list);
  EXPECT_EQ(ToStrings(moved), (std::vector<std::string>{"01", "0203"}));
  FieldValueList assigned;
  assigned = std::move(moved);
  EXPECT_EQ(ToStrings(assigned), (std::vector<std::string>{"01", "0203"}));
  EXPECT_TRUE(assigned.Contains("0203"));
  // Values are whole hex texts, so a prefix of one is not contained.
  EXPECT_FALSE(assigned.Contains("02"));

  // Refilling with kNone clears the values left by the earlier fill.
  CollectFieldValues(review, Field::kNone, &assigned);
  EXPECT_TRUE(assigned.Empty()) << "a refill replaces the earlier values";
}

TEST(FieldValuesTest, Untriaged) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"review_data {}", false},
      {"review_data { status: 'Undecided' severity: 'Unspecified' action: 'Undecided' }", true},
      {"review_data { status: 'Undecided' severity: 'Unspecified' action: 'Undecided' "
       "created_by: 'u' }",
       true},
      {"review_data { status: 'undecided' severity: 'Unspecified' action: 'Undecided' }", false},
      {"review_data { status: 'Undecided ' severity: 'Unspecified' action: 'Undecided' }", false},
      {"review_data { status: 'Undecided' severity: 'Unspecified' action: 'Ignore' }", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsUntriaged(Parse(text)), want);
  }
}

TEST(FieldValuesTest, StripGoVersion) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"@", "@"},
      {"a@b", "a"},
      {"a@b\\c", "a\\c"},
      {"m/lib@v2/x", "m/lib/x"},
      {"m/lib@v2", "m/lib"},
      {"a@b/c@d\\e", "a/c\\e"},
      {"@@/x", "/x"},
      {"\xff", "\xff"},  // shorter than two bytes: unchanged, even when invalid
      {"a\xff", "a\uFFFD"},
      {"\xe2\x82", "\uFFFD\uFFFD"},  // one replacement per bad byte
      {"a@\xff/b", "a/b"},
      {"\u00e9@v1\u00e9/\u00e9", "\u00e9/\u00e9"},
      {"plain/path", "plain/path"},
  };
  // Each case is traced by its input, so a failure names the path that produced it.
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(StripGoVersion(in), want);
  }
}

}  // namespace
}  // namespace rv::engine
