#include "server/db/text_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/db_text_forms.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

constexpr TextForm kForms[] = {TextForm::kJson, TextForm::kToml, TextForm::kYaml};

// A text of a form, a row of the tables of cases.
struct FormText {
  TextForm form;
  std::string text;
};

// Values at their edges, per field type; a record is filled with the
// choice-th value of each (cycling), so every value of every type is met.
const std::string kOddText = "ünï ✓ 日本 \"q\" \\ 'x' {a,b} # : - \n\t\u2028 end";
const std::vector<std::string> kTexts = {"", kOddText, "true", "1", "null", "~", "- x"};
const std::vector<std::optional<std::string>> kOptionalTexts = {std::nullopt, "", "null", "0x1F",
                                                                kOddText};
const std::vector<int16_t> kInt16s = {0, std::numeric_limits<int16_t>::min(),
                                      std::numeric_limits<int16_t>::max()};
const std::vector<int64_t> kInt64s = {0, std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max()};
const std::vector<bool> kBools = {false, true};
const std::vector<Time> kTimes = {
    Time{}, Time{.seconds = 1714979289, .nanos = 500000000, .offset_seconds = 3 * 3600},
    Time{.seconds = 253402300799, .nanos = 999999999}, Time{.seconds = 0, .nanos = 1}};
// Compact documents with keys in byte order read back as they are in every
// form; the empty text is the zero value.
const std::vector<std::string> kDocuments = {
    "", R"({"a":[1,-2.5,"ü",true,[]],"b":{}})", R"("1")", "[]", "-9223372036854775808", "{}"};
const std::vector<std::optional<std::vector<std::string>>> kArrays = {
    std::nullopt,
    std::vector<std::string>{},
    std::vector<std::string>{"a\"b", "c,d", "{e}", "", "NULL", "\\", "ü", "true", "'"},
};

template <typename T>
T Pick(const std::vector<T>& values, int choice) {
  return values[choice % values.size()];
}

void Fill(const TableDesc& t, void* record, int choice) {
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    const int c = choice + i;
    std::visit(
        [&](auto* f) {
          using V = std::remove_pointer_t<decltype(f)>;
          if constexpr (std::is_same_v<V, std::string>) *f = Pick(kTexts, c);
          if constexpr (std::is_same_v<V, std::optional<std::string>>) {
            *f = Pick(kOptionalTexts, c);
          }
          if constexpr (std::is_same_v<V, int16_t>) *f = Pick(kInt16s, c);
          if constexpr (std::is_same_v<V, std::optional<int16_t>>) {
            if (c % 4 != 0) *f = Pick(kInt16s, c);
          }
          if constexpr (std::is_same_v<V, int64_t>) *f = Pick(kInt64s, c);
          if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
            if (c % 4 != 0) *f = Pick(kInt64s, c);
          }
          if constexpr (std::is_same_v<V, bool>) *f = Pick(kBools, c);
          if constexpr (std::is_same_v<V, std::optional<bool>>) {
            if (c % 3 != 0) *f = Pick(kBools, c);
          }
          if constexpr (std::is_same_v<V, Time>) *f = Pick(kTimes, c);
          if constexpr (std::is_same_v<V, std::optional<Time>>) {
            if (c % 3 != 0) *f = Pick(kTimes, c);
          }
          if constexpr (std::is_same_v<V, Json>) *f = Json{Pick(kDocuments, c)};
          if constexpr (std::is_same_v<V, std::optional<Json>>) {
            // Present documents only: an absent one is written as nothing.
            if (c % 3 != 0) *f = Json{Pick(kDocuments, c + 1 + (c % 3 == 2))};
            if (*f && (*f)->text.empty()) f->reset();
          }
          if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
            *f = Pick(kArrays, c);
          }
        },
        t.field(record, i));
  }
}

std::vector<const TableDesc*> AllTables() {
  std::vector<const TableDesc*> all(RegisteredTables().begin(), RegisteredTables().end());
  for (const TableDesc* t : test_tables::TestTables()) all.push_back(t);
  return all;
}

TEST_F(TextFormsTest, EveryTableRoundTripsInEveryForm) {
  for (const TableDesc* t : AllTables()) {
    for (TextForm form : kForms) {
      for (int choice = 0; choice < 12; ++choice) {
        SCOPED_TRACE(std::string(t->table) + " " + std::string(TextFormName(form)) + " " +
                     std::to_string(choice));
        std::shared_ptr<void> record = t->make();
        Fill(*t, record.get(), choice);
        auto text = RecordToText(*t, record.get(), form);
        ASSERT_TRUE(text) << text.error().Message();
        // Read over a record holding other values: every column is replaced.
        std::shared_ptr<void> back = t->make();
        Fill(*t, back.get(), choice + 5);
        auto read = RecordFromText(*t, back.get(), form, *text);
        ASSERT_TRUE(read) << read.error().Message() << "\n" << *text;
        ExpectSameColumns(*t, record.get(), back.get());
        EXPECT_EQ(*RecordToText(*t, back.get(), form), *text);
      }
    }
  }
}

TEST_F(TextFormsTest, GoldenTexts) {
  test_tables::Gadget g = EdgeGadget();
  EXPECT_EQ(*g.ToText(TextForm::kJson), R"({
  "id": -9223372036854775808,
  "label": "true",
  "size": -32768,
  "amount": 0,
  "spec": {
    "a": [
      1,
      "x"
    ],
    "b": {
      "c": null
    }
  },
  "tags": [
    "a\"b",
    "c,d",
    "",
    "ü"
  ],
  "made_at": "2024-05-06T10:08:09.5+03:00",
  "flag": false
}
)");
  EXPECT_EQ(*g.ToText(TextForm::kYaml), R"(id: -9223372036854775808
label: "true"
size: -32768
amount: 0
spec:
  a:
    - 1
    - "x"
  b:
    c: null
tags:
  - "a\"b"
  - "c,d"
  - ""
  - "ü"
made_at: "2024-05-06T10:08:09.5+03:00"
flag: false
)");
  // TOML writes a table's keys in byte order, and a document as its text.
  EXPECT_EQ(*g.ToText(TextForm::kToml), R"(amount = 0
flag = false
id = -9223372036854775808
label = 'true'
made_at = '2024-05-06T10:08:09.5+03:00'
size = -32768
spec = '{"a":[1,"x"],"b":{"c":null}}'
tags = [ 'a"b', 'c,d', '', 'ü' ]
)");
  // YAML writes a document that a tree would change as its text, tagged.
  g.Spec = Json{R"({"a":1.50})"};
  const std::string yaml = *g.ToText(TextForm::kYaml);
  EXPECT_NE(yaml.find("\n"
                      R"(spec: !json "{\"a\":1.50}")"
                      "\n"),
            std::string::npos)
      << yaml;
}

TEST_F(TextFormsTest, WritingRefusesWhatAFormCannotHold) {
  struct Case {
    TextForm form;
    std::string spec;
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {TextForm::kJson, "{", "x", "json: gadgets: column \"spec\": invalid JSON document \"{\""},
      {TextForm::kToml, "[1,]", "x",
       "toml: gadgets: column \"spec\": invalid JSON document \"[1,]\""},
      {TextForm::kYaml, "{\"a\":\"\xff\"}", "x", "yaml: gadgets: column \"spec\": invalid JSON"},
      {TextForm::kYaml, "[]", "\xff",
       "yaml: gadgets: column \"label\": the text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    test_tables::Gadget g;
    g.Spec = Json{c.spec};
    g.Label = c.label;
    auto text = g.ToText(c.form);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().Message().substr(0, c.error.size()), c.error);
  }
}

TEST_F(TextFormsTest, ReadingRefusesBadTextAndKeepsTheRecord) {
  struct Case {
    TextForm form;
    std::string text;
    std::string error;  // the message's start
  };
  const Case cases[] = {
      {TextForm::kJson, R"({"size": 40000})",
       "json: gadgets: column \"size\": 40000 is out of range for int16"},
      {TextForm::kJson, R"({"weight": -32769})",
       "json: gadgets: column \"weight\": -32769 is out of range for int16"},
      {TextForm::kJson, R"({"id": 9223372036854775808})",
       "json: gadgets: column \"id\": 9223372036854775808 is out of range for int64"},
      {TextForm::kJson, R"({"id": 1.0})",
       "json: gadgets: column \"id\": expected an integer, got number"},
      {TextForm::kJson, R"({"size": "1"})",
       "json: gadgets: column \"size\": expected an integer, got string"},
      {TextForm::kJson, R"({"label": null})",
       "json: gadgets: column \"label\": expected a text, got null"},
      {TextForm::kJson, R"({"flag": 1})", "json: gadgets: column \"flag\": expected a boolean"},
      {TextForm::kJson, R"({"made_at": "2024-13-01T00:00:00Z"})",
       "json: gadgets: column \"made_at\": invalid time \"2024-13-01T00:00:00Z\""},
      {TextForm::kJson, R"({"made_at": 0})",
       "json: gadgets: column \"made_at\": expected an RFC 3339 time, got number"},
      {TextForm::kJson, R"({"tags": ["a", null]})",
       "json: gadgets: column \"tags\": a text array cannot hold a NULL element"},
      {TextForm::kJson, R"({"tags": "{a}"})",
       "json: gadgets: column \"tags\": expected an array of texts, got string"},
      {TextForm::kJson, R"({"colour": "red"})", "json: gadgets: unknown key \"colour\""},
      {TextForm::kJson, "{\"label\": \"a\",\n \"size\": 1, \"label\": \"b\"}",
       "json: duplicate key \"label\" (line 2, column 13)"},
      {TextForm::kJson, R"({"spec": {"a": 1}, "spec": {"a": 1}})",
       "json: duplicate key \"spec\" (line 1, column 20)"},
      {TextForm::kJson, R"([])", "json: gadgets: expected an object, got array"},
      {TextForm::kJson, R"({"label": "x")", "json: "},
      {TextForm::kJson, std::string(300, '[') + std::string(300, ']'), "json: "},
      {TextForm::kToml, "size = 40000", "toml: gadgets: column \"size\": 40000 is out"},
      {TextForm::kToml, "made_at = 1979-05-27T07:32:00",
       "toml: made_at: a date or time without an offset"},
      {TextForm::kToml, "spec = nan", "toml: spec: JSON has no infinite or NaN numbers"},
      {TextForm::kToml, "label = [", "toml: "},
      {TextForm::kToml, "nope = 1", "toml: gadgets: unknown key \"nope\""},
      {TextForm::kToml, "spec = 'x'",
       "toml: gadgets: column \"spec\": invalid JSON document \"x\""},
      {TextForm::kYaml, "spec: !json \"[1\"",
       "yaml: gadgets: column \"spec\": invalid JSON document \"[1\""},
      {TextForm::kYaml, "spec: [!json \"1\"]",
       "yaml: gadgets: column \"spec\": a text tagged as JSON inside a document"},
      {TextForm::kYaml, "label: !json \"1\"", "yaml: gadgets: column \"label\": expected a text"},
      {TextForm::kYaml, "size: 1\nlabel: !json \"1\"",
       "yaml: gadgets: column \"label\": expected a text, got a text tagged !json (line 2, "
       "column 8)"},
      {TextForm::kYaml, "tags: [a, !json \"1\"]",
       "yaml: gadgets: column \"tags\": expected a text element, got a text tagged !json (line 1, "
       "column 11)"},
      {TextForm::kYaml, "made_at: !json \"1\"",
       "yaml: gadgets: column \"made_at\": expected an RFC 3339 time, got a text tagged !json "
       "(line 1, column 10)"},
      {TextForm::kYaml, "spec: {a: [1, !json \"2\"]}",
       "yaml: gadgets: column \"spec\": a text tagged as JSON inside a document (line 1, column "
       "15)"},
      {TextForm::kYaml, "spec:\n  " + std::string(300, '[') + std::string(300, ']'),
       "yaml: spec: nested deeper than 256 levels (line 2, column 258)"},
      {TextForm::kYaml, "spec: " + std::string(600, '[') + std::string(600, ']'),
       "yaml: spec: nested deeper than 256 levels (line 1, column 262)"},
      {TextForm::kYaml,
       [] {
         std::string text = "spec:\n";
         for (int i = 0; i < 600; ++i) text += std::string(2 * i + 2, ' ') + "- \n";
         return text;
       }(),
       "yaml: spec: nested deeper than 256 levels (line 257, column 513)"},
      {TextForm::kYaml,
       [] {
         std::string text = "spec:\n";
         for (int i = 0; i < 600; ++i) text += std::string(i + 1, ' ') + "a:\n";
         return text;
       }(),
       "yaml: spec: a: "},
      {TextForm::kYaml, "size: 40000", "yaml: gadgets: column \"size\": 40000 is out"},
      {TextForm::kYaml, "label: 1", "yaml: gadgets: column \"label\": expected a text, got number"},
      {TextForm::kYaml, "label: true", "yaml: gadgets: column \"label\": expected a text"},
      {TextForm::kYaml, "flag: \"true\"", "yaml: gadgets: column \"flag\": expected a boolean"},
      {TextForm::kYaml, "made_at: now", "yaml: gadgets: column \"made_at\": invalid time"},
      {TextForm::kYaml, "spec: .inf", "yaml: spec: JSON has no infinite or NaN numbers"},
      {TextForm::kYaml, "spec: !!binary aGk=", "yaml: spec: unsupported tag"},
      {TextForm::kYaml, "spec: &x [*x]", "yaml: spec: "},
      {TextForm::kYaml, "label: a\nlabel: b", "yaml: duplicate key \"label\""},
      {TextForm::kYaml, "- 1", "yaml: gadgets: expected an object, got array"},
      {TextForm::kYaml, "label: x\n---\nlabel: y", "yaml: more than one document"},
      {TextForm::kYaml, "label: [", "yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    test_tables::Gadget g = EdgeGadget();
    auto read = g.FromText(c.form, c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message().substr(0, c.error.size()), c.error) << read.error().Message();
    const test_tables::Gadget want = EdgeGadget();
    ExpectSameColumns(TableOf<test_tables::Gadget>(), &want, &g);
  }
}

// A refusal quotes what it names of the text as an excerpt, whatever the
// form: an unknown key or relation of 1 MB, or a text the JSON parser
// quotes whole as its last token, gives a message of a few hundred bytes,
// cut before a character that would pass the limit. An unknown escape
// quotes the whole character after the backslash, so that the message is
// UTF-8 as the text is.
TEST_F(TextFormsTest, RefusalsQuoteAnExcerptOfAKeyAndWholeCharacters) {
  const std::string key(1 << 20, 'k');
  const std::string excerpt = "\"" + std::string(120, 'k') + "\u2026 (1048576 bytes in all)\"";
  // 119 bytes, then a character of three bytes that the excerpt leaves out.
  const std::string cut_key = std::string(119, 'c') + "\u20AC";
  const std::string cut_excerpt = "\"" + std::string(119, 'c') + "\u2026 (122 bytes in all)\"";
  struct Case {
    std::string name;
    TextForm form;
    std::string text;
    std::string error;       // the whole message
    bool relations = false;  // read as a user's relations, not a gadget's columns
  };
  const Case cases[] = {
      {"a long unknown key in JSON", TextForm::kJson, "{\"" + key + "\": 1}",
       "json: gadgets: unknown key " + excerpt},
      {"... in TOML", TextForm::kToml, key + " = 1", "toml: gadgets: unknown key " + excerpt},
      {"... in YAML, as an explicit key", TextForm::kYaml, "? " + key + "\n: 1",
       "yaml: gadgets: unknown key " + excerpt},
      {"a key whose character would pass the limit", TextForm::kYaml, cut_key + ": 1",
       "yaml: gadgets: unknown key " + cut_excerpt},
      {"a long unknown relation in JSON", TextForm::kJson, "{\"" + key + "\": {}}",
       "json: users: unknown relation " + excerpt, true},
      {"... in TOML", TextForm::kToml, "[" + key + "]", "toml: users: unknown relation " + excerpt,
       true},
      {"... in YAML", TextForm::kYaml, "? " + key + "\n: {}",
       "yaml: users: unknown relation " + excerpt, true},
      {"a relation whose character would pass the limit", TextForm::kJson,
       "{\"" + cut_key + "\": {}}", "json: users: unknown relation " + cut_excerpt, true},
      {"a text of 1 MB that does not end, in JSON", TextForm::kJson, "{\"label\": \"" + key,
       "json: syntax error while parsing value - invalid string: missing closing quote; last "
       "read: '\"" +
           std::string(119, 'k') + "\u2026 (1048577 bytes in all)' (line 1, column 1048588)"},
      {"an escaped character of two bytes, in YAML", TextForm::kYaml, "label: \"a\\\u00E9\"",
       "yaml: yaml-cpp: error at line 1, column 12: unknown escape character: \u00E9"},
      {"... of three bytes, on a later line", TextForm::kYaml, "size: 1\nlabel: \"\u00E9\\\u20AC\"",
       "yaml: yaml-cpp: error at line 2, column 13: unknown escape character: \u20AC"},
      {"... of four bytes, after a byte-order mark", TextForm::kYaml,
       "\xEF\xBB\xBFlabel: \"\\\U0001F600\"",
       "yaml: yaml-cpp: error at line 1, column 11: unknown escape character: \U0001F600"},
      {"... of one byte", TextForm::kYaml, "label: \"a\\q\"",
       "yaml: yaml-cpp: error at line 1, column 12: unknown escape character: q"},
      {"... of a character cut short, escaped", TextForm::kYaml, "label: \"a\\\xE2\x82\"",
       "yaml: yaml-cpp: error at line 1, column 12: unknown escape character: \\xe2"},
      {"a version cut inside a character, escaped", TextForm::kYaml,
       "%YAML 1.\xE2\x82\n---\nlabel: x",
       "yaml: yaml-cpp: error at line 1, column 1: bad YAML version: 1.\\xe2\\x82"},
      {"an escaped character of two bytes, in JSON, quoted up to the backslash", TextForm::kJson,
       "{\"label\": \"a\\\u00E9\"}",
       "json: syntax error while parsing value - invalid string: forbidden character after "
       "backslash; last read: '\"a\\' (line 1, column 14)"},
      // The library cuts its description inside the key, and tells no size.
      {"a key of 1 MB defined twice, in TOML", TextForm::kToml, key + " = 1\n" + key + " = 2",
       "toml: Error while parsing key-value pair: cannot redefine existing integer '" +
           std::string(120, 'k') + "\u2026' (line 2, column 1048580)"},
      {"... in TOML, quoted whole", TextForm::kToml, "label = \"a\\\u00E9\"",
       "toml: Error while parsing string: unknown escape sequence '\\\u00E9' (line 1, column 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_tables::Gadget g;
    User user;
    auto read = c.relations ? user.RelationsFromText(c.form, c.text) : g.FromText(c.form, c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.error);
  }
}

TEST_F(TextFormsTest, NullAndLeftOutKeysReadAsTheirZero) {
  const FormText cases[] = {
      {TextForm::kJson, R"({"weight": null, "tags": null, "seen_at": null, "spec": null})"},
      {TextForm::kYaml, "weight: ~\ntags:\nseen_at: null\nspec: null"},
      {TextForm::kToml, ""},
      {TextForm::kYaml, ""},
      {TextForm::kJson, "{}"},
  };
  for (const FormText& c : cases) {
    SCOPED_TRACE(c.text);
    test_tables::Gadget g = EdgeGadget();
    g.Weight = 7;
    g.SeenAt = Time{};
    ASSERT_TRUE(g.FromText(c.form, c.text));
    EXPECT_EQ(g.Weight, std::nullopt);
    EXPECT_EQ(g.Tags, std::nullopt);
    EXPECT_EQ(g.SeenAt, std::nullopt);
    EXPECT_EQ(g.Label, "");
    EXPECT_EQ(g.ID, 0);
    EXPECT_TRUE(g.MadeAt.IsZero());
    // A non-null document column reads null as the document null.
    EXPECT_EQ(g.Spec.text, c.text.find("spec") != std::string::npos ? "null" : "");
  }
}

// A time whose offset the text cannot hold (the database gives old times
// of some zones offsets in seconds) is written in UTC, as the same instant;
// year 0000, which no form writes, is refused on reading.
TEST_F(TextFormsTest, TimesAreWrittenAsTheirInstant) {
  const int64_t at = 1714979289;  // 2024-05-06T07:08:09Z
  for (int32_t offset : {19 * 60 + 32, -30, 86400, -90000}) {
    for (TextForm form : kForms) {
      SCOPED_TRACE(std::string(TextFormName(form)) + " " + std::to_string(offset));
      test_tables::Gadget g;
      g.MadeAt = Time{.seconds = at, .nanos = 500000000, .offset_seconds = offset};
      g.SeenAt = g.MadeAt;
      auto written = g.ToText(form);
      ASSERT_TRUE(written) << written.error().Message();
      EXPECT_THAT(*written, ::testing::HasSubstr("2024-05-06T07:08:09.5Z")) << *written;
      test_tables::Gadget back;
      auto read = back.FromText(form, *written);
      ASSERT_TRUE(read) << read.error().Message() << "\n" << *written;
      EXPECT_EQ(back.MadeAt, g.MadeAt);
      EXPECT_EQ(back.MadeAt.offset_seconds, 0);
      EXPECT_EQ(back.SeenAt, g.MadeAt);
    }
  }
  const FormText cases[] = {
      {TextForm::kJson, R"({"made_at": "0000-12-31T23:59:59Z"})"},
      {TextForm::kJson, R"({"seen_at": "0000-01-01T00:00:00+01:00"})"},
      {TextForm::kToml, "made_at = '0000-12-31T23:59:59Z'"},
      {TextForm::kToml, "made_at = 0000-12-31T23:59:59Z"},
      {TextForm::kYaml, "made_at: 0000-12-31T23:59:59Z"},
      {TextForm::kYaml, "seen_at: \"0000-06-01T00:00:00.5-02:00\""},
  };
  for (const FormText& c : cases) {
    SCOPED_TRACE(c.text);
    test_tables::Gadget g;
    auto read = g.FromText(c.form, c.text);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().Message(), ::testing::HasSubstr("invalid time \"0000-"));
  }
}

// A document is its bytes in every form: what a parsed tree would change
// (numbers, repeated keys, escapes, depth) reads back as it was written.
TEST_F(TextFormsTest, DocumentsReadBackByteForByte) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += R"({"a":)";
    return text + "1" + std::string(10000, '}');
  }();
  const std::string documents[] = {
      R"({"a":123456789012345678901234567890})",
      R"({"a":1,"a":2})",
      R"("{\"a\":1,\"a\":2}")",  // a JSON string, not the object above
      "1E+2",
      "-0",
      "0.10",
      R"({"a":1e400})",
      R"("\ud800")",
      R"("\u00fc")",
      R"("ü")",
      R"({"b":1,"a":[1,-2.5,"x",true,null,[],{}]})",
      "null",
      R"({"a":[null]})",
      "18446744073709551615",
      R"("")",
      "[]",
      "{}",
      std::string(256, '[') + std::string(256, ']'),
      deep,
      deep_objects,
  };
  for (const std::string& doc : documents) {
    for (TextForm form : kForms) {
      SCOPED_TRACE(std::string(TextFormName(form)) + " " + doc.substr(0, 60));
      test_tables::Gadget g;
      g.Spec = Json{doc};
      g.Extra = Json{doc};
      auto written = g.ToText(form);
      ASSERT_TRUE(written) << written.error().Message();
      test_tables::Gadget back;
      auto read = back.FromText(form, *written);
      ASSERT_TRUE(read) << read.error().Message() << "\n" << written->substr(0, 300);
      EXPECT_EQ(back.Spec.text, doc);
      // JSON and YAML read null in a nullable column as absent; TOML, which
      // has no null, writes the document null as its text.
      if (doc == "null" && form != TextForm::kToml) {
        EXPECT_EQ(back.Extra, std::nullopt);
        continue;
      }
      ASSERT_TRUE(back.Extra.has_value());
      EXPECT_EQ(back.Extra->text, doc);
      EXPECT_EQ(*back.ToText(form), *written);
    }
  }
  // Blanks between tokens are all that goes.
  for (TextForm form : kForms) {
    SCOPED_TRACE(TextFormName(form));
    test_tables::Gadget g;
    g.Spec = Json{" {\n\t\"a b\" : [ 1.0 , \"\\n\" ] } "};
    test_tables::Gadget back;
    ASSERT_TRUE(back.FromText(form, *g.ToText(form)));
    EXPECT_EQ(back.Spec.text, R"({"a b":[1.0,"\n"]})");
  }
  // A document read from the JSON form is its value's bytes, not reparsed.
  test_tables::Gadget g;
  ASSERT_TRUE(g.FromText(TextForm::kJson, R"({"spec": {"a": 1E+2, "a": -0}, "extra": "\u00fc"})"));
  EXPECT_EQ(g.Spec.text, R"({"a":1E+2,"a":-0})");
  EXPECT_EQ(g.Extra, Json{R"("\u00fc")"});
}

// A JSON text read after one byte-order mark reads as it does without it:
// by the form's own reader, which refuses repeated keys and keeps a
// document's bytes, with its places counted after the mark. A text the
// reader refuses is refused, also where the whole-text parse would take it
// (a second mark, which that parse skips too).
TEST_F(TextFormsTest, JsonReadsAlikeAfterAByteOrderMark) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the whole message; empty where the text reads
    std::string spec;   // the document read, where it reads
  };
  const std::string mark = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"repeated column", R"({"label": "a", "label": "b"})",
       "json: duplicate key \"label\" (line 1, column 16)", ""},
      {"long number", R"({"spec": {"a":123456789012345678901234567890}})", "",
       R"({"a":123456789012345678901234567890})"},
      {"repeated document key", R"({"spec": {"a":1,"a":2}})", "", R"({"a":1,"a":2})"},
      {"trailing zero", R"({"spec": 0.10})", "", "0.10"},
      {"unknown key", R"({"colour": "red"})", "json: gadgets: unknown key \"colour\"", ""},
  };
  for (const Case& c : cases) {
    for (const std::string& before : {std::string(), mark}) {
      SCOPED_TRACE(c.name + (before.empty() ? "" : " after a mark"));
      ExpectSpecRead(TextForm::kJson, before + c.text, c.spec, c.error);
    }
  }
  // Relations: a relation named twice is refused after the mark too.
  for (const std::string& before : {std::string(), mark}) {
    SCOPED_TRACE(before.empty() ? "relations" : "relations after a mark");
    User user;
    auto read = user.RelationsFromText(
        TextForm::kJson, before + R"({"CRByOrganizations": [], "CRByOrganizations": []})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(),
              "json: duplicate key \"CRByOrganizations\" (line 1, column 27)");
  }
  test_tables::Gadget g;
  auto read = g.FromText(TextForm::kJson, mark + mark + R"({"spec": 0.10})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "json: unexpected text (line 1, column 1)");
}

// Every form reads past one leading byte-order mark, and holds a text
// behind it to the nesting limit as it holds the same text without it:
// refused with the same message, before anything is built of it.
TEST_F(TextFormsTest, NestingLimitHoldsAfterAByteOrderMark) {
  const auto dotted = [](int keys) {
    std::string key = "a";
    for (int i = 1; i < keys; ++i) key += ".a";
    return key;
  };
  const std::string arrays = std::string(300, '[') + std::string(300, ']');
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += R"({"a": )";
    return text + "1" + std::string(300, '}');
  }();
  struct Case {
    std::string name;
    TextForm form;
    std::string text;
    std::string error;  // the whole message, with the mark and without
  };
  const std::string deep = "nested deeper than 256 levels";
  // The first TOML key quoted, so that a mark is not read on as its start.
  const Case cases[] = {
      {"toml table header", TextForm::kToml, "[" + dotted(50000) + "]", "toml: " + deep},
      {"toml array of tables header", TextForm::kToml, "[[" + dotted(50000) + "]]",
       "toml: " + deep},
      {"toml dotted key", TextForm::kToml, "\"a\"." + dotted(50000) + " = 1", "toml: " + deep},
      {"toml inline array", TextForm::kToml, "\"spec\" = " + arrays, "toml: " + deep},
      {"json arrays", TextForm::kJson, R"({"tags": )" + arrays + "}", "json: " + deep},
      {"json objects", TextForm::kJson, R"({"tags": )" + objects + "}", "json: " + deep},
      {"yaml flow sequences", TextForm::kYaml, "spec: " + arrays,
       "yaml: spec: " + deep + " (line 1, column 262)"},
      {"yaml block sequences", TextForm::kYaml,
       [] {
         std::string text = "spec:\n";
         for (int i = 0; i < 300; ++i) text += std::string(2 * i + 2, ' ') + "- \n";
         return text;
       }(),
       "yaml: spec: " + deep + " (line 257, column 513)"},
  };
  const std::string mark = "\xEF\xBB\xBF";
  for (const Case& c : cases) {
    for (const std::string& before : {std::string(), mark}) {
      SCOPED_TRACE(c.name + (before.empty() ? "" : " after a mark"));
      test_tables::Gadget g;
      auto read = g.FromText(c.form, before + c.text);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.error);
    }
  }
}

// A JSON text that is not JSON is refused in the form's own words, its place
// after the reason as the other forms give it, without the JSON library's
// prefix.
TEST_F(TextFormsTest, JsonSyntaxErrorsGiveTheirPlace) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"unclosed object", R"({"label": "x")",
       "json: syntax error while parsing object - unexpected end of input; expected '}' (line 1, "
       "column 14)"},
      {"bad literal on line 2", "{\"label\": \"x\",\n \"size\": tru}",
       "json: syntax error while parsing value - invalid literal; last read: '\"size\": tru}' "
       "(line "
       "2, column 13)"},
      {"missing colon", R"({"label" "x"})",
       "json: syntax error while parsing object separator - unexpected string literal; expected "
       "':' (line 1, column 12)"},
      {"number out of range", R"({"size": 1e400})",
       "json: number overflow parsing '1e400' (line 1, column 10)"},
      {"number out of range on line 2", "{\"label\": \"x\",\n \"tags\": [1, -1e999]}",
       "json: number overflow parsing '-1e999' (line 2, column 14)"},
      // The token read last is quoted up to a character the parser broke
      // off, which the text holds whole; bytes that are no character are
      // escaped.
      {"first byte of a character as a value", "{\"size\": \xC3\xBC}",
       "json: syntax error while parsing value - invalid literal; last read: '\"size\": ' (line "
       "1, column 10)"},
      {"a mark as a value", "{\"size\": tr\xEF\xBB\xBF}",
       "json: syntax error while parsing value - invalid literal; last read: '\"size\": tr' "
       "(line 1, column 12)"},
      {"character cut short in a text", "{\"label\": \"ab\xE2\x82\"}",
       "json: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
       "read: '\"ab\\xe2\\x82\"' (line 1, column 16)"},
      {"whole characters kept", "{\"label\": \"\xC3\xBC\xFF\"}",
       "json: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
       "read: '\"\xC3\xBC\\xff' (line 1, column 14)"},
      {"after a mark", "\xEF\xBB\xBF{\"label\": \"x\"",
       "json: syntax error while parsing object - unexpected end of input; expected '}' (line 1, "
       "column 14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_tables::Gadget g;
    auto read = g.FromText(TextForm::kJson, c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.error);
  }
}

// Texts that a form's library writes so that they read back otherwise (or
// not at all), in texts, text arrays and the keys and texts of documents.
TEST_F(TextFormsTest, HostileTextsReadBackAsThemselves) {
  const std::string texts[] = {
      "\nabc",  // a multi-line string's first line feed
      "\n",
      "a\n'''b",  // three quotes in a multi-line literal
      "\tY",
      "a\tb",
      "a\nb",
      "\r\n",
      "\x7f",
      "a\x7f\n",             // DEL
      "\xef\xb7\x90",        // U+FDD0
      "\xef\xb7\xaf x",      // U+FDEF
      "\xef\xbf\xbe",        // U+FFFE
      "\xef\xbf\xbf",        // U+FFFF
      "\xf4\x8f\xbf\xbf",    // U+10FFFF
      "\xf0\x9f\xbf\xbe\n",  // U+1FFFE
      "\x01",
      "\\x01",
      "\\x010",
      "\\\x01x",  // the marks of the YAML writer
      "rvtoml0x0z",
      "'rvtoml0x0z'",  // the placeholders of the TOML writer
      "\u2028",
      "a\u2029\nb\u2028",  // line breaks to YAML 1.1 readers
      "\\L\x01L",
  };
  for (const std::string& text : texts) {
    for (TextForm form : kForms) {
      SCOPED_TRACE(std::string(TextFormName(form)) + " " + ::testing::PrintToString(text));
      test_tables::Gadget g;
      g.Label = text;
      g.Tags = std::vector<std::string>{text, "x" + text};
      // Two keys that differ in one character only must stay two keys.
      nlohmann::json doc = {{text, text}, {"k" + text, 1}, {"k", {text}}};
      g.Spec = Json{doc.dump()};
      auto written = g.ToText(form);
      ASSERT_TRUE(written) << written.error().Message();
      if (form == TextForm::kYaml) {
        EXPECT_EQ(written->find('\x7f'), std::string::npos) << *written;
        EXPECT_EQ(written->find("\xef\xbf\xbd"), std::string::npos) << *written;
        EXPECT_EQ(written->find("\u2028"), std::string::npos) << *written;
        EXPECT_EQ(written->find("\u2029"), std::string::npos) << *written;
      }
      test_tables::Gadget back;
      auto read = back.FromText(form, *written);
      ASSERT_TRUE(read) << read.error().Message() << "\n" << *written;
      EXPECT_EQ(back.Label, text) << *written;
      EXPECT_EQ(back.Tags, g.Tags) << *written;
      EXPECT_EQ(nlohmann::json::parse(back.Spec.text), doc) << *written;
    }
  }
}

// ---- Loaded relations ----

using rv::db::Organization;
using rv::db::User;

std::shared_ptr<Organization> Org(const std::string& id) {
  auto o = std::make_shared<Organization>();
  o->ID = id;
  o->Name = "org " + id;
  o->CreatedBy = "u1";
  o->CRByID = "u1";
  return o;
}

// A user whose two organizations it created refer back to it, as a loader
// leaves them; the first was also updated by it.
struct Graph {
  std::shared_ptr<User> user = std::make_shared<User>();
  std::shared_ptr<Organization> first = Org("o1"), second = Org("o2");
  Graph() {
    user->ID = "u1";
    user->Login = "ann";
    user->R = userR::NewStruct();
    for (const auto& o : {first, second}) {
      user->R->CRByOrganizations.push_back(Link<Organization>::Strong(o));
      o->R = organizationR::NewStruct();
      o->R->CRBy = Link<User>::Weak(user);
    }
    first->UpdByID = "u1";
    first->R->UpdBy = Link<User>::Weak(user);
    user->R->UpdByOrganizations.push_back(Link<Organization>::Strong(first));
  }
};

TEST_F(TextFormsTest, RelatedRecordsAreWrittenByTheirColumnsOnly) {
  using test_tables::Board;
  using test_tables::Note;
  // A note on two boards, the first of which lists the note back.
  Note note;
  note.ID = "n1";
  note.Body = "x";
  note.R = test_tables::noteR::NewStruct();
  auto first = std::make_shared<Board>(), second = std::make_shared<Board>();
  first->ID = 1;
  first->Title = "one";
  second->ID = 2;
  first->R = test_tables::boardR::NewStruct();
  auto self = std::shared_ptr<Note>(&note, [](Note*) {});
  first->R->Notes.push_back(Link<Note>::Weak(self));
  note.R->Boards.push_back(Link<Board>::Strong(first));
  note.R->Boards.push_back(Link<Board>::Strong(second));
  EXPECT_EQ(*note.RelationsToText(TextForm::kJson), R"({
  "Boards": [
    {
      "id": 1,
      "title": "one"
    },
    {
      "id": 2,
      "title": ""
    }
  ]
}
)");
  EXPECT_EQ(*note.RelationsToText(TextForm::kYaml), R"(Boards:
  - id: 1
    title: "one"
  - id: 2
    title: ""
)");
  EXPECT_EQ(*note.RelationsToText(TextForm::kToml), R"([[Boards]]
id = 1
title = 'one'

[[Boards]]
id = 2
title = ''
)");
  // A to-many relation is written when empty, a to-one one as null (left
  // out in TOML); an absent R is an empty document.
  note.R->Boards.clear();
  EXPECT_EQ(*note.RelationsToText(TextForm::kJson), "{\n  \"Boards\": []\n}\n");
  EXPECT_EQ(*note.RelationsToText(TextForm::kYaml), "Boards: []\n");
  Organization org;
  org.R = organizationR::NewStruct();
  auto user = std::make_shared<User>();
  user->ID = "u1";
  user->R = userR::NewStruct();
  user->R->CRByOrganizations.push_back(Link<Organization>::Strong(Org("o2")));
  org.R->CRBy = Link<User>::Strong(user);
  auto json = org.RelationsToText(TextForm::kJson);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_NE(json->find("\"CRBy\": {\n    \"id\": \"u1\","), std::string::npos) << *json;
  EXPECT_NE(json->find("\"UpdBy\": null\n"), std::string::npos) << *json;
  EXPECT_EQ(json->find("CRByOrganizations"), std::string::npos) << *json;
  EXPECT_EQ(org.RelationsToText(TextForm::kToml)->find("UpdBy"), std::string::npos);
  EXPECT_EQ(*Organization().RelationsToText(TextForm::kJson), "{}\n");
}

TEST_F(TextFormsTest, RelationsReadBackAsRecordsOfTheirColumns) {
  Graph g;
  for (TextForm form : kForms) {
    SCOPED_TRACE(TextFormName(form));
    auto written = g.user->RelationsToText(form);
    ASSERT_TRUE(written) << written.error().Message();
    auto user = std::make_shared<User>();
    ASSERT_TRUE(user->RelationsFromText(form, *written)) << *written;
    const auto created = user->GetCRByOrganizations();
    ASSERT_EQ(created.size(), 2u);
    ExpectSameColumns(TableOf<Organization>(), g.first.get(), created[0].get());
    ExpectSameColumns(TableOf<Organization>(), g.second.get(), created[1].get());
    // Related records are read from their columns: no R of their own.
    for (const auto& o : created) EXPECT_EQ(o->R, nullptr);
    ASSERT_EQ(user->GetUpdByOrganizations().size(), 1u);
    EXPECT_NE(user->GetUpdByOrganizations()[0], created[0]);
    EXPECT_TRUE(user->GetCRByCheckers().empty());
    EXPECT_EQ(*user->RelationsToText(form), *written);
  }
  for (TextForm form : kForms) {
    SCOPED_TRACE(TextFormName(form));
    auto written = g.second->RelationsToText(form);
    ASSERT_TRUE(written) << written.error().Message();
    Organization second;
    ASSERT_TRUE(second.RelationsFromText(form, *written)) << *written;
    ASSERT_NE(second.GetCRBy(), nullptr);
    EXPECT_EQ(second.GetCRBy()->Login, "ann");
    EXPECT_EQ(second.GetCRBy()->R, nullptr);
    EXPECT_EQ(second.GetUpdBy(), nullptr);
  }
}

TEST_F(TextFormsTest, RelationsReadingRefusesBadTextAndKeepsTheRelations) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Owner": {}})", "json: users: unknown relation \"Owner\""},
      {R"({"CRByOrganizations": {"id": "o1"}})",
       "json: users: CRByOrganizations: expected an array of objects, got object"},
      {R"({"CRByOrganizations": [{"id": "o1", "CRBy": {"id": "u1"}}]})",
       "json: users: CRByOrganizations: organizations: unknown key \"CRBy\""},
      {R"({"CRByOrganizations": [[]]})",
       "json: users: CRByOrganizations: organizations: expected an object, got array"},
      {R"({"CRByOrganizations": [{"id": "o1", "Nope": 1}]})",
       "json: users: CRByOrganizations: organizations: unknown key \"Nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Graph g;
    auto read = g.user->RelationsFromText(TextForm::kJson, c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.error);
    EXPECT_EQ(g.user->GetCRByOrganizations().size(), 2u);
  }
}

}  // namespace
}  // namespace rv::db
