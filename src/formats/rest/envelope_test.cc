/*
 * Tests DecodeEnvelope on replies holding a record, a list of records and a map of records. It
 * also covers absent or null payloads, and bad bodies whose errors must name where they occur.
 * Last, it tests the keys QueryResult writes and reads, using WriteText and ReadText.
 */
#include "formats/rest/envelope.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "formats/rest/markers.h"
#include "formats/rest/projects.h"
#include "support/formats/rest_json_text.h"

namespace rv::formats {
namespace {

using testing::WriteText;

TEST(RestEnvelopeTest, DecodesFullProjects) {
  Result<FullProjects> p = DecodeEnvelope<FullProjects>(
      R"({"status":"ok","message":"ignored","result":{)"
      R"("projects":{"p1":{"id":"p1","name":"Proj"},"p2":null},)"
      R"("branches":{"b1":{"id":"b1","name":"main","review_with_comment":true}},)"
      R"("snapshots":{"s1":{"id":"s1","name":"v1","buildObject":"bo",)"
      R"("time":"2024-05-06T07:08:09Z"}},"container":{"s1":"b1","b1":"p1"}}})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->projects.size(), 2u);
  EXPECT_EQ(p->projects.at("p1")->name, "Proj");
  // A null member of the projects map reads as an absent entry, not as a missing key, so the map
  // still has two entries.
  EXPECT_FALSE(p->projects.at("p2").has_value());
  EXPECT_TRUE(p->branches.at("b1")->review_with_comment);
  const SnapshotDescriptor& s = p->snapshots.at("s1");
  EXPECT_EQ(s.build_object, "bo");
  ASSERT_TRUE(s.time.has_value());
  EXPECT_EQ(s.time->seconds, 1714979289);
  // The container map keeps its text values. status and message in the body are not read.
  EXPECT_EQ(p->container, (std::map<std::string, std::string>{{"s1", "b1"}, {"b1", "p1"}}));
}

TEST(RestEnvelopeTest, DecodesListsAndMapsOfRecords) {
  Result<std::vector<Marker>> markers = DecodeEnvelope<std::vector<Marker>>(
      R"({"status":"ok","result":[{"id":"m1","invariant":"i1"},)"
      R"({"id":"m2","invariant":"i2","line":7,"unknown":[1,2]}]})");
  ASSERT_TRUE(markers.has_value()) << markers.error().Message();
  ASSERT_EQ(markers->size(), 2u);
  EXPECT_EQ((*markers)[0].invariant, "i1");
  EXPECT_EQ((*markers)[1].id, "m2");
  // line is read as the number 7, and the unknown member holding a list is skipped.
  EXPECT_EQ((*markers)[1].line, 7u);

  Result<std::map<std::string, Project>> projects = DecodeEnvelope<std::map<std::string, Project>>(
      R"({"result":{"k":{"project":{"id":"p","name":"P"},"branches":[{"id":"b"}]}}})");
  ASSERT_TRUE(projects.has_value()) << projects.error().Message();
  EXPECT_TRUE(MatchNameOrID(projects->at("k").project, "P", NameMatch::kExact));
  EXPECT_TRUE(MatchNameOrID(projects->at("k").branches.at(0), "b", NameMatch::kExact));
}

TEST(RestEnvelopeTest, MissingOrNullResultGivesTheEmptyPayload) {
  // A body that is null as a whole reads like an object without result, so it also yields the
  // empty list.
  for (const char* body : {R"({"status":"ok"})", R"({"result":null})", "null"}) {
    SCOPED_TRACE(body);
    Result<std::vector<Marker>> markers = DecodeEnvelope<std::vector<Marker>>(body);
    ASSERT_TRUE(markers.has_value()) << markers.error().Message();
    EXPECT_TRUE(markers->empty());
  }
}

TEST(RestEnvelopeTest, BadRepliesAreErrors) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {"<html>", "parse error"},
      {"", "parse error"},
      {R"({"result":[]} trailing)", "parse error"},
      {R"([{"result":[]}])", "array into value of type object"},
      {R"({"result":{"id":"m"}})", R"(object into "result" of type array)"},
      {R"({"result":[{"line":1},{"line":"2"}]})", R"(string into "result[1].line")"},
  };
  // Errors name the path in the input. A record where a list is wanted fails at "result", and a
  // text where a number is wanted fails at "result[1].line". Text after the value is a parse
  // error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::vector<Marker>> markers;
    // Bad input must come back as an error value; nothing may be thrown.
    EXPECT_NO_THROW(markers = DecodeEnvelope<std::vector<Marker>>(c.body));
    ASSERT_FALSE(markers.has_value());
    EXPECT_NE(markers.error().Message().find(c.want), std::string::npos)
        << markers.error().Message();
  }
}

TEST(RestEnvelopeTest, QueryResultKeys) {
  QueryResult q;
  q.status = "ok";
  // is_empty is set but never written, and the empty message and result are left out.
  q.is_empty = true;
  EXPECT_EQ(WriteText(q), R"({"status":"ok"})");
  q.message = "done";
  q.result = Json::parse(R"([{"b":1,"a":2}])");
  // The payload's object keys are written sorted, so b comes after a.
  EXPECT_EQ(WriteText(q), R"({"status":"ok","message":"done","result":[{"a":2,"b":1}]})");
  const QueryResult back = testing::ReadText<QueryResult>(WriteText(q));
  EXPECT_EQ(back.result, q.result);
  // is_empty is not read back, so the reply read back reports not empty while its payload matches.
  EXPECT_FALSE(back.IsEmpty());
}

}  // namespace
}  // namespace rv::formats
