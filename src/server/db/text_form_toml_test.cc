#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/db/text_forms.h"
#include "support/db_text_forms.h"

namespace rv::db {
namespace {

TEST_F(TextFormsTest, TomlReadsItsOwnOffsetTimes) {
  test_tables::Gadget g;
  ASSERT_TRUE(g.FromText(TextForm::kToml, "made_at = 2024-05-06T10:08:09.5+03:00"));
  EXPECT_EQ(g.MadeAt, EdgeGadget().MadeAt);
  EXPECT_EQ(g.MadeAt.offset_seconds, 3 * 3600);
}

// Dotted keys and table headers nest TOML tables without the library's
// bound on inline values; past the limit a text is refused before anything
// walks it, in the record and the relations form alike.
TEST_F(TextFormsTest, TomlNestedPastTheLimitIsRefused) {
  const auto dotted = [](const std::string& first, int keys) {
    std::string key = first;
    for (int i = 1; i < keys; ++i) key += ".a";
    return key;
  };
  struct Case {
    std::string text;
    bool reads;  // as a gadget's record
  };
  const Case cases[] = {
      // The root table is level 1: 256 keys hold the value in level 256.
      {dotted("spec", 256) + " = 1", true},
      {dotted("spec", 257) + " = 1", false},
      {"[" + dotted("spec", 255) + "]\nb = 1", true},
      {"[" + dotted("spec", 256) + "]\nb = 1", false},
      {"[" + dotted("spec", 200) + "]\n" + dotted("b", 57) + " = 1", false},
      {"[" + dotted("spec", 200) + "]\nb = " + std::string(55, '[') + std::string(55, ']'), true},
      {"[" + dotted("spec", 200) + "]\nb = " + std::string(56, '[') + std::string(56, ']'), false},
      {"spec = " +
           [] {
             std::string text;
             for (int i = 0; i < 300; ++i) text += "{a = ";
             return text + "1" + std::string(300, '}');
           }(),
       false},
      {"spec = {" + dotted("a", 300) + " = 1}", false},
      // Arrays of tables nest two levels per header key.
      {"[[" + dotted("spec", 128) + "]]", true},
      {[&] {
         std::string text;
         for (int i = 1; i <= 200; ++i) text += "[[" + dotted("spec", i) + "]]\n";
         return text;
       }(),
       false},
      {dotted("a", 300) + " = 1", false},
      {dotted("a", 5000) + " = 1", false},
      {dotted("a", 100000) + " = 1", false},
      {"[" + dotted("a", 5000) + "]", false},
      {"[" + dotted("a", 100000) + "]", false},
      {"[[" + dotted("a", 100000) + "]]", false},
      // Quoted keys, strings and comments are read as such.
      {"label = \"\"\"\n[" + dotted("a", 300) + "]\"\"\"", true},
      {"label = '''\n" + dotted("a", 300) + " = 1\n'''", true},
      {"# [" + dotted("a", 300) + "]\nlabel = 'x'", true},
      {"spec = {\"" + dotted("a", 300) + "\" = 1}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    test_tables::Gadget g;
    auto read = g.FromText(TextForm::kToml, c.text);
    if (c.reads) {
      EXPECT_TRUE(read) << read.error().Message();
      continue;
    }
    // Under arrays of tables the walk over the tables counts the levels,
    // and names the keys on the way.
    const ::testing::Matcher<std::string> deep = ::testing::AllOf(
        ::testing::StartsWith("toml: "), ::testing::EndsWith("nested deeper than 256 levels"));
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().Message(), deep);
    User user;
    auto relations = user.RelationsFromText(TextForm::kToml, c.text);
    ASSERT_FALSE(relations);
    EXPECT_THAT(relations.error().Message(), deep);
  }
}

}  // namespace
}  // namespace rv::db
