/*
 * Checks the embedded catalogue, the markup patterns and the decoding paths. The first test reads
 * the gzip header of the compressed bytes and runs the real start-up. It then decodes the
 * catalogue again and checks each entry's name form, length, opening heading, INCLUDE lines and
 * its agreement with Help. The table test feeds DecodeHelp good and broken inputs, and the death
 * test runs LoadHelp in a child process and matches its exit status and standard-error text.
 */
#include "base/checkers_help.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "base/gzip_buffer.h"

namespace rv::checkers {
namespace {

// An input that fails to compress becomes the empty string.
std::string Gz(std::string_view json) { return GZipData(json).value_or(""); }

TEST(CheckersHelpTest, EmbeddedCatalogueHasTheDescribedForm) {
  const std::string_view gz = EmbeddedCatalogue();
  // Keeps the indexed reads of bytes 0 to 7 below in range.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[3], 0) << "the header names no file";
  EXPECT_EQ(gz.substr(4, 4), std::string_view("\0\0\0\0", 4)) << "the header has no time stamp";

  // Loads the same embedded bytes into the process-wide map, so each entry decoded below must
  // equal Help's answer for its name.
  base::StartUp();
  ASSERT_GT(HelpCount(), 0u);
  auto help = DecodeHelp(gz);
  ASSERT_TRUE(help.has_value()) << help.error().Message();
  const RE2 name_form(R"([A-Z]+(_[A-Z]+)*(\.[A-Z]+)*)");
  const RE2 heading(kHeadingPattern);
  const RE2 include(kIncludePattern);
  ASSERT_TRUE(heading.ok() && include.ok());
  int includes = 0;
  for (const auto& [name, text] : *help) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(RE2::FullMatch(name, name_form));
    EXPECT_GE(text.size(), 59u);
    EXPECT_EQ(Help(name), std::string_view(text));
    // For a one-line text, find returns npos and substr then takes the whole text.
    std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
    std::string level, title;
    EXPECT_TRUE(RE2::PartialMatch(first_line, heading, &level, &title));
    // The last line may lack a line feed: end is then clamped to the size, and pos goes past the
    // size, which ends the loop.
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = std::string_view(text).substr(pos, end - pos);
      // A line that begins like an INCLUDE but does not match the full pattern fails here instead
      // of being skipped.
      if (line.starts_with("(INCLUDE")) {
        std::string path;
        EXPECT_TRUE(RE2::PartialMatch(line, include, &path)) << line;
        EXPECT_FALSE(path.empty());
        ++includes;
      }
      pos = end + 1;
    }
  }
  EXPECT_GT(includes, 0);
  EXPECT_EQ(Help("NO_SUCH_CLASS"), std::nullopt);
}

TEST(CheckersHelpTest, MarkupPatternsCompile) {
  for (std::string_view p : {kHeadingPattern, kIncludePattern, kWarnAnchorPattern,
                             kWarnReferencePattern, kLinkPattern}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(RE2(p).ok());
  }
  std::string target;
  // A dotted sub-class name must be captured whole by the reference pattern.
  EXPECT_TRUE(RE2::PartialMatch("see (TROVI_WARN NULL_DEREF.RETURN).", RE2(kWarnReferencePattern),
                                &target));
  EXPECT_EQ(target, "NULL_DEREF.RETURN");
}

TEST(CheckersHelpTest, DecodesOrReportsTheFailure) {
  const std::string valid = Gz(R"({"A_B": "help of A_B", "A_B.C": "ünïcode"})");
  const struct {
    const char* name;
    std::string input;
    bool ok;
  } cases[] = {
      {"valid", valid, true},
      {"empty object", Gz("{}"), true},
      {"not gzip", R"({"A": "b"})", false},
      {"truncated gzip", valid.substr(0, valid.size() - 4), false},
      {"not JSON", Gz("A_B: help"), false},
      {"not an object", Gz(R"(["A_B"])"), false},
      {"a help that is not a text", Gz(R"({"A_B": 1})"), false},
      {"invalid UTF-8", Gz("{\"A_B\": \"\xff\"}"), false},
      {"trailing data", Gz(R"({"A": "b"} x)"), false},
  };
  // Each case checks only success or failure; a failure's message is shown with the expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto help = DecodeHelp(c.input);
    EXPECT_EQ(help.has_value(), c.ok) << (help ? "" : help.error().Message());
  }
  auto help = DecodeHelp(valid);
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(*help, (HelpMap{{"A_B", "help of A_B"}, {"A_B.C", "ünïcode"}}));
}

TEST(CheckersHelpDeathTest, CorruptCatalogueEndsTheProcessWithStatus1) {
  // The threadsafe style runs the test binary again for each death check, so the child does not
  // inherit the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string not_json = Gz("{broken");
  // Bad gzip fails inside GUnzipData, so that layer's text follows LoadHelp's prefix; bad JSON
  // fails in ParseJson, whose own prefix then appears a second time.
  EXPECT_EXIT(LoadHelp("not gzip at all"), testing::ExitedWithCode(1),
              "^Cannot read checkers help gzip: .*\n$");
  EXPECT_EXIT(LoadHelp(not_json), testing::ExitedWithCode(1),
              "^Cannot read checkers help checkers help: .*parse error");
}

}  // namespace
}  // namespace rv::checkers
