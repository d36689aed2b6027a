/*
 * Tests the byte I/O layer in four groups. WriteAll and WriteLine write into a pipe drained on a
 * second thread, or into a descriptor open only for reading. Die and DieAbort run in death tests.
 * The Scanner splits lines read from memory. The gzip readers and writers, the block-parallel one
 * included, write to a string sink or to a sink that fails. Lines, Gzip and Gunzip chain a memory
 * or string endpoint to the code under test, so each case is one call.
 */
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/gzip.h"
#include "base/scanner.h"

namespace rv {
namespace {

// Returns every line the Scanner yields and puts its error message in *err, or "" when it stopped
// without error, so a case checks both the lines and how scanning ended.
std::vector<std::string> Lines(std::string_view input, size_t max_line, std::string* err) {
  auto in = NewMemoryReader(input);
  Scanner s(*in, max_line);
  std::vector<std::string> out;
  while (s.Scan()) out.emplace_back(s.Text());
  *err = s.Err() ? s.Err()->Message() : "";
  return out;
}

// A pipe whose reader drains it on a thread: a write larger than the pipe's
// capacity is taken in parts.
class PipeTest : public testing::Test {
 protected:
  // The reader thread starts before any test writes, so a write larger than the pipe's buffer
  // blocks only until the thread drains it.
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      // read returns 0 only once Received closes the write end; got_ is read by the test only
      // after the join.
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) got_.append(buf, n);
    });
  }
  // Closes the write end and returns what the reader received.
  std::string Received() {
    ::close(fds_[1]);
    // Closing the write end first is what lets the thread see end of input and finish; the read
    // end stays open until the thread is joined.
    reader_.join();
    ::close(fds_[0]);
    return got_;
  }
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string got_;
};

TEST_F(PipeTest, WriteAllWritesEveryByteOfALargeBuffer) {
  std::string data(1 << 20, '\0');
  // A pattern of period 251, which does not divide the 4096-byte reads, so a lost or doubled chunk
  // changes the bytes received.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(WriteAll(WriteEnd(), data));
  ASSERT_TRUE(WriteAll(WriteEnd(), ""));
  ASSERT_TRUE(WriteLine(WriteEnd(), "tail"));
  // An empty WriteAll adds nothing and WriteLine("") adds only its line feed, hence the "\n\n" at
  // the end.
  ASSERT_TRUE(WriteLine(WriteEnd(), ""));
  EXPECT_EQ(Received(), data + "tail\n\n");
}

TEST(WriteAllTest, FailureCarriesTheSystemReason) {
  // write on a descriptor opened read-only fails with EBADF, whose system text is the expected
  // message.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const Result<void> r = WriteAll(fd, "x");
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Bad file descriptor");
}

TEST(DieDeathTest, OneLineThenTheStatusOrTheSignal) {
  // The threadsafe style runs each death in a newly started copy of the test binary rather than in
  // a bare fork, as gtest advises where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchored pattern requires standard error to hold this one line and nothing else.
  EXPECT_EXIT(Die("cannot go on", 3), testing::ExitedWithCode(3), "^cannot go on\n$");
  EXPECT_EXIT(DieAbort("broken invariant"), testing::KilledBySignal(SIGABRT),
              "^broken invariant\n$");
}

TEST(ScannerTest, SplitsLines) {
  using V = std::vector<std::string>;
  struct Case {
    std::string input;
    V want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\r\n\n", {"a\r", ""}},
      {"\n\n", {"", ""}},
      {"last\r", {"last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string err;
    EXPECT_EQ(Lines(c.input, Scanner::kMaxLine, &err), c.want);
    EXPECT_EQ(err, "");
  }
  // A view without storage (a null pointer, caught by the sanitizers).
  std::string err;
  // A default string_view has a null data pointer and size 0.
  EXPECT_EQ(Lines(std::string_view(), Scanner::kMaxLine, &err), V{});
  EXPECT_EQ(err, "");
}

TEST(ScannerTest, GrowsItsBufferThenRefusesOverlongLines) {
  const std::string big(Scanner::kInitialBuffer * 3, 'x');
  std::string err;
  auto lines = Lines(big + "\nnext", Scanner::kMaxLine, &err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), big.size());
  EXPECT_EQ(err, "");

  // With a 256-byte limit, the 300-byte line stops the scan: the lines before it are returned, it
  // is not, and Err says "token too long".
  lines = Lines("ok\n" + std::string(300, 'y') + "\n", 256, &err);
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(err, "token too long");
}

std::string Gzip(std::string_view data) {
  std::string out;
  auto w = NewGzipWriter(NewStringWriter(&out));
  EXPECT_TRUE(w->Write(data));
  // io.h says Close flushes what is buffered, so out is complete only after it.
  EXPECT_TRUE(w->Close());
  return out;
}

Result<std::string> Gunzip(std::string_view data) {
  auto r = NewGzipReader(NewMemoryReader(data));
  return ReadAll(*r);
}

TEST(GzipTest, RoundTripsAndReadsConcatenatedMembers) {
  const std::string text(200000, 'q');
  EXPECT_EQ(*Gunzip(Gzip(text)), text);
  // Two whole gzip members in a row read back as one stream with their contents joined.
  EXPECT_EQ(*Gunzip(Gzip("one,") + Gzip("two")), "one,two");
  EXPECT_EQ(*Gunzip(Gzip("")), "");
}

// The block-parallel writer: the bytes read back are the bytes written,
// whatever the sizes and the pieces they come in (blocks of a megabyte, a
// dictionary reaching back into the block before); one block or less is
// the same stream as the one-thread writer's; standard gzip reads it too.
TEST(GzipTest, ParallelWriterIsOneStreamOfTheSameBytes) {
  std::string text;
  // A little over 5 MiB of varied lines, so the input spans several 1 MiB blocks and compresses
  // with back references.
  for (int i = 0; text.size() < (5u << 20) + 12345; ++i) {
    text += "{\"invariant\":\"" + std::to_string(i * 7919 % 100003) +
            "\",\"line\":" + std::to_string(i % 977) + "}\n";
  }
  // Empty, one byte, exactly one block, one byte over, just under three blocks, and the whole
  // text, so each side of a block edge is covered.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1,
                      (size_t{3} << 20) - 7, text.size()}) {
    SCOPED_TRACE(size);
    const std::string_view data = std::string_view(text).substr(0, size);
    // The whole input at once (1 GiB exceeds every size), or pieces of 4093 bytes that never line
    // up with a block edge.
    for (size_t piece : {size_t{1} << 30, size_t{4093}}) {
      std::string out;
      auto w = NewParallelGzipWriter(NewStringWriter(&out));
      for (size_t at = 0; at < data.size(); at += piece)
        ASSERT_TRUE(w->Write(data.substr(at, piece)));
      ASSERT_TRUE(w->Close());
      EXPECT_EQ(*Gunzip(out), data);
      if (size <= (size_t{1} << 20)) {
        EXPECT_TRUE(out == Gzip(data)) << "not the one-thread writer's stream";
      }
      // A write after Close must fail.
      EXPECT_FALSE(w->Write("more"));
    }
  }
}

// A sink that fails: the failure is the result of the write or the close
// that met it, and of every call after it.
TEST(GzipTest, ParallelWriterKeepsTheSinksFailure) {
  class Full final : public ByteWriter {
   public:
    Result<void> Write(std::string_view data) override {
      // Output is accepted until it would pass 100 bytes in all; from then on every write fails.
      if (written_ + data.size() > 100) return Fail("disk full");
      written_ += data.size();
      return {};
    }
    Result<void> Close() override { return {}; }

   private:
    size_t written_ = 0;
  };
  const std::string text(3 << 20, 'x');
  std::string noise;
  // Digits of products wrapping at 32 bits compress far worse than text's repeated 'x', so the
  // output passes 100 bytes.
  for (int i = 0; noise.size() < text.size(); ++i) noise += std::to_string(i * 2654435761u);
  auto w = NewParallelGzipWriter(std::make_unique<Full>());
  Result<void> r;
  // Writing stops at the first failure and Close runs only if every write succeeded; either way
  // the error must be the sink's own message.
  for (size_t at = 0; at < noise.size() && r; at += 65536) r = w->Write(noise.substr(at, 65536));
  if (r) r = w->Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  EXPECT_FALSE(w->Write("x"));
}

TEST(GzipTest, RejectsDamagedStreams) {
  const std::string z = Gzip("some text that compresses");
  EXPECT_FALSE(Gunzip(z.substr(0, z.size() - 3)).has_value());
  EXPECT_FALSE(Gunzip("not gzip at all").has_value());
  EXPECT_FALSE(Gunzip("").has_value());
  EXPECT_FALSE(Gunzip(z + "junk").has_value());
}

TEST(GzipTest, OpenReadsTheHeaderAtOnce) {
  const std::string z = Gzip("payload");
  struct Case {
    std::string input;
    const char* error;  // empty: opens, then reads "payload"
  };
  // An empty input fails with "EOF", one cut inside the header with "unexpected EOF", both before
  // any Read.
  const Case cases[] = {
      {z, ""},
      {"not gzip at all", "gzip: invalid header"},
      {"", "EOF"},
      {z.substr(0, 5), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = OpenGzipReader(NewMemoryReader(c.input));
    // A non-empty message marks a case that must fail to open.
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*ReadAll(**r), "payload");
  }
}

}  // namespace
}  // namespace rv
