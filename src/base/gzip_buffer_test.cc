/*
 * Tests GZipData and GUnzipData together: each case compresses through the public functions and
 * checks the result by decompressing it. It covers round trips of empty, tiny, repetitive and
 * random inputs, reuse of one caller buffer across calls, streams of several joined members, and
 * damaged input. For damaged input it also checks what is handed back through the partial output.
 */
#include "base/gzip_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace rv {
namespace {

// Fills n bytes from a Mersenne Twister with a fixed seed, so each run gets the same data. The
// bytes are random, so they barely compress.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Records a failed compression as a test failure but still returns a string (empty), so the
// calling test goes on and reports its own checks too.
std::string MustGzip(std::string_view data) {
  auto gz = GZipData(data);
  EXPECT_TRUE(gz.has_value());
  return gz.value_or("");
}

TEST(GzipBufferTest, RoundTrips) {
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"repetitive, larger than one chunk", std::string(300000, 'x') + "end"},
      {"incompressible, larger than one chunk", Noise(200000, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gz = MustGzip(c.data);
    // A gzip member has a 10-byte header and an 8-byte trailer (CRC-32 and length), so even empty
    // input gives at least 18 bytes.
    ASSERT_GE(gz.size(), 18u);  // header and trailer at least
    // 0x1f 0x8b is the gzip magic number that every member starts with.
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    auto back = GUnzipData(gz);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.data);
  }
}

TEST(GzipBufferTest, ReusesTheBuffer) {
  std::string buffer;
  buffer.reserve(1024);
  const std::string big = Noise(5000, 2);
  auto first = GZipData(big, buffer);
  ASSERT_TRUE(first.has_value());
  // The returned view points into the caller's buffer, not into a copy.
  EXPECT_EQ(first->data(), buffer.data());
  EXPECT_EQ(GUnzipData(*first).value_or("?"), big);

  const char* storage = buffer.data();
  auto second = GZipData("small", buffer);
  ASSERT_TRUE(second.has_value());
  // Emptied, not reallocated: the small result starts where the big one did.
  EXPECT_EQ(second->data(), storage);
  EXPECT_EQ(second->size(), buffer.size());
  EXPECT_EQ(GUnzipData(*second).value_or("?"), "small");
}

TEST(GzipBufferTest, ReadsConcatenatedMembers) {
  // The empty middle member adds no bytes, so the members' outputs simply run together.
  const std::string joined = MustGzip("first ") + MustGzip("") + MustGzip("second");
  auto back = GUnzipData(joined);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, "first second");
}

TEST(GzipBufferTest, ReportsDamageWithWhatWasRead) {
  const std::string data = Noise(100000, 3);
  const std::string gz = MustGzip(data);
  const std::string member = MustGzip("member");
  std::string corrupt = gz;
  corrupt[gz.size() / 2] ^= 0x55;
  corrupt[gz.size() / 2 + 1] ^= 0x55;
  std::string bad_crc = gz;
  // The trailer's first four bytes hold the CRC-32. Byte size-6 is the third of them, so flipping
  // one bit leaves the body intact but makes the check fail.
  bad_crc[gz.size() - 6] ^= 1;

  // What the partial data must be: exactly the given bytes, some prefix of
  // the original data, or (for damaged bytes) anything no longer than it.
  enum class Partial { kExact, kPrefix, kAny };
  // want defaults to empty, so an exact case without it expects that nothing was decompressed.
  const struct {
    const char* name;
    std::string input;
    Partial partial;
    std::string want = "";
  } cases[] = {
      {"empty input", "", Partial::kExact},
      {"no gzip header", "plain text, not compressed", Partial::kExact},
      {"header only", gz.substr(0, 10), Partial::kExact},
      {"trailer cut off", gz.substr(0, gz.size() - 8), Partial::kExact, data},
      {"cut in the middle", gz.substr(0, gz.size() / 2), Partial::kPrefix},
      {"corrupt body", corrupt, Partial::kAny},
      {"checksum mismatch", bad_crc, Partial::kAny},
      {"garbage after a member", member + "garbage", Partial::kExact, "member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty marker proves that GUnzipData overwrites *partial on failure, even
    // with an empty result.
    std::string partial = "untouched";
    auto back = GUnzipData(c.input, &partial);
    ASSERT_FALSE(back.has_value());
    EXPECT_NE(back.error().Message(), "");
    switch (c.partial) {
      case Partial::kExact:
        EXPECT_EQ(partial.size(), c.want.size());
        EXPECT_TRUE(partial == c.want);
        break;
      case Partial::kPrefix:
        EXPECT_GT(partial.size(), 0u);
        EXPECT_TRUE(data.starts_with(partial));
        break;
      case Partial::kAny: EXPECT_LE(partial.size(), data.size()); break;
    }
  }
}

}  // namespace
}  // namespace rv
