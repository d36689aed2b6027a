/*
 * Tests both external forms of review lists, writing and reading. The JSON lines and the
 * length-prefixed stream are checked byte for byte and through round trips, and every failure is
 * checked for its message and for exactly what was written or read before it. Small ByteReader and
 * ByteWriter doubles trickle data, fail at a chosen point or record output, so each failure can be
 * placed precisely. Each review goes out as two writes, so write number 2k is review k's first
 * piece and 2k+1 its second. A death test in a child process with capped address space checks that
 * a huge declared length does not allocate its full size.
 */
#include "engine/review_codecs.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "formats/review_file.h"
#include "formats/review_stream.h"
#include "formats/schemas.h"

namespace rv::engine {
namespace {

// A parse failure fails the test and names the text, but the partly filled review is still
// returned.
ReviewPtr Review(const char* text) {
  auto r = std::make_shared<proto::Review>();
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, r.get())) << text;
  return r;
}

// Four bytes, least significant first: 5 gives 05 00 00 00, and 0xFFFFFFFF gives four FF bytes.
std::string Length(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

// One stream record built directly from the protobuf encoding, used as the expected bytes for
// simple reviews.
std::string Record(const proto::Review& r) {
  const std::string data = r.SerializeAsString();
  return Length(static_cast<uint32_t>(data.size())) + data;
}

// Hands out at most `step` bytes per read, as a pipe or a socket may.
class TrickleReader final : public ByteReader {
 public:
  // step bounds every read, so step 1 or 7 splits both lengths and records across many reads.
  TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once the data is used up, this yields 0 bytes per read.
    const size_t k = std::min({n, step_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Gives its data, then fails.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string_view data) : data_(data) {}
  // Reads succeed until the data is used up, and every read after that fails. The end of the data
  // therefore shows up as the source's error, never as a clean end.
  Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return Fail("read: broken pipe");
    const size_t k = std::min(n, data_.size());
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

// Records what is written and fails the write numbered fail_at (from 0).
class FailingWriter final : public ByteWriter {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Result<void> Write(std::string_view data) override {
    // writes_ counts the failing attempt too, and fail_at -1 never matches, so that writer never
    // fails. The failing write's bytes are not recorded.
    if (writes_++ == fail_at_) return Fail("disk full");
    written += data;
    return {};
  }
  Result<void> Close() override { return {}; }
  std::string written;

 private:
  int fail_at_;
  int writes_ = 0;
};

// Compares field by field, so reviews whose encodings differ in byte layout can still count as the
// same.
bool Same(const proto::Review& a, const proto::Review& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Cancelled before use, so the first context check in any call already sees the cancellation.
Context Cancelled() {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

TEST(MarshallToJSONTest, OneCompactLinePerReview) {
  const ReviewList reviews = {
      Review(R"(invariant: "a<b>\342\200\250\001" id: 18446744073709551615
                review_data { status: "Confirmed" })"),
      Review(""),
  };
  std::string out;
  auto writer = NewStringWriter(&out);
  ASSERT_TRUE(MarshallToJSON(Context::Background(), reviews, *writer));
  EXPECT_EQ(out,
            "{\"invariant\":\"a<b>\u2028\\u0001\",\"review_data\":{\"status\":\"Confirmed\"},"
            "\"id\":\"18446744073709551615\"}\n{}\n");
  // The lines read back as the same reviews.
  proto::Review back;
  // Only the first line is read back. The line feed is cut off before parsing.
  ASSERT_TRUE(formats::ParseReviewLine(out.substr(0, out.find('\n')), &back));
  EXPECT_TRUE(Same(back, *reviews[0]));

  out.clear();
  // An empty list writes nothing, not even a line feed.
  ASSERT_TRUE(MarshallToJSON(Context::Background(), {}, *writer));
  EXPECT_EQ(out, "");
}

TEST(MarshallToJSONTest, Failures) {
  const ReviewList two = {Review("invariant: 'a'"), Review("invariant: 'b'")};
  struct Case {
    const char* name;
    Context ctx;
    ReviewList reviews;
    int fail_at;
    std::string error;
    std::string written;
    bool whole_message = false;  // error is the whole message, not its start
  };
  // Traces with two reviews (writes 0 to 3): fail_at 1 is a's line feed, so only a's line is kept.
  // fail_at 2 is b's line, so a's full line and feed are kept. Cancellation leaves nothing written
  // and returns the context's own message with no prefix.
  const Case cases[] = {
      {"cancelled: nothing written", Cancelled(), two, -1, "context canceled", ""},
      {"data write", Context::Background(), two, 2, "cannot write data to out disk full",
       "{\"invariant\":\"a\"}\n"},
      {"line feed write", Context::Background(), two, 1, "cannot write data to out disk full",
       "{\"invariant\":\"a\"}"},
      {"invalid UTF-8 stops at its review",
       Context::Background(),
       {Review("invariant: 'a'"), Review("invariant: '\\377'")},
       -1,
       "cannot encode review data ",
       "{\"invariant\":\"a\"}\n"},
      {"invalid UTF-8 in a comment: the whole message",
       Context::Background(),
       {Review("invariant: 'a' comments { text: '\\377' }")},
       -1,
       "cannot encode review data field proto.Review.Comment.text contains invalid UTF-8",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingWriter out(c.fail_at);
    const Result<void> r = MarshallToJSON(c.ctx, c.reviews, out);
    ASSERT_FALSE(r);
    // Only the start of the message is pinned, except where whole_message asks for all of it.
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    if (c.whole_message) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(out.written, c.written);
  }
}

// Lists long enough to be encoded on several threads: the same bytes as one
// review at a time, the same stop at the first failure in list order (an
// unencodable review, or a write deep in the list), in both forms.
TEST(MarshallToJSONTest, LongListsWriteInListOrderAndStopAtTheFirstFailure) {
  ReviewList reviews;
  // Comment lengths cycle from 0 to 199, so record sizes vary across the list. The list is long
  // enough to be encoded in several chunks.
  for (int i = 0; i < 5000; ++i) {
    reviews.push_back(
        Review(("invariant: 'inv-" + std::to_string(i) + "' id: " + std::to_string(i + 1) +
                " comments { text: '" + std::string(static_cast<size_t>(i % 200), 'c') + "' }")
                   .c_str()));
  }
  // Reference bytes: the first end reviews encoded one at a time with the form's own codec.
  auto encoded = [&](size_t end, auto append) {
    std::string text;
    for (size_t i = 0; i < end; ++i) EXPECT_TRUE(append(*reviews[i], &text));
    return text;
  };
  using Marshall = Result<void> (*)(const Context&, const ReviewList&, ByteWriter&);
  using Append = Result<void> (*)(const proto::Review&, std::string*);
  const struct {
    const char* name;
    Marshall marshall;
    Append append;
  } forms[] = {{"lines", MarshallToJSON, formats::AppendReviewLine},
               {"stream", MarshallToProto, formats::AppendStreamRecord}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    FailingWriter whole(-1);
    ASSERT_TRUE(form.marshall(Context::Background(), reviews, whole));
    EXPECT_EQ(whole.written, encoded(reviews.size(), form.append));

    // Write 7001 is the second piece of review 3500.
    FailingWriter late(7001);
    ASSERT_FALSE(form.marshall(Context::Background(), reviews, late));
    const std::string review_3500 =
        encoded(3501, form.append).substr(encoded(3500, form.append).size());
    EXPECT_EQ(
        late.written,
        encoded(3500, form.append) +
            review_3500.substr(0, std::string(form.name) == "lines" ? review_3500.size() - 1 : 4));

    // Reviews 4100 and 2800 cannot be encoded: the list stops before 2800.
    ReviewList bad = reviews;
    bad[4100] = Review("invariant: '\\376'");
    bad[2800] = Review("invariant: '\\377'");
    FailingWriter stopped(-1);
    const Result<void> r = form.marshall(Context::Background(), bad, stopped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), form.marshall == MarshallToJSON
                                       ? "cannot encode review data field proto.Review.invariant "
                                         "contains invalid UTF-8"
                                       : "cannot marshall data field proto.Review.invariant "
                                         "contains invalid UTF-8");
    EXPECT_EQ(stopped.written, encoded(2800, form.append));

    // A cancelled run writes nothing in either form.
    FailingWriter cancelled(-1);
    const Result<void> c = form.marshall(Cancelled(), reviews, cancelled);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "context canceled");
    EXPECT_EQ(cancelled.written, "");
  }
}

TEST(ReviewStreamTest, RoundTrips) {
  formats::StartUp();
  const std::string big(1500, 'x'), bigger(5000, 'y'), huge(3 << 20, 'z');
  struct Case {
    const char* name;
    ReviewList reviews;
  };
  // huge is 3 << 20, that is 3 MiB of 'z'. The short records after long ones check that a record's
  // bytes are read whole after a larger one.
  const Case cases[] = {
      {"no reviews", {}},
      {"empty review", {Review("")}},
      {"buffer growth: 1,500 then 5,000 bytes, then short records",
       {Review(("invariant: '" + big + "'").c_str()),
        Review(("invariant: '" + bigger + "'").c_str()), Review("invariant: 'a' id: 7"),
        Review(("invariant: '" + big + "'").c_str())}},
      {"a record longer than the eager growth limit",
       {Review("invariant: 'a'"), Review(("invariant: '" + huge + "'").c_str()),
        Review("invariant: 'b'")}},
      {"all kinds of fields",
       {Review(R"(invariant: "i" id: 3 review_data { status: "Unclear" create_ts { seconds: 9 } }
                  comments { text: "c" review_id: 3 } locations { warnClass: "W" line: 4 }
                  meta { properties { key: "k" value: "v" } })")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    auto writer = NewStringWriter(&stream);
    ASSERT_TRUE(MarshallToProto(Context::Background(), c.reviews, *writer));
    // 1 << 30 hands out all remaining data in one read, while 7 splits the 4-byte lengths and the
    // records across reads. Both must decode to the same reviews.
    for (size_t step : {size_t{1} << 30, size_t{7}}) {
      SCOPED_TRACE(step);
      TrickleReader in(stream, step);
      Result<ReviewList> back = UnmarshallProto(Context::Background(), in);
      ASSERT_TRUE(back) << back.error().Message();
      ASSERT_EQ(back->size(), c.reviews.size());
      for (size_t i = 0; i < back->size(); ++i) EXPECT_TRUE(Same(*(*back)[i], *c.reviews[i])) << i;
    }
  }
}

// An empty review encodes to no bytes, so its record is just a zero length: four zero bytes.
TEST(ReviewStreamTest, EmptyReviewIsAZeroLength) {
  std::string stream;
  auto writer = NewStringWriter(&stream);
  ASSERT_TRUE(MarshallToProto(Context::Background(), {Review("")}, *writer));
  EXPECT_EQ(stream, std::string(4, '\0'));
}

TEST(ReviewStreamTest, MapEntriesInKeyOrder) {
  // Inserted out of order; the encoding must not depend on the map's layout.
  auto r = std::make_shared<proto::Review>();
  auto& props = *r->mutable_meta()->mutable_properties();
  // The keys are inserted in the order q, c, x, a, m. The test then requires their offsets in the
  // stream to rise strictly in key order a, c, m, q, x.
  for (const char* key : {"key-q", "key-c", "key-x", "key-a", "key-m"}) props[key] = "v";
  std::string stream;
  auto writer = NewStringWriter(&stream);
  ASSERT_TRUE(MarshallToProto(Context::Background(), {r}, *writer));
  size_t at = 0;
  for (const char* key : {"key-a", "key-c", "key-m", "key-q", "key-x"}) {
    const size_t found = stream.find(key);
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
}

TEST(ReviewStreamTest, UnknownFieldSurvives) {
  formats::StartUp();
  // Field 100, length-delimited, "hi", after a known field.
  const std::string data = std::string("\x0a\x01i", 3) + "\xa2\x06\x02hi";
  const std::string stream = Length(static_cast<uint32_t>(data.size())) + data;
  auto in = NewMemoryReader(stream);
  Result<ReviewList> back = UnmarshallProto(Context::Background(), *in);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0]->invariant(), "i");
  std::string again;
  auto writer = NewStringWriter(&again);
  ASSERT_TRUE(MarshallToProto(Context::Background(), *back, *writer));
  // Re-encoding gives the exact input bytes, so the unknown field is kept and written back in
  // place.
  EXPECT_EQ(again, stream);
}

TEST(ReviewStreamTest, ReadFailures) {
  formats::StartUp();
  const std::string one = Record(*Review("invariant: 'a'"));
  proto::Review bad_utf8;
  bad_utf8.set_invariant("\xff");
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  };
  // The message at kMaxStreamRecord+1 prints 2147483648, so the limit is 2147483647. A length at
  // the limit is accepted and then runs out of bytes. Any length above it is refused before
  // reading. A length with no record bytes at all is "EOF", while a partial length or record is
  // "unexpected EOF".
  const Case cases[] = {
      {"record plus two bytes", one + "\x01\x00", "cannot read data unexpected EOF"},
      {"one length byte", std::string("\x05", 1), "cannot read data unexpected EOF"},
      {"length without record", one + Length(5), "cannot read data EOF"},
      {"record cut short", Length(5) + "abc", "cannot read data unexpected EOF"},
      {"length at the limit, few bytes", Length(formats::kMaxStreamRecord) + "0123456789",
       "cannot read data unexpected EOF"},
      // Refused as soon as it is read, as its bytes would be once read.
      {"length past the limit, few bytes", Length(formats::kMaxStreamRecord + 1) + "0123456789",
       "cannot unmarshal proto data record of 2147483648 bytes is too large to decode"},
      {"huge length, few bytes", Length(0xFFFFFFFF) + "0123456789",
       "cannot unmarshal proto data record of 4294967295 bytes is too large to decode"},
      {"huge length after a record", one + Length(0xFFFFFFFF),
       "cannot unmarshal proto data record of 4294967295 bytes is too large to decode"},
      {"malformed wire data", one + Length(2) + "\xff\xff",
       "cannot unmarshal proto data invalid wire-format data"},
      {"text that is not UTF-8", Length(3) + std::string("\x0a\x01\xff", 3),
       "cannot unmarshal proto data invalid wire-format data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = NewMemoryReader(c.stream);
    Result<ReviewList> r = UnmarshallProto(Context::Background(), *in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // Each read failure wraps a cause rather than being a flat message.
    ASSERT_NE(r.error().Cause(), nullptr);
    // A source that hands out few bytes at a time ends the same way.
    for (size_t step : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE(step);
      TrickleReader trickle(c.stream, step);
      Result<ReviewList> t = UnmarshallProto(Context::Background(), trickle);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }

  // With one full record followed by a failing read, the next length read fails, so the error is
  // the source's and not a clean end.
  FailingReader broken(one);
  Result<ReviewList> r = UnmarshallProto(Context::Background(), broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot read data read: broken pipe");
  // The source's error wins wherever it comes: inside a length or a record.
  for (const std::string& before : {one + "\x05", one + Length(5) + "ab", one + Length(0)}) {
    SCOPED_TRACE(before.size());
    FailingReader fails(before);
    Result<ReviewList> f = UnmarshallProto(Context::Background(), fails);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "cannot read data read: broken pipe");
  }

  auto in = NewMemoryReader(one);
  r = UnmarshallProto(Cancelled(), *in);
  ASSERT_FALSE(r);
  // Unlike the writers, the reader prefixes the context's error with "canceled" and keeps it as
  // the cause.
  EXPECT_EQ(r.error().Message(), "canceled context canceled");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "context canceled");
}

// Virtual memory now in use, in bytes.
size_t AddressSpaceInUse() {
  // The first field of /proc/self/statm is the total program size in pages. It is left at 0 if the
  // file cannot be read.
  unsigned long pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs in a child limited to 256 MiB more address space, where a buffer
// sized by the largest length a record may have (2 GiB, or twice that)
// cannot be had; the read must still fail cleanly. Exits 0 when it does.
[[noreturn]] void ReadHugeLengthWithLittleMemory() {
  // The cap is the current size plus 256 MiB. Exit 3 means the limit could not be set, and exit 2
  // means the read ended wrongly. _exit skips the child's exit handlers.
  const rlim_t limit = AddressSpaceInUse() + (rlim_t{256} << 20);
  const rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
  // A length of 2147483647 followed by only 10 bytes must end as "unexpected EOF". It must not try
  // to allocate the declared size and fail under the cap.
  const std::string stream = Length(formats::kMaxStreamRecord) + "0123456789";
  auto in = NewMemoryReader(stream);
  Result<ReviewList> r = UnmarshallProto(Context::Background(), *in);
  _exit(!r && r.error().Message() == "cannot read data unexpected EOF" ? 0 : 2);
}

TEST(ReviewStreamDeathTest, HugeLengthAllocatesLittle) {
  // The "threadsafe" style runs the death test in a fresh run of the test binary, so threads
  // already started in this process do not affect the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReadHugeLengthWithLittleMemory(), ::testing::ExitedWithCode(0), "");
}

TEST(MarshallToProtoTest, Failures) {
  const ReviewList two = {Review("invariant: 'a'"), Review("invariant: 'b'")};
  const std::string first = Record(*two[0]);
  struct Case {
    const char* name;
    Context ctx;
    ReviewList reviews;
    int fail_at;
    const char* error;
    std::string written;
  };
  // Traces: fail_at 2 is the second review's length write, so only the first record is kept.
  // fail_at 3 is its message write, so its 4 length bytes are also kept. Those bytes equal
  // first.substr(0, 4) because both one-letter reviews encode to the same size.
  const Case cases[] = {
      {"cancelled", Cancelled(), two, -1, "context canceled", ""},
      {"length write", Context::Background(), two, 2, "cannot write message length disk full",
       first},
      {"message write", Context::Background(), two, 3, "cannot write message disk full",
       first + first.substr(0, 4)},
      {"text that is not UTF-8",
       Context::Background(),
       {two[0], Review("invariant: 'b' comments { text: '\\377' }")},
       -1,
       "cannot marshall data field proto.Review.Comment.text contains invalid UTF-8",
       first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingWriter out(c.fail_at);
    const Result<void> r = MarshallToProto(c.ctx, c.reviews, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(out.written, c.written);
  }
}

}  // namespace
}  // namespace rv::engine
