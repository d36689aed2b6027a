/*
 * Checks the prompt builder against exact prompt texts. A fixture files code windows for
 * src/a.c:12 and src/b.c:4 and a NULL.RET marker on src/a.c:12. Each test builds a PromptBuilder
 * from that data, generates one prompt and compares it whole or by substring. Further tests cover:
 * a custom template that prints every marker value; comments being encoded only for a template
 * that reads them; parse errors that name the template and its line; and fill errors that are both
 * logged and returned.
 */
#include "report/prompt/prompt_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "engine/marker_adapter.h"
#include "formats/rest/envelope.h"
#include "formats/rest/markers.h"
#include "support/captured_log.h"

namespace rv::report {
namespace {

using formats::MarkerFull;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixed text the built-in template ends with. Every expected full prompt ends with it, after
// the blank lines left by either the traces branch or the else branch.
constexpr std::string_view kClosing =
    "Analyze provided information and provide answer if the warning is true positive or false "
    "positive. Answer must be provided in two lines separated by newline.\n"
    "The first line is 'Yes' if the warning is true positive or 'No' if the warning is false "
    "positive. The second line must be a short comment describing the reason for your verdict.\n";

// A window as the fetcher files it, lines numbered from first.
void AddWindow(PromptData* data, const std::string& file, uint32_t location, int64_t first,
               std::vector<std::string> code) {
  // code_at_line is picked by the offset location - first, so location must fall inside the given
  // lines; for the fixture's src/a.c, 12 - 11 = 1 picks "  *p = 1;".
  CodeData w;
  w.file = file;
  w.location = location;
  for (size_t i = 0; i < code.size(); ++i) w.lines.push_back(first + static_cast<int64_t>(i));
  w.code_at_line = code[location - first];
  w.code = std::move(code);
  // Filed under the same CodeKey(file, line) that FindWindow computes, so a marker or trace
  // location finds this window only when both its file and its line match exactly.
  data->code[CodeKey(file, location)] = std::move(w);
}

// Only file, line and info are set; info is what a trace entry prints as its Annotation once a
// window for file and line is found.
MarkerFull::Location Loc(std::string file, uint32_t line, std::string info) {
  MarkerFull::Location l;
  l.file = std::move(file);
  l.line = line;
  l.info = std::move(info);
  return l;
}

class PromptBuilderTest : public ::testing::Test {
 protected:
  PromptBuilderTest() {
    marker_.id = "m1";
    marker_.warn_class = "NULL.RET";
    marker_.file = "src/a.c";
    marker_.line = 12;
    // The message holds backticks, angle brackets and an ampersand, and kHead expects them printed
    // unchanged, so the template fill does no escaping of them.
    marker_.msg = "Pointer 'p' returned from `f` may be <null> & is dereferenced";
    AddWindow(&data_, "src/a.c", 12, 11, {"  int *p = f();", "  *p = 1;", "  return 0;"});
    AddWindow(&data_, "src/b.c", 4, 3, {"int *f() {", "  return NULL;", "}"});
  }

  // A new builder is made on each call with the built-in templates, so windows added to data_
  // after construction are seen. A failure is recorded in the test and an empty string returned,
  // so the caller's comparison fails too.
  std::string Generate(const MarkerFull& marker) {
    Result<PromptBuilder> builder = NewPromptBuilder(data_);
    EXPECT_TRUE(builder.has_value()) << builder.error().Message();
    if (!builder) return "";
    Result<std::string> prompt = builder->Generate(marker);
    EXPECT_TRUE(prompt.has_value()) << prompt.error().Message();
    return prompt.value_or("");
  }

  // Lines 1 to 11 of the prompt of marker_ with its window.
  static constexpr std::string_view kHead =
      "There is a `NULL.RET` warning in the file `src/a.c` at line 12:\n"
      " ```\n"
      "   *p = 1;\n"
      " ```\n"
      "\n"
      "It states `Pointer 'p' returned from `f` may be <null> & is dereferenced`.\n"
      "\n"
      "Consider related code snippet:\n"
      "```\n"
      "  int *p = f();\n"
      "  *p = 1;\n"
      "  return 0;\n"
      "```\n";

  PromptData data_;
  MarkerFull marker_;
};

// With no traces, WithTraces is never set. The else branch of the template holds three newlines,
// which follow the closing fence of kHead before the question.
TEST_F(PromptBuilderTest, WithoutTracesThreeEmptyLinesThenTheQuestion) {
  EXPECT_EQ(Generate(marker_), std::string(kHead) + "\n\n\n" + std::string(kClosing));
}

// Entries are numbered from 0 in trace order, and each shows the window of its single location.
// The space after the index comes from the {{" "}} action, and four newlines follow the range
// before the question.
TEST_F(PromptBuilderTest, TwoTracesGiveTwoIndexedEntries) {
  marker_.traces = {{"source", {Loc("src/b.c", 4, "null is returned")}},
                    {"sink", {Loc("src/a.c", 12, "p is dereferenced")}}};
  const std::string want = std::string(kHead) +
                           "\n"
                           "\n"
                           "Consider related locations in source files associated with the "
                           "warning:\n"
                           "\n"
                           "\n"
                           "# Location 0 \n"
                           "File `src/b.c` at line 4 (`  return NULL;`)\n"
                           "Static analyzer's annotation for the location is `null is returned`\n"
                           "Code snippet:\n"
                           "```\n"
                           "int *f() {\n"
                           "  return NULL;\n"
                           "}\n"
                           "```\n"
                           "\n"
                           "# Location 1 \n"
                           "File `src/a.c` at line 12 (`  *p = 1;`)\n"
                           "Static analyzer's annotation for the location is `p is dereferenced`\n"
                           "Code snippet:\n"
                           "```\n"
                           "  int *p = f();\n"
                           "  *p = 1;\n"
                           "  return 0;\n"
                           "```\n"
                           "\n"
                           "\n"
                           "\n"
                           "\n" +
                           std::string(kClosing);
  EXPECT_EQ(Generate(marker_), want);
}

TEST_F(PromptBuilderTest, TraceWithoutAnyWindowPrintsNoValue) {
  // The usual case when trace files were not fetched.
  marker_.traces = {{"sink", {Loc("src/c.c", 7, "not fetched"), Loc("src/b.c", 9, "no line")}}};
  const std::string want = std::string(kHead) +
                           "\n\n"
                           "Consider related locations in source files associated with the "
                           "warning:\n"
                           "\n"
                           "\n"
                           "# Location 0 \n"
                           "File `<no value>` at line <no value> (`<no value>`)\n"
                           "Static analyzer's annotation for the location is `<no value>`\n"
                           "Code snippet:\n"
                           "```\n"
                           "<no value>\n"
                           "```\n"
                           "\n\n\n\n" +
                           std::string(kClosing);
  EXPECT_EQ(Generate(marker_), want);
}

// The first two locations have windows and the third has none. Each found window overwrites the
// entry, so the second one wins, and the whole trace still yields a single "Location 0".
TEST_F(PromptBuilderTest, EntryIsFilledFromTheLastLocationWithAWindow) {
  marker_.traces = {{"path",
                     {Loc("src/a.c", 12, "first"), Loc("src/b.c", 4, "second"),
                      Loc("src/c.c", 1, "third, not fetched")}}};
  const std::string prompt = Generate(marker_);
  EXPECT_THAT(prompt, HasSubstr("\n# Location 0 \n"
                                "File `src/b.c` at line 4 (`  return NULL;`)\n"
                                "Static analyzer's annotation for the location is `second`\n"));
  EXPECT_THAT(prompt, ::testing::Not(HasSubstr("# Location 1")));
}

// Without a window the File and Line put by MarkerValues stay, so the marker's own path and line
// print. CodeAtLine and CodeSnippet are absent and print "<no value>".
TEST_F(PromptBuilderTest, MarkerWithoutWindowKeepsItsOwnFileAndLine) {
  MarkerFull m = marker_;
  m.file = "src/missing.c";
  m.line = 3;
  const std::string want =
      "There is a `NULL.RET` warning in the file `src/missing.c` at line 3:\n"
      " ```\n"
      " <no value>\n"
      " ```\n"
      "\n"
      "It states `Pointer 'p' returned from `f` may be <null> & is dereferenced`.\n"
      "\n"
      "Consider related code snippet:\n"
      "```\n"
      "<no value>\n"
      "```\n"
      "\n\n\n" +
      std::string(kClosing);
  EXPECT_EQ(Generate(m), want);
}

// The template reads every marker field except those the window also sets. In the expected text,
// unset CheckerOrigin and Review print "<nil>", empty ReviewHistory and Comments print "[]", lists
// print space-separated in brackets, and WithTraces is true because the marker has one trace.
TEST_F(PromptBuilderTest, EveryMarkerFieldIsAValueUnderItsFieldName) {
  MarkerFull m = marker_;
  m.function = "main";
  m.loc_id = 5;
  m.lang = "c";
  m.tool = "t";
  m.mtid = "M1";
  m.details = "d";
  m.flags = 3;
  m.checker_severity = "Major";
  m.checker_reliability = "High";
  m.checker_situation = "s";
  m.invariant = "inv";
  m.tags = {"x", "y"};
  m.orig_func = "orig";
  m.checker_labels = {"l"};
  m.traces = {{"r", {Loc("src/zz.c", 1, "i")}}};
  PromptBuilderOptions options;
  options.warning_template =
      "{{.ID}}|{{.Function}}|{{.LocID}}|{{.Lang}}|{{.Tool}}|{{.MTid}}|{{.Details}}|{{.Flags}}|"
      "{{.CheckerSeverity}}|{{.CheckerReliability}}|{{.CheckerSituation}}|{{.CheckerOrigin}}|"
      "{{.Review}}|{{.ReviewHistory}}|{{.Comments}}|{{.Invariant}}|{{.Tags}}|{{.OrigFunc}}|"
      "{{.CheckerLabels}}|{{.WithTraces}}";
  Result<PromptBuilder> builder = NewPromptBuilder(data_, options);
  ASSERT_TRUE(builder.has_value()) << builder.error().Message();
  Result<std::string> text = builder->Generate(m);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "m1|main|5|c|t|M1|d|3|Major|High|s|<nil>|<nil>|[]|[]|inv|[x y]|orig|[l]|true");
}

// A comment dated in the year 0 reads, but does not write: only a template
// that reads the comments meets the writer's refusal.
TEST(PromptBuilderCommentsTest, AValueNoTemplateReadsIsNeverEncoded) {
  // One marker decodes, holding one comment whose creation time lies in year 0, which the reader
  // accepts.
  Result<std::vector<formats::Marker>> markers =
      formats::DecodeEnvelope<std::vector<formats::Marker>>(
          R"({"result":[{"comments":[{"createTs":"0000-06-01T00:00:00Z"}]}]})");
  ASSERT_TRUE(markers.has_value()) << markers.error().Message();
  // The decoded marker is turned into a MarkerFull; the ASSERTs check that exactly one marker with
  // its one comment comes out.
  const std::vector<MarkerFull> full = engine::ToMarkerFull(engine::AdaptMarkers({}, *markers));
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(full[0].comments.size(), 1u);
  // The same marker with no comments. For a template that never reads Comments, both markers must
  // give exactly the same prompt.
  MarkerFull without = full[0];
  without.comments.clear();
  const test_support::CapturedLog log;
  const PromptData data;
  // The first two templates never read Comments. The last three each read it: directly, through $
  // inside a range, or by printing the whole dot. Each of those three must fail with the writer's
  // error about the year.
  const struct {
    std::string_view warning_template;
    std::string error;  // "" when the prompt is that of the marker without comments
  } cases[] = {
      {kWarningPromptTemplate, ""},
      {"{{.Msg}}{{range $e := .Traces}}{{$e.Role}}{{end}}{{.Review}}", ""},
      {"{{.Comments}}", "json: cannot write time: year 0 outside 0001..9999"},
      {"{{range .Traces}}{{$.Comments}}{{end}}",
       "json: cannot write time: year 0 outside 0001..9999"},
      {"{{.}}", "json: cannot write time: year 0 outside 0001..9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning_template);
    // The designated initializer leaves system_template at its default, so only the warning
    // template varies.
    Result<PromptBuilder> builder =
        NewPromptBuilder(data, {.warning_template = c.warning_template});
    ASSERT_TRUE(builder.has_value()) << builder.error().Message();
    Result<std::string> prompt = builder->Generate(full[0]);
    if (c.error.empty()) {
      ASSERT_TRUE(prompt.has_value()) << prompt.error().Message();
      Result<std::string> want = builder->Generate(without);
      ASSERT_TRUE(want.has_value()) << want.error().Message();
      EXPECT_EQ(*prompt, *want);
    } else {
      // On an unexpected success, the produced prompt is printed with the failure.
      ASSERT_FALSE(prompt.has_value()) << *prompt;
      EXPECT_EQ(prompt.error().Message(), c.error);
    }
  }
}

TEST(PromptBuilderErrorsTest, TemplatesThatDoNotParse) {
  const PromptData data;
  PromptBuilderOptions bad_warning;
  bad_warning.warning_template = "line one\n{{.File";
  Result<PromptBuilder> b = NewPromptBuilder(data, bad_warning);
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().Message(),
              StartsWith("failed to parse warning template: template: warning:2: "));

  PromptBuilderOptions bad_system;
  bad_system.system_template = "{{end}}";
  b = NewPromptBuilder(data, bad_system);
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().Message(),
              StartsWith("failed to parse system template: template: system:1: "));
}

// The global logger is swapped for one writing to a string sink. It is restored before any ASSERT,
// so a failing check cannot leave the swap in place for later tests.
TEST(PromptBuilderErrorsTest, FailedFillIsLoggedAndReturned) {
  auto sink = std::make_shared<StringLogSink>();
  const TrovirLogger saved = GlobalLogger();
  GlobalLogger() = NewLogger({}, {sink});
  const PromptData data;
  PromptBuilderOptions options;
  options.warning_template = "{{range .Line}}{{end}}";  // a number cannot be walked
  Result<PromptBuilder> builder = NewPromptBuilder(data, options);
  ASSERT_TRUE(builder.has_value()) << builder.error().Message();
  MarkerFull m;
  m.line = 4;
  Result<std::string> text = builder->Generate(m);
  GlobalLogger() = saved;
  ASSERT_FALSE(text.has_value());
  // The returned error is the template's own message; the "Failed to generate prompt: " prefix
  // appears only in the log line.
  EXPECT_THAT(text.error().Message(), StartsWith("template: warning:1: "));
  EXPECT_THAT(sink->Text(), HasSubstr("Failed to generate prompt: " + text.error().Message()));
}

}  // namespace
}  // namespace rv::report
