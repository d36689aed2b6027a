#include "client/result_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/gzip.h"
#include "base/logger.h"
#include "formats/proto_json.h"
#include "support/formats/exchange_texts.h"
#include "support/temp_folder.h"

namespace rv::client {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

engine::ReviewList TwoReviews() {
  auto a = std::make_shared<proto::Review>();
  a->set_invariant("a");
  a->set_id(1);
  auto b = std::make_shared<proto::Review>();
  b->set_invariant("b");
  b->set_id(2);
  return {a, b};
}

TEST(ResultWriterTest, WritesJsonLinesPlainOrGzipByName) {
  const test_support::TempFolder folder("rv-result");
  const std::string dir = folder.str();
  const std::string expected =
      "{\"invariant\":\"a\",\"id\":\"1\"}\n{\"invariant\":\"b\",\"id\":\"2\"}\n";
  ASSERT_TRUE(WriteResult(Context::Background(), TwoReviews(), dir + "/r.json"));
  EXPECT_EQ(ReadFile(dir + "/r.json"), expected);
  ASSERT_TRUE(WriteResult(Context::Background(), TwoReviews(), dir + "/r.json.gz"));
  auto in = OpenGzipReader(NewMemoryReader(ReadFile(dir + "/r.json.gz")));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*ReadAll(**in), expected);
  // An empty list is an empty file, or a gzip stream of nothing.
  ASSERT_TRUE(WriteResult(Context::Background(), {}, dir + "/empty.json"));
  EXPECT_EQ(ReadFile(dir + "/empty.json"), "");
  ASSERT_TRUE(WriteResult(Context::Background(), {}, dir + "/empty.json.gz"));
  auto empty = OpenGzipReader(NewMemoryReader(ReadFile(dir + "/empty.json.gz")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*ReadAll(**empty), "");
}

TEST(ResultWriterTest, CreatedFilesAreOpenToTheUmask) {
  const test_support::TempFolder folder("rv-result");
  const std::string path = folder.Path("mode.json");
  const mode_t old = ::umask(0);
  const bool ok = WriteResult(Context::Background(), TwoReviews(), path).has_value();
  ::umask(old);
  ASSERT_TRUE(ok);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(ResultWriterTest, FailuresToCreateOrWriteAreErrors) {
  auto missing_dir = WriteResult(Context::Background(), TwoReviews(), "/nonexistent-dir/r.json");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().Message().starts_with(
      "cannot create file /nonexistent-dir/r.json open "));
  // A full disk must not pass for a written result.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(WriteResult(Context::Background(), TwoReviews(), "/dev/full").has_value());
  }
}

// A journal big enough to be written in many pieces while it is encoded.
proto::ReviewModificationJournal BigJournal(int actions) {
  proto::ReviewModificationJournal journal;
  for (int i = 0; i < actions; ++i) {
    auto* a = journal.add_actions();
    a->set_source_invariant(std::string(200, 'a' + i % 26));
    a->set_source_id(static_cast<uint64_t>(i));
  }
  return journal;
}

// A journal that cannot be written is the end of the run: a fatal error.
// A journal that cannot be encoded leaves its file created and empty, and
// is not said to be written, wherever the failure stands; a failed write
// is returned as it is, after the line that says the journal is written.
TEST(ResultWriterTest, JournalFailuresAreFatal) {
  const test_support::TempFolder folder("rv-result");
  const std::string dir = folder.str();
  TrovirLogger saved = GlobalLogger();
  auto log = std::make_shared<StringLogSink>();
  GlobalLogger() = NewLogger({}, {log});
  const std::string says_written = "Writing modification journal to ";

  proto::ReviewModificationJournal empty;
  auto missing = WriteJournal(Context::Background(), empty, "/nonexistent-dir/j.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Kind(), ErrorKind::kFatal);
  EXPECT_EQ(missing.error().Message(),
            "Cannot write journal open /nonexistent-dir/j.json: No such file or directory");

  // Several megabytes of actions: the bad one first, in the middle, last.
  constexpr int kActions = 40'000;
  for (int bad_at : {0, kActions / 2, kActions - 1}) {
    SCOPED_TRACE(bad_at);
    proto::ReviewModificationJournal journal = BigJournal(kActions);
    journal.mutable_actions(bad_at)->set_source_invariant("\xff");
    // An earlier journal stays as it was; without one, none is made.
    const std::string path = dir + "/bad-journal.json";
    const bool earlier = bad_at != 0;
    std::filesystem::remove(path);
    if (earlier) std::ofstream(path) << "earlier";
    auto bad = WriteJournal(Context::Background(), journal, path);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Kind(), ErrorKind::kFatal);
    EXPECT_TRUE(bad.error().Message().starts_with("Cannot write journal field ") &&
                bad.error().Message().ends_with(" contains invalid UTF-8"))
        << bad.error().Message();
    EXPECT_EQ(std::filesystem::exists(path), earlier);
    if (earlier) {
      EXPECT_EQ(ReadFile(path), "earlier");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), earlier ? 1 : 0);
  }
  EXPECT_EQ(log->Text().find(says_written), std::string::npos) << log->Text();

  // Written whole: the bytes of the one-piece text, then the line.
  const proto::ReviewModificationJournal big = BigJournal(kActions);
  ASSERT_TRUE(WriteJournal(Context::Background(), big, dir + "/big-journal.json"));
  EXPECT_EQ(ReadFile(dir + "/big-journal.json"), *test_support::JournalJson(big));
  EXPECT_NE(log->Text().find(says_written + dir + "/big-journal.json"), std::string::npos);

  if (::access("/dev/full", W_OK) == 0) {
    auto full = WriteJournal(Context::Background(), big, "/dev/full");
    ASSERT_FALSE(full.has_value());
    EXPECT_NE(full.error().Kind(), ErrorKind::kFatal);
    EXPECT_NE(log->Text().find(says_written + "/dev/full"), std::string::npos);
  }
  GlobalLogger() = saved;
}

// A report long enough for its lists to be encoded on several threads,
// with escapes and Unicode in its texts.
proto::ReviewDiffReport LongReport() {
  proto::ReviewDiffReport report;
  for (int i = 0; i < 2000; ++i) {
    auto* pair = report.add_matched();
    pair->mutable_v1()->set_invariant("a" + std::to_string(i));
    pair->mutable_v1()->add_locations()->set_details("\"путь\"\t\\ \x01 " + std::to_string(i));
    pair->mutable_v2()->set_id(static_cast<uint64_t>(i) + 1);
    pair->set_rule("match_loc(file)");
    report.add_only_v1()->set_invariant("only " + std::string(static_cast<size_t>(i % 300), 'x'));
  }
  report.add_only_v2()->mutable_review_data()->set_status("Confirmed");
  return report;
}

// The streamed report is the text written whole (the reflection writer's
// for the JSON forms), plain or compressed by name, in every form.
TEST(ResultWriterTest, DiffReportIsTheWholeTextStreamed) {
  const test_support::TempFolder folder("rv-result");
  const std::string dir = folder.str();
  const proto::ReviewDiffReport report = LongReport();
  const struct {
    const char* format;
    std::string whole;
  } cases[] = {
      {"json", *formats::MessageToJson(report)},
      {"jsonf", *formats::MessageToJson(report, {.indent = 4})},
      {"text", *test_support::DiffReportText(report, "text")},
      {"xml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_TRUE(WriteDiffReport(Context::Background(), report, c.format, dir + "/report.json"));
    EXPECT_EQ(ReadFile(dir + "/report.json"), c.whole);
    ASSERT_TRUE(WriteDiffReport(Context::Background(), report, c.format, dir + "/report.json.gz"));
    auto in = OpenGzipReader(NewMemoryReader(ReadFile(dir + "/report.json.gz")));
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(*ReadAll(**in), c.whole);
  }
  ASSERT_TRUE(WriteDiffReport(Context::Background(), {}, "jsonf", dir + "/empty.json"));
  EXPECT_EQ(ReadFile(dir + "/empty.json"), "{}");
}

// A report that cannot be encoded fails with the encoder's error (fatal for
// the text form) before the output is opened: no file is created and one
// that was there keeps its bytes, wherever in the report the failure is.
// A failed write is an error.
TEST(ResultWriterTest, DiffReportThatCannotBeEncodedWritesNothing) {
  const test_support::TempFolder folder("rv-result");
  const std::string dir = folder.str();
  const struct {
    const char* name;
    std::function<void(proto::ReviewDiffReport&)> spoil;
    bool text_fails;  // the text form leaves timestamps out
  } cases[] = {
      {"first pair", [](auto& r) { r.mutable_matched(0)->set_rule("\xff"); }, true},
      {"last list", [](auto& r) { r.mutable_only_v2(0)->set_invariant("bad \xc3"); }, true},
      {"deep in a list",
       [](auto& r) { r.mutable_only_v1(1900)->add_comments()->set_text("\xed\xa0\x80"); }, true},
      {"timestamp",
       [](auto& r) { r.mutable_only_v1(1900)->add_comments()->mutable_create_ts()->set_nanos(-1); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ReviewDiffReport report = LongReport();
    c.spoil(report);
    for (const char* format : {"json", "jsonf", "text"}) {
      SCOPED_TRACE(format);
      const Result<std::string> whole = test_support::DiffReportText(report, format);
      if (std::string_view(format) == "text" && !c.text_fails) {
        EXPECT_TRUE(whole.has_value());
        continue;
      }
      ASSERT_FALSE(whole.has_value());
      for (const char* name : {"absent.json", "absent.json.gz"}) {
        const std::string path = dir + "/" + name;
        std::filesystem::remove(path);
        const Result<void> r = WriteDiffReport(Context::Background(), report, format, path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), whole.error().Message());
        EXPECT_EQ(r.error().Is(ErrorKind::kFatal), std::string_view(format) == "text");
        EXPECT_FALSE(std::filesystem::exists(path));
      }
      const std::string kept = dir + "/kept.json";
      std::ofstream(kept, std::ios::binary | std::ios::trunc) << "earlier report";
      ASSERT_FALSE(WriteDiffReport(Context::Background(), report, format, kept).has_value());
      EXPECT_EQ(ReadFile(kept), "earlier report");
    }
  }
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(
        WriteDiffReport(Context::Background(), LongReport(), "jsonf", "/dev/full").has_value());
  }
}

TEST(ResultWriterTest, ReportFileNameBesideTheResult) {
  const struct {
    const char* result;
    const char* report;
  } cases[] = {
      {"out/result.json", "out/result.html"},
      {"result", "result.html"},
      {"out.d/result", "out.d/result.html"},
      {"result.json.gz", "result.json.html"},
      {"./r.json", "r.html"},
      {"a//b/r.json", "a/b/r.html"},
      {"/abs/r.x.y", "/abs/r.x.html"},
      {"out/", "out/out.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(ReportFileName(c.result), c.report);
  }
}

}  // namespace
}  // namespace rv::client
