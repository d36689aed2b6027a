/*
 * Tests the fast review reader against protobuf's JSON parser, with Compare running both readers
 * on one line. A case table fixes which forms the fast reader takes, and for each one it takes,
 * the record must equal protobuf's. A seeded random round trip writes reviews with MessageToJson
 * in both name forms, then checks that the fast reader takes every line and gives back the
 * original record. Throughout, a fast acceptance must imply protobuf's acceptance and an equal
 * record, while a fast refusal implies nothing about protobuf.
 */
#include "formats/fast_json_reader.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>

#include "formats/proto_json.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {
namespace {

// What the fast reader makes of a line next to what protobuf's parser makes
// of it: when the fast reader accepts, protobuf must accept and agree.
struct Outcome {
  // Whether FastReviewFromJson accepted the line.
  bool fast = false;
  // Stays false unless the fast reader accepted, protobuf accepted and the two records are equal.
  bool same = false;
  // Protobuf's error when only the fast reader accepted, or both records' debug strings when they
  // differ; empty otherwise.
  std::string detail;
};

// Both readers start from fresh records, and kNone is passed because the literals and strings
// tested carry no 64 readable bytes after their end.
Outcome Compare(std::string_view line) {
  proto::Review fast, slow;
  Outcome out;
  out.fast = FastReviewFromJson(line, &fast, Padding::kNone);
  auto parsed = MessageFromJson(line, &slow);
  // A refusal only hands the text on, so protobuf may accept or refuse it and its result is not
  // checked.
  if (!out.fast) return out;
  // The fast reader taking what protobuf refuses counts as a mismatch: same stays false and detail
  // carries protobuf's message.
  if (!parsed) {
    out.detail = "protobuf refuses: " + parsed.error().Message();
    return out;
  }
  // Field by field: map entries have no fixed order in the wire form.
  out.same = google::protobuf::util::MessageDifferencer::Equals(fast, slow);
  // Both records are printed so that the differing field shows in the test output.
  if (!out.same)
    out.detail = "fast: " + fast.ShortDebugString() + "\nprotobuf: " + slow.ShortDebugString();
  return out;
}

// Examples of the number rule: 25e-1 is 2.5 and is declined, while 2.5e1 is 25 and is taken.
// "review_id":7.0 with "reviewId":8 names one field twice in its two name forms, so it is declined
// as a duplicate member.
TEST(FastJsonReaderTest, AcceptsThePlainFormsAndAgreesWithProtobuf) {
  const struct {
    const char* line;
    bool fast;  // whether the fast reader takes it
  } cases[] = {
      {R"({"invariant":"a","id":"5"})", true},
      {R"({"invariant":"a","id":5})", true},
      {R"({"invariant":"a","id":18446744073709551615})", true},
      {R"({"invariant":"a","id":"18446744073709551615"})", true},
      {R"({"reviewData":{"status":"Confirmed","createTs":"2024-10-02T09:14:05Z"}})", true},
      {R"({"review_data":{"status":"x","create_ts":"2024-02-29T23:59:59.123456789Z"}})", true},
      {R"({"review_data":{"create_ts":"0001-01-01T00:00:00Z"}})", true},
      {R"({"review_data":{}})", true},
      {R"({"comments":[{"text":"a\"b\\c\n\t/","createdBy":"x","review_id":"7"},{}]})", true},
      {R"({"locations":[{"warnClass":"W","file":"f.c","line":4294967295,"content_hash":"AAEC"}]})",
       true},
      {R"({"locations":[{"artifact":{"content":"aGk=","index":0,"lines":3,"gzipped":true}}]})",
       true},
      {R"({"meta":{"project":{"id":"p"},"properties":{"k":"v","k2":""}}})", true},
      {R"({"invariant":"ünïcödé ✓","unknown":{"deep":[1,2,{"x":null}]},"id":1})", true},
      {"{\"invariant\":\"a\"}   ", true},
      {R"({"unknown":{"":0,"x":[{"":1}]}})", true},  // inside unknown values names are free
      {R"({"meta":{"properties":{"":"v"}}})", true},
      {R"({"locations":[{"content_hash":"AQ=="},{"content_hash":"AAE="}]})", true},
      // Escapes, surrogate pairs and raw control characters, as protobuf
      // reads them.
      {R"({"invariant":"\u00e9\u00C9\u2713 \uffff"})", true},
      {R"({"invariant":"\ud83d\ude00 \uDBFF\uDFFF","x":"\uD800\uDC00"})", true},
      {R"({"invariant":"\u0000\u001f\u0041\/\b\f\n\r\t\"\\"})", true},
      {"{\"invariant\":\"raw\x01\x1f\x7f\tx\rz\"}", true},
      {"{\"invariant\":\"a\x00b\"}", true},
      {R"({"meta":{"properties":{"k\u00e9":"v\n","\u0000":""}}})", true},
      {R"({"review_data":{"status":"Won\u0027t fix","create_ts":"2024-10-02T09:14:05.000Z"}})",
       true},
      // Unsigned numbers in the other forms protobuf accepts.
      {R"({"invariant":"a","id":1.0})", true},
      {R"({"invariant":"a","id":1e3})", true},
      {R"({"invariant":"a","id":1E+3})", true},
      {R"({"invariant":"a","id":25e-1})", false},
      {R"({"invariant":"a","id":2.5e1})", true},
      {R"({"invariant":"a","id":-0})", true},
      {R"({"invariant":"a","id":-0.0e5})", true},
      {R"({"invariant":"a","id":0e0})", true},
      {R"({"invariant":"a","id":9007199254740992.0})", true},
      {R"({"invariant":"a","id":9007199254740993})", true},
      {R"({"invariant":"a","id":"007"})", true},
      {R"({"invariant":"a","id":"+12"})", true},
      {R"({"invariant":"a","id":"00000000000000000000000000001"})", true},
      {R"({"locations":[{"line":4294967295.0,"artifact":{"index":1e0,"lines":"+3"}}]})", true},
      {R"({"comments":[{"review_id":7.0,"reviewId":8}]})", false},
      {R"({"comments":[{"review_id":7.0}]})", true},
      {R"({"x":[1,-2.5e-3,true,false,null,{"a":[]}],"id":"1"})", true},
      {" \t\r\n{ \"id\" : 1 , \"invariant\" : \"a\" } \n", true},
      // Left to protobuf: its forms or its errors.
      {R"({"invariant":"\ud83d"})", false},
      {R"({"invariant":"\ude00"})", false},
      {R"({"invariant":"\ud83d\u0041"})", false},
      {R"({"invariant":"\u00e"})", false},
      {R"({"invariant":"\x"})", false},
      {R"({"x":"\ud83d","id":1})", false},
      {R"({"x":1e999,"id":1})", false},
      {R"({"x":1e-400,"id":1})", false},
      {R"({"invariant":"a","id":1.5})", false},
      {R"({"invariant":"a","id":1.})", false},
      {R"({"invariant":"a","id":.5})", false},
      {R"({"invariant":"a","id":-0.1})", false},
      {R"({"invariant":"a","id":1e300})", false},
      {R"({"invariant":"a","id":9007199254740994.0})", false},
      {R"({"invariant":"a","id":9007199254740993.0})", true},  // read as 2^53, as protobuf does
      {R"({"invariant":"a","id":"1e3"})", false},
      {R"({"invariant":"a","id":"+"})", false},
      {R"({"invariant":"a","id":" 1"})", false},
      {R"({"invariant":"a","id":"\u0031"})", false},
      {R"({"locations":[{"line":5e9}]})", false},
      {R"({"locations":[{"line":"4294967296"}]})", false},
      {R"({"inv\u0061riant":"a"})", false},
      {R"({"id":1,})", false},
      {"{\"invariant\":\"a\nb\"}", false},
      {"{\"invariant\":\"\xc0\x80\"}", false},
      {"{\"invariant\":\"\xed\xa0\x80\"}", false},
      {"{\"invariant\":\"\xf4\x90\x80\x80\"}", false},
      {"{\"invariant\":\"\xe2\x9c\"}", false},
      {"\x0b{\"id\":1}", false},
      {R"({"invariant":"a","id":"-1"})", false},
      {R"({"invariant":"a","id":-1})", false},
      {R"({"invariant":"a","id":"18446744073709551616"})", false},
      {R"({"locations":[{"line":4294967296}]})", false},
      {R"({"invariant":null})", false},
      {R"({"invariant":5})", false},
      {R"({"invariant":"a","invariant":"b"})", false},
      {R"({"review_data":{"status":"a"},"reviewData":{"action":"b"}})", false},
      {R"({"review_data":{"create_ts":"2024-10-02T09:14:05+02:00"}})", false},
      {R"({"review_data":{"create_ts":"2023-02-29T00:00:00Z"}})", false},
      {R"({"review_data":{"create_ts":"2024-10-02T09:14:05.Z"}})", false},
      {R"({"review_data":{"create_ts":"2024-10-02t09:14:05z"}})", false},
      {R"({"locations":[{"content_hash":"AAE"}]})", false},
      {R"({"locations":[{"content_hash":"-_8="}]})", false},
      // Protobuf refuses leftover bits in the last group and empty member
      // names in a record.
      {R"({"locations":[{"content_hash":"AB=="}]})", false},
      {R"({"locations":[{"content_hash":"AAB="}]})", false},
      {R"({"locations":[{"content_hash":"AB"}]})", false},
      {R"({"":0})", false},
      {R"({"invariant":"a","":"b"})", false},
      {R"({"review_data":{"":0}})", false},
      {R"({"locations":[{"file":"f"},{"":0}]})", false},
      {R"({"locations":[null]})", false},
      {R"({"locations":{}})", false},
      {R"({"meta":{"properties":{"k":1}}})", false},
      {R"({"meta":{"properties":{"k":"a","k":"b"}}})", false},
      {R"([{"invariant":"a"}])", false},
      {"", false},
      {"{\"invariant\":\"a\"", false},
      {"{\"invariant\":\"a\"} x", false},
      {"{\"invariant\":\"\xff\"}", false},
  };
  // The trace prints the line with any failure in this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = Compare(c.line);
    // Checked both ways: declining a case marked true fails, as does taking a case marked false.
    EXPECT_EQ(o.fast, c.fast);
    if (o.fast) {
      EXPECT_TRUE(o.same) << o.detail;
    }
  }
}

// Random reviews written by our writer in both name forms read back the same
// by both readers, and the fast one takes every line.
TEST(FastJsonReaderTest, RandomReviewsRoundTrip) {
  // A fixed seed makes every round, and any failure, reproducible.
  std::mt19937_64 rng(11);
  // Yields a value in 0..n-1.
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Covers the empty text, Cyrillic, a four-byte emoji, a tab, a quote and backslash, and a raw
  // control byte, so both escaping and UTF-8 reading are exercised.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "Fix required",
                                          "путь/файл.c",
                                          "tab\there",
                                          "quote\"back\\slash",
                                          "ctl\x01",
                                          "emoji \xF0\x9F\x98\x80"};
  auto text = [&] { return texts[pick(texts.size())]; };
  for (int round = 0; round < 500; ++round) {
    proto::Review r;
    r.set_invariant(text());
    if (pick(2)) r.set_id(rng());
    if (pick(2)) {
      auto* d = r.mutable_review_data();
      d->set_status(text());
      // Seconds run from 0 to 253402300798, all within years 1970..9999.
      if (pick(2)) d->mutable_create_ts()->set_seconds(static_cast<int64_t>(pick(253402300799)));
      // Setting nanos alone also makes create_ts present, with seconds 0.
      if (pick(2)) d->mutable_create_ts()->set_nanos(static_cast<int32_t>(pick(1000000000)));
      if (pick(2)) d->set_created_by_id(text());
    }
    for (int i = static_cast<int>(pick(3)); i > 0; --i) {
      auto* c = r.add_comments();
      c->set_text(text());
      if (pick(2)) c->set_review_id(rng());
      // An explicit field set to the empty text differs from an unset one, so presence as well as
      // value must survive the round trip.
      if (pick(2)) c->set_format("");
    }
    for (int i = static_cast<int>(pick(3)); i > 0; --i) {
      auto* l = r.add_locations();
      l->set_warnclass(text());
      // The low 32 bits of a random number, so large line values up to 4294967295 occur.
      l->set_line(static_cast<uint32_t>(rng()));
      // Between 0 and 6 copies of one byte, so base64 output has two, one or no padding characters
      // depending on the length mod 3.
      if (pick(2)) l->set_content_hash(std::string(pick(7), static_cast<char>(pick(256))));
      // A location's artifact may hold only gzipped=false and still be present, written as an
      // empty object.
      if (pick(3) == 0) l->mutable_artifact()->set_gzipped(pick(2));
    }
    // The key may be the empty text, a name maps allow.
    if (pick(3) == 0) (*r.mutable_meta()->mutable_properties())[text()] = text();
    // Each record is written with schema names and again with lower-camel names, the two forms the
    // reader accepts.
    for (bool camel : {false, true}) {
      auto json = MessageToJson(r, {.camel_case_names = camel});
      // Every text in the table is valid UTF-8, so writing must succeed.
      ASSERT_TRUE(json.has_value());
      SCOPED_TRACE(*json);
      const Outcome o = Compare(*json);
      // Every line the writer produces must be taken, not just left to protobuf.
      EXPECT_TRUE(o.fast);
      if (o.fast) {
        EXPECT_TRUE(o.same) << o.detail;
      }
      proto::Review back;
      // Compared with the original record r, so the round trip itself is checked, not only
      // agreement between the two readers.
      if (FastReviewFromJson(*json, &back, Padding::kNone)) {
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, r));
      }
    }
  }
}

}  // namespace
}  // namespace rv::formats
