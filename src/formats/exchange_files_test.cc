/*
 * Tests for the review formats: the length-prefixed binary review stream, the diff report's forms,
 * the journal JSON, gzip chosen by file name, and the padded line buffer that review lines are
 * read into. ReadStream drives a ReviewStreamReader over an in-memory input until Next reports the
 * end. EndlessRecordReader and PiecewiseReader control how many bytes each read hands out, so the
 * tests can show how far a reader gets before an oversized length is refused, and that lines come
 * out the same however the input is split. Line reading is checked against the Scanner, whose line
 * limit it shares.
 */
#include "formats/exchange_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/gzip.h"
#include "base/output_file.h"
#include "base/scanner.h"
#include "formats/review_file.h"
#include "formats/review_stream.h"
#include "support/formats/exchange_texts.h"
#include "support/temp_folder.h"

namespace rv::formats {
namespace {

using proto::Review;
using proto::ReviewModificationJournal;
using test_support::DiffReportText;
using test_support::JournalJson;

// Collects every review until Next returns false. A failure from Next, passed on by RV_TRY, makes
// the whole result a failure, so a bad stream yields an error rather than the reviews read before
// it.
Result<std::vector<Review>> ReadStream(std::string_view bytes) {
  auto in = NewMemoryReader(bytes);
  ReviewStreamReader reader(*in);
  std::vector<Review> out;
  for (;;) {
    Review r;
    if (!RV_TRY(reader.Next(&r))) return out;
    out.push_back(std::move(r));
  }
}

TEST(ReviewStreamTest, Boundaries) {
  EXPECT_EQ(ReadStream("")->size(), 0u);
  // Two bytes cannot hold the four-byte length prefix.
  EXPECT_FALSE(ReadStream(std::string("\x01\x00", 2)));
  // Four zero bytes are a length of 0: one record, an empty review.
  auto one_empty = ReadStream(std::string(4, '\0'));
  ASSERT_TRUE(one_empty);
  ASSERT_EQ(one_empty->size(), 1u);
  EXPECT_EQ(one_empty->at(0).ByteSizeLong(), 0u);

  Review r;
  r.set_invariant("inv");
  r.set_id(9);
  std::string bytes;
  ASSERT_TRUE(AppendStreamRecord(r, &bytes));
  ASSERT_TRUE(AppendStreamRecord(Review(), &bytes));
  // The prefix is little-endian and counts only the record's bytes. Here that is 7: tag, length
  // and "inv" for the invariant (5 bytes), plus tag and value for id 9 (2 bytes).
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x07\x00\x00\x00", 4));
  auto two = ReadStream(bytes);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(0).invariant(), "inv");
  // Six bytes keep the 4-byte prefix and only 2 of the record's 7 bytes.
  EXPECT_FALSE(ReadStream(bytes.substr(0, 6)));  // cut inside the first record
  // A length far beyond the input fails without reserving that much memory.
  EXPECT_FALSE(ReadStream(std::string("\xff\xff\xff\xff\x0a", 5)));
}

TEST(ReviewStreamTest, KeepsUnknownFieldsAndRefusesInvalidUtf8) {
  // Field 99 (varint 5) is unknown to the schema and must survive a round trip.
  const std::string wire = std::string("\x0a\x01x", 3) + std::string("\x98\x06\x05", 3);
  // The 6-byte record fits in the prefix's lowest byte; the three zero bytes complete it.
  std::string bytes(1, static_cast<char>(wire.size()));
  bytes += std::string(3, '\0') + wire;
  auto got = ReadStream(bytes);
  ASSERT_TRUE(got);
  std::string again;
  ASSERT_TRUE(AppendStreamRecord(got->at(0), &again));
  // Re-encoding gives back exactly the input bytes, unknown field included.
  EXPECT_EQ(again, bytes);

  Review bad;
  // A file name that is not valid UTF-8 makes encoding fail.
  bad.add_locations()->set_file("\xc3(");
  std::string out;
  EXPECT_FALSE(AppendStreamRecord(bad, &out));
  const std::string bad_wire = "\x0a\x01\xff";
  EXPECT_FALSE(ReadStream(std::string("\x03\x00\x00\x00", 4) + bad_wire));
}

// Four bytes, lowest first, as the stream's prefix. For example, Length(5) is "\x05\0\0\0".
std::string Length(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

// Each case first reads `reviews` records successfully, then expects the next read to fail with
// exactly `error`. From the messages, lengths up to kMaxStreamRecord are accepted and fail only
// when the input runs out. Any larger length is refused at once, and 2147483648 is
// kMaxStreamRecord + 1.
TEST(ReviewStreamTest, ReadErrorsNameWhereTheInputEnds) {
  struct Case {
    const char* name;
    std::string stream;
    size_t reviews;  // read before the error
    const char* error;
  };
  const std::string one = Length(3) + "\x0a\x01x";
  const Case cases[] = {
      {"inside a length", one + "\x01\x00", 1, "unexpected EOF"},
      {"right after a length", one + Length(5), 1, "EOF"},
      {"inside a record", Length(5) + "abc", 0, "unexpected EOF"},
      {"a length at the limit, far beyond the input", Length(kMaxStreamRecord) + "0123456789", 0,
       "unexpected EOF"},
      // Refused as soon as it is read, whatever follows.
      {"a length past the limit", Length(kMaxStreamRecord + 1) + "0123456789", 0,
       "record of 2147483648 bytes is too large to decode"},
      {"the largest length", Length(0xFFFFFFFF) + "0123456789", 0,
       "record of 4294967295 bytes is too large to decode"},
      {"a length past the limit after a record", one + Length(0x80000005) + "ab", 1,
       "record of 2147483653 bytes is too large to decode"},
      {"malformed wire data", one + Length(2) + "\xff\xff", 1, "invalid wire-format data"},
      {"text that is not UTF-8", Length(3) + "\x0a\x01\xff", 0, "invalid wire-format data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = NewMemoryReader(c.stream);
    ReviewStreamReader reader(*in);
    Review r;
    // value_or(false) treats an error, like the end of the stream, as a failed read.
    for (size_t i = 0; i < c.reviews; ++i) ASSERT_TRUE(reader.Next(&r).value_or(false)) << i;
    Result<bool> next = reader.Next(&r);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Message(), c.error);
  }
}

// Hands out a record length, then bytes without end; a read past `most`
// bytes fails, so a reader that would take a record's bytes ends quickly.
class EndlessRecordReader final : public ByteReader {
 public:
  // head_ is the 4-byte length; after it every byte is 'x', until most_ bytes have been handed
  // out.
  EndlessRecordReader(uint32_t length, size_t most) : head_(Length(length)), most_(most) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Past the allowance every read fails with its own message, so a reader that went on to fetch
    // the record shows a different error.
    if (given_ >= most_) return Fail(Error("read past the record's length"));
    // A read returns no more than is left of the allowance.
    n = std::min(n, most_ - given_);
    for (size_t i = 0; i < n; ++i, ++given_) buf[i] = given_ < head_.size() ? head_[given_] : 'x';
    return n;
  }
  size_t Given() const { return given_; }

 private:
  std::string head_;
  size_t most_;
  size_t given_ = 0;
};

TEST(ReviewStreamTest, LengthPastTheLimitIsRefusedBeforeItsBytes) {
  for (const uint32_t length : {uint32_t{kMaxStreamRecord} + 1, uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(length);
    // The 1 MiB allowance is far below the record lengths tried, so the expected error can only
    // come from refusing the length itself.
    EndlessRecordReader in(length, 1 << 20);
    ReviewStreamReader reader(in);
    Result<std::optional<std::string_view>> got = reader.NextRecord();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "record of " + std::to_string(length) + " bytes is too large to decode");
    // The length and the reader's one read ahead of it (its source buffer).
    EXPECT_LE(in.Given(), 4096u);
  }
}

TEST(ReviewStreamTest, RecordBytesSurviveTheBufferPolicy) {
  // Records around the read buffer (4 KiB) and the first record buffer
  // (1 KiB), at and beside the sizes the buffer doubles to as a record
  // arrives, long ones grown over many steps, then short ones again in the
  // grown buffer.
  const size_t sizes[] = {0,    3,    1024,   1025,    1500, 5000, 4096,
                          8192, 8193, 600000, 3 << 20, 7,    0,    2000};
  std::string stream;
  std::vector<std::string> records;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string bytes(sizes[i], '\0');
    // Each byte depends on both its position and the record's index, so a byte left over from an
    // earlier record or shifted in the buffer would not match.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    stream += Length(static_cast<uint32_t>(bytes.size())) + bytes;
    records.push_back(std::move(bytes));
  }
  auto in = NewMemoryReader(stream);
  ReviewStreamReader reader(*in);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    Result<std::optional<std::string_view>> got = reader.NextRecord();
    ASSERT_TRUE(got && *got);
    // Compared with EXPECT_TRUE, so a mismatch prints only the size rather than megabytes of
    // bytes.
    EXPECT_TRUE(**got == records[i]) << (*got)->size();
  }
  // After the last record NextRecord succeeds with an empty optional: the end is not an error.
  Result<std::optional<std::string_view>> end = reader.NextRecord();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ReviewStreamTest, EncodeFailureLeavesTheOutputAlone) {
  // That map entries come out by key is tested through the engine wrapper.
  Review bad;
  bad.add_comments()->set_text("\xff");
  // The output starts non-empty to show that a failed append neither truncates it nor adds part of
  // a record.
  std::string out = "kept";
  Result<void> appended = AppendStreamRecord(bad, &out);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().Message(), "field proto.Review.Comment.text contains invalid UTF-8");
  EXPECT_EQ(out, "kept");
}

// A ts of 0 leaves create_ts unset. The creator name is not ASCII, and the expected texts show it
// written as is.
Review Sample(const char* invariant, int64_t ts) {
  Review r;
  r.set_invariant(invariant);
  r.set_id(1);
  auto* d = r.mutable_review_data();
  d->set_status("Confirmed");
  d->set_created_by("Пётр");
  if (ts) d->mutable_create_ts()->set_seconds(ts);
  auto* l = r.add_locations();
  l->set_file("a.c");
  l->set_line(3);
  l->set_content_hash("h");
  l->set_trace_hash("t");
  return r;
}

// The text form prints each review with a "TS: " stamp line and leaves out the creation time and
// the hashes. 1715000000 seconds is shown as 2024-05-06T12:53:20Z.
TEST(DiffReportTest, TextFormStampsAndStrips) {
  proto::ReviewDiffReport report;
  auto* pair = report.add_matched();
  *pair->mutable_v1() = Sample("i1", 1715000000);
  *pair->mutable_v2() = Sample("i2", 0);
  pair->set_rule("same()");
  // The same review twice: the second stamp must not be lost to stripping.
  *report.add_only_v1() = Sample("i3", 1715000001);
  *report.add_only_v1() = Sample("i3", 1715000001);
  auto text = DiffReportText(report, "text");
  ASSERT_TRUE(text);
  // A printed review: no creation time, no hashes; nested fields indented.
  auto body = [](const char* invariant, const std::string& indent) {
    return indent + "invariant: \"" + invariant + "\"\n" + indent + "review_data {\n" + indent +
           "  status: \"Confirmed\"\n" + indent + "  created_by: \"Пётр\"\n" + indent + "}\n" +
           indent + "locations {\n" + indent + "  file: \"a.c\"\n" + indent + "  line: 3\n" +
           indent + "}\n" + indent + "id: 1\n";
  };
  // An only-list entry is its stamp line, the review's fields and a blank line. Both copies
  // appear, each with its own stamp.
  const std::string only = "TS: 2024-05-06T12:53:21Z\n" + body("i3", "") + "\n";
  // A matched pair gets one stamp line, v1's stamp, " -:- ", then v2's stamp. v2's stamp is empty
  // here because v2 has no create_ts.
  EXPECT_EQ(*text,
            "Matched:\n"
            "TS: 2024-05-06T12:53:20Z -:- \n"
            "v1 {\n" +
                body("i1", "  ") + "}\nv2 {\n" + body("i2", "  ") +
                "}\nrule: \"same()\"\n\nOnly V1:\n" + only + only + "Only V2:\n");
  // The report itself is untouched.
  EXPECT_TRUE(report.matched(0).v1().review_data().has_create_ts());
}

TEST(DiffReportTest, FormatWords) {
  proto::ReviewDiffReport report;
  *report.add_only_v2() = Sample("i<", 0);
  // The compact form follows protobuf's JSON mapping. The bytes fields "h" and "t" become base64
  // "aA==" and "dA==", and the 64-bit id 1 is written as the string "1".
  EXPECT_EQ(
      *DiffReportText(report, "json"),
      R"({"only_v2":[{"invariant":"i<","review_data":{"status":"Confirmed","created_by":"Пётр"},)"
      R"("locations":[{"file":"a.c","line":3,"content_hash":"aA==","trace_hash":"dA=="}],"id":"1"}]})");
  EXPECT_EQ(*DiffReportText(report, ""), *DiffReportText(report, "jsonf"));
  EXPECT_EQ(DiffReportText(report, "jsonf")->substr(0, 20), "{\n    \"only_v2\": [\n ");
  // Format words are compared exactly: "JSON" and "yaml" give an empty text, not an error.
  EXPECT_EQ(*DiffReportText(report, "JSON"), "");
  EXPECT_EQ(*DiffReportText(report, "yaml"), "");
  // An empty report still prints all three section headings.
  EXPECT_EQ(*DiffReportText(proto::ReviewDiffReport(), "text"), "Matched:\nOnly V1:\nOnly V2:\n");
  // The words a refusal names are those with a form, and only they pass.
  for (std::string_view word : kDiffReportFormats) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(CheckDiffReportFormat(word));
    EXPECT_NE(*DiffReportText(report, word), "");
  }
  EXPECT_TRUE(CheckDiffReportFormat(""));
  // A trailing blank makes "text " an unknown word.
  for (std::string_view word : {"JSON", "yaml", "text "}) {
    SCOPED_TRACE(word);
    const Result<void> refused = CheckDiffReportFormat(word);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "unknown format \"" + std::string(word) + "\"; one of \"json\", \"jsonf\", \"text\"");
  }
}

TEST(JournalFileTest, FourBlankIndentSortedMapsNoFinalLineFeed) {
  ReviewModificationJournal j;
  auto* a = j.add_actions();
  a->set_source_invariant("s");
  a->set_target_invariant("t");
  a->mutable_new_()->set_status("Confirmed");
  auto& list = (*j.mutable_affected_source_snapshots())["s"];
  auto* snap = list.add_snapshots();
  snap->set_id("7");
  (*j.mutable_affected_source_snapshots())["a"];
  EXPECT_EQ(*JournalJson(j),
            "{\n"
            "    \"actions\": [\n"
            "        {\n"
            "            \"source_invariant\": \"s\",\n"
            "            \"target_invariant\": \"t\",\n"
            "            \"new\": {\n"
            "                \"status\": \"Confirmed\"\n"
            "            }\n"
            "        }\n"
            "    ],\n"
            "    \"affected_source_snapshots\": {\n"
            "        \"a\": {},\n"
            "        \"s\": {\n"
            "            \"snapshots\": [\n"
            "                {\n"
            "                    \"id\": \"7\"\n"
            "                }\n"
            "            ]\n"
            "        }\n"
            "    }\n"
            "}");
}

// Only an exact, case-sensitive ".gz" ending counts, even when it is the whole name.
TEST(ReviewFileTest, GzipIsChosenByName) {
  struct Case {
    const char* name;
    bool gzip;
  } cases[] = {{".gz", true}, {"a.gz", true}, {"x.gzip", false}, {"gz", false}, {"a.GZ", false}};
  for (const Case& c : cases) EXPECT_EQ(IsGzipName(c.name), c.gzip) << c.name;
}

// Each file gets the same two lines, one written to a plain path and one to a .gz path. They are
// read back through DecompressByName and a Scanner.
TEST(ReviewFileTest, WritesAndReadsLinesPlainAndCompressed) {
  const test_support::TempFolder folder("rv-formats");
  const std::filesystem::path& dir = folder.path();
  for (const char* name : {"list.json", "list.json.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    std::string text;
    ASSERT_TRUE(AppendReviewLine(Sample("one", 5), &text));
    ASSERT_TRUE(AppendReviewLine(Review(), &text));
    {
      auto out = OutputFile::Replacing(Context::Background(), path, 0644);
      ASSERT_TRUE(out) << out.error().Message();
      // The filter picks compression from the path. Whether the .gz file really got compressed is
      // checked below by its first two bytes.
      out->Filter(
          [&](std::unique_ptr<ByteWriter> w) { return CompressByName(path, std::move(w)); });
      ASSERT_TRUE(out->Finish(out->Writer().Write(text)));
    }
    auto opened = OpenFileReader(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto in = DecompressByName(path, std::move(*opened));
    ASSERT_TRUE(in) << in.error().Message();
    Scanner lines(**in);
    std::vector<Review> got;
    while (lines.Scan()) {
      Review r;
      ASSERT_TRUE(ParseReviewLine(lines.Text(), &r));
      got.push_back(r);
    }
    EXPECT_FALSE(lines.Err());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].invariant(), "one");
    EXPECT_EQ(got[1].ByteSizeLong(), 0u);
    // Compressed files really are gzip.
    auto raw = OpenFileReader(path);
    auto bytes = ReadAll(**raw);
    // 0x1f 0x8b are the two bytes every gzip stream starts with.
    EXPECT_EQ(bytes->starts_with("\x1f\x8b"), IsGzipName(name));
  }
}

// Every line whole and in order, each readable in place: the line feed after
// it and, after the last, the padding the parser may read.
TEST(ReviewFileTest, ReadsLinesIntoOnePaddedBuffer) {
  // Only one carriage return is dropped before a line feed; carriage returns anywhere else stay in
  // the line.
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"CRLF and an empty line", "a\r\n\nc\n", {"a", "", "c"}},
      {"CRLF, empty lines kept", "a\r\n\r\n\nb\r\n", {"a", "", "", "b"}},
      {"one carriage return dropped, inner ones kept", "a\r\r\nb\rc\r", {"a\r", "b\rc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = NewMemoryReader(c.input);
    const ReviewLines lines = ReadReviewLines(*in);
    EXPECT_FALSE(lines.read_error);
    ASSERT_EQ(lines.Size(), c.lines.size());
    for (size_t i = 0; i < lines.Size(); ++i) {
      EXPECT_EQ(lines.Line(i), c.lines[i]);
      // The byte at each line's end is a line feed, also for a last line that had none in the
      // input.
      EXPECT_EQ(lines.text[lines.ends[i]], '\n');
    }
    // The buffer holds the lines up to the last line feed and then exactly kReviewLinePadding more
    // bytes. An empty input holds only the padding.
    const size_t used = lines.Size() == 0 ? 0 : lines.ends.back() + 1;
    EXPECT_EQ(lines.text.size(), used + kReviewLinePadding);
  }
  // Parsed in place, as the loader does.
  std::string text;
  ASSERT_TRUE(AppendReviewLine(Sample("one", 5), &text));
  auto in = NewMemoryReader(text);
  const ReviewLines one = ReadReviewLines(*in);
  ASSERT_EQ(one.Size(), 1u);
  Review r;
  // kPadded tells the parser that the bytes after the line may also be read.
  ASSERT_TRUE(ParseReviewLine(one.Line(0), &r, Padding::kPadded));
  EXPECT_EQ(r.invariant(), "one");
}

// Hands out its input in pieces of the given sizes, in turn.
class PiecewiseReader final : public ByteReader {
 public:
  // pieces_ must not be empty, since it is indexed modulo its size.
  PiecewiseReader(std::string data, std::vector<size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Each read hands out the next piece size in turn, capped by n and by what is left. For
    // example, pieces {3, 5} over 10 bytes give reads of 3, 5 and 2, then 0 from then on.
    const size_t want = std::min({n, pieces_[turn_++ % pieces_.size()], data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, want);
    at_ += want;
    return want;
  }

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t at_ = 0, turn_ = 0;
};

// The lines are the Scanner's, however the input arrives: random texts of
// line feeds, carriage returns and letters read in random pieces.
TEST(ReviewFileTest, LinesAreTheScannersForAnyPieces) {
  // A fixed seed makes every round repeat the same way.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const size_t size = rng() % 600;
    // Only a, b, carriage return and line feed, so CRLF pairs, lone carriage returns and empty
    // lines are all common.
    for (size_t i = 0; i < size; ++i) input.push_back("ab\r\n"[rng() % 4]);
    std::vector<size_t> pieces;
    // Piece sizes run from 1 to 40, so pieces often split a CRLF pair.
    for (int k = 0; k < 4; ++k) pieces.push_back(1 + rng() % 40);
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<std::string> expected;
    auto scanned = NewMemoryReader(input);
    Scanner scanner(*scanned);
    while (scanner.Scan()) expected.emplace_back(scanner.Text());
    PiecewiseReader in(input, pieces);
    // Handed over by a writer, in other pieces.
    ReviewLinesBuilder appended;
    // Pieces are taken from the same cycle, with substr cutting the last one short at the end of
    // the input.
    for (size_t at = 0, k = 0; at < input.size(); at += pieces[k++ % pieces.size()]) {
      appended.Append(std::string_view(input).substr(at, pieces[k % pieces.size()]));
    }
    // Both the reader-fed and the appended buffers must match the Scanner, line for line.
    for (const ReviewLines& lines : {ReadReviewLines(in), appended.Finish(std::nullopt)}) {
      EXPECT_FALSE(lines.read_error);
      ASSERT_EQ(lines.Size(), expected.size());
      for (size_t i = 0; i < lines.Size(); ++i) {
        EXPECT_EQ(lines.Line(i), expected[i]);
        EXPECT_EQ(lines.text[lines.ends[i]], '\n');
      }
    }
  }
}

// A line, carriage return included, fits below the Scanner's limit; at the
// limit the reading fails with the lines before it kept, also when the long
// line is the last and has no line feed.
TEST(ReviewFileTest, LineLimitIsTheScanners) {
  // A line counts its carriage return toward the limit. limit - 2 bytes plus the carriage return
  // still fit, but limit - 1 plus one fail, as does a line of limit bytes.
  const size_t limit = Scanner::kMaxLine;
  const struct {
    const char* name;
    std::string input;
    size_t lines;
    bool fails;
  } cases[] = {
      {"one byte under", "a\n" + std::string(limit - 1, 'x') + "\nb\n", 3, false},
      {"under with its carriage return", "a\n" + std::string(limit - 2, 'x') + "\r\n", 2, false},
      {"at the limit", "a\n" + std::string(limit, 'x') + "\nb\n", 1, true},
      {"at the limit with a carriage return", "a\n" + std::string(limit - 1, 'x') + "\r\n", 1,
       true},
      {"last line at the limit", "a\n" + std::string(limit, 'x'), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One large read, then 7-byte reads, so the long line arrives over many reads.
    PiecewiseReader in(c.input, {1 << 20, 7});
    const ReviewLines lines = ReadReviewLines(in);
    // In the failing cases only "a", the line before the long one, is kept.
    EXPECT_EQ(lines.Size(), c.lines);
    EXPECT_EQ(lines.Line(0), "a");
    ASSERT_EQ(lines.read_error.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(lines.read_error->Message(), "token too long");
    }
  }
}

// A read failure ends the reading; the lines before it stay.
TEST(ReviewFileTest, ReadFailureKeepsTheLinesBeforeIt) {
  std::string gz;
  {
    auto w = NewGzipWriter(NewStringWriter(&gz));
    ASSERT_TRUE(w->Write("first\nsecond\n" + std::string(200000, 'x') + "\n"));
    ASSERT_TRUE(w->Close());
  }
  // Cutting off 8 bytes removes the gzip trailer (CRC-32 and size), so decompression fails at the
  // end of the data.
  gz.resize(gz.size() - 8);
  auto in = NewGzipReader(NewMemoryReader(gz));
  const ReviewLines lines = ReadReviewLines(*in);
  ASSERT_TRUE(lines.read_error);
  EXPECT_EQ(lines.read_error->Message(), "gzip: unexpected EOF");
  // At least the two first lines must be kept; whether the long line also arrives before the error
  // is not fixed.
  ASSERT_GE(lines.Size(), 2u);
  EXPECT_EQ(lines.Line(0), "first");
  EXPECT_EQ(lines.Line(1), "second");
}

TEST(ReviewFileTest, DecompressByNameReadsTheGzipHeaderAtOnce) {
  const std::string plain_text = "{\"invariant\":\"a\"}\n";
  // With a .gz name the header is checked when the reader is made, so plain text fails here before
  // any read.
  EXPECT_EQ(DecompressByName("a.json.gz", NewMemoryReader(plain_text)).error().Message(),
            "gzip: invalid header");
  // Without .gz the bytes pass through unchanged.
  auto plain = DecompressByName("a.json", NewMemoryReader(plain_text));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*ReadAll(**plain), plain_text);
  std::string gz;
  {
    auto w = NewGzipWriter(NewStringWriter(&gz));
    ASSERT_TRUE(w->Write("packed"));
    ASSERT_TRUE(w->Close());
  }
  auto packed = DecompressByName("a.gz", NewMemoryReader(gz));
  ASSERT_TRUE(packed);
  EXPECT_EQ(*ReadAll(**packed), "packed");
}

}  // namespace
}  // namespace rv::formats
