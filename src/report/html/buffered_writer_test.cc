/*
 * Tests the buffer's handover sizes, its direct path for large writes, the sticky first sink
 * failure and Close, using a sink that records what it receives and how many writes it gets.
 */
#include "report/html/buffered_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/report/html_fixtures.h"

namespace rv::report {
namespace {

// Size 8 gives three handovers: "abcdefgh" when full, "ijklmnop" when topped up, and "qrst" on
// Flush.
TEST(BufferedWriterTest, HandsOverFullBuffersAndTheRestOnFlush) {
  LimitedSink sink;
  BufferedWriter w(&sink, 8);
  ASSERT_TRUE(w.Write("abc"));
  ASSERT_TRUE(w.Write("defgh"));  // fills the buffer exactly
  EXPECT_EQ(sink.Text(), "abcdefgh");
  EXPECT_EQ(sink.Writes(), 1);
  ASSERT_TRUE(w.Write("ij"));
  ASSERT_TRUE(w.Write("klmnopqrst"));  // tops the buffer up, keeps the rest
  EXPECT_EQ(sink.Text(), "abcdefghijklmnop");
  EXPECT_EQ(w.Buffered(), 4u);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(sink.Text(), "abcdefghijklmnopqrst");
  EXPECT_EQ(sink.Writes(), 3);
  ASSERT_TRUE(w.Flush());  // nothing buffered: no empty write
  EXPECT_EQ(sink.Writes(), 3);
}

// 100 bytes written to an empty buffer of size 4 skip the buffer entirely.
TEST(BufferedWriterTest, LargeWriteOnEmptyBufferGoesThroughInOnePiece) {
  LimitedSink sink;
  BufferedWriter w(&sink, 4);
  const std::string big(100, 'x');
  ASSERT_TRUE(w.Write(big));
  EXPECT_EQ(sink.Text(), big);
  EXPECT_EQ(sink.Writes(), 1);
  EXPECT_EQ(w.Buffered(), 0u);
}

// The sink accepts five bytes. "abcd" fills a whole buffer and goes through directly; "efgh" fails
// after the sink has kept only "e".
TEST(BufferedWriterTest, FirstSinkFailureSticks) {
  LimitedSink sink(5);
  BufferedWriter w(&sink, 4);
  ASSERT_TRUE(w.Write("abcd"));
  auto failed = w.Write("efgh");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  const int writes = sink.Writes();
  for (auto r : {w.Write("x"), w.Flush(), w.Close()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "disk full");
  }
  EXPECT_EQ(sink.Writes(), writes) << "nothing is handed over after a failure";
  EXPECT_EQ(sink.Text(), "abcde");
}

TEST(BufferedWriterTest, CloseFlushesAndRefusesLaterWrites) {
  LimitedSink sink;
  BufferedWriter w(&sink);
  EXPECT_EQ(w.Size(), BufferedWriter::kDefaultSize);
  ASSERT_TRUE(w.Write("tail"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(sink.Text(), "tail");
  EXPECT_FALSE(w.Write("more"));
  // The second Close succeeds because no error was stored.
  EXPECT_TRUE(w.Close());
  EXPECT_EQ(sink.Text(), "tail");
}

}  // namespace
}  // namespace rv::report
