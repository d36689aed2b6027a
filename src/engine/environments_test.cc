/*
 * Tests the two rule environments from NewEnvironment: which functions and constants each mode
 * has, which rules compile and to what type, and what each function yields, records and changes
 * when run on parsed reviews. Each test builds a Fixture, whose RuleContext holds the error list
 * and a logger writing to a string sink, with both environments bound to it. Run-time cases go
 * through Check, which compiles one rule, points the context at the parsed reviews with SetPair,
 * and runs the program once. It then compares the boolean, the errors taken from the context, the
 * log text and the first review with what the case expects.
 */
#include "engine/environments.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/status.h"
#include "rules/program.h"

namespace rv::engine {
namespace {

using EM = EnvironmentMode;

proto::Review Parse(const char* text) {
  proto::Review r;
  // On a parse failure the test is marked failed but goes on with whatever was parsed; the empty
  // text kNone parses to an empty review.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
  return r;
}

// A context with both environments and a logger that records.
struct Fixture {
  // Members are built in declaration order, so sink exists before the logger takes it and ctx
  // exists before pair and single are bound to its address; destroyed in reverse, the environments
  // go before the context they must not outlive.
  Fixture() : sink(std::make_shared<StringLogSink>()), ctx(NewLogger({}, {sink})) {}
  const rules::Environment& Env(EM mode) const { return mode == EM::kPair ? pair : single; }

  std::shared_ptr<StringLogSink> sink;
  RuleContext ctx;
  // Both environments are bound to the one context, so errors recorded through either land in the
  // same list.
  rules::Environment pair = NewPairEnvironment(&ctx);
  rules::Environment single = NewSingleEnvironment(&ctx);
};

// Walks every tag from 0 to kFunctionCount − 1 (32 tags) and ties FunctionName, HasFunction and
// each environment's FindFunction together: a function is found in a mode exactly when HasFunction
// says so, and its declaration carries its own tag as id.
TEST(EnvironmentsTest, Inventory) {
  Fixture f;
  int in_pair = 0, in_single = 0;
  std::set<std::string_view> names;
  for (int k = 0; k < kFunctionCount; ++k) {
    const auto id = static_cast<FunctionId>(k);
    const std::string_view name = FunctionName(id);
    SCOPED_TRACE(std::string(name));
    // insert returns false on a name already seen, so two tags sharing a name fail here.
    EXPECT_TRUE(names.insert(name).second);
    for (EM mode : {EM::kPair, EM::kSingle}) {
      const rules::FunctionDecl* decl = f.Env(mode).FindFunction(name);
      ASSERT_EQ(decl != nullptr, HasFunction(mode, id));
      if (decl) {
        EXPECT_EQ(decl->id, k);
      }
    }
    in_pair += HasFunction(EM::kPair, id);
    in_single += HasFunction(EM::kSingle, id);
    // The single-review environment has no second review to name.
    if (name.find("target") != std::string_view::npos) {
      EXPECT_FALSE(HasFunction(EM::kSingle, id));
    }
  }
  // Of the 32 tags, the pair environment lacks the three Status builders checked below (32 − 3 =
  // 29). The single environment lacks the eight functions whose names contain "target" and the
  // five listed below (32 − 13 = 19).
  EXPECT_EQ(in_pair, 29);
  EXPECT_EQ(in_single, 19);
  for (std::string_view dropped :
       {"match_loc", "match_loc_strict", "match_suffix_re", "match_inv", "same_go_path"})
    EXPECT_EQ(f.single.FindFunction(dropped), nullptr) << dropped;
  for (std::string_view built : {"status", "status_with_comment", "full_status"})
    EXPECT_EQ(f.pair.FindFunction(built), nullptr) << built;

  // Every constant is text whose value is its own name, in both environments, so a constant such
  // as line passes the text "line" to a function.
  ASSERT_EQ(ConstantNames().size(), 24u);
  for (std::string_view name : ConstantNames()) {
    for (EM mode : {EM::kPair, EM::kSingle}) {
      const rules::Value* v = f.Env(mode).FindConstant(name);
      ASSERT_NE(v, nullptr) << name;
      EXPECT_EQ(v->kind, rules::Kind::kText);
      EXPECT_EQ(v->s, name);
    }
  }
  // The constants include markup words that are not identifiers, such as this one with an
  // apostrophe and a space.
  EXPECT_NE(f.pair.FindConstant("Won't fix"), nullptr);
}

// Which rules compile where, and to which type: the signatures of the table.
TEST(EnvironmentsTest, Signatures) {
  Fixture f;
  struct Case {
    EM mode;
    const char* rule;
    const char* type;  // nullptr: must not compile
  };
  // Arity and argument kinds are checked when compiling. A bare identifier must be a constant, and
  // LINE and unprocessed are not. A text field name is accepted whatever it says, and numbers are
  // refused where text is wanted and the reverse. set_status_if takes only a Status, which no pair
  // rule can build. The smallest 64-bit integer literal compiles as an id.
  const Case cases[] = {
      {EM::kPair, "match_target_inv(\"x\")", "bool"},
      {EM::kSingle, "match_target_inv(\"x\")", nullptr},
      {EM::kSingle, "set_status_if(any(), status(Confirmed))", "bool"},
      {EM::kPair, "set_status_if(any(), status(Confirmed))", nullptr},
      {EM::kSingle, "set_status_if(any(), Confirmed)", nullptr},
      {EM::kSingle, "status()", "Status"},
      {EM::kSingle, "full_status(\"c\", Confirmed, Major, Ignore, \"d\", \"e\")", "Status"},
      {EM::kSingle, "full_status()", nullptr},
      {EM::kSingle, "status_with_comment(Confirmed)", nullptr},
      {EM::kSingle, "status_with_comment(Confirmed, \"c\", \"d\")", nullptr},
      {EM::kPair, "match_loc(LINE)", nullptr},
      {EM::kPair, "match_loc(\"Won't fix\", \"LINE\", line)", "bool"},
      {EM::kPair, "match_loc()", "bool"},
      {EM::kPair, "match_loc(1)", nullptr},
      {EM::kPair, "line()", nullptr},
      {EM::kPair, "unprocessed", nullptr},
      {EM::kPair, "match_inv(1)", nullptr},
      {EM::kPair, "match_suffix_re()", nullptr},
      {EM::kPair, "match_suffix_re(file)", "bool"},
      {EM::kSingle, "match_prefix_re(file, \"a\", \"b\", \"c\")", "bool"},
      {EM::kPair, "match_source_re(file)", nullptr},
      {EM::kPair, "match_source_re(file, \"a\", \"b\")", nullptr},
      {EM::kPair, "match_source_range(\"1\", 2)", nullptr},
      {EM::kPair, "match_target_range(-1, 2)", "bool"},
      {EM::kPair, "match_source_id(\"7\")", nullptr},
      {EM::kPair, "match_source_id(-9223372036854775808, 1, 2)", "bool"},
      {EM::kPair, "match_source(line, 12) && match_target(file, \"x\")", "bool"},
      {EM::kPair, "match_source(line)", nullptr},
      {EM::kPair, "match_go_path()", nullptr},
      {EM::kPair, "match_go_path(\"a\", \"b\")", "bool"},
      {EM::kPair, "source_review_ct()", "time"},
      {EM::kPair, "source_review_ct() < target_review_ct()", "bool"},
      {EM::kPair, "source_reviewed_by()", "text"},
      {EM::kPair, "source_reviewed_by() == 1", nullptr},
      {EM::kPair, "!source_reviewed_by()", nullptr},
      {EM::kPair, "source_review(1)", nullptr},
      {EM::kPair, "same_go_path() || triaged_v1() || triaged_v2()", "bool"},
      {EM::kSingle, "triaged_v2() && processed() && !unprocessed()", "bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode == EM::kPair ? "pair: " : "single: ") + c.rule);
    const rules::Environment& env = f.Env(c.mode);
    // On failure the Result carries an Error; a case expected not to compile checks only that, not
    // the message.
    Result<rules::Program> p = rules::Compile(c.rule, env);
    if (!c.type) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    // TypeName gives the environment's name for the program's result type: bool, text, time or the
    // opaque Status.
    EXPECT_EQ(env.TypeName(p->ResultType()), c.type);
  }
}

// One rule on one pair: its value, the errors it recorded, what it logged
// and the first review afterwards.
struct Call {
  // mode picks the environment; in single mode the target text is still parsed but never given to
  // the context.
  EM mode;
  const char* rule;
  const char* source;  // text form of the first review
  const char* target;  // of the second (pair mode only)
  // The rule's boolean value; Check asserts that every rule in these tables yields a bool.
  bool want;
  std::vector<std::string> errors;     // a trailing "*" matches any rest
  const char* logged = nullptr;        // a text the log must contain; nullptr: nothing logged
  const char* source_after = nullptr;  // nullptr: unchanged
};

// Each call builds a fresh Fixture, so errors and log text never carry over from an earlier case.
void Check(const Call& c) {
  SCOPED_TRACE(std::string(c.mode == EM::kPair ? "pair: " : "single: ") + c.rule + " / " +
               c.source + " / " + c.target);
  Fixture f;
  Result<rules::Program> p = rules::Compile(c.rule, f.Env(c.mode));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  proto::Review source = Parse(c.source);
  // A copy taken before the run, so that when no source_after is given, any change the rule makes
  // to the first review shows up against it.
  const proto::Review before = source;
  proto::Review target = Parse(c.target);
  // The context reads and may change these locals through pointers, so they must stay alive until
  // after Run; in single mode no second review is set.
  f.ctx.SetPair(&source, c.mode == EM::kPair ? &target : nullptr);
  const rules::Value v = p->Run();
  ASSERT_EQ(v.kind, rules::Kind::kBool);
  EXPECT_EQ(v.b, c.want);

  // Errors are matched in order and by count; a wanted message ending in "*" is compared only up
  // to the star, since the tail of the regexp messages is not fixed by these tests.
  const std::vector<Error> errors = f.ctx.TakeErrors();
  ASSERT_EQ(errors.size(), c.errors.size());
  for (size_t k = 0; k < errors.size(); ++k) {
    const std::string& want = c.errors[k];
    if (want.ends_with("*")) {
      EXPECT_TRUE(errors[k].Message().starts_with(want.substr(0, want.size() - 1)))
          << errors[k].Message();
    } else {
      EXPECT_EQ(errors[k].Message(), want);
    }
  }
  if (c.logged) {
    EXPECT_NE(f.sink->Text().find(c.logged), std::string::npos) << f.sink->Text();
  } else {
    // With nothing expected, the log must stay empty; the single-review cases show that a failed
    // set_status_if reports through the log and not the error list.
    EXPECT_EQ(f.sink->Text(), "");
  }
  // source_after is the whole expected review, not a difference; MessageDifferencer::Equals
  // compares every field, so an added empty review_data or comment counts.
  const proto::Review after = c.source_after ? Parse(c.source_after) : before;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(source, after))
      << source.ShortDebugString();
}

// Parses to an empty review: no id, invariant, locations or review_data.
constexpr const char* kNone = "";
// A review whose three markup words are all the undecided defaults, which the cases treat as not
// yet processed.
constexpr const char* kUntriaged =
    "review_data { status: 'Undecided' severity: 'Unspecified' action: 'Undecided' }";

TEST(EnvironmentsTest, LocationFunctions) {
  // match_loc needs, for each named field, a value shared by some location of each review, and
  // with no fields it is true even on empty reviews. match_loc_strict instead needs the two value
  // sets equal, so order and duplicates do not matter. Field names given as text are taken as
  // written: "WarnClass" pairs the equal classes, while "LINE" and "Invariant" do not pair equal
  // values here, and match_loc_strict("nosuch") passes on differing files. In text format '\xAB'
  // and '\xab' are the same byte, so those hashes are equal.
  const Call calls[] = {
      {EM::kPair, "match_loc()", kNone, kNone, true, {}},
      {EM::kPair, "match_loc(line)", "locations { line: 1 }", kNone, false, {}},
      {EM::kPair,
       "match_loc(line)",
       "locations { line: 1 } locations { line: 5 }",
       "locations { line: 5 }",
       true,
       {}},
      // Each field on its own: the class is shared in one location, the file
      // in another.
      {EM::kPair,
       "match_loc(warnclass, file)",
       "locations { warnClass: 'A' file: 'x' } locations { warnClass: 'B' file: 'y' }",
       "locations { warnClass: 'A' file: 'z' } locations { warnClass: 'C' file: 'y' }",
       true,
       {}},
      {EM::kPair,
       "match_loc(warnclass, file)",
       "locations { warnClass: 'A' file: 'x' }",
       "locations { warnClass: 'A' file: 'z' }",
       false,
       {}},
      {EM::kPair,
       "match_loc(\"WarnClass\")",
       "locations { warnClass: 'A' }",
       "locations { warnClass: 'A' }",
       true,
       {}},
      {EM::kPair,
       "match_loc(\"Invariant\")",
       "invariant: 'i' locations {}",
       "invariant: 'i' locations {}",
       false,
       {}},
      {EM::kPair, "match_loc(invariant)", "invariant: 'i'", "invariant: 'i'", true, {}},
      {EM::kPair,
       "match_loc(\"LINE\")",
       "locations { line: 3 }",
       "locations { line: 3 }",
       false,
       {}},
      {EM::kPair, "match_loc(tool)", "locations { tool: '' }", "locations { tool: '' }", true, {}},
      {EM::kPair,
       "match_loc(content_hash)",
       "locations { content_hash: '\\xAB' }",
       "locations { content_hash: '\\xab' }",
       true,
       {}},
      {EM::kPair,
       "match_loc_strict(file)",
       "locations { file: 'a' } locations { file: 'b' }",
       "locations { file: 'b' } locations { file: 'a' } locations { file: 'a' }",
       true,
       {}},
      {EM::kPair, "match_loc_strict(file, line, warnclass)", kNone, kNone, true, {}},
      {EM::kPair,
       "match_loc_strict(\"nosuch\")",
       "locations { file: 'a' }",
       "locations { file: 'b' }",
       true,
       {}},
      {EM::kPair,
       "match_loc_strict(file)",
       "locations { file: 'a' }",
       "locations { file: 'a' } locations { file: 'b' }",
       false,
       {}},
      {EM::kPair, "match_loc_strict(line)", "locations { line: 2 }", kNone, false, {}},

      {EM::kPair, "match_source(line, 12)", "locations { line: 12 }", kNone, true, {}},
      {EM::kPair, "match_source(line, \"12\")", "locations { line: 12 }", kNone, false, {}},
      {EM::kPair,
       "match_source(file, 12)",
       "locations { line: 12 file: '12' }",
       kNone,
       false,
       {"cannot convert 12 to int as line number"}},
      {EM::kPair, "match_source(line, 4294967308)", "locations { line: 12 }", kNone, false, {}},
      {EM::kPair, "match_source(line, any())", "locations { line: 1 }", kNone, false, {}},
      {EM::kPair,
       "match_target(file, \"a.c\")",
       kNone,
       "locations { file: 'b.c' } locations { file: 'a.c' }",
       true,
       {}},
      {EM::kPair, "match_target(\"FILE\", \"A.c\")", kNone, "locations { file: 'a.c' }", false, {}},
      {EM::kPair, "match_target(\"FILE\", \"a.c\")", kNone, "locations { file: 'a.c' }", true, {}},

      {EM::kPair, "match_source_range(-1, -1)", "locations { line: 9 }", kNone, true, {}},
      {EM::kPair, "match_source_range(-1, -1)", kNone, kNone, false, {}},
      {EM::kPair, "match_source_range(10, 0)", "locations { line: 9 }", kNone, false, {}},
      {EM::kPair, "match_source_range(10, 0)", "locations { line: 10 }", kNone, true, {}},
      {EM::kPair, "match_source_range(10, 0)", "locations { line: 20 }", kNone, true, {}},
      {EM::kPair, "match_source_range(-5, 20)", "locations { line: 20 }", kNone, true, {}},
      {EM::kPair, "match_target_range(-5, 20)", kNone, "locations { line: 21 }", false, {}},
      {EM::kPair,
       "match_target_range(3, 5)",
       kNone,
       "locations { line: 2 } locations { line: 6 }",
       false,
       {}},
  };
  for (const Call& c : calls) Check(c);
}

TEST(EnvironmentsTest, ExpressionFunctions) {
  // An expression that fails to compile records an error on every call, even when the same call
  // repeats it and even when there are no values to test. With two expressions a bad first one is
  // reported alone, while a good first one lets the second be compiled and reported. Spaces in a
  // pattern are literal, so " ^b " cannot match "ab".
  const Call calls[] = {
      {EM::kPair, "match_source_re(file, \"\\\\d+\")", "locations { file: 'a1' }", kNone, true, {}},
      {EM::kPair, "match_target_re(file, \" ^b \")", kNone, "locations { file: 'ab' }", false, {}},
      {EM::kPair,
       "match_source_re(file, \"(\")",
       "locations { file: 'a' }",
       kNone,
       false,
       {"invalid regexp '(', err : *"}},
      // The expression is obtained before the values are looked at.
      {EM::kPair,
       "match_source_re(file, \"(\")",
       kNone,
       kNone,
       false,
       {"invalid regexp '(', err : *"}},
      {EM::kPair,
       "match_source_re(file, \"(\") || match_source_re(file, \"(\")",
       kNone,
       kNone,
       false,
       {"invalid regexp '(', err : *", "invalid regexp '(', err : *"}},

      // A match in the middle leaves the value.
      {EM::kPair,
       "match_suffix_re(file, \"src/\")",
       "locations { file: 'a/src/b.c' }",
       "locations { file: 'src/b.c' }",
       false,
       {}},
      {EM::kPair,
       "match_suffix_re(file, \"(.+/)\")",
       "locations { file: 'x/a.c' }",
       "locations { file: 'y/a.c' }",
       true,
       {}},
      // What is tested is the matched text, not where it matched: "a$"
      // matches at the end of "aba", and the value also begins with "a".
      {EM::kPair,
       "match_suffix_re(file, \"a$\", \"z\")",
       "locations { file: 'aba' }",
       "locations { file: 'ba' }",
       true,
       {}},
      {EM::kPair,
       "match_prefix_re(file, \"^x\", \"z\")",
       "locations { file: 'xax' }",
       "locations { file: 'xa' }",
       true,
       {}},
      {EM::kPair,
       "match_prefix_re(file, \"\\\\.c\", \"\\\\.h\")",
       "locations { file: 'a.c.c' }",
       "locations { file: 'a.c' }",
       true,
       {}},
      // The leftmost match of "x*" in "ax" is the empty one at 0: nothing is cut.
      {EM::kPair,
       "match_prefix_re(file, \"x*\", \"z\")",
       "locations { file: 'ax' }",
       "locations { file: 'a' }",
       false,
       {}},
      {EM::kPair,
       "match_suffix_re(file)",
       "locations { file: 'a' }",
       "locations { file: 'a' }",
       false,
       {"expected at least one argument"}},
      {EM::kPair,
       "match_suffix_re(file, \"(\", \"[\")",
       kNone,
       kNone,
       false,
       {"invalid regexp '(', err : *"}},
      {EM::kPair,
       "match_suffix_re(file, \"a\", \"[\")",
       "locations { file: 'a' }",
       "locations { file: 'a' }",
       false,
       {"invalid regexp '[', err : *"}},
      {EM::kPair, "match_suffix_re(file, \"a\")", kNone, "locations { file: 'a' }", false, {}},

      {EM::kPair,
       "same_go_path()",
       "locations { file: 'm/lib@v2/x' }",
       "locations { file: 'q' } locations { file: 'm/lib/x' }",
       true,
       {}},
      {EM::kPair,
       "same_go_path()",
       "locations { file: 'm/Lib/x' }",
       "locations { file: 'm/lib/x' }",
       false,
       {}},
      {EM::kPair, "same_go_path()", "locations { file: 'a' }", kNone, false, {}},
      {EM::kPair,
       "match_go_path(\"^m/\")",
       "locations { file: 'm/lib@v2/x' }",
       "locations { file: 'm/lib/x' }",
       true,
       {}},
      {EM::kPair,
       "match_go_path(\"^a/\", \"^b/\")",
       "locations { file: 'a/x@v1' }",
       "locations { file: 'b/x' }",
       true,
       {}},
      {EM::kPair,
       "match_go_path(\"^a/\")",
       "locations { file: 'a/x' }",
       "locations { file: 'b/x' }",
       false,
       {}},
      {EM::kPair, "match_go_path(\"(\")", kNone, kNone, false, {"invalid regexp '(', err : *"}},
  };
  // same_go_path and match_go_path compare files with a version suffix such as "@v2" dropped and
  // case kept, so 'm/Lib/x' and 'm/lib/x' differ. match_go_path also removes what its expression
  // matches, one expression per side when two are given. With "^a/" alone, 'a/x' becomes 'x' while
  // 'b/x' stays whole, so the pair fails; with "^a/" and "^b/" both sides become 'x'.
  for (const Call& c : calls) Check(c);
}

TEST(EnvironmentsTest, ReviewFunctions) {
  const char* kConfirmed =
      "id: 2 review_data { status: 'Confirmed' severity: 'Major' action: 'Ignore' created_by: "
      "'u' create_ts { seconds: 1000 } }";
  // In the pair environment unprocessed() is true with an empty source and an undecided target,
  // and false the other way round. match_source_id(-1) matches id 18446744073709551615, which is
  // 2^64 − 1, the unsigned id with the same 64 bits as −1. Functions taking a list of ids or
  // invariants pass when any one matches and fail when given none.
  const Call calls[] = {
      {EM::kPair, "any()", kNone, kNone, true, {}},
      {EM::kPair, "unprocessed()", kNone, kUntriaged, true, {}},
      {EM::kPair, "unprocessed()", kUntriaged, kNone, false, {}},
      {EM::kPair, "processed()", kUntriaged, kNone, true, {}},
      {EM::kPair, "triaged_v1()", kUntriaged, kNone, false, {}},
      {EM::kPair, "triaged_v1() && triaged_v2()", kNone, kConfirmed, true, {}},
      {EM::kPair, "triaged_v2()", kNone, kUntriaged, false, {}},
      {EM::kPair, "match_inv()", "invariant: 'i'", "invariant: 'i' id: 4", true, {}},
      {EM::kPair, "match_inv()", "invariant: 'i'", "invariant: 'I'", false, {}},
      {EM::kPair, "match_source_inv()", "invariant: ''", kNone, false, {}},
      {EM::kPair, "match_source_inv(\"a\", \"b\")", "invariant: 'b'", kNone, true, {}},
      {EM::kPair, "match_target_inv(\"a\")", kNone, "invariant: 'b'", false, {}},
      {EM::kPair, "match_source_id(-1)", "id: 18446744073709551615", kNone, true, {}},
      {EM::kPair, "match_target_id(1, 2, 3)", kNone, "id: 3", true, {}},
      {EM::kPair, "match_target_id()", kNone, "id: 0", false, {}},

      {EM::kPair, "source_review()", kConfirmed, kNone, false, {}},
      {EM::kPair, "source_review(\"*\")", kConfirmed, kNone, true, {}},
      {EM::kPair, "source_review(\"*\")", "review_data {}", kNone, true, {}},
      {EM::kPair, "source_review(\"*\")", kNone, kNone, false, {}},
      {EM::kPair, "source_review(Confirmed, \"*\", Ignore)", kConfirmed, kNone, true, {}},
      {EM::kPair, "source_review(Confirmed, \"*\", Undecided)", kConfirmed, kNone, false, {}},
      {EM::kPair, "target_review(\"*\", \"*\", \"*\", \"ignored\")", kNone, kConfirmed, true, {}},
      {EM::kPair, "target_review(\"confirmed\")", kNone, kConfirmed, false, {}},

      {EM::kPair,
       "source_review_ct() < target_review_ct()",
       kNone,
       "review_data { create_ts { seconds: -86400 } }",
       true,
       {}},
      {EM::kPair,
       "source_review_ct().IsZero() && target_review_ct().Unix() == 0",
       kNone,
       "review_data {}",
       true,
       {}},
      {EM::kPair, "target_review_ct().Unix() == 1000", kNone, kConfirmed, true, {}},
      {EM::kPair,
       "source_reviewed_by() == \"u\" && target_reviewed_by() == \"\"",
       kConfirmed,
       kNone,
       true,
       {}},
      // The pair environment has set_status_if, though no rule can reach it.
  };
  // source_review compares status, severity and action in that order. "*" matches any word, but
  // only where review_data is present, words are case-sensitive, and a fourth argument does not
  // stop a match. A missing create_ts reads as Unix 0, a missing review as the zero time, which
  // sorts before a negative Unix time.
  for (const Call& c : calls) Check(c);
}

TEST(EnvironmentsTest, SingleReviewFunctions) {
  // In single mode processed() is false on an undecided review and true on an empty one. Functions
  // reading only the first review, such as match_source_inv and match_source, work as in the pair
  // environment.
  const Call calls[] = {
      {EM::kSingle, "unprocessed()", kUntriaged, kNone, true, {}},
      {EM::kSingle, "processed()", kUntriaged, kNone, false, {}},
      {EM::kSingle, "processed()", kNone, kNone, true, {}},
      {EM::kSingle, "triaged_v2()", kNone, kNone, true, {}},
      {EM::kSingle,
       "match_source_inv(\"i\") && match_source(file, \"f\")",
       "invariant: 'i' locations { file: 'f' }",
       kNone,
       true,
       {}},
      // No second review: false, after the steps that record errors.
      {EM::kSingle, "match_prefix_re(file, \"x\")", "locations { file: 'ax' }", kNone, false, {}},
      {EM::kSingle, "match_prefix_re(invariant, \"a\")", "invariant: 'a'", kNone, false, {}},
      {EM::kSingle,
       "match_prefix_re(file)",
       "locations { file: 'ax' }",
       kNone,
       false,
       {"expected at least one argument"}},
      {EM::kSingle, "match_go_path(\".\")", "locations { file: 'a' }", kNone, false, {}},
      {EM::kSingle,
       "match_go_path(\"(\")",
       "locations { file: 'a' }",
       kNone,
       false,
       {"invalid regexp '(', err : *"}},

      {EM::kSingle,
       "set_status_if(any(), full_status(\"c\", Confirmed, Major, Ignore, \"d\"))",
       "id: 5",
       kNone,
       true,
       {},
       nullptr,
       "id: 5 review_data { status: 'Confirmed' severity: 'Major' action: 'Ignore' } "
       "comments { text: 'd' review_id: 5 }"},
      {EM::kSingle,
       "set_status_if(any(), full_status(\"c\", Confirmed))",
       kNone,
       kNone,
       true,
       {},
       nullptr,
       "review_data { status: 'Confirmed' } comments { text: 'c' review_id: 0 }"},
      {EM::kSingle,
       "set_status_if(any(), status())",
       kNone,
       kNone,
       true,
       {},
       nullptr,
       "review_data {}"},
      {EM::kSingle,
       "set_status_if(any(), status(\"Won't fix\", Minor, \"Fix required\", \"n\", \"extra\"))",
       kNone,
       kNone,
       true,
       {},
       nullptr,
       "review_data { status: \"Won't fix\" severity: 'Minor' action: 'Fix required' } "
       "comments { text: 'n' review_id: 0 }"},
      {EM::kSingle,
       "set_status_if(any(), status_with_comment(\"\", \"x\"))",
       kNone,
       kNone,
       false,
       {},
       "\terror\tfailed to apply set_status_if: cannot associate comment with empty status: x\n",
       "review_data {}"},
      // A word known only when the rule runs is refused then, for this
      // review alone; the members before it stay applied.
      {EM::kSingle,
       "set_status_if(any(), status(\"Confirmed\", source_reviewed_by()))",
       "review_data { created_by: 'Bogus' }",
       kNone,
       false,
       {},
       "\terror\tfailed to apply set_status_if: invalid severity Bogus\n",
       "review_data { status: 'Confirmed' created_by: 'Bogus' }"},
      {EM::kSingle,
       "set_status_if(any(), status_with_comment(source_reviewed_by(), \"x\"))",
       "review_data { created_by: 'False positive' }",
       kNone,
       false,
       {},
       "\terror\tfailed to apply set_status_if: invalid status False positive\n",
       "review_data { created_by: 'False positive' }"},
      {EM::kSingle, "set_status_if(processed(), status(Confirmed))", kUntriaged, kNone, false, {}},
      // Later calls see what earlier ones changed.
      {EM::kSingle,
       "set_status_if(unprocessed(), status(Confirmed)) && processed() && "
       "source_review(Confirmed)",
       kUntriaged,
       kNone,
       true,
       {},
       nullptr,
       "review_data { status: 'Confirmed' severity: 'Unspecified' action: 'Undecided' }"},
      {EM::kSingle,
       "set_status_if(any(), status_with_comment(Unclear, \"a\")) && "
       "!set_status_if(any(), status_with_comment(Unclear, \"a\"))",
       kNone,
       kNone,
       true,
       {},
       "failed to apply set_status_if: cannot add duplicate comment a",
       "review_data { status: 'Unclear' } comments { text: 'a' review_id: 0 }"},
  };
  // set_status_if writes the Status into the first review and yields true when applied; a failed
  // apply yields false, logs an error line and leaves the context's error list empty. The traces
  // show review_data created even by status() and by a refused comment. A comment is stored with
  // the review's id, or 0 when unset. A fifth status argument is ignored. full_status stores its
  // fifth argument as the comment, or its first when only two are given. The repeated comment is
  // refused, so the negated call is true and one comment stays.
  for (const Call& c : calls) Check(c);
}

// A status, severity or action a tuple is built with, when it is a literal
// or a constant, is refused when the rule is compiled: the column, the word
// and the words that fit. The empty text (leave unchanged), the comment, any
// further argument and a text computed when the rule runs are not checked.
TEST(EnvironmentsTest, MarkupWordsAreCheckedWhenCompiled) {
  Fixture f;
  const std::map<std::string_view, std::string_view> fitting = {
      {"status", R"("Confirmed", "Won't fix", "False Positive", "Unclear", "Undecided")"},
      {"severity", R"("Unspecified", "Critical", "Major", "Minor")"},
      {"action", R"("Undecided", "Fix required", "Fix submitted", "Ignore")"},
  };
  struct Case {
    const char* rule;
    const char* what = nullptr;  // the member refused; nullptr: the rule compiles
    const char* word = nullptr;
    int column = 0;
  };
  // Columns count from 1 and point at the refused argument. In status(Confirmed, Ignore),
  // "status(" takes 7 characters, Confirmed 8–16, the comma and space 17–18, so Ignore starts at
  // 19. Words must match exactly, so "False positive", "Won't Fix" and a trailing space are
  // refused. In full_status the first and fifth arguments are unchecked, so Major and Confirmed
  // pass in the last full_status case.
  const Case cases[] = {
      {R"(status("False positive", Unspecified, Ignore))", "status", "False positive", 8},
      {"status(Major)", "status", "Major", 8},
      {"status(line)", "status", "line", 8},
      {"status(Confirmed, Ignore)", "severity", "Ignore", 19},
      {R"(status(Confirmed, "major"))", "severity", "major", 19},
      {"status(Confirmed, Major, Minor)", "action", "Minor", 26},
      {R"(status("", "", "Fix Required"))", "action", "Fix Required", 16},
      {R"(status_with_comment(Critical, "c"))", "status", "Critical", 21},
      {R"(status_with_comment("Won't Fix", "c"))", "status", "Won't Fix", 21},
      {R"(full_status("c", Minor))", "status", "Minor", 18},
      {R"(full_status("c", Confirmed, Undecided))", "severity", "Undecided", 29},
      {R"(full_status("c", Confirmed, Major, Critical))", "action", "Critical", 36},
      {R"(set_status_if(any(), status("Confirmed ")))", "status", "Confirmed ", 29},

      {R"(status("", "", ""))"},
      {"status(Undecided, Unspecified, Undecided)"},
      {R"(status("Won't fix", "Critical", "Fix submitted", "Major", "any text"))"},
      {R"(status_with_comment("", "x"))"},
      {"status_with_comment(Confirmed, Major)"},
      {R"(full_status(Major, "False Positive", Minor, "Fix required", Confirmed))"},
      {"status(source_reviewed_by(), source_reviewed_by(), source_reviewed_by())"},
      {R"(full_status("c", source_reviewed_by()))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Only the single environment has the Status builders, so every case is compiled there; a
    // builder nested in set_status_if is checked the same way.
    Result<rules::Program> p = rules::Compile(c.rule, f.single);
    if (!c.what) {
      EXPECT_TRUE(p.has_value()) << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), "column " + std::to_string(c.column) + ": invalid " + c.what +
                                       " \"" + c.word + "\"; one of " +
                                       std::string(fitting.at(c.what)));
  }
}

TEST(EnvironmentsTest, ErrorsAccumulateAcrossRuns) {
  Fixture f;
  Result<rules::Program> p = rules::Compile("match_source(file, 1)", f.pair);
  ASSERT_TRUE(p.has_value());
  proto::Review r;
  // The review is empty, yet the conversion error is still recorded, so it comes from the
  // arguments alone.
  f.ctx.SetPair(&r, &r);
  p->Run();
  p->Run();
  // Errors() is read twice without losing entries, and the context keeps errors from earlier runs:
  // two runs give two entries.
  ASSERT_EQ(f.ctx.Errors().size(), 2u);
  EXPECT_EQ(f.ctx.Errors()[1].Message(), "cannot convert 1 to int as line number");
}

}  // namespace
}  // namespace rv::engine
