// Review list lines: writing and reading the compact JSON form; the
// journal's four-blank form.
//
// The reading benchmarks report the line bytes read per second on one
// thread. BM_ReadReviewLines parses each line into a record of its own on
// the heap; BM_LoadReviewLines reads as the loader does: the lines in a
// padded buffer, the records in one arena. With RV_BENCH_REVIEWS=FILE (a
// review file, e.g. from gen_reviews.py) the *File benchmarks do the same
// with that file's lines and records. BM_WriteJournal writes a journal of
// 20,000 update actions on one thread (the direct writer, then the
// reflection writer it replaces); BM_WriteJournalThreads on every usable
// processor. BM_ReadStreamCorruptLength reads review streams whose first
// length claims far more than the few bytes that follow (what a corrupt or
// hostile stream gives), each with a reader of its own: its cost should be
// that of the bytes, not of the length. BM_ShowManyKeyReply shows a JSON
// reply of one object with N keys (40,000 keys: 440 KB) as a debug record
// does (parsed, masked, indented); its cost should grow with the reply, not
// with the square of its keys. BM_ReadStreamLengthPastLimit reads a stream
// whose first length is past the largest record (2 GiB) and whose record's
// bytes all follow: it should cost the length alone, whatever follows it
// ("bytes_read" counts what the reader took). BM_ReadManyKeyRecord reads
// the JSON, TOML or YAML form of a record whose JSON column holds one object
// of N keys (80,000 keys: 880 KB): its cost should grow with the text,
// not with the square of its keys.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "formats/fast_json_writer.h"
#include "formats/proto_json.h"
#include "formats/review_file.h"
#include "formats/review_stream.h"
#include "net/debug_record.h"
#include "server/db/startup.h"
#include "server/db/tables.h"

namespace {

proto::Review MakeReview(int i) {
  proto::Review r;
  r.set_invariant("inv-" + std::to_string(i) + "-6f1c0a9e2b");
  r.set_id(100000 + i);
  auto* d = r.mutable_review_data();
  d->set_status("Confirmed");
  d->set_severity("Major");
  d->set_action("Fix required");
  d->set_created_by("reviewer");
  d->mutable_create_ts()->set_seconds(1715000000 + i);
  for (int k = 0; k < 2; ++k) {
    auto* l = r.add_locations();
    l->set_warnclass("NULL_DEREF.RETURN");
    l->set_file("src/module" + std::to_string(i % 50) + "/file" + std::to_string(k) + ".c");
    l->set_line(10 + i % 900);
    l->set_function("handle_request_" + std::to_string(i % 30));
    l->set_mtid("mt-42");
    l->set_tool("analyzer");
    l->set_lang("c");
    l->set_content_hash(std::string(16, static_cast<char>(i)));
  }
  r.add_comments()->set_text("checked by hand, see ticket " + std::to_string(i));
  return r;
}

void BM_WriteReviewLines(benchmark::State& state) {
  std::vector<proto::Review> reviews;
  for (int i = 0; i < 1000; ++i) reviews.push_back(MakeReview(i));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    for (const auto& r : reviews) (void)rv::formats::AppendReviewLine(r, &out);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteReviewLines);

void BM_ReadReviewLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    std::string line;
    (void)rv::formats::AppendReviewLine(MakeReview(i), &line);
    line.pop_back();
    lines.push_back(line);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      proto::Review r;
      (void)rv::formats::ParseReviewLine(line, &r);
      bytes += line.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadReviewLines);

// Loads the lines as the loader does: parsed in place from one padded
// buffer into records of one arena.
void LoadLines(benchmark::State& state, const rv::formats::ReviewLines& lines) {
  size_t bytes = 0;
  for (auto _ : state) {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 64 << 10;
    options.max_block_size = 4 << 20;
    google::protobuf::Arena arena(options);
    for (size_t i = 0; i < lines.Size(); ++i) {
      auto* r = google::protobuf::Arena::CreateMessage<proto::Review>(&arena);
      (void)rv::formats::ParseReviewLine(lines.Line(i), r, rv::formats::Padding::kPadded);
      bytes += lines.Line(i).size() + 1;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.Size()));
}

rv::formats::ReviewLines LinesOf(const std::string& text) {
  auto in = rv::NewMemoryReader(text);
  return rv::formats::ReadReviewLines(*in);
}

void BM_LoadReviewLines(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) (void)rv::formats::AppendReviewLine(MakeReview(i), &text);
  LoadLines(state, LinesOf(text));
}
BENCHMARK(BM_LoadReviewLines);

// A journal as replicate writes it: an update per pair, old and new markup.
proto::ReviewModificationJournal MakeJournal() {
  proto::ReviewModificationJournal j;
  for (int i = 0; i < 20000; ++i) {
    const proto::Review r = MakeReview(i);
    auto* a = j.add_actions();
    a->set_source_invariant(r.invariant());
    a->set_target_invariant(r.invariant());
    a->set_rule("unprocessed() && match_loc(warnclass, file, function, mtid)");
    a->set_source_id(r.id());
    a->set_target_id(r.id() + 7);
    a->mutable_old()->set_status("Undecided");
    a->mutable_old()->set_severity("Unspecified");
    a->mutable_old()->set_action("Undecided");
    *a->mutable_new_() = r.review_data();
  }
  return j;
}

void WriteJournal(benchmark::State& state, size_t workers, bool reflection) {
  const proto::ReviewModificationJournal journal = MakeJournal();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> parts;
    if (reflection) {
      parts.push_back(*rv::formats::MessageToJson(journal, {.indent = 4}));
    } else {
      (void)rv::formats::WriteJournalJson(
          journal,
          [&](std::string& piece) -> rv::Result<void> {
            parts.push_back(std::move(piece));
            return {};
          },
          workers);
    }
    for (const auto& part : parts) bytes += part.size();
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * journal.actions_size());
}

// One thread: workers = 1 with a list this long hands the actions to one
// worker while the calling thread only collects them.
void BM_WriteJournal(benchmark::State& state) { WriteJournal(state, 1, false); }
BENCHMARK(BM_WriteJournal)->UseRealTime();
void BM_WriteJournalReflection(benchmark::State& state) { WriteJournal(state, 0, true); }
BENCHMARK(BM_WriteJournalReflection);
void BM_WriteJournalThreads(benchmark::State& state) { WriteJournal(state, 0, false); }
BENCHMARK(BM_WriteJournalThreads)->UseRealTime();

void BM_ReadStreamCorruptLength(benchmark::State& state) {
  const auto claimed = static_cast<uint32_t>(state.range(0));
  std::string stream;
  for (int shift = 0; shift < 32; shift += 8) stream.push_back(static_cast<char>(claimed >> shift));
  stream +=
      "\x0a\x03"
      "abc";
  for (auto _ : state) {
    auto in = rv::NewMemoryReader(stream);
    rv::formats::ReviewStreamReader reader(*in);
    benchmark::DoNotOptimize(reader.NextRecord());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadStreamCorruptLength)->Arg(100000)->Arg(500000)->Arg(0xFFFFFFFF);

// {"k00000":0,"k00001":1,...}: one object of N keys, 11 bytes each (a
// reply's body, or a record's JSON column).
std::string ManyKeyReply(int64_t keys) {
  std::string body = "{";
  char member[32];
  for (int64_t i = 0; i < keys; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%05lld\":%lld", i > 0 ? "," : "",
                  static_cast<long long>(i), static_cast<long long>(i % 10));
    body += member;
  }
  return body + "}";
}

void BM_ShowManyKeyReply(benchmark::State& state) {
  const std::string body = ManyKeyReply(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(rv::net::ShowBody("application/json", body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShowManyKeyReply)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

// A record's length, then the record's bytes, made as they are read.
class LongRecordReader final : public rv::ByteReader {
 public:
  explicit LongRecordReader(uint32_t length) : length_(length) {}
  rv::Result<size_t> Read(char* buf, size_t n) override {
    const uint64_t total = uint64_t{rv::formats::kStreamLengthBytes} + length_;
    n = static_cast<size_t>(std::min<uint64_t>(n, total - given_));
    std::memset(buf, 0, n);
    for (size_t i = 0; i < n && given_ + i < rv::formats::kStreamLengthBytes; ++i)
      buf[i] = static_cast<char>(length_ >> (8 * (given_ + i)));
    given_ += n;
    return n;
  }
  uint64_t Given() const { return given_; }

 private:
  uint32_t length_;
  uint64_t given_ = 0;
};

void BM_ReadManyKeyRecord(benchmark::State& state, rv::db::TextForm form) {
  static const bool started = [] {
    rv::db::StartUp();
    return true;
  }();
  (void)started;
  rv::db::CopyAction action;
  action.Details = rv::db::Json{ManyKeyReply(state.range(0))};
  const auto text = action.ToText(form);
  if (!text) {
    state.SkipWithError(text.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    rv::db::CopyAction read;
    auto done = read.FromText(form, *text);
    if (!done) state.SkipWithError(done.error().Message().c_str());
    benchmark::DoNotOptimize(read.Details.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK_CAPTURE(BM_ReadManyKeyRecord, json, rv::db::TextForm::kJson)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadManyKeyRecord, toml, rv::db::TextForm::kToml)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadManyKeyRecord, yaml, rv::db::TextForm::kYaml)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond);

void BM_ReadStreamLengthPastLimit(benchmark::State& state) {
  uint64_t read = 0;
  for (auto _ : state) {
    LongRecordReader in(uint32_t{rv::formats::kMaxStreamRecord} + 1);
    rv::formats::ReviewStreamReader reader(in);
    benchmark::DoNotOptimize(reader.NextRecord());
    read += in.Given();
  }
  state.counters["bytes_read"] =
      benchmark::Counter(static_cast<double>(read), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadStreamLengthPastLimit);

// The lines of the file named by RV_BENCH_REVIEWS.
const rv::formats::ReviewLines& FileLines() {
  static const rv::formats::ReviewLines lines = [] {
    const char* path = std::getenv("RV_BENCH_REVIEWS");
    if (path == nullptr) return rv::formats::ReviewLines{};
    auto opened = rv::OpenFileReader(path);
    if (!opened) return rv::formats::ReviewLines{};
    auto in = rv::formats::DecompressByName(path, std::move(*opened));
    if (!in) return rv::formats::ReviewLines{};
    return rv::formats::ReadReviewLines(**in);
  }();
  return lines;
}

void BM_LoadReviewLinesFile(benchmark::State& state) { LoadLines(state, FileLines()); }

void BM_WriteReviewLinesFile(benchmark::State& state) {
  const rv::formats::ReviewLines& lines = FileLines();
  std::vector<proto::Review> reviews(lines.Size());
  for (size_t i = 0; i < lines.Size(); ++i)
    (void)rv::formats::ParseReviewLine(lines.Line(i), &reviews[i]);
  size_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& r : reviews) (void)rv::formats::AppendReviewLine(r, &out);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * reviews.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("RV_BENCH_REVIEWS")) {
    benchmark::RegisterBenchmark("BM_LoadReviewLinesFile", BM_LoadReviewLinesFile);
    benchmark::RegisterBenchmark("BM_WriteReviewLinesFile", BM_WriteReviewLinesFile);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
