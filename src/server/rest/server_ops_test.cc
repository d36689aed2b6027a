// Operations of the REST records used by the server side.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "server/rest/fetch_context_ops.h"
#include "server/rest/optional_fields_ops.h"
#include "server/rest/query_result_writers.h"
#include "server/rest/review_ops.h"

namespace rv::formats {
namespace {

// Sets only the three vocabulary fields; created_by keeps its default value.
Review Markup(std::string status, std::string action, std::string severity) {
  Review r;
  r.status = std::move(status);
  r.action = std::move(action);
  r.severity = std::move(severity);
  return r;
}

// IsEmpty is stricter than IsUndecided: a set action or severity makes a review non-empty, but the
// review stays undecided because only the status decides that.
TEST(RestReviewOpsTest, IsEmptyAndIsUndecided) {
  struct Case {
    const char* name;
    Review review;
    bool empty;
    bool undecided;
  } cases[] = {
      {"no markup", Markup("", "", ""), true, true},
      {"default words", Markup("Undecided", "Undecided", "Unspecified"), true, true},
      {"status set", Markup("Confirmed", "", ""), false, false},
      {"action set", Markup("", "Fix required", ""), false, true},
      {"severity set", Markup("Undecided", "", "Major"), false, true},
      // Each field has its own default word.
      {"severity Undecided", Markup("", "", "Undecided"), false, true},
      {"action Unspecified", Markup("", "Unspecified", ""), false, true},
  };
  // SCOPED_TRACE puts the case name on each failure, since every expectation runs inside one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review::IsEmpty(&c.review), c.empty);
    EXPECT_EQ(review::IsUndecided(&c.review), c.undecided);
  }
  // A null review counts as both empty and undecided.
  EXPECT_TRUE(review::IsEmpty(nullptr));
  EXPECT_TRUE(review::IsUndecided(nullptr));
}

// Action and severity matter only through emptiness. A null on either side never matches, not even
// two nulls.
TEST(RestReviewOpsTest, Match) {
  const Review none = Markup("", "", "");
  const Review defaults = Markup("Undecided", "Undecided", "Unspecified");
  const Review confirmed_major = Markup("Confirmed", "Fix required", "Major");
  const Review confirmed_minor = Markup("Confirmed", "Ignore", "Minor");
  const Review unclear = Markup("Unclear", "", "");
  const Review undecided_fix = Markup("Undecided", "Fix required", "");
  const Review undecided_ignore = Markup("Undecided", "Ignore", "");
  const Review empty_status_major = Markup("", "", "Major");
  struct Case {
    const char* name;
    const Review* a;
    const Review* b;
    bool match;
  } cases[] = {
      {"absent left", nullptr, &none, false},
      {"absent right", &none, nullptr, false},
      {"both absent", nullptr, nullptr, false},
      {"both without markup", &none, &defaults, true},
      {"same status, other severity and action", &confirmed_major, &confirmed_minor, true},
      {"other status", &confirmed_major, &unclear, false},
      {"empty against set", &none, &confirmed_major, false},
      // Not empty (actions set), so the statuses decide.
      {"equal statuses, actions differ", &undecided_fix, &undecided_ignore, true},
      // "" and "Undecided" are equal only through emptiness.
      {"empty status against Undecided", &empty_status_major, &undecided_fix, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review::Match(c.a, c.b), c.match);
  }
}

// Each field must be a word of its own vocabulary. Letter case, a trailing blank or a word from
// another field's vocabulary makes the review invalid, while empty fields pass.
TEST(RestReviewOpsTest, IsValid) {
  struct Case {
    Review review;
    bool valid;
  } cases[] = {
      {Markup("", "", ""), true},
      {Markup("Won't fix", "Fix submitted", "Critical"), true},
      {Markup("False Positive", "Ignore", "Unspecified"), true},
      {Markup("confirmed", "", ""), false},  // letter case counts
      {Markup("Confirmed ", "", ""), false},
      {Markup("", "Fix Required", ""), false},
      {Markup("", "", "Undecided"), false},  // a status word, not a severity
      {Markup("Unspecified", "", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.review.status + "|" + c.review.action + "|" + c.review.severity);
    EXPECT_EQ(review::IsValid(&c.review), c.valid);
  }
  EXPECT_FALSE(review::IsValid(nullptr));
}

// Interning must leave every text equal, a non-ASCII created_by included, and must accept a null
// review.
TEST(RestReviewOpsTest, InternKeepsTheTexts) {
  Review r = Markup("Confirmed", "Ignore", "Minor");
  r.created_by = "Иван";
  const Review before = r;
  review::Intern(&r);
  EXPECT_EQ(r, before);
  review::Intern(nullptr);  // an absent review is left alone
}

// Records what the envelope writers do to a response.
class FakeResponse : public ResponseWriter {
 public:
  // Each call appends one event line, so the test can compare the whole sequence, in order,
  // against a vector.
  void SetHeader(std::string_view name, std::string_view value) override {
    events.push_back("header " + std::string(name) + ": " + std::string(value));
  }
  void WriteStatus(int code) override { events.push_back("status " + std::to_string(code)); }
  Result<void> WriteBody(std::string_view data) override {
    // When fail is set, the body is not recorded and the failure text goes back to the caller.
    if (fail) return Fail("connection reset");
    events.push_back("body " + std::string(data));
    return {};
  }
  std::vector<std::string> events;
  bool fail = false;
};

// Routes the process logger into a sink for one test.
class LogCapture {
 public:
  // Saves the current process logger and installs one that writes only into a string sink, so the
  // test can search the log output.
  LogCapture() : saved_(GlobalLogger()), sink_(std::make_shared<StringLogSink>()) {
    GlobalLogger() = NewLogger({}, {sink_});
  }
  // Restoring the saved logger here keeps the capturing logger out of later tests.
  ~LogCapture() { GlobalLogger() = saved_; }
  std::string Text() const { return sink_->Text(); }

 private:
  TrovirLogger saved_;
  std::shared_ptr<StringLogSink> sink_;
};

QueryResult Envelope() {
  QueryResult r;
  r.status = "OK";
  r.result = Json::parse(R"({"b":[1,{}],"a":"x<y"})");
  return r;
}

// All four writers share one expected body, and each block uses a new sink so the events of one
// writer do not mix with another's.
TEST(RestQueryResultWritersTest, HeaderStatusAndBodyInOrder) {
  const std::string body = R"(body {"status":"OK","result":{"a":"x\u003cy","b":[1,{}]}})";
  {
    FakeResponse response;
    ASSERT_TRUE(WriteJSON(Envelope(), response).has_value());
    EXPECT_EQ(response.events,
              (std::vector<std::string>{"header Content-Type: application/json", body}));
  }
  {
    FakeResponse response;
    // The status event sits between the header and the body.
    ASSERT_TRUE(WriteJsonWithStatus(Envelope(), response, 404).has_value());
    EXPECT_EQ(response.events, (std::vector<std::string>{"header Content-Type: application/json",
                                                         "status 404", body}));
  }
  {
    std::string out;
    auto writer = NewStringWriter(&out);
    // The byte sink gets the bare text with no prefix, so the test adds "body " in order to reuse
    // the expected event.
    ASSERT_TRUE(WriteRAW(Envelope(), *writer).has_value());
    EXPECT_EQ("body " + out, body);
  }
  {
    FakeResponse response;
    // Only the payload is written, indented by four blanks; the empty object stays {} and the
    // status field does not appear.
    ASSERT_TRUE(WriteFormattedJSON(Envelope(), response).has_value());
    EXPECT_EQ(response.events,
              (std::vector<std::string>{"header Content-Type: application/json",
                                        "body {\n    \"a\": \"x\\u003cy\",\n    \"b\": [\n"
                                        "        1,\n        {}\n    ]\n}"}));
  }
}

// Every write fails, which shows that WriteRAW passes the sink's failure on to its caller.
class FailingWriter : public ByteWriter {
 public:
  Result<void> Write(std::string_view) override { return Fail("disk full"); }
  Result<void> Close() override { return {}; }
};

// Each failure must come back as an error with its own message and must also appear in the log as
// an error line.
TEST(RestQueryResultWritersTest, FailuresAreLoggedAndReturned) {
  LogCapture log;
  FakeResponse response;
  response.fail = true;
  Result<void> r = WriteJSON(Envelope(), response);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connection reset");
  FailingWriter writer;
  r = WriteRAW(Envelope(), writer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "disk full");
  // In the captured log the level and the message are each preceded by a tab, and the line ends
  // with a line feed.
  EXPECT_NE(log.Text().find("\terror\tconnection reset\n"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("\terror\tdisk full\n"), std::string::npos) << log.Text();
}

// With a two-blank indent, [[1,2],[]] opens its inner list at depth 1 and puts the 1 and the 2 at
// depth 2 (four blanks); the empty list stays [] on one line.
TEST(RestQueryResultWritersTest, IndentJSON) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"1", "1"},
      {R"({"a":{}})", "{\n  \"a\": {}\n}"},
      {R"([[1,2],[]])", "[\n  [\n    1,\n    2\n  ],\n  []\n]"},
      // Brackets, colons, commas and escaped quotes inside texts are text.
      {R"({"k,{":"a:[\"]}"})", "{\n  \"k,{\": \"a:[\\\"]}\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IndentJSON(c.in, "  "), c.out);
  }
}

// Sets every id, name and creator field, so views and keys can be compared against a complete
// record.
FetchContext Full() {
  FetchContext c;
  c.project_id = "p", c.branch_id = "b", c.snapshot_id = "s", c.marker_id = "m";
  c.project_name = "P", c.branch_name = "B", c.snapshot_name = "S";
  c.created_by = "u", c.created_by_id = "uid";
  c.create_ts = Time{1714979289, 0, 0};
  return c;
}

// With null, FillEmpty returns one shared empty record at the same address on every call. With a
// record, it sets absent ids and names to empty texts in place, keeps the values already set and
// leaves create_ts absent.
TEST(RestFetchContextTest, FillEmpty) {
  const FetchContext& shared = fetch_context::FillEmpty(nullptr);
  EXPECT_EQ(shared.project_id, "");
  EXPECT_EQ(shared.snapshot_name, "");
  EXPECT_EQ(shared.marker_id, "");
  EXPECT_FALSE(shared.created_by.has_value());
  EXPECT_EQ(&fetch_context::FillEmpty(nullptr), &shared);

  FetchContext c;
  c.branch_id = "b";
  const FetchContext& filled = fetch_context::FillEmpty(&c);
  EXPECT_EQ(&filled, &c);
  EXPECT_EQ(c.branch_id, "b");
  EXPECT_EQ(c.project_id, "");
  EXPECT_EQ(c.branch_name, "");
  EXPECT_FALSE(c.create_ts.has_value());
}

// Each view keeps the fields up to its own level and drops the deeper ones. The project view also
// keeps the creator name and the time but not the creator id.
TEST(RestFetchContextTest, Views) {
  const FetchContext full = Full();
  const FetchContext project = fetch_context::ProjectView(&full);
  EXPECT_EQ(project.project_id, "p");
  EXPECT_EQ(project.project_name, "P");
  EXPECT_FALSE(project.branch_id || project.branch_name || project.snapshot_id ||
               project.marker_id || project.created_by_id);
  EXPECT_EQ(project.created_by, "u");
  EXPECT_EQ(project.create_ts, full.create_ts);

  const FetchContext branch = fetch_context::BranchView(&full);
  EXPECT_EQ(branch.branch_id, "b");
  EXPECT_EQ(branch.project_name, "P");
  EXPECT_FALSE(branch.snapshot_id || branch.snapshot_name);

  FetchContext snapshot = fetch_context::SnapshotView(&full);
  EXPECT_EQ(snapshot.snapshot_name, "S");
  EXPECT_FALSE(snapshot.marker_id.has_value());
  EXPECT_FALSE(snapshot.created_by_id.has_value());
  // Copying back the two dropped fields makes the snapshot view equal to the full record, which
  // shows that nothing else was lost.
  snapshot.marker_id = full.marker_id;
  snapshot.created_by_id = full.created_by_id;
  EXPECT_EQ(snapshot, full);

  // A null context gives a default-constructed view.
  EXPECT_EQ(fetch_context::BranchView(nullptr), FetchContext{});
}

// AsKey writes an absent id as a dash and joins the four parts with dashes. All absent gives seven
// dashes; with the snapshot absent and the others set it gives p-x---x; with an empty snapshot id
// it gives p-x--x.
TEST(RestFetchContextTest, MatchIDEmptinessAndKey) {
  FetchContext c;
  EXPECT_TRUE(fetch_context::IsEmpty(&c));
  EXPECT_TRUE(fetch_context::IsZero(&c));
  EXPECT_TRUE(fetch_context::IsZero(nullptr));
  EXPECT_EQ(fetch_context::AsKey(c), "-------");
  // An absent id does not match, not even the empty text.
  EXPECT_EQ(fetch_context::MatchID(&c, ""), ContextLevel::kNone);

  c.project_name = "P";  // names do not count
  EXPECT_TRUE(fetch_context::IsEmpty(&c));
  c.marker_id = "x";
  EXPECT_FALSE(fetch_context::IsEmpty(&c));
  EXPECT_FALSE(fetch_context::IsZero(&c));
  c.branch_id = "x";
  c.project_id = "p";
  EXPECT_EQ(fetch_context::AsKey(c), "p-x---x");
  // The branch and the marker both hold x, and the branch level is reported.
  EXPECT_EQ(fetch_context::MatchID(&c, "x"), ContextLevel::kBranch);  // branch before marker
  EXPECT_EQ(fetch_context::MatchID(&c, "p"), ContextLevel::kProject);
  EXPECT_EQ(fetch_context::MatchID(&c, "P"), ContextLevel::kNone);  // names are not ids
  EXPECT_EQ(fetch_context::MatchID(nullptr, "p"), ContextLevel::kNone);
  c.snapshot_id = "";
  // Once snapshot_id is present but empty, the empty text matches it.
  EXPECT_EQ(fetch_context::MatchID(&c, ""), ContextLevel::kSnapshot);
  EXPECT_EQ(fetch_context::AsKey(c), "p-x--x");
  EXPECT_EQ(fetch_context::AsKey(Full()), "p-b-s-m");
}

// Each present id is added as a std::string value under its key. An absent id adds nothing, so the
// parent's value for that key stays visible.
TEST(RestFetchContextTest, AsContext) {
  FetchContext c;
  c.project_id = "p";
  c.snapshot_id = "s";
  c.marker_id = "m";
  const Context parent = Context::Background().WithValue(kBranchIDKey, std::string("old"));
  const Context ctx = fetch_context::AsContext(&c, parent);
  ASSERT_NE(ctx.Value(kProjectIDKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(kProjectIDKey)), "p");
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(kSnapshotIDKey)), "s");
  // An absent id adds nothing: the parent's value shows through.
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(kBranchIDKey)), "old");
  // A null record adds no project id to the parent.
  EXPECT_EQ(fetch_context::AsContext(nullptr, parent).Value(kProjectIDKey), nullptr);
}

// DescribeContext prints the levels down to the requested one, but the marker level adds no part
// of its own. A missing name or id is left out of its braces, which can leave a leading comma.
TEST(RestFetchContextTest, DescribeContextAndInfo) {
  const FetchContext full = Full();
  FetchContext partial;
  partial.project_id = "p";
  partial.project_name = "P";
  partial.branch_id = "b";
  partial.snapshot_name = "S";
  struct Case {
    const FetchContext* context;
    ContextLevel level;
    const char* want;
  } cases[] = {
      {&full, ContextLevel::kProject, "project : {name = P, id = p}"},
      {&full, ContextLevel::kSnapshot,
       "project : {name = P, id = p} branch : {name = B, id = b} snapshot : {name = S, id = s}"},
      {&full, ContextLevel::kMarker,
       "project : {name = P, id = p} branch : {name = B, id = b} snapshot : {name = S, id = s}"},
      {&partial, ContextLevel::kSnapshot,
       "project : {name = P, id = p} branch : {, id = b} snapshot : {name = S}"},
      {nullptr, ContextLevel::kSnapshot, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fetch_context::DescribeContext(c.context, c.level), c.want);
  }

  // Info lists six ids and names and writes absent ones as empty quotes.
  EXPECT_EQ(fetch_context::Info(&full),
            "projectID = 'p', branchID = 'b', snapshotID = 's', project = 'P', branch = 'B', "
            "snapshot = 'S'");
  EXPECT_EQ(fetch_context::Info(&partial),
            "projectID = 'p', branchID = 'b', snapshotID = '', project = 'P', branch = '', "
            "snapshot = 'S'");
  EXPECT_EQ(fetch_context::Info(nullptr), "<unresolved>");
}

// Only the levels with both an id and a name are visited. The branch is skipped once its name is
// removed, and no marker level is reported. Levels show as their enum values, 0 for project and 2
// for snapshot.
TEST(RestFetchContextTest, VisitPairs) {
  FetchContext c = Full();
  c.branch_name.reset();
  std::vector<std::string> seen;
  fetch_context::VisitPairs(
      c, [&](ContextLevel level, const std::string& id, const std::string& name) {
        seen.push_back(std::to_string(static_cast<int>(level)) + id + name);
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"0pP", "2sS"}));
}

// Reads pairs after '?' and before '#' and decodes percent escapes, with '+' read as a blank. A
// field is set only by a non-empty first value, and keys are case-sensitive.
TEST(RestFetchContextTest, FromQuery) {
  struct Case {
    const char* url;
    FetchContext want;
  };
  // Builds an expected record by applying each setter in turn through a fold expression.
  auto with = [](auto... setters) {
    FetchContext c;
    (setters(c), ...);
    return c;
  };
  // Only '&' separates pairs, so x=1;project_id=p is one pair under key x. A name without '=' sets
  // nothing, and neither does a text without '?'.
  const Case cases[] = {
      {"http://h/x?project_id=p%20q&branch_name=a+b&snapshot_id=&marker_id=m#frag",
       with([](FetchContext& c) { c.project_id = "p q"; },
            [](FetchContext& c) { c.branch_name = "a b"; },
            [](FetchContext& c) { c.marker_id = "m"; })},
      {"/api?project_id=a&project_id=b", with([](FetchContext& c) { c.project_id = "a"; })},
      // The first value decides, even an empty one.
      {"?project_id=&project_id=b", FetchContext{}},
      // A pair that does not decode is skipped; the others count.
      {"?project_id=%zz&branch_id=b%2F1&snapshot_name=x%",
       with([](FetchContext& c) { c.branch_id = "b/1"; })},
      {"?x=1;project_id=p&snapshot_name=%D0%98",
       with([](FetchContext& c) { c.snapshot_name = "И"; })},
      {"?Project_ID=p&branch_id", FetchContext{}},
      {"project_id=p", FetchContext{}},
      {"http://h/x#a?project_id=p", FetchContext{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case starts from an empty record, so the expected value holds only what the query sets.
    FetchContext got;
    fetch_context::FromQuery(&got, c.url);
    EXPECT_EQ(got, c.want);
  }
  // Fields the query does not name keep their values.
  FetchContext kept;
  kept.project_id = "old";
  kept.branch_id = "old";
  fetch_context::FromQuery(&kept, "?branch_id=new");
  EXPECT_EQ(kept.project_id, "old");
  EXPECT_EQ(kept.branch_id, "new");
}

TEST(RestOptionalFieldsTest, BinaryForm) {
  OptionalFields empty;
  EXPECT_EQ(optional_fields::MarshalBinary(&empty), std::string(1, '\0'));
  EXPECT_EQ(optional_fields::MarshalBinary(nullptr), std::string(1, '\0'));

  OptionalFields fields = {{"b", Json(1)}, {"a", Json("x<")}, {"c", Json(nullptr)}};
  const std::string stored = optional_fields::MarshalBinary(&fields);
  EXPECT_EQ(stored, R"({"a":"x\u003c","b":1,"c":null})");

  // The zero byte and empty data leave the map as it is.
  OptionalFields target = {{"keep", Json(true)}};
  // Both the zero byte and empty data succeed without touching the target, so the existing entries
  // stay.
  for (std::string_view data : {std::string_view("\0", 1), std::string_view()}) {
    ASSERT_TRUE(optional_fields::UnmarshalBinary(&target, data).has_value());
    EXPECT_EQ(target, (OptionalFields{{"keep", Json(true)}}));
  }
  // A full stored form replaces the target's entries and drops keep, so the result equals the
  // original map.
  ASSERT_TRUE(optional_fields::UnmarshalBinary(&target, stored).has_value());
  EXPECT_EQ(target, fields);

  // A list, a truncated object and a JSON string each fail, and after the failure the map is
  // unchanged.
  for (std::string_view bad : {"[1]", "{", "\"text\""}) {
    SCOPED_TRACE(bad);
    OptionalFields unchanged = {{"keep", Json(true)}};
    EXPECT_FALSE(optional_fields::UnmarshalBinary(&unchanged, bad).has_value());
    EXPECT_EQ(unchanged, (OptionalFields{{"keep", Json(true)}}));
  }
}

// Only a JSON string value is returned. A number, a null, a missing key or a null map each give
// the fallback.
TEST(RestOptionalFieldsTest, LookupsAndFilters) {
  const OptionalFields fields = {
      {"text", Json("v")}, {"num", Json(2)}, {"null", Json(nullptr)}, {"B", Json("up")}};
  struct Case {
    const OptionalFields* fields;
    const char* key;
    const char* want;
  } cases[] = {
      {&fields, "text", "v"},   {&fields, "num", "def"},  {&fields, "null", "def"},
      {&fields, "none", "def"}, {nullptr, "text", "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(optional_fields::StringValue(c.fields, c.key, "def"), c.want);
  }

  // Keys sort by byte value, so the capital B comes before the lowercase names.
  EXPECT_EQ(optional_fields::Keys(&fields), (std::vector<std::string>{"B", "null", "num", "text"}));
  const OptionalFields empty;
  EXPECT_EQ(optional_fields::Keys(&empty), std::nullopt);
  EXPECT_EQ(optional_fields::Keys(nullptr), std::nullopt);

  // Only null values are dropped, so the number stays. The result is absent when nothing is left,
  // whether the map held only nulls or was empty.
  EXPECT_EQ(optional_fields::FilterNull(&fields),
            (OptionalFields{{"text", Json("v")}, {"num", Json(2)}, {"B", Json("up")}}));
  const OptionalFields only_null = {{"a", Json(nullptr)}};
  EXPECT_EQ(optional_fields::FilterNull(&only_null), std::nullopt);
  EXPECT_EQ(optional_fields::FilterNull(&empty), std::nullopt);
}

}  // namespace
}  // namespace rv::formats
