/*
 * Tests the engine's filter tables. It runs each filter function against full and adapted records
 * with various review values, and against values that are no records. It also checks the text
 * "dump" logs and the contents of the function, alias and field-name tables. The fixture calls
 * StartUp before each test, since the tables are only read after it.
 */
#include "engine/filter_functions.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "base/logger.h"

namespace rv::engine {
namespace {

using formats::Json;

// Parses an RFC 3339 time; a text that does not parse fails the current test and gives the zero
// time.
Time At(const char* text) {
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// A full record with warn class "NULL", its review parsed from review_json and the given checker
// severity; "null" gives a record with no review.
formats::MarkerFull Full(const char* review_json, std::string checker_severity = "") {
  formats::MarkerFull m;
  m.warn_class = "NULL";
  m.review = Json::parse(review_json);
  m.checker_severity = std::move(checker_severity);
  return m;
}

class FilterFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(); }

  // Looks a function up by name; an unknown name fails the test and returns a default
  // FilterResult, which holds false, instead of calling through the end iterator.
  static FilterResult Call(std::string_view name, const FilterArg& arg) {
    auto it = FilterFunctions().find(name);
    EXPECT_NE(it, FilterFunctions().end()) << name;
    return it == FilterFunctions().end() ? FilterResult{} : it->second(arg);
  }
};

TEST_F(FilterFunctionsTest, Functions) {
  // A checker severity but a null review, so one record serves both the review defaults and the
  // "severity" case.
  const formats::MarkerFull no_review = Full("null", "High");
  const formats::MarkerFull reviewed =
      Full(R"({"status":"Confirmed","severity":"Major","action":"Fix required",)"
           R"("createdBy":"ann","time":"2024-05-06T07:08:09Z"})");
  const formats::MarkerFull undecided = Full(R"({"status":"Undecided"})");
  const formats::MarkerFull empty_review = Full("{}");
  // A review that is a JSON string and one with a numeric status both read as no review.
  const formats::MarkerFull text_review = Full(R"("Confirmed")");
  const formats::MarkerFull bad_review = Full(R"({"status":5})");
  // Declared before adapted, which keeps a pointer to it, so it outlives the record.
  const Json shared_review = Json::parse(R"({"status":"Unclear","action":"Ignore"})");
  AdaptedMarker adapted;
  adapted.review = &shared_review;
  adapted.checker_severity = "Low";
  // Its review is left as default-constructed and is expected to read as no review.
  const AdaptedMarker adapted_without_review;

  struct Case {
    const char* function;
    const char* arg_name;
    FilterArg arg;
    FilterResult want;
  };
  // The defaults for a missing review, named once to keep the table short.
  const std::string kUD = "Undecided", kUS = "Unspecified";
  // An empty review object decodes with an empty status, so "status" yields "" and "triaged"
  // yields true.
  const Case cases[] = {
      {"status", "record without review", &no_review, kUD},
      {"status", "reviewed record", &reviewed, std::string("Confirmed")},
      {"status", "adapted record", &adapted, std::string("Unclear")},
      {"status", "adapted record without review view", &adapted_without_review, kUD},
      {"status", "review with empty members", &empty_review, std::string("")},
      {"status", "review that is a text", &text_review, kUD},
      {"status", "review of the wrong shape", &bad_review, kUD},
      {"status", "text", std::string("Confirmed"), kUD},
      {"status", "nothing", std::monostate{}, kUD},
      {"action", "record without review", &no_review, kUD},
      {"action", "reviewed record", &reviewed, std::string("Fix required")},
      {"action", "adapted record", &adapted, std::string("Ignore")},
      {"mseverity", "record without review", &no_review, kUS},
      {"mseverity", "reviewed record", &reviewed, std::string("Major")},
      {"mseverity", "number", int64_t{3}, kUS},
      {"severity", "record with checker severity", &no_review, std::string("High")},
      {"severity", "record without checker severity", &reviewed, std::string("")},
      {"severity", "adapted record", &adapted, std::string("Low")},
      {"severity", "text", std::string("High"), kUS},
      {"severity", "null record pointer", static_cast<const formats::MarkerFull*>(nullptr), kUS},
      {"triaged", "record without review", &no_review, false},
      {"triaged", "undecided review", &undecided, false},
      {"triaged", "confirmed review", &reviewed, true},
      {"triaged", "review with empty status", &empty_review, true},
      {"triaged", "adapted record", &adapted, true},
      {"triaged", "boolean", true, false},
      {"get_triaged_by", "reviewed record", &reviewed,
       UserInfo{"ann", "ann", At("2024-05-06T07:08:09Z")}},
      {"get_triaged_by", "record without review", &no_review, UserInfo{}},
      {"get_triaged_by", "text", std::string("ann"), UserInfo{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " of " + c.arg_name);
    // Compares whole variants, so a result of the wrong alternative fails even when it would print
    // alike.
    EXPECT_EQ(Call(c.function, c.arg), c.want);
  }
}

TEST_F(FilterFunctionsTest, DumpLogsTheValueAndYieldsTrue) {
  // Swaps the process logger for one writing into a string sink, so the dumped lines can be
  // searched.
  auto sink = std::make_shared<StringLogSink>();
  const TrovirLogger saved = GlobalLogger();
  GlobalLogger() = NewLogger({}, {sink});
  const formats::MarkerFull record = Full("null");
  const FilterResult text_result = Call("dump", std::string("some value"));
  const FilterResult record_result = Call("dump", &record);
  // Restored before any expectation runs, so later tests log normally.
  GlobalLogger() = saved;

  EXPECT_EQ(text_result, FilterResult(true));
  EXPECT_EQ(record_result, FilterResult(true));
  const std::string log = sink->Text();
  EXPECT_NE(log.find("afilter: dump: some value"), std::string::npos) << log;
  // The record logs as its compact JSON; the null review set by Full("null") is absent from the
  // expected text.
  EXPECT_NE(log.find(R"(afilter: dump: {"line":0,"warnClass":"NULL","flags":0})"),
            std::string::npos)
      << log;
}

TEST(FilterArgTextTest, PlainForms) {
  const Json review = Json::parse(R"({"status":"Confirmed"})");
  AdaptedMarker adapted;
  adapted.msg = "m";
  adapted.review = &review;
  // A null adapted pointer prints "<nil>"; the adapted record's JSON includes the review it points
  // at, copied in through ToMarkerFull.
  const std::pair<FilterArg, std::string> cases[] = {
      {std::monostate{}, "<nil>"},
      {true, "true"},
      {int64_t{-42}, "-42"},
      {std::string("a b"), "a b"},
      {static_cast<const AdaptedMarker*>(nullptr), "<nil>"},
      {&adapted, R"({"line":0,"msg":"m","flags":0,"review":{"status":"Confirmed"}})"},
  };
  for (const auto& [arg, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FilterArgText(arg), want);
  }
}

TEST(FilterTablesTest, BuiltOnceWithTheirEntries) {
  StartUp();
  StartUp();  // a second call changes nothing

  std::set<std::string> names;
  for (const auto& [name, fn] : FilterFunctions()) {
    names.insert(name);
    EXPECT_NE(fn, nullptr) << name;
  }
  // The function table holds exactly these seven names, each checked above to map to a non-null
  // function.
  EXPECT_EQ(names, (std::set<std::string>{"status", "action", "mseverity", "severity", "dump",
                                          "triaged", "get_triaged_by"}));

  // The repeated "Undecided" pair is dropped; the severities follow.
  const std::vector<MarkupAlias> want_aliases = {
      {"Confirmed", "Confirmed"},
      {"CF", "Confirmed"},
      {"FalsePositive", "False Positive"},
      {"FP", "False Positive"},
      {"WontFix", "Won't fix"},
      {"WF", "Won't fix"},
      {"Unclear", "Unclear"},
      {"Undecided", "Undecided"},
      {"UD", "Undecided"},
      {"FixRequired", "Fix required"},
      {"FixSubmitted", "Fix submitted"},
      {"Ignore", "Ignore"},
      {"Unspecified", "Unspecified"},
      {"Critical", "Critical"},
      {"Major", "Major"},
      {"Minor", "Minor"},
  };
  const auto aliases = MarkupAliases();
  EXPECT_EQ(std::vector<MarkupAlias>(aliases.begin(), aliases.end()), want_aliases);

  // 24 fields of the full record and 12 of the review, "ID" shared.
  const auto& fields = FilterFieldNames();
  EXPECT_EQ(fields.size(), 35u);
  // Samples from both records, including mixed-case names such as "MTid" and "RawID", whose
  // declared spelling the map must keep.
  const std::pair<const char*, const char*> samples[] = {
      {"id", "ID"},
      {"warnclass", "WarnClass"},
      {"mtid", "MTid"},
      {"checkerseverity", "CheckerSeverity"},
      {"checkerlabels", "CheckerLabels"},
      {"createdby", "CreatedBy"},
      {"createdbyid", "CreatedByID"},
      {"rawid", "RawID"},
      {"review", "Review"},
      {"comment", "Comment"},
  };
  for (const auto& [lower, declared] : samples) {
    SCOPED_TRACE(lower);
    auto it = fields.find(lower);
    // ASSERT_NE ends the test before it->second would be read from the end iterator.
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(it->second, declared);
  }
}

}  // namespace
}  // namespace rv::engine
