/*
 * Tests for the template engine, mostly table-driven: each case parses a template under the name
 * "t", executes it on JSON data, and compares either the output or the full error message.
 * Separate tests cover parse errors, the nesting limit, a prompt-like layout and reuse of a parsed
 * template, the member set that Fields() reports, and the partial output that ExecuteTo leaves
 * behind on failure. Error messages are compared whole, so the name, the line number and the
 * wording all count.
 */
#include "base/text_template.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace rv {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so a typo in a case's data ends the test with an exception
// rather than a failed expectation.
json Data(std::string_view text) { return json::parse(text); }

// One table row: the data is JSON text read by Data, and error decides whether want is the
// expected output or the expected error message.
struct Case {
  std::string_view tmpl;
  std::string_view data;  // JSON
  std::string_view want;  // output, or the error message when error is set
  bool error = false;
};

// Every case must parse, since parse failures have their own test. An ASSERT inside the loop
// returns from RunCases, so the first hard failure skips the rest of the table.
void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // The trace names both the template and the data, which a failure in a long table needs in
    // order to point at its row.
    SCOPED_TRACE(std::string(c.tmpl) + " with " + std::string(c.data));
    Result<Template> t = ParseTemplate("t", c.tmpl);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    Result<std::string> got = t->Execute(Data(c.data));
    if (c.error) {
      // On an unexpected success the output is printed, which shows how far execution got.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TextTemplateTest, Placeholders) {
  const Case cases[] = {
      {"", "{}", ""},
      {"plain text, no actions", "{}", "plain text, no actions"},
      {"/api/projects/{{.project_id}}/branch/{{.branch_id}}",
       R"({"project_id":"p1","branch_id":"b 2"})", "/api/projects/p1/branch/b 2"},
      {"{{.a.b.c}}", R"({"a":{"b":{"c":"deep"}}})", "deep"},
      {"{{ .a }}", R"({"a":"spaced"})", "spaced"},
      {"{{.missing}}", R"({"a":1})", "<no value>"},
      {"{{.a.missing}}", R"({"a":{}})", "<no value>"},
      {"{{.missing.deeper}}", R"({})", "<no value>"},
      {"{{.a.b}}", R"({"a":null})", "<no value>"},
      {"{{.a}}", R"({"a":null})", "<nil>"},
      {"{{.}}", R"("whole")", "whole"},
      {"{{$}}", R"(7)", "7"},
      {"{{$.a}}", R"({"a":"root"})", "root"},
      {"{{.x_1}}{{.Y2}}", R"({"x_1":"u","Y2":"v"})", "uv"},
      {"<{{.html}}>", R"({"html":"<b>&\"'</b>"})", "<<b>&\"'</b>>"},
      {"{{.s}}", R"({"s":"line one\nline two"})", "line one\nline two"},
      {"{{\"lit\"}} {{`raw\\n`}} {{42}} {{-3}} {{1.5}} {{true}}", "{}",
       "lit raw\\n 42 -3 1.5 true"},
      {"a {{/* a comment */}}b", "{}", "a b"},
      {"{{.a.b}}", R"({"a":"text"})",
       "template: t:1: can't evaluate field b of a text value in .a.b", true},
      {"x\n\n{{.a.b}}", R"({"a":[1]})",
       "template: t:3: can't evaluate field b of a list value in .a.b", true},
  };
  RunCases(cases);
}

TEST(TextTemplateTest, PlainForms) {
  // Large integers must print exactly: 18446744073709551615 does not fit a double, and 3.0 prints
  // as "3" because an integer-valued number prints without a fraction. Objects print in key order,
  // so {"k":"v","a":1} gives map[a:1 k:v].
  const Case cases[] = {
      {"{{.v}}", R"({"v":"text"})", "text"},
      {"{{.v}}", R"({"v":""})", ""},
      {"{{.v}}", R"({"v":12345678901234})", "12345678901234"},
      {"{{.v}}", R"({"v":-5})", "-5"},
      {"{{.v}}", R"({"v":18446744073709551615})", "18446744073709551615"},
      {"{{.v}}", R"({"v":2.5})", "2.5"},
      {"{{.v}}", R"({"v":3.0})", "3"},
      {"{{.v}}", R"({"v":0.1})", "0.1"},
      {"{{.v}}", R"({"v":true})", "true"},
      {"{{.v}}", R"({"v":false})", "false"},
      {"{{.v}}", R"({"v":["a","b",3]})", "[a b 3]"},
      {"{{.v}}", R"({"v":[]})", "[]"},
      {"{{.v}}", R"({"v":[[1,2],[]]})", "[[1 2] []]"},
      {"{{.v}}", R"({"v":{"k":"v","a":1}})", "map[a:1 k:v]"},
      {"{{.v}}", R"({"v":{"m":{"x":[1]}}})", "map[m:map[x:[1]]]"},
      {"{{.v}}", R"({"v":{}})", "map[]"},
      {"{{.v}}", R"({"v":[null]})", "[<nil>]"},
  };
  RunCases(cases);
}

TEST(TextTemplateTest, Conditionals) {
  // Truthiness is checked per type: 0.0 is false while -0.5 is true, and [0] and {"a":0} are true
  // because only emptiness counts. A field of a missing entry (.v.w on {}) is false, not an error.
  const Case cases[] = {
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":true})", "yes"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":false})", "no"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":1})", "yes"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":0})", "no"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":0.0})", "no"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":-0.5})", "yes"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":"x"})", "yes"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":""})", "no"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":[0]})", "yes"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":[]})", "no"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":{"a":0}})", "yes"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":{}})", "no"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({"v":null})", "no"},
      {"{{if .v}}yes{{else}}no{{end}}", R"({})", "no"},
      {"{{if .v.w}}yes{{else}}no{{end}}", R"({})", "no"},
      {"{{if .v}}yes{{end}}", R"({})", ""},
      {"{{if .v}}[{{.v}}]{{end}}", R"({"v":"in"})", "[in]"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", R"({"b":1})", "B"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", R"({})", "C"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", R"({"a":1,"b":1})", "A"},
      {"{{if .a}}{{if .b}}ab{{else}}a{{end}}{{else}}-{{end}}", R"({"a":1})", "a"},
      {"{{if .a}}{{if .b}}ab{{else}}a{{end}}{{else}}-{{end}}", R"({"a":1,"b":1})", "ab"},
      {"{{if .a}}{{if .b}}ab{{else}}a{{end}}{{else}}-{{end}}", R"({"b":1})", "-"},
  };
  RunCases(cases);
}

TEST(TextTemplateTest, Ranges) {
  const Case cases[] = {
      {"{{range .l}}<{{.}}>{{end}}", R"({"l":["a","b"]})", "<a><b>"},
      {"{{range $e := .l}}<{{$e}}>{{end}}", R"({"l":[1,2]})", "<1><2>"},
      {"{{range $i, $e := .l}}{{$i}}={{$e}};{{end}}", R"({"l":["x","y","z"]})", "0=x;1=y;2=z;"},
      {"{{range $i, $e := .l}}{{$i}}:{{$e.File}}:{{.Line}} {{end}}",
       R"({"l":[{"File":"a.c","Line":3},{}]})", "0:a.c:3 1:<no value>:<no value> "},
      {"{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}", R"({"m":{"b":2,"a":1,"c":3}})",
       "a=1;b=2;c=3;"},
      {"{{range .m}}{{.}}{{end}}", R"({"m":{"b":"B","a":"A"}})", "AB"},
      {"{{range .l}}x{{else}}empty{{end}}", R"({"l":[]})", "empty"},
      {"{{range .l}}x{{else}}empty{{end}}", R"({"l":{}})", "empty"},
      {"{{range .l}}x{{else}}empty{{end}}", R"({})", "empty"},
      {"{{range .l}}x{{else}}empty{{end}}", R"({"l":null})", "empty"},
      {"{{range .l}}x{{end}}", R"({})", ""},
      {"{{range $i, $r := .rows}}{{range $j, $c := $r}}{{$i}}{{$j}}{{$c}} {{end}}|{{end}}",
       R"({"rows":[["a","b"],["c"]]})", "00a 01b |10c |"},
      {"{{range .rows}}{{range .}}{{.}}{{end}};{{end}}", R"({"rows":[[1,2],[3]]})", "12;3;"},
      {"{{range $e := .l}}{{$.title}}-{{$e}} {{end}}", R"({"title":"T","l":[1,2]})", "T-1 T-2 "},
      {"{{range .l}}{{end}}{{.after}}", R"({"l":[{"after":"inner"}],"after":"outer"})", "outer"},
      {"{{range $i, $e := .a}}{{range $i, $e := .b}}{{$i}}{{$e}}{{end}}{{$i}}{{$e.n}}{{end}}",
       R"({"a":[{"n":"N","b":["x"]}]})", "0x0N"},
      {"{{range .v}}x{{end}}", R"({"v":5})",
       "template: t:1: range can't iterate over 5 (an integer value) in .v", true},
      {"{{range .v}}x{{end}}", R"({"v":"text"})",
       "template: t:1: range can't iterate over text (a text value) in .v", true},
      {"{{range .l}}\n{{.a.b}}{{end}}", R"({"l":[{"a":{"b":1}},{"a":2}]})",
       "template: t:2: can't evaluate field b of an integer value in .a.b", true},
  };
  RunCases(cases);
}

TEST(TextTemplateTest, TrimMarkers) {
  // "{{-3}}" is the number -3, not a trim marker, because a trim needs white space after the dash.
  // A "-}}" outside any action is plain text.
  const Case cases[] = {
      {"a  \n {{- .v -}} \n  b", R"({"v":"X"})", "aXb"},
      {"a {{- .v}} b", R"({"v":"X"})", "aX b"},
      {"a {{.v -}} b", R"({"v":"X"})", "a Xb"},
      {"{{range .l -}}\n  {{.}}\n{{- end}}", R"({"l":[1,2]})", "12"},
      {"a {{- /* gone */ -}} b", "{}", "ab"},
      {"{{-3}}", "{}", "-3"},
      {"{{.v}}-}}", R"({"v":"X"})", "X-}}"},
  };
  RunCases(cases);
}

TEST(TextTemplateTest, ParseErrors) {
  // Each case carries its own name because the name is part of the message, as in "template:
  // url:1:".
  const struct {
    std::string_view name, tmpl, want;
  } cases[] = {
      {"url", "/api/{{.project_id", "template: url:1: unclosed action"},
      {"url", "/api/{{.project_id}", "template: url:1: unclosed action"},
      {"url", "/api/{{", "template: url:1: unclosed action"},
      {"t", "{{}}", "template: t:1: missing value for command"},
      {"t", "a\nb\n{{nope .x}}", "template: t:3: function \"nope\" not defined"},
      {"t", "{{len .x}}", "template: t:1: function \"len\" not defined"},
      {"t", "x{{end}}", "template: t:1: unexpected {{end}}"},
      {"t", "{{else}}", "template: t:1: unexpected {{else}}"},
      {"t", "{{if .a}}x{{end}}{{end}}", "template: t:1: unexpected {{end}}"},
      {"t", "{{if .a}}\nx", "template: t:1: unexpected end of input, expected {{end}} for {{if}}"},
      {"t", "\n{{range .a}}x{{else}}",
       "template: t:2: unexpected end of input, expected {{end}} for {{range}}"},
      {"t", "{{if .a}}x{{else}}y{{else}}z{{end}}",
       "template: t:1: expected {{end}} after {{else}}"},
      {"t", "{{if}}x{{end}}", "template: t:1: missing value"},
      {"t", "{{.a .b}}", "template: t:1: unexpected \".b\" in operand, expected \"}}\""},
      {"t", "{{.a | x}}", "template: t:1: unexpected \"|\" in operand, expected \"}}\""},
      {"t", "{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"t", "{{range $e := .l}}{{end}}{{$e}}", "template: t:1: undefined variable \"$e\""},
      {"t", "{{range $i, $e .l}}{{end}}",
       "template: t:1: expected \":=\" after the range variables"},
      {"t", "{{.a.}}", "template: t:1: bad field name after \".a\""},
      {"t", "{{/* open", "template: t:1: unclosed comment"},
      {"t", "{{/* c */ .a}}", "template: t:1: comment ends before closing delimiter"},
      {"t", "{{\"open}}", "template: t:1: unterminated quoted string"},
      {"t", "{{1.2.3}}", "template: t:1: bad number syntax: \"1.2.3\""},
      {"t", "{{.a}x}}", "template: t:1: unexpected \"}x\" after \".a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<Template> t = ParseTemplate(c.name, c.tmpl);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// Deep nesting would overflow the stack of the parser and the executor: one
// level past the limit is a parse error at the line of the block that passes
// it; up to the limit parsing and execution work.
TEST(TextTemplateTest, NestingLimit) {
  // A block shape, its closer and how many nesting levels one copy of the shape adds; an {{else
  // if}} counts as one more level.
  const struct {
    std::string_view open, close;
    int levels;  // opened by one repetition of `open`
  } cases[] = {
      {"{{if .a}}", "{{end}}", 1},
      {"{{range $.l}}", "{{end}}", 1},
      {"{{if .no}}{{else if .a}}", "{{end}}", 2},
      {"{{if $.no}}{{else}}{{range $e := $.l}}", "{{end}}{{end}}", 2},
  };
  // "a" is true and "l" holds one element, so every {{if}} branch and every range is entered once
  // and execution reaches "x" at the deepest level.
  const json data = Data(R"({"a": true, "no": false, "l": [1]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    // Repetition k of the opener ends with a line feed, so it starts on line k. The closers follow
    // "x" with no line feeds between them.
    auto nested = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += std::string(c.open) + "\n";
      text += "x";
      for (int i = 0; i < n; ++i) text += c.close;
      return text;
    };
    const int per = c.levels;
    // Just at the limit: 256 repetitions for one-level shapes, 128 for two-level shapes.
    Result<Template> ok = ParseTemplate("t", nested(kMaxTemplateNesting / per));
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    Result<std::string> out = ok->Execute(data);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    // Each opener's line feed falls inside the block it opens, so the output is n line feeds
    // followed by "x". The leading line feeds are cut off before comparing.
    EXPECT_EQ(out->substr(out->find_first_not_of('\n')), "x");
    Result<Template> deeper = ParseTemplate("t", nested(kMaxTemplateNesting / per + 1));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error().Message(),
              "template: t:" + std::to_string(kMaxTemplateNesting / per + 1) +
                  ": blocks nested deeper than 256 levels");
    // 50000 levels must come back as an error rather than overflow the stack, which needs the
    // parser to reject the depth before recursing that far.
    EXPECT_FALSE(ParseTemplate("t", nested(50000)).has_value());
  }
}

// The layout of a prompt-like template: loops with an index, a flag that
// switches a section, trim markers and values with line feeds.
TEST(TextTemplateTest, PromptLayout) {
  // Without WithTraces the {{else}} branch prints two line feeds. With it, each trace adds a "#
  // Location" block, and a trace without File or Line prints "<no value>".
  constexpr std::string_view kText =
      "Warning `{{.WarnClass}}` in `{{.File}}` at line {{.Line}}:\n"
      "```\n{{.CodeSnippet}}\n```\n"
      "{{if .WithTraces}}\nLocations:\n"
      "{{range $i, $e := .Traces}}\n# Location {{$i}} \nFile `{{$e.File}}` at line "
      "{{$e.Line}}\n{{end}}"
      "{{else}}\n\n{{end}}"
      "End.\n";
  Result<Template> t = ParseTemplate("warning", kText);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Name() returns the name given to ParseTemplate, not anything taken from the text.
  EXPECT_EQ(t->Name(), "warning");

  const struct {
    std::string_view data, want;
  } cases[] = {
      {R"({"WarnClass":"W1","File":"a.c","Line":7,"CodeSnippet":"x;\ny;"})",
       "Warning `W1` in `a.c` at line 7:\n```\nx;\ny;\n```\n\n\nEnd.\n"},
      {R"({"WarnClass":"W1","File":"a.c","Line":7,"WithTraces":true,
           "Traces":[{"File":"b.c","Line":1},{}]})",
       "Warning `W1` in `a.c` at line 7:\n```\n<no value>\n```\n\nLocations:\n"
       "\n# Location 0 \nFile `b.c` at line 1\n"
       "\n# Location 1 \nFile `<no value>` at line <no value>\nEnd.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Result<std::string> got = t->Execute(Data(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  // The parsed template is reusable, and copies share it.
  Template copy = *t;
  // The copy runs on data lacking nearly every member, so only Line is filled and every other
  // placeholder prints "<no value>".
  Result<std::string> again = copy.Execute(Data(R"({"Line":1})"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again,
            "Warning `<no value>` in `<no value>` at line 1:\n```\n<no value>\n```\n\n\nEnd.\n");
}

TEST(TextTemplateTest, FieldsNameWhatAnExecutionReads) {
  // "Unread" is named by no template. The values are chosen so that every case also executes
  // without error on the cut-down data.
  const json data = Data(R"({"A":{"b":1},"B":2,"C":false,"D":"d","E":"e","R":"r",
                             "T":[{"X":"x","Y":[{"Z":"z"}]}],"Unread":"u"})");
  const struct {
    std::string_view tmpl;
    bool all;
    std::set<std::string, std::less<>> names;
  } cases[] = {
      {"text only {{/* {{.A}} */}}{{\"lit\"}} {{12}}", false, {}},
      {"{{.A.b}} {{ .B }}", false, {"A", "B"}},
      {"{{if .A}}{{.B}}{{else if .C}}{{.D}}{{else}}{{.E}}{{end}}",
       false,
       {"A", "B", "C", "D", "E"}},
      // In a range body "." is the element; "$" stays the data.
      {"{{range .T}}{{.X}}{{.}}{{$.R}}{{end}}", false, {"R", "T"}},
      {"{{range $i, $e := .T}}{{$i}}{{$e.X}}{{range .Y}}{{.Z}}{{end}}{{end}}", false, {"T"}},
      {"{{range .T}}{{if .Y}}{{.X}}{{end}}{{else}}{{.E}}{{end}}", false, {"E", "T"}},
      {"{{.}}", true, {}},
      {"{{if .B}}{{range .T}}{{$}}{{end}}{{end}}", true, {"B", "T"}},
      {"{{range .}}{{.}}{{end}}", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<Template> t = ParseTemplate("t", c.tmpl);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    const TemplateFields fields = t->Fields();
    EXPECT_EQ(fields.all, c.all);
    EXPECT_EQ(fields.names, c.names);
    // When all is set, the names cannot say what to keep, so no cut-down run is tried. The names
    // are still collected alongside all, as in the {{$}} case.
    if (fields.all) continue;
    // The data cut down to the named members fills the template alike.
    json kept = json::object();
    // The cut-down data keeps exactly the reported members, so any member read but not reported
    // would change the output and fail the comparison.
    for (const std::string& name : fields.names) kept[name] = data[name];
    Result<std::string> whole = t->Execute(data);
    Result<std::string> cut = t->Execute(kept);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    ASSERT_TRUE(cut.has_value()) << cut.error().Message();
    EXPECT_EQ(*cut, *whole);
  }
}

TEST(TextTemplateTest, ExecuteToKeepsPartialOutput) {
  // {{.x}} prints 1, then {{.x.y}} fails because 1 is an integer, so "c" is never written.
  Result<Template> t = ParseTemplate("t", "a{{.x}}b{{.x.y}}c");
  ASSERT_TRUE(t.has_value());
  std::string out = "pre:";
  Result<void> r = t->ExecuteTo(Data(R"({"x":1})"), &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "template: t:1: can't evaluate field y of an integer value in .x.y");
  // The existing "pre:" survives, which shows that ExecuteTo appends. The text up to the failing
  // action stays in out.
  EXPECT_EQ(out, "pre:a1b");
}

}  // namespace
}  // namespace rv
