// Key shapes of the request bodies the client sends (login data among
// them), of the smaller records it reads, and of the user records.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "formats/rest/auth_settings.h"
#include "formats/rest/links.h"
#include "formats/rest/login_data.h"
#include "formats/rest/marker_full.h"
#include "formats/rest/match_request.h"
#include "formats/rest/review_model.h"
#include "formats/rest/users.h"
#include "support/formats/rest_json_text.h"

namespace rv::formats {
namespace {

using testing::ReadText;
using testing::WriteText;

TEST(RestLinksTest, RequestKeysAndOrder) {
  GenerateLinksRequest r;
  r.project_id = "p";
  r.branch_id = "b";
  r.snapshot_id = "s";
  r.public_url = "https://host/x?a=1&b=2";
  EXPECT_EQ(WriteText(r), R"({"project_id":"p","branch_id":"b","snapshot_id":"s",)"
                          R"("url":"https://host/x?a=1\u0026b=2"})");
  // A default request still writes all four keys as empty strings.
  EXPECT_EQ(WriteText(GenerateLinksRequest{}),
            R"({"project_id":"","branch_id":"","snapshot_id":"","url":""})");
  // invariants is left out while empty and, once set, comes before the other keys.
  r.invariants = {"i1", "i2"};
  EXPECT_EQ(WriteText(r),
            R"({"invariants":["i1","i2"],"project_id":"p","branch_id":"b","snapshot_id":"s",)"
            R"("url":"https://host/x?a=1\u0026b=2"})");
}

TEST(RestLinksTest, ResponseLinksArePairs) {
  const GenerateLinksResponse r =
      ReadText<GenerateLinksResponse>(R"({"links":[["i1","https://h/1"],["i2","https://h/2"]]})");
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_EQ(r.links[1][0], "i2");
  EXPECT_EQ(r.links[1][1], "https://h/2");
  EXPECT_EQ(WriteText(r), R"({"links":[["i1","https://h/1"],["i2","https://h/2"]]})");
  // An empty links list is left out entirely, so the output is "{}".
  EXPECT_EQ(WriteText(GenerateLinksResponse{}), "{}");
  // A pair holding a number does not read as a string pair, so the read yields no value.
  EXPECT_FALSE(FromJsonText<GenerateLinksResponse>(R"({"links":[["i1",2]]})").has_value());
}

// "entries" is always written: [] when the list exists, null when it does
// not; the single-operation keys appear only when set.
TEST(RestMatchRequestTest, EntriesAndSingleFields) {
  MatchHTTPRequest with_entries;
  with_entries.entries = {{"b", "x", "y"}};
  MatchHTTPRequest empty_list;
  // emplace engages entries as an empty list, which is written as [] rather than null.
  empty_list.entries.emplace();
  MatchHTTPRequest single;
  single.container = "b";
  single.mid1 = "1";
  // An engaged empty mid2 is still written as "", unlike an absent one.
  single.mid2 = "";
  struct Case {
    const char* name;
    MatchHTTPRequest value;
    std::string text;
  } cases[] = {
      {"existing empty list", empty_list, R"({"entries":[]})"},
      {"absent list", MatchHTTPRequest{}, R"({"entries":null})"},
      {"entries", with_entries,
       R"({"entries":[{"branch_id":"b","marker_id1":"x","marker_id2":"y"}]})"},
      {"single form", single,
       R"({"entries":null,"branch_id":"b","marker_id1":"1","marker_id2":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteText(c.value), c.text);
    // Each text reads back to an equal value, so absent and empty entries stay distinct after a
    // round trip.
    EXPECT_EQ(ReadText<MatchHTTPRequest>(c.text), c.value);
  }
}

TEST(RestMatchRequestTest, MatchConversions) {
  const std::vector<Match> matches = {{"b1", "m1", "m2"}, {"b2", "m3", "m4"}};
  MatchHTTPRequest r;
  r.container = "old";
  r.entries = {{"z", "z1", "z2"}};
  // FromMatches replaces the stale "z" entry rather than appending to it, since ToMatchVec equals
  // matches exactly.
  r.FromMatches(matches);
  // Filling from matches also clears the single-form container.
  EXPECT_FALSE(r.container.has_value());
  EXPECT_EQ(r.ToMatchVec(), matches);

  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "b"}, {"c", "d"}};
  // Both pairs are appended after the existing entries under the one branch "b3".
  r.AddEntries("b3", pairs);
  // mid1 set after entries exist does not reach ToMatchVec, which here returns only the entries.
  r.mid1 = "ignored";
  const std::vector<Match> want = {
      {"b1", "m1", "m2"}, {"b2", "m3", "m4"}, {"b3", "a", "b"}, {"b3", "c", "d"}};
  EXPECT_EQ(r.ToMatchVec(), want);
}

TEST(RestAuthSettingsTest, AllKeysAlwaysWritten) {
  // A default value writes every key, including empty arrays, empty texts, zero and false.
  EXPECT_EQ(WriteText(AuthSettings{}),
            R"({"servers":[],"oidc":{"enabled":false,"entrypoints":{"signOut":"","signIn":""}},)"
            R"("trovir":{"passwordMinLength":0,"passwordSymbols":[],"enabled":false,)"
            R"("default":false},"localAuth":false})");
  // The expected text lists every key in one fixed order; the byte-for-byte check at the end
  // depends on that order.
  const std::string text =
      R"({"servers":[{"url":"ldap://d","serverType":"ldap","id":"1","description":"D",)"
      R"("alive":true}],"oidc":{"enabled":true,"entrypoints":{"signOut":"/out",)"
      R"("signIn":"/in"}},"trovir":{"passwordMinLength":8,"passwordSymbols":["!","#"],)"
      R"("enabled":true,"default":true},"localAuth":true})";
  const AuthSettings a = ReadText<AuthSettings>(text);
  ASSERT_EQ(a.servers.size(), 1u);
  EXPECT_EQ(a.servers[0].server_type, "ldap");
  EXPECT_TRUE(a.servers[0].alive);
  EXPECT_EQ(a.oidc.entrypoints.sign_in, "/in");
  EXPECT_EQ(a.trovir.password_min_length, 8);
  // The JSON key "default" is read into is_default.
  EXPECT_TRUE(a.trovir.is_default);
  // Writing the read value reproduces the input byte for byte.
  EXPECT_EQ(WriteText(a), text);
}

// Optional texts of a context are left out when absent, its nullable ones
// written as null; the review's row id never appears.
TEST(RestReviewModelTest, ContextAndReviewKeys) {
  FetchContext ctx;
  // An engaged empty project_id is written as "projectID":"". The absent texts are left out, and
  // the nullable ones are written as null.
  ctx.project_id = "";
  EXPECT_EQ(WriteText(ctx),
            R"({"projectID":"","created_by":null,"created_by_id":null,"create_ts":null})");
  Review r;
  r.raw_id = 42;
  // A default Time is written as "0001-01-01T00:00:00Z".
  EXPECT_EQ(WriteText(r), R"({"id":"","status":"","severity":"","action":"","createdBy":"",)"
                          R"("created_by_id":"","time":"0001-01-01T00:00:00Z","createdFrom":""})");
}

// A comment holding a review holding a comment, with a source context that
// was copied from another: everything written is read back.
TEST(RestReviewModelTest, NestedCommentAndReviewReadBack) {
  Comment inner;
  inner.id = "c2";
  // The history item leaves created_by absent, so that key is omitted from its output.
  inner.history = {CommentHistoryItem{"h1", "c2", "ref", "old", std::nullopt, "u3",
                                      *ParseRFC3339("2023-01-01T00:00:00Z")}};
  ReviewSource source;
  source.project_id = "p1";
  source.snapshot_name = "v1";
  // The fractional second and the -05:00 offset are written back exactly as parsed.
  source.create_ts = *ParseRFC3339("2024-02-03T04:05:06.7-05:00");
  // copied_from is engaged with only branch_id set, so it is written as a nested object holding
  // branchID and the three null keys.
  source.copied_from = FetchContext{};
  source.copied_from->branch_id = "b0";
  source.action = "copy";
  Review review;
  review.id = "r1";
  review.status = "Confirmed";
  review.time = *ParseRFC3339("2024-02-03T04:05:06Z");
  review.created_from_context = source;
  review.reviewer_attrs = {"a"};
  review.comment = inner;
  Comment outer;
  outer.id = "c1";
  outer.update_ts = *ParseRFC3339("2024-02-03T04:05:07Z");
  outer.commentator_attrs = {"x"};
  outer.review = review;
  outer.updated_by = "bob";
  outer.deleted_by_id = "u9";

  const std::string text = WriteText(outer);
  // The embedded context keys come first, followed by copied_from and action; description is
  // absent and left out.
  EXPECT_NE(text.find(R"("createdFromContext":{"projectID":"p1","snapshotName":"v1",)"
                      R"("created_by":null,"created_by_id":null,)"
                      R"("create_ts":"2024-02-03T04:05:06.7-05:00","copied_from":{)"
                      R"("branchID":"b0","created_by":null,"created_by_id":null,"create_ts":null},)"
                      R"("action":"copy"})"),
            std::string::npos)
      << text;
  // Reading back must restore the comment held inside the review inside the outer comment.
  EXPECT_EQ(ReadText<Comment>(text), outer);
}

TEST(RestReviewModelTest, CopiesDoNotShareTheHeldComment) {
  Review a;
  a.comment = Comment{};
  a.comment->text = "original";
  Review b = a;
  // Copying a Review copies its held Comment, and equality compares the comment values.
  EXPECT_EQ(b, a);
  b.comment->text = "changed";
  // The copy's edit leaves the original's comment unchanged.
  EXPECT_EQ(a.comment->text, "original");
  EXPECT_NE(a, b);
}

TEST(RestMarkerFullTest, KeysInFieldOrderAndReadBack) {
  MarkerFull m;
  m.id = "m";
  m.file = "f.c";
  m.function = "fn";
  m.line = 1;
  m.loc_id = 2;
  m.lang = "c";
  m.tool = "t";
  m.warn_class = "W";
  m.mtid = "mt";
  m.msg = "msg";
  m.details = "d";
  m.flags = 3;
  // The location's empty second field is left out of the expected text.
  m.traces = {MarkerFull::Trace{"r", {MarkerFull::Location{"g.c", "", 4, 5, true, "i"}}}};
  m.checker_severity = "high";
  m.checker_reliability = "rel";
  m.checker_situation = "sit";
  // An empty checker_origin is still written as "".
  m.checker_origin = "";
  m.review = Json::parse(R"({"status":"Undecided"})");
  // review_history holds arbitrary JSON values, including a bare string.
  m.review_history = {Json::parse(R"({"status":"Unclear"})"), Json("x")};
  // A default Comment in the list still writes all of its always-written keys and the zero time.
  m.comments = {Comment{}};
  m.invariant = "inv";
  m.tags = {"t1"};
  m.orig_func = "of";
  m.checker_labels = {"l1", "l2"};
  const std::string text =
      R"({"id":"m","file":"f.c","function":"fn","line":1,"locID":2,"lang":"c","tool":"t",)"
      R"("warnClass":"W","mtid":"mt","msg":"msg","details":"d","flags":3,)"
      R"("traces":[{"role":"r","locations":[{"file":"g.c","line":4,"col":5,"spec":true,)"
      R"("info":"i"}]}],"checker_severity":"high","checker_reliability":"rel",)"
      R"("checker_situation":"sit","checker_origin":"","review":{"status":"Undecided"},)"
      R"("review_history":[{"status":"Unclear"},"x"],"comments":[{"id":"","text":"",)"
      R"("type":"","ref":"","createdBy":"","created_by_id":"","invariant":"",)"
      R"("createTs":"0001-01-01T00:00:00Z"}],"invariant":"inv","tags":["t1"],)"
      R"("origFunc":"of","checker_labels":["l1","l2"]})";
  EXPECT_EQ(WriteText(m), text);
  EXPECT_EQ(ReadText<MarkerFull>(text), m);
  // An empty MarkerFull writes only line and flags; every other key is left out when empty.
  EXPECT_EQ(WriteText(MarkerFull{}), R"({"line":0,"flags":0})");
}

TEST(RestLoginDataTest, EveryKeyInFieldOrder) {
  LoginData d;
  d.auth_type = "trovir";
  d.login = "admin";
  EXPECT_EQ(WriteText(d),
            R"({"auth_type":"trovir","permission":0,"server":"","login":"admin","password":""})");
  d.auth_type = "ldap";
  d.server = "ldap.example";
  // The quote in the password must survive escaping on the way out and back.
  d.password = "p\"w";
  EXPECT_EQ(testing::ReadText<LoginData>(WriteText(d)), d);
}

TEST(RestUserRecordsTest, KeysLeftOutWhenEmpty) {
  User u;
  u.id = "u1";
  u.login = "admin";
  EXPECT_EQ(WriteText(u),
            R"({"ID":"u1","login":"admin","passChangeRequest":false,"is_review_master":false,)"
            R"("authType":0,"status":0})");
  Role role;
  role.id = "r";
  Permission perm;
  perm.context.project_id = "p";
  perm.context.group_id = "g";
  perm.actions = {"ReadAction"};
  perm.permission = 24;  // not serialised
  role.permissions["read"] = perm;
  u.roles = {role};
  u.organizations = {Organization{"o", "Org", std::nullopt, "d", 3}};
  // The seconds count is written as RFC 3339 text in UTC, as the createdAt search below shows.
  u.created_at = Time{1714979289, 0, 0};
  u.auth_type = 1;
  const std::string text = WriteText(u);
  EXPECT_NE(text.find(R"("createdAt":"2024-05-06T07:08:09Z")"), std::string::npos) << text;
  // The embedded FetchContext keys come before groupID.
  EXPECT_NE(text.find(R"("context":{"projectID":"p","created_by":null,"created_by_id":null,)"
                      R"("create_ts":null,"groupID":"g"})"),
            std::string::npos)
      << text;
  // The absent short_name is left out of the organization object.
  EXPECT_NE(text.find(R"({"id":"o","name":"Org","description":"d","count_users":3})"),
            std::string::npos)
      << text;
  User back = testing::ReadText<User>(text);
  // permission is not read back, so it is restored by hand before the comparison; derived stays
  // false on both sides.
  back.roles.at(0).permissions.at("read").permission = 24;
  EXPECT_EQ(back, u);
}

}  // namespace
}  // namespace rv::formats
