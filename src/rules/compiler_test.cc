/*
 * Checks the rule compiler and evaluator against a small fixture environment: which texts compile
 * and to what static type, the wording and column of refusals, the nesting limit, the order in
 * which calls run, run-time values, and the shape of the compiled tree. TestEnv's recording
 * functions append one entry per call to its calls vector, so a test can compare that vector, in
 * order, with the calls it expects. Each test builds its own TestEnv and compiles against its env.
 */
#include <gtest/gtest.h>

#include "rules/program.h"

namespace rv::rules {
namespace {

// A small environment with the shapes the engine uses: constants, a
// variadic text function, an int pair, a time source, an opaque type.
struct TestEnv {
  Environment env;
  Type status;
  std::vector<std::string> calls;
  // Unix() returns a time's seconds, and the tests expect second_ct().Unix() == 2000, so the first
  // field given here is the seconds.
  Time first{1000, 0, 0}, second{2000, 0, 0};

  TestEnv() {
    // This is the first opaque type declared, so AddOpaqueType gives it index 0; the status
    // function below writes that index into its result.
    status = env.AddOpaqueType("Status");
    env.AddConstant("file", Value::Text("file"));
    env.AddConstant("line", Value::Text("line"));
    // Builds a native function that records "name,arg,..." and returns a fixed bool. Int arguments
    // are written in decimal and every other kind through its s field, so a bool or opaque
    // argument adds an empty piece: set_if(no(), status()) records "set_if,,".
    auto record = [this](std::string name, bool result) {
      return [this, name, result](std::span<const Value* const> args, Value* out) {
        std::string c = name;
        for (const Value* a : args)
          c += "," + (a->kind == Kind::kInt ? std::to_string(a->i) : a->s);
        calls.push_back(c);
        *out = Value::Bool(result);
      };
    };
    env.AddFunction({"yes", {}, std::nullopt, kBoolType, record("yes", true)});
    env.AddFunction({"no", {}, std::nullopt, kBoolType, record("no", false)});
    // No fixed parameters and variadic text, so both match_loc() and match_loc(file, line)
    // compile.
    env.AddFunction({"match_loc", {}, kTextType, kBoolType, record("match_loc", true)});
    env.AddFunction(
        {"range", {kIntType, kIntType}, std::nullopt, kBoolType, record("range", true)});
    // The second parameter is any, so pick(file, 7) passes an int and records "pick,file,7".
    env.AddFunction({"pick", {kTextType, kAnyType}, std::nullopt, kBoolType, record("pick", true)});
    env.AddFunction(
        {"who", {}, std::nullopt, kTextType, [](std::span<const Value* const>, Value* out) {
           *out = Value::Text("ann");
         }});
    env.AddFunction(
        {"first_ct",
         {},
         std::nullopt,
         kTimeType,
         [this](std::span<const Value* const>, Value* out) { *out = Value::TimeValue(first); }});
    env.AddFunction(
        {"second_ct",
         {},
         std::nullopt,
         kTimeType,
         [this](std::span<const Value* const>, Value* out) { *out = Value::TimeValue(second); }});
    env.AddFunction(
        {"status", {}, kTextType, status, [this](std::span<const Value* const>, Value* out) {
           out->kind = Kind::kOpaque;
           out->opaque_type = this->status.opaque;
         }});
    env.AddFunction(
        {"set_if", {kBoolType, status}, std::nullopt, kBoolType, record("set_if", true)});
  }
};

// Each text must compile, and its root's static type must match. An empty or comment-only text has
// no root, so ResultType gives kind kNone; the no-break and ideographic spaces around yes() are
// white space to the lexer.
TEST(RulesCompileTest, AcceptsAndTypes) {
  struct Case {
    const char* text;
    Kind type;
  } cases[] = {
      {"yes()", Kind::kBool},
      {"!no() && yes()", Kind::kBool},
      {"no()||yes()&&no()", Kind::kBool},
      {"range(-9223372036854775808, 9223372036854775807)", Kind::kBool},
      {"range(0, -0)", Kind::kBool},
      {R"(pick(file, "a\"b"))", Kind::kBool},
      {"/*x*/yes()//y", Kind::kBool},
      {R"(pick(file, "http://x"))", Kind::kBool},
      {"first_ct() < second_ct()", Kind::kBool},
      {"first_ct().Before(second_ct())", Kind::kBool},
      {"first_ct().Unix() >= 1000", Kind::kBool},
      {"who() == \"ann\"", Kind::kBool},
      {"match_loc(file, line)", Kind::kBool},
      {"match_loc()", Kind::kBool},
      {"set_if(yes(), status(\"Confirmed\"))", Kind::kBool},
      {"who()", Kind::kText},
      {"status()", Kind::kOpaque},
      {"", Kind::kNone},
      {"  // only a comment\n /* and another */ ", Kind::kNone},
      {"\u00a0yes()\u3000", Kind::kBool},
      {"true && !false", Kind::kBool},
  };
  TestEnv t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Compile(c.text, t.env);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->ResultType().kind, c.type);
  }
}

// A refusal quotes a token of the rule as an excerpt, whole characters
// only: a rule may be a text of megabytes.
TEST(RulesCompileTest, RefusalsQuoteTokensAsExcerpts) {
  // 1 << 20 is 1048576 bytes of 'k'. An excerpt keeps the first 120 characters, "k" plus these
  // 119, then an ellipsis and the byte count of the whole token.
  const std::string big(1 << 20, 'k');
  const std::string cut = std::string(119, 'k') + "\u2026 (1048576 bytes in all)";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"yes() \"" + big + "\"",
       "column 7: expected an operator or the end of the rule, found text \"k" + cut + "\""},
      {"match_loc(" + big + ")", "column 11: unknown name \"k" + cut + "\""},
      {big + "()", "column 1: unknown function \"k" + cut + "\""},
      {"range(1" + std::string(1 << 20, '0') + ", 1)",
       "column 7: integer 1" + std::string(119, '0') +
           "\u2026 (1048577 bytes in all) does not fit 64 bits"},
      {"pick(file, \"\\\u00E9\")", "column 13: unknown escape sequence \\\u00E9"},
      {"yes() \u20AC", "column 7: unexpected character \"\u20AC\""},
  };
  // Columns count code points: "range(" takes six, so the integer starts at column 7, and that
  // token, "1" plus 1048576 zeros, is 1048577 bytes. In the escape case the backslash sits at
  // column 13.
  TestEnv t;
  for (const Case& c : cases) {
    // Only the first 40 bytes go into the trace, since some texts are a megabyte long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto p = Compile(c.text, t.env);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST(RulesCompileTest, Rejects) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"("abc)", "column 1: text literal not terminated"},
      {"/* x", "column 1: comment not terminated"},
      {"yes() # no()", "column 7: unexpected character \"#\""},
      {R"(pick(file, "\d"))", "column 13: unknown escape sequence \\d"},
      {"range(99999999999999999999, 1)", "does not fit 64 bits"},
      {"range(012, 1)", "column 7: integer 012 has a leading zero"},
      {"yes() &&", "column 9: expected a value, found end of rule"},
      {"(yes()", "expected \")\""},
      {"yes() no()", "column 7: expected an operator or the end of the rule"},
      {"match_loc(LINE)", "column 11: unknown name \"LINE\""},
      {"misspelt()", "unknown function \"misspelt\""},
      {"line()", "line is a constant, not a function"},
      {"yes", "function yes must be called: yes()"},
      {"yes(1)", "yes takes 0 argument(s), not 1"},
      {"range(1)", "range takes 2 argument(s), not 1"},
      {"range(\"1\", 2)", "argument 1 of range must be int, not text"},
      {"set_if(yes(), file)", "argument 2 of set_if must be Status, not text"},
      {"!who()", "operator ! needs a bool operand, not text"},
      {"who() == 1", "cannot compare text == int"},
      {"who() < \"b\"", "cannot compare text < text"},
      {"who().Before(first_ct())", "text has no method Before"},
      {"first_ct() < second_ct() < first_ct()", "comparisons cannot be chained"},
      {"-who()", "unary minus applies only to integer literals"},
      {"first_ct().Before(1)", "method Before needs a time argument, not int"},
      {"yes() && who()", "operator && needs a bool operand, not text"},
  };
  TestEnv t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Compile(c.text, t.env);
    ASSERT_FALSE(p);
    // Messages are matched as substrings, so a case may name only the part it is about.
    EXPECT_NE(p.error().Message().find(c.message), std::string::npos) << p.error().Message();
  }
}

// Deep nesting would overflow the stack of the parser, the evaluator and
// the tree's destructor: it is refused, as a compile error with the column,
// one level past the limit, and everything up to the limit still works.
TEST(RulesCompileTest, NestingLimit) {
  struct Case {
    const char* open;  // repeated n times before the core, one level each
    const char* core;
    const char* close;  // repeated n times after the core
    int core_levels;    // levels the core itself adds
    bool value;         // the rule's value at the limit
  } cases[] = {
      {"(", "true", ")", 0, true},
      {"!", "true", "", 0, true},                   // an even number of negations
      {"set_if(", "true", ", status())", 1, true},  // status() is a call too
      {"-", "(1) == 1", "", 1, false},              // -(...(1)) is a negative int
      {"(yes() && ", "yes()", ")", 1, true},
  };
  TestEnv t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    auto nested = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += c.open;
      text += c.core;
      for (int i = 0; i < n; ++i) text += c.close;
      return text;
    };
    // The core adds core_levels to the count. For "set_if(", 255 repetitions plus the core's level
    // make 256 levels, and 256 repetitions are refused.
    const int at_limit = kMaxNesting - c.core_levels;
    auto ok = Compile(nested(at_limit), t.env);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->Run().IsTrue(), c.value);
    auto deeper = Compile(nested(at_limit + 1), t.env);
    ASSERT_FALSE(deeper);
    EXPECT_NE(deeper.error().Message().find("expression nested deeper than 256 levels"),
              std::string::npos)
        << deeper.error().Message();
    // Far past the limit the parser stops at the first level too many.
    EXPECT_FALSE(Compile(nested(100000), t.env));
  }
  // Each "(" is one level, so the 257th parenthesis, at column 257, is the first past the limit.
  auto parens = Compile(std::string(300, '(') + "true" + std::string(300, ')'), t.env);
  ASSERT_FALSE(parens);
  EXPECT_EQ(parens.error().Message(), "column 257: expression nested deeper than 256 levels");
  // The two leading spaces shift the 257th "!" to column 259.
  auto nots = Compile("  " + std::string(300, '!') + "true", t.env);
  ASSERT_FALSE(nots);
  EXPECT_EQ(nots.error().Message(), "column 259: expression nested deeper than 256 levels");
}

TEST(RulesRunTest, ShortCircuitAndArgumentOrder) {
  TestEnv t;
  // && binds tighter than ||. Because no() is false, set_if and its arguments are skipped, and the
  // right-hand && runs pick and then range. status is not a recording function, so it never
  // appears in calls.
  auto p = Compile("no() && set_if(yes(), status()) || pick(file, 7) && range(-1, 2)", t.env);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Run().IsTrue());
  EXPECT_EQ(t.calls, (std::vector<std::string>{"no", "pick,file,7", "range,-1,2"}));
  t.calls.clear();
  auto q = Compile("set_if(no(), status()) || yes()", t.env);
  ASSERT_TRUE(q);
  // set_if records "set_if,," because its bool and opaque arguments have no text, and its true
  // result means yes() never runs.
  EXPECT_TRUE(q->Run().IsTrue());
  // Arguments are evaluated before the call; a true left side ends the ||.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"no", "set_if,,"}));
}

TEST(RulesRunTest, ValuesComparisonsAndEmptyRule) {
  TestEnv t;
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"first_ct() < second_ct()", true},
      {"first_ct() >= second_ct()", false},
      {"first_ct() == first_ct()", true},
      {"first_ct().After(second_ct())", false},
      {"first_ct().Equal(first_ct())", true},
      {"first_ct().IsZero()", false},
      {"second_ct().Unix() == 2000", true},
      {"who() != \"bob\"", true},
      {"\"a\\x41\\u00e9\\101\" == \"aAéA\"", true},
      {"-5 < 3", true},
      {"true != false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Compile(c.text, t.env);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Run().IsTrue(), c.want);
  }
  // An empty rule still compiles: the program has no root, and running it yields no value.
  auto empty = Compile("", t.env);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Root(), nullptr);
  EXPECT_EQ(empty->Run().kind, Kind::kNone);
  auto text = Compile("who()", t.env);
  EXPECT_EQ(text->Run().s, "ann");
  // A non-empty text result still does not count as true.
  EXPECT_FALSE(text->Run().IsTrue());
}

TEST(RulesProgramTest, TopLevelChainIsInspectable) {
  TestEnv t;
  auto p = Compile("yes() && match_loc(file, line) && (no() || yes())", t.env);
  ASSERT_TRUE(p);
  const Node* root = p->Root();
  ASSERT_EQ(root->kind, NodeKind::kAnd);
  // The flattened && chain has three operands. The parenthesised || stays a single kOr operand,
  // and file and line remain constant nodes holding their values.
  ASSERT_EQ(root->args.size(), 3u);
  const Node& loc = *root->args[1];
  EXPECT_EQ(loc.kind, NodeKind::kCall);
  EXPECT_EQ(loc.name, "match_loc");
  ASSERT_EQ(loc.args.size(), 2u);
  EXPECT_TRUE(loc.args[0]->IsConstant());
  EXPECT_EQ(loc.args[1]->value.s, "line");
  EXPECT_EQ(root->args[2]->kind, NodeKind::kOr);
}

}  // namespace
}  // namespace rv::rules
