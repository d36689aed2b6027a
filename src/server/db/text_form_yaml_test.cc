#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server/db/text_forms.h"
#include "support/alias_levels.h"
#include "support/db_text_forms.h"

namespace rv::db {
namespace {

TEST_F(TextFormsTest, AliasesCannotExpandWithoutBound) {
  // Nine levels of ten aliases each would stand for 10^9 nodes.
  std::string text = "a0: &a0 [1,1,1,1,1,1,1,1,1,1]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string p = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? "," : "") + p;
    text += "]\n";
  }
  test_tables::Gadget g;
  auto read = g.FromText(
      TextForm::kYaml, "spec:\n  " + [&] {
        std::string indented;
        for (char ch : text) {
          indented.push_back(ch);
          if (ch == '\n') indented += "  ";
        }
        return indented;
      }());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Message().find("aliases copy more than"), std::string::npos)
      << read.error().Message();
}

// What aliases copy is bounded by the text's length, and refused before
// the copies are made, in the record and the relations form.
TEST_F(TextFormsTest, AliasCopiesAreBoundedByTheText) {
  // 64 KiB, and four times the text.
  const auto refused = [](const std::string& text) {
    return ::testing::AllOf(::testing::StartsWith("yaml: "),
                            ::testing::HasSubstr("aliases copy more than " +
                                                 std::to_string(64 * 1024 + 4 * text.size()) +
                                                 " bytes and nodes, the budget of a text of " +
                                                 std::to_string(text.size()) + " bytes (line "));
  };
  // Texts of 10 and 100 KB: of one long text, and of many small nodes.
  for (const std::string& node : {test_support::LongText(10000), test_support::LongText(100000),
                                  test_support::Zeros(1250), test_support::Zeros(12500)}) {
    SCOPED_TRACE(node.substr(0, 20) + " " + std::to_string(node.size()));
    const std::string record = "spec:" + test_support::AliasLevels(node);
    test_tables::Gadget g = EdgeGadget();
    auto read = g.FromText(TextForm::kYaml, record);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().Message(), refused(record));
    const test_tables::Gadget want = EdgeGadget();
    ExpectSameColumns(TableOf<test_tables::Gadget>(), &want, &g);
    const std::string relations = "Boards:" + test_support::AliasLevels(node);
    test_tables::Note note;
    auto related = note.RelationsFromText(TextForm::kYaml, relations);
    ASSERT_FALSE(related);
    EXPECT_THAT(related.error().Message(), refused(relations));
  }
}

// Within the budget, an alias reads as the node it names, as a value or as
// a key; an alias inside its own node is refused.
TEST_F(TextFormsTest, AliasesReadAsTheNodesTheyName) {
  test_tables::Gadget g;
  ASSERT_TRUE(g.FromText(TextForm::kYaml,
                         "tags: &t [\"a\", b]\n"
                         "label: &k \"1\"\n"
                         "spec: {x: *t, y: &n {*k : &one 1, z: ~}, w: [*n, *one, *k]}\n"
                         "extra: &e\n"
                         "seen_at:\n"
                         "made_at: &m 2024-05-06T10:08:09.5+03:00\n"
                         "weight: *one\n"));
  EXPECT_EQ(g.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.Label, "1");
  EXPECT_EQ(g.Spec.text, R"({"x":["a","b"],"y":{"1":1,"z":null},"w":[{"1":1,"z":null},1,"1"]})");
  EXPECT_EQ(g.Extra, std::nullopt);
  EXPECT_EQ(g.MadeAt, EdgeGadget().MadeAt);
  EXPECT_EQ(g.Weight, 1);
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"spec: &x [1, *x]", "yaml: spec: an alias inside the node it names (line 1, column 14)"},
      {"spec: &x {a: {b: *x}}",
       "yaml: spec: a: b: an alias inside the node it names (line 1, column 18)"},
      {"spec: {a: &x [1], *x : 2}", "yaml: spec: a key that is not a text (line 1, column 19)"},
      {"spec: {a: &x ~, *x : 2}", "yaml: spec: a key that is not a text (line 1, column 17)"},
      {"spec: {a: &x b, *x : 2, b: 3}", "yaml: spec: duplicate key \"b\" (line 1, column 25)"},
      {"spec: *nowhere", "yaml: yaml-cpp: error at line 1, column 7: the referenced anchor is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = g.FromText(TextForm::kYaml, c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message().substr(0, c.error.size()), c.error) << read.error().Message();
  }
}

// A YAML text without aliases holds as many nodes as it writes, as the
// other forms do: a document of more than 2^20 nodes, and a relations form
// of as many related records' nodes, read back.
TEST_F(TextFormsTest, LargeTreesReadBackAsYaml) {
  std::string numbers = "[0";
  for (int i = 1; i < 1100000; ++i) numbers += "," + std::to_string(i % 10);
  numbers += "]";
  test_tables::Note note;
  note.R = test_tables::noteR::NewStruct();
  for (int i = 0; i < 360000; ++i) {
    auto board = std::make_shared<test_tables::Board>();
    board->ID = i;
    note.R->Boards.push_back(Link<test_tables::Board>::Strong(board));
  }
  {
    const TextForm form = TextForm::kYaml;
    test_tables::Gadget g;
    g.Spec = Json{numbers};
    auto written = g.ToText(form);
    ASSERT_TRUE(written) << written.error().Message();
    test_tables::Gadget back;
    auto read = back.FromText(form, *written);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(back.Spec.text, numbers);
    auto relations = note.RelationsToText(form);
    ASSERT_TRUE(relations) << relations.error().Message();
    test_tables::Note again;
    auto related = again.RelationsFromText(form, *relations);
    ASSERT_TRUE(related) << related.error().Message();
    ASSERT_EQ(again.GetBoards().size(), 360000u);
    EXPECT_EQ(again.GetBoards().back()->ID, 359999);
  }
}

// Plain scalars are read by the YAML 1.2 core schema: a sign or a base
// prefix makes a number only where the schema's patterns say so.
TEST_F(TextFormsTest, YamlPlainScalarsFollowTheCoreSchema) {
  test_tables::Gadget g;
  ASSERT_TRUE(g.FromText(TextForm::kYaml,
                         "spec: [0x-1, 0o-17, +-1, -+1, 0x+1, 0x1F, 0o17, +1, -1, +1.5, -.5, 1e3, "
                         "0xg, 0o8, 0x, +]"));
  EXPECT_EQ(
      g.Spec.text,
      R"(["0x-1","0o-17","+-1","-+1","0x+1",31,15,1,-1,1.5,-0.5,1000.0,"0xg","0o8","0x","+"])");
}

// An integer of the core schema in any base reads as a number up to
// 2^64 - 1, unsigned past 2^63 - 1, and is refused past that.
TEST_F(TextFormsTest, YamlIntegersReadUpTo64Bits) {
  struct Case {
    std::string name;
    std::string text;
    std::string spec;   // the document read, where it reads
    std::string error;  // the whole message, where it is refused
  };
  const Case cases[] = {
      {"hex signed", "spec: [0x7FFFFFFFFFFFFFFF]", "[9223372036854775807]", ""},
      {"hex past 2^63", "spec: [0x8000000000000000]", "[9223372036854775808]", ""},
      {"hex 2^64 - 1", "spec: [0xFFFFFFFFFFFFFFFF]", "[18446744073709551615]", ""},
      {"octal 2^64 - 1", "spec: [0o1777777777777777777777]", "[18446744073709551615]", ""},
      {"decimal 2^64 - 1", "spec: [18446744073709551615]", "[18446744073709551615]", ""},
      {"hex 2^64", "spec: [0x10000000000000000]", "",
       "yaml: spec: integer 0x10000000000000000 is out of range (line 1, column 8)"},
      {"octal 2^64", "spec: [0o2000000000000000000000]", "",
       "yaml: spec: integer 0o2000000000000000000000 is out of range (line 1, column 8)"},
      {"decimal 2^64", "spec: [18446744073709551616]", "",
       "yaml: spec: integer 18446744073709551616 is out of range (line 1, column 8)"},
      {"hex past 2^63 in an int64 column", "amount: 0x8000000000000000", "",
       "yaml: gadgets: column \"amount\": 9223372036854775808 is out of range for int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSpecRead(TextForm::kYaml, c.text, c.spec, c.error);
  }
}

// U+2028 and U+2029, line breaks to YAML 1.1 readers, are written as the
// escapes every YAML version reads alike: in texts, keys and documents.
TEST_F(TextFormsTest, YamlEscapesLineSeparators) {
  test_tables::Gadget g;
  g.Label = "a\u2028b\u2029c";
  g.Spec = Json{"{\"k\u2028\":\"v\u2029\"}"};
  g.Extra = Json{"{\"k\":1.50,\"v\":\"\u2028\"}"};  // written as its text
  auto written = g.ToText(TextForm::kYaml);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_THAT(*written, ::testing::HasSubstr("label: \"a\\Lb\\Pc\"\n"));
  EXPECT_THAT(*written, ::testing::HasSubstr("spec:\n  \"k\\L\": \"v\\P\"\n"));
  EXPECT_THAT(*written, ::testing::HasSubstr(R"(extra: !json "{\"k\":1.50,\"v\":\"\L\"}")"));
  test_tables::Gadget back;
  ASSERT_TRUE(back.FromText(TextForm::kYaml, *written)) << *written;
  EXPECT_EQ(back.Label, g.Label);
  EXPECT_EQ(back.Spec.text, "{\"k\u2028\":\"v\u2029\"}");
  EXPECT_EQ(back.Extra, g.Extra);
}

// An implicit key ("key: value") is read up to 1024 characters, quotes and
// escapes included: a document key longer than that as written is written
// as an explicit key ("? key"), and every shorter one as before.
TEST_F(TextFormsTest, YamlWritesLongKeysExplicitly) {
  struct Case {
    std::string key;
    bool explicit_key;
  };
  const Case cases[] = {
      {std::string(511, '\t'), false},  // 1024 characters with quotes and escapes
      {std::string(512, '\t'), true},
      {std::string(1022, ' '), false},
      {std::string(1023, ' '), true},
      {std::string(255, '\x01'), false},
      {std::string(256, '\x01'), true},
      {std::string(300, '\x7f'), true},
      {"a" + std::string(1021, 'b'), false},  // plain
      {"a" + std::string(1023, 'b'), false},
      {"a" + std::string(1024, 'b'), true},  // the emitter's own choice
      {[] {
         std::string key;
         for (int i = 0; i < 400; ++i) key += "\xc3\xbc";  // 800 bytes as written
         return key;
       }(),
       false},
      {[] {
         std::string key;
         for (int i = 0; i < 512; ++i) key += "\xc3\xbc";  // 1026 bytes as written
         return key;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key.substr(0, 3)) + " " + std::to_string(c.key.size()));
    // The key at two levels, and a short one after it.
    nlohmann::ordered_json doc = {{c.key, {{c.key, 1}}}, {"b", 2}};
    test_tables::Gadget g;
    g.Spec = Json{doc.dump()};
    auto written = g.ToText(TextForm::kYaml);
    ASSERT_TRUE(written) << written.error().Message();
    size_t explicit_keys = 0;
    for (size_t at = written->find("? "); at != std::string::npos;
         at = written->find("? ", at + 1)) {
      ++explicit_keys;
    }
    EXPECT_EQ(explicit_keys, c.explicit_key ? 2u : 0u) << *written;
    EXPECT_THAT(*written, ::testing::HasSubstr("\n  b: 2\n"));
    test_tables::Gadget back;
    auto read = back.FromText(TextForm::kYaml, *written);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(back.Spec.text, g.Spec.text);
  }
}

// Code units in `sizeof` bytes each, in the byte order given.
enum class ByteOrder { kLittle, kBig };
template <typename Units>
std::string Encoded(const Units& units, ByteOrder order) {
  std::string out;
  for (const auto unit : units) {
    for (size_t i = 0; i < sizeof unit; ++i) {
      const size_t byte = order == ByteOrder::kLittle ? i : sizeof unit - 1 - i;
      out.push_back(static_cast<char>((static_cast<uint32_t>(unit) >> (8 * byte)) & 0xFF));
    }
  }
  return out;
}

// The YAML form reads UTF-8 only, as the other forms do: a text in UTF-16
// or UTF-32, known by its mark or by the NUL bytes of its characters, is
// refused whether or not it decodes, and so is a raw NUL byte in a UTF-8
// text; the mark of UTF-8 and an escaped NUL read.
TEST_F(TextFormsTest, YamlReadsUtf8Only) {
  const std::u16string low_surrogate(1, char16_t{0xDC00});
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> label;  // where the text reads
  };
  const Case cases[] = {
      {"UTF-16LE, a mark and an unpaired low surrogate",
       Encoded(u"\uFEFFlabel: \"a" + low_surrogate + u"b\"", ByteOrder::kLittle), std::nullopt},
      {"UTF-16LE, a mark and an odd last byte",
       Encoded(std::u16string(u"\uFEFFlabel: ab"), ByteOrder::kLittle) + "c", std::nullopt},
      {"UTF-16LE without a mark", Encoded(std::u16string(u"label: a"), ByteOrder::kLittle),
       std::nullopt},
      {"UTF-16BE with a mark", Encoded(std::u16string(u"\uFEFFlabel: a"), ByteOrder::kBig),
       std::nullopt},
      {"UTF-16BE without a mark", Encoded(std::u16string(u"label: a"), ByteOrder::kBig),
       std::nullopt},
      {"UTF-32LE with a mark", Encoded(std::u32string(U"\uFEFFlabel: a"), ByteOrder::kLittle),
       std::nullopt},
      {"UTF-32BE with a mark", Encoded(std::u32string(U"\uFEFFlabel: a"), ByteOrder::kBig),
       std::nullopt},
      {"NUL in a text", std::string("label: a\0b", 10), std::nullopt},
      {"NUL in a comment", std::string("label: a # \0", 12), std::nullopt},
      {"UTF-8 with its mark", "\xEF\xBB\xBFlabel: a", "a"},
      {"escaped NUL", "label: \"a\\0b\"", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_tables::Gadget g;
    auto read = g.FromText(TextForm::kYaml, c.text);
    if (c.label) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(g.Label, *c.label);
      continue;
    }
    ASSERT_FALSE(read) << g.Label;
    EXPECT_EQ(read.error().Message(), "yaml: a text is not valid UTF-8");
  }
}

// A tag on a list or a map is refused as on a single value, but for those
// that say nothing more than the node itself: the non-specific "!", !!seq
// on a list and !!map on a map.
TEST_F(TextFormsTest, YamlRefusesTagsThatChangeAListOrAMap) {
  struct Case {
    std::string name;
    std::string text;
    std::string spec;   // the document read, where it reads
    std::string error;  // the whole message, where it is refused
  };
  const Case cases[] = {
      {"!!map on a list", "tags: !!map [a]", "",
       "yaml: tags: unsupported tag \"tag:yaml.org,2002:map\" (line 1, column 7)"},
      {"!!int on a map", "spec: !!int {a: 1}", "",
       "yaml: spec: unsupported tag \"tag:yaml.org,2002:int\" (line 1, column 7)"},
      {"a local tag on a map", "spec: !foo {a: 1}", "",
       "yaml: spec: unsupported tag \"!foo\" (line 1, column 7)"},
      {"!!set on a flow map", "spec: !!set {a, b}", "",
       "yaml: spec: unsupported tag \"tag:yaml.org,2002:set\" (line 1, column 7)"},
      {"!!set on a block map", "spec: !!set\n  ? a\n  ? b\n", "",
       "yaml: spec: unsupported tag \"tag:yaml.org,2002:set\" (line 1, column 7)"},
      {"!!omap on a list", "spec: !!omap [a: 1]", "",
       "yaml: spec: unsupported tag \"tag:yaml.org,2002:omap\" (line 1, column 7)"},
      {"!!seq on a map", "spec: !!seq {a: 1}", "",
       "yaml: spec: unsupported tag \"tag:yaml.org,2002:seq\" (line 1, column 7)"},
      {"!!map on a block list", "spec: !!map\n  - 1\n", "",
       "yaml: spec: unsupported tag \"tag:yaml.org,2002:map\" (line 1, column 7)"},
      {"!json on a list inside a document", "spec: {a: !json [1]}", "",
       "yaml: spec: a: unsupported tag \"!json\" (line 1, column 11)"},
      {"!!seq on a list", "spec: !!seq [1, [2]]", "[1,[2]]", ""},
      {"!!map on a map", "spec: !!map {a: !!map {b: 1}}", R"({"a":{"b":1}})", ""},
      {"!!map on a block map", "spec: !!map\n  a: 1\n", R"({"a":1})", ""},
      {"! on a list", "spec: ! [1]", "[1]", ""},
      {"! on a map", "spec: ! {a: 1}", R"({"a":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSpecRead(TextForm::kYaml, c.text, c.spec, c.error);
  }
}

}  // namespace
}  // namespace rv::db
