/*
 * Checks how markers read and write as JSON text through ReadText and WriteText. The cases are a
 * trace reply that fills its own list rather than the embedded marker's, zero defaults for the
 * keys always written, and raw JSON kept for the review and optional attributes. The last case
 * checks the exact key order of a full marker and a round trip back to an equal record.
 */
#include "formats/rest/markers.h"

#include <gtest/gtest.h>

#include <string>

#include "support/formats/rest_json_text.h"

namespace rv::formats {
namespace {

using testing::ReadText;
using testing::WriteText;

// Builds a trace with one entry that sets only file and line, so when written it shows col 0 and
// spec false but no function, hint or info key.
Trace OneStep(std::string role, std::string file, uint32_t line) {
  TraceEntry e;
  e.file = std::move(file);
  e.line = line;
  return Trace{std::move(role), {e}};
}

TEST(RestMarkersTest, MarkerWithTraceReadsTopLevelTracesIntoItsOwnList) {
  const MarkerWithTrace m = ReadText<MarkerWithTrace>(
      R"({"id":"m1","file":"a.c","line":3,"warnClass":"W1","traces":[{"role":"main",)"
      R"("locations":[{"file":"a.c","function":"f","line":4,"loc_hint":"h","col":2,)"
      R"("spec":true,"info":"here"}]}]})");
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.file, "a.c");
  EXPECT_EQ(m.line, 3u);
  EXPECT_EQ(m.warn_class, "W1");
  // The top-level "traces" key lands in the reply's own list, so the hidden Marker::traces stays
  // empty.
  EXPECT_TRUE(m.Marker::traces.empty());
  ASSERT_EQ(m.traces.size(), 1u);
  EXPECT_EQ(m.traces[0].role, "main");
  ASSERT_EQ(m.traces[0].locations.size(), 1u);
  const TraceEntry& e = m.traces[0].locations[0];
  EXPECT_EQ(e.file, "a.c");
  EXPECT_EQ(e.function, "f");
  EXPECT_EQ(e.line, 4u);
  EXPECT_EQ(e.hint, "h");
  EXPECT_EQ(e.col, 2u);
  EXPECT_TRUE(e.spec);
  EXPECT_EQ(e.info, "here");
}

// The outer list owns "traces" when writing too: the embedded marker's list
// never shows, and the key comes after all of the marker's keys.
TEST(RestMarkersTest, MarkerWithTraceWritesOnlyItsOwnTraces) {
  MarkerWithTrace m;
  m.id = "m1";
  m.Marker::traces = {OneStep("inner", "in.c", 1)};
  m.tags = {"t"};
  // Only the hidden inner list is set, so no traces key appears at all; line and flags still show
  // as 0 because their rows are Always.
  EXPECT_EQ(WriteText(m), R"({"id":"m1","line":0,"flags":0,"tags":["t"]})");
  // Once the outer list is set, its key comes after "tags", the last key of the embedded marker,
  // because the MarkerWithTrace table lists Embed<Marker> first.
  m.traces = {OneStep("outer", "out.c", 2)};
  EXPECT_EQ(WriteText(m),
            R"({"id":"m1","line":0,"flags":0,"tags":["t"],)"
            R"("traces":[{"role":"outer","locations":[{"file":"out.c","line":2,"col":0,)"
            R"("spec":false}]}]})");
}

TEST(RestMarkersTest, MissingLineAndFlagsReadZero) {
  const Marker m = ReadText<Marker>(R"({"id":"m","invariant":"i"})");
  EXPECT_EQ(m.line, 0u);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(m.invariant, "i");
  // A default marker writes only its two Always keys.
  EXPECT_EQ(WriteText(Marker{}), R"({"line":0,"flags":0})");
}

// "review" and the optional attributes hold any JSON value as it came.
TEST(RestMarkersTest, ReviewAndOptionalsStayRawJson) {
  const std::string review = R"({"status":"Confirmed","nested":{"b":1,"a":[true,null,1.5]}})";
  const Marker m = ReadText<Marker>(R"({"review":)" + review +
                                    R"(,"optionals":{"z":"last","a":{"k":[1]},"n":null}})");
  ASSERT_TRUE(m.review.is_object());
  EXPECT_EQ(m.review, Json::parse(review));
  ASSERT_EQ(m.optionals.size(), 3u);
  EXPECT_EQ(m.optionals.at("z"), "last");
  EXPECT_EQ(m.optionals.at("a"), Json::parse(R"({"k":[1]})"));
  EXPECT_TRUE(m.optionals.at("n").is_null());
  // Objects of generic values come out with their keys sorted.
  EXPECT_EQ(WriteText(m), R"({"line":0,"flags":0,)"
                          R"("review":{"nested":{"a":[true,null,1.5],"b":1},"status":"Confirmed"},)"
                          R"("optionals":{"a":{"k":[1]},"n":null,"z":"last"}})");

  // A review that is a bare string is kept as that string; it need not be an object.
  EXPECT_EQ(ReadText<Marker>(R"({"review":"text"})").review, "text");
}

// Every key of a marker, in field order, and the same marker read back.
TEST(RestMarkersTest, FullMarkerKeyOrderAndReadBack) {
  Marker m;
  m.id = "m1";
  m.file = "src/a.c";
  m.function = "main";
  m.line = 12;
  m.hint = "h";
  m.loc_id = 3;
  m.lang = "c";
  m.tool = "t";
  m.warn_class = "W";
  m.mtid = "mt";
  m.msg = "message";
  m.details = "d";
  m.flags = 5;
  m.invariant = "inv";
  m.traces = {OneStep("r", "b.c", 7)};
  m.review = Json::parse(R"({"status":"Unclear"})");
  Comment c;
  c.id = "c1";
  c.text = "hello";
  // The timestamp has one fraction digit and a +01:00 offset, and the expected text shows both
  // written back unchanged, while the comment's empty texts are still written as "".
  c.create_ts = *ParseRFC3339("2024-05-06T07:08:09.1+01:00");
  m.comments = {c};
  m.optionals = {{"k", Json(1)}};
  m.tags = {"x", "y"};
  const std::string text =
      R"({"id":"m1","file":"src/a.c","function":"main","line":12,"loc_hint":"h","locID":3,)"
      R"("lang":"c","tool":"t","warnClass":"W","mtid":"mt","msg":"message","details":"d",)"
      R"("flags":5,"invariant":"inv","traces":[{"role":"r","locations":[{"file":"b.c",)"
      R"("line":7,"col":0,"spec":false}]}],"review":{"status":"Unclear"},)"
      R"("comments":[{"id":"c1","text":"hello","type":"","ref":"","createdBy":"",)"
      R"("created_by_id":"","invariant":"","createTs":"2024-05-06T07:08:09.1+01:00"}],)"
      R"("optionals":{"k":1},"tags":["x","y"]})";
  EXPECT_EQ(WriteText(m), text);
  // Reading the written text gives a record equal to m under the defaulted operator==, so no field
  // is lost on the round trip.
  EXPECT_EQ(ReadText<Marker>(text), m);
}

}  // namespace
}  // namespace rv::formats
