/*
 * Checks the protobuf JSON writer against exact expected texts, and checks the reader by writing
 * each record it reads back out. The writer cases cover omitted fields, declaration order, the
 * 64-bit and enumeration forms, timestamp fraction widths, map key order, the indented form, camel
 * names and UTF-8 failures. The reader cases cover both key forms, unknown members, null and
 * failures. MessageFromOutsideJson is compared with MessageFromJson case by case around its depth
 * bound. A seeded random round trip is run in both layouts.
 */
#include "formats/proto_json.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>

#include "proto/exchange_pub.pb.h"

namespace rv::formats {
namespace {

using proto::Review;
using proto::ReviewModificationJournal;

// On failure this records a non-fatal test failure with the error text and returns an empty
// string, so the caller's comparison fails too and the test goes on.
std::string Json(const google::protobuf::Message& m, JsonWriteOptions o = {}) {
  auto r = MessageToJson(m, o);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "";
}

TEST(ProtoJsonWriteTest, MembersPresenceAndScalars) {
  struct Case {
    const char* name;
    std::function<void(Review&)> fill;
    std::string want;
  } cases[] = {
      {"empty", [](Review&) {}, "{}"},
      {"id 0 is left out, review_data {} is written", [](Review& r) { r.mutable_review_data(); },
       R"({"review_data":{}})"},
      {"largest id as a string", [](Review& r) { r.set_id(UINT64_MAX); },
       R"({"id":"18446744073709551615"})"},
      {"location members in declaration order",
       [](Review& r) {
         // The fields are set in an order unlike the expected text, which follows declaration
         // order. warnClass comes out mixed-case with camel_case_names off, so that spelling is
         // the schema's own field name.
         auto* l = r.add_locations();
         l->set_lang("c");
         // Three bytes encode to four base64 characters with no padding. The byte 0xff shows that
         // a bytes field need not be UTF-8.
         l->set_content_hash("\x01\x02\xff");
         l->set_function("f");
         l->set_line(7);
         l->set_warnclass("W");
       },
       R"({"locations":[{"warnClass":"W","line":7,"function":"f","content_hash":"AQL/","lang":"c"}]})"},
      {"optional empty text is written, base64 padding",
       [](Review& r) {
         auto* c = r.add_comments();
         // format is written as "" while id 0 in the first case is left out: an optional field
         // that is explicitly set is present even when empty.
         c->set_format("");
         c->set_createdby("u");
         // Two bytes give four base64 characters, the last one the padding '='.
         r.add_locations()->set_trace_hash("ab");
       },
       R"({"comments":[{"format":"","createdBy":"u"}],"locations":[{"trace_hash":"YWI="}]})"},
      {"escaping is minimal",
       [](Review& r) { r.set_invariant("q\"\\\b\f\n\r\t\x01\x7f<>\u2028я"); },
       "{\"invariant\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f<>\u2028я\"}"},
  };
  // Each case starts from a fresh Review, so fields set by one case never carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Review r;
    c.fill(r);
    EXPECT_EQ(Json(r), c.want);
  }
}

TEST(ProtoJsonWriteTest, EnumKindAndOptionalTarget) {
  ReviewModificationJournal j;
  auto* rep = j.add_actions();
  // target_invariant set to "" is written because it is optional. kind stays at its zero value and
  // is left out. source_id 3 is written as the string "3", being a 64-bit integer.
  rep->set_target_invariant("");
  rep->set_source_id(3);
  auto* upd = j.add_actions();
  upd->set_kind(ReviewModificationJournal::Update);
  auto* odd = j.add_actions();
  // 7 has no name in the enumeration, so the writer falls back to the bare number.
  odd->set_kind(static_cast<ReviewModificationJournal::ActionKind>(7));
  EXPECT_EQ(
      Json(j),
      R"({"actions":[{"target_invariant":"","source_id":"3"},{"kind":"Update"},{"kind":7}]})");
}

TEST(ProtoJsonWriteTest, Timestamps) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* want;  // nullptr: the encoding fails
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1715000000, 100000000, "2024-05-06T12:53:20.100Z"},
      {1715000000, 100200000, "2024-05-06T12:53:20.100200Z"},
      {1715000000, 100200300, "2024-05-06T12:53:20.100200300Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-62135596801, 0, nullptr},
      {253402300800, 0, nullptr},
      {0, -1, nullptr},
      {0, 1000000000, nullptr},
  };
  // The fraction is trimmed to the fewest of 0, 3, 6 or 9 digits that hold it. For example,
  // 100000000 nanos give .100, 100200000 give .100200 and 100200300 need all nine, while zero
  // nanos give no fraction. The two failing second values each lie one second outside the writable
  // range, one on each side, and nanos must stay within 0 to 999999999.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Review r;
    // mutable_review_data makes review_data present, so every expected text nests create_ts inside
    // it.
    auto* ts = r.mutable_review_data()->mutable_create_ts();
    ts->set_seconds(c.seconds);
    ts->set_nanos(c.nanos);
    auto got = MessageToJson(r);
    if (!c.want) {
      // Only success or failure is checked here, not the error text.
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::string(R"({"review_data":{"create_ts":")") + c.want + "\"}}");
  }
}

TEST(ProtoJsonWriteTest, MapsSortedByKeyBytes) {
  ReviewModificationJournal j;
  for (const char* k : {"b", "B", "я", "a", "Z"})
    (*j.mutable_affected_source_snapshots())[k].add_snapshots()->set_id(k);
  auto text = Json(j);
  // Byte order puts upper-case ASCII (B 0x42, Z 0x5A) before lower-case (a 0x61, b 0x62). The
  // two-byte UTF-8 key comes after all of them, because its lead byte is at least 0xC0; insertion
  // order plays no part.
  const char* order[] = {"\"B\"", "\"Z\"", "\"a\"", "\"b\"", "\"я\""};
  size_t at = 0;
  for (const char* key : order) {
    // Each key must be found at or after the previous key's position, so finding all five in turn
    // proves the order. Matching with ":{" hits only a map key, never the same text as an id value
    // inside a snapshot.
    const size_t found = text.find(std::string(key) + ":{", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
}

TEST(ProtoJsonWriteTest, MultiLineForms) {
  ReviewModificationJournal::SnapshotList list;
  auto* s = list.add_snapshots();
  // mutable_project leaves an empty but present project, which is written as {} on its own line.
  s->mutable_project();
  s->set_id("1");
  (*list.mutable_invariants())["1"].add_invariants("i1");
  (*list.mutable_invariants())["1"].add_invariants("i2");
  // The multi-line form puts ": " after each key and closes each bracket at its parent's
  // indentation. It ends without a line feed after the last brace.
  EXPECT_EQ(Json(list, {.indent = 2}),
            "{\n"
            "  \"snapshots\": [\n"
            "    {\n"
            "      \"project\": {},\n"
            "      \"id\": \"1\"\n"
            "    }\n"
            "  ],\n"
            "  \"invariants\": {\n"
            "    \"1\": {\n"
            "      \"invariants\": [\n"
            "        \"i1\",\n"
            "        \"i2\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  // A record with nothing to write stays {} even with indentation, with no lines inside.
  EXPECT_EQ(Json(ReviewModificationJournal(), {.indent = 4}), "{}");
}

TEST(ProtoJsonWriteTest, CamelCaseNamesOption) {
  Review r;
  r.mutable_review_data()->set_origin_id("o");
  r.add_locations()->set_content_hash("x");
  // Renaming applies at every level, nested review_data members included. The one byte of
  // content_hash gives two padding characters.
  EXPECT_EQ(Json(r, {.camel_case_names = true}),
            R"({"reviewData":{"originId":"o"},"locations":[{"contentHash":"eA=="}]})");
}

TEST(ProtoJsonWriteTest, InvalidUtf8Fails) {
  Review r;
  // The text ends in a lone lead byte. The error must name the field by its full schema name.
  r.add_comments()->set_text("ok \xc3");
  auto got = MessageToJson(r);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("proto.Review.Comment.text"), std::string::npos);
  ReviewModificationJournal j;
  (*j.mutable_affected_target_snapshots())["\xff"];
  // An invalid map key also fails, since keys are checked as well as values.
  EXPECT_FALSE(MessageToJson(j));
}

TEST(ProtoJsonReadTest, AcceptsBothKeyFormsNumbersAndNull) {
  struct Case {
    const char* json;
    std::string want;  // the record written back
  } cases[] = {
      {R"({"reviewData":{"createdBy":"a"}})", R"({"review_data":{"created_by":"a"}})"},
      {R"({"review_data":{"created_by":"a"},"extra":{"x":[1]}})",
       R"({"review_data":{"created_by":"a"}})"},
      {R"({"id":18446744073709551615})", R"({"id":"18446744073709551615"})"},
      {R"({"id":"42"})", R"({"id":"42"})"},
      {R"({"review_data":null,"invariant":null})", "{}"},
      {R"({"locations":[{"contentHash":"AQL/","line":3}]})",
       R"({"locations":[{"line":3,"content_hash":"AQL/"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Review r;
    auto ok = MessageFromJson(c.json, &r);
    ASSERT_TRUE(ok) << ok.error().Message();
    // Each record is written back compact with schema names. So the expected texts show camel keys
    // read under schema names, the unknown member extra dropped with its nested value, an id past
    // 2^53 kept exact, null members left absent, and location fields back in declaration order.
    EXPECT_EQ(Json(r), c.want);
  }
  ReviewModificationJournal j;
  // Enumerations are read by name or by number. The unknown name Nope is skipped, leaving kind at
  // its zero value, which the third check shows is Replicate.
  ASSERT_TRUE(MessageFromJson(R"({"actions":[{"kind":"Update"},{"kind":1},{"kind":"Nope"}]})", &j));
  ASSERT_EQ(j.actions_size(), 3);
  EXPECT_EQ(j.actions(0).kind(), ReviewModificationJournal::Update);
  EXPECT_EQ(j.actions(1).kind(), ReviewModificationJournal::Update);
  EXPECT_EQ(j.actions(2).kind(), ReviewModificationJournal::Replicate);
}

TEST(ProtoJsonReadTest, Failures) {
  // Each text fails for one reason, in this order: a number for a text field, an id string that is
  // no number, a time that is not RFC 3339, invalid base64, a byte that is not UTF-8, an unclosed
  // object, and empty input.
  for (const char* bad : {
           R"({"invariant":1})",
           R"({"id":"x"})",
           R"({"review_data":{"create_ts":"yesterday"}})",
           R"({"locations":[{"content_hash":"!!"}]})",
           "{\"invariant\":\"\xff\"}",
           R"({"invariant":"a")",
           "",
       }) {
    SCOPED_TRACE(bad);
    Review r;
    EXPECT_FALSE(MessageFromJson(bad, &r));
  }
}

// A document from outside reads as MessageFromJson reads it, message for
// message, unless it nests past the bounded reader's limit, wherever the
// protobuf reader would have failed on it.
TEST(ProtoJsonReadTest, OutsideDocumentsAreBoundedInDepth) {
  const std::string deep =
      std::string(256, '[') + std::string(256, ']');  // with the journal's, 257
  // shallower drops one bracket from each end, leaving 256 levels in all with the enclosing
  // object, and the depth check allows that.
  const std::string shallower = deep.substr(1, deep.size() - 2);
  const struct {
    const char* name;
    std::string json;
    bool too_deep;
  } cases[] = {
      {"a journal", R"({"actions":[{"kind":"Update","rule":"r"}]})", false},
      {"deep at the limit", R"({"ignored":)" + shallower + R"(,"actions":[{"rule":"r"}]})", false},
      {"malformed", R"({"actions":[)", false},
      {"of the wrong type", R"({"actions":7})", false},
      {"malformed before the limit", R"({"x":[[[}, )" + deep + "}", false},
      {"one level past the limit", R"({"ignored":)" + deep + R"(,"actions":[]})", true},
      {"past the limit, then malformed", R"({"ignored":)" + deep + R"(,"actions":7})", true},
      {"past the limit, never closed", std::string(100000, '['), true},
  };
  // The malformed-before-the-limit case breaks at the } after three brackets, before the deep
  // part, so it gets MessageFromJson's own error. Past the limit, the depth refusal wins over
  // later faults such as actions 7 or a text never closed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewModificationJournal outside;
    // The stale action shows whether the record is cleared, whether the text is refused or read.
    outside.add_actions()->set_rule("left from before");
    const Result<void> got = MessageFromOutsideJson(c.json, &outside);
    if (c.too_deep) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "nested deeper than 256 levels");
      // Even when the text is refused for depth, the record is left empty rather than keeping its
      // stale action.
      EXPECT_EQ(outside.ByteSizeLong(), 0u);
      continue;
    }
    ReviewModificationJournal plain;
    const Result<void> want = MessageFromJson(c.json, &plain);
    // Below the limit the outcome must match MessageFromJson exactly: both succeed or both fail,
    // and a failure carries the same message.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    } else {
      EXPECT_EQ(outside.SerializeAsString(), plain.SerializeAsString());
      // One action means the stale action was cleared, not appended to.
      EXPECT_EQ(outside.actions_size(), 1);
    }
  }
}

TEST(ProtoJsonReadTest, WriteThenReadGivesAnEqualRecord) {
  // The fixed seed makes every run draw the same 200 records, so a failure repeats.
  std::mt19937_64 rng(7);
  auto text = [&](int n) {
    // The parts include a quote, a backslash, a line feed, a control byte and multibyte
    // characters, so every escape and UTF-8 path is both written and read.
    static const char* parts[] = {"a", "Я", "\"", "\\", "\n", "\x01", "z9", "€", " "};
    std::string s;
    for (int k = 0; k < n; ++k) s += parts[rng() % 9];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    Review r;
    r.set_invariant(text(rng() % 6));
    r.set_id(rng());
    if (rng() % 2) {
      auto* d = r.mutable_review_data();
      d->set_status(text(3));
      if (rng() % 2) d->set_created_by_id(text(rng() % 3));
      // Seconds stay below 4000000000 and nanos below 10^9, inside the range the writer accepts,
      // so every drawn record can be written.
      d->mutable_create_ts()->set_seconds(rng() % 4000000000);
      d->mutable_create_ts()->set_nanos(rng() % 1000000000);
    }
    for (int k = rng() % 3; k > 0; --k) {
      auto* l = r.add_locations();
      l->set_file(text(4));
      l->set_line(rng());
      // This is up to four copies of one random byte. The round trip only succeeds if this field
      // carries any byte value through base64, as a bytes field does.
      l->set_marker_hash(std::string(rng() % 5, static_cast<char>(rng())));
    }
    for (int k = rng() % 3; k > 0; --k) {
      auto* c = r.add_comments();
      c->set_text(text(5));
      if (rng() % 2) c->set_review_id(rng());
    }
    for (bool multi : {false, true}) {
      Review back;
      // Both the compact form and the 4-blank form must read back to a record equal to r field by
      // field.
      auto ok = MessageFromJson(Json(r, {.indent = multi ? 4 : 0}), &back);
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(r, back))
          << r.DebugString() << back.DebugString();
    }
  }
}

}  // namespace
}  // namespace rv::formats
