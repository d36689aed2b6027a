// Review list lines: writing and reading the compact JSON form.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "formats/review_file.h"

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

}  // namespace

BENCHMARK_MAIN();
