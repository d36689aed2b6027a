#include "client/review_lines.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/parallel.h"

namespace rv::client {
namespace {

using google::protobuf::Arena;

// Lines parsed as one piece of work: small enough that the last pieces of a
// block spread over the cores too.
constexpr size_t kChunk = 128;

// The list's records live in one arena that each record shares: big blocks
// instead of a heap allocation per string, and one release at the end.
std::shared_ptr<Arena> NewListArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 4 << 20;
  return std::make_shared<Arena>(options);
}

// Parses `count` lines, line(i) the i-th (padded), on every core, appending
// their records to out->reviews and their failures to out->failures; line i
// is numbered first + i. The records of one piece of work share the arena
// through one owner of their own, so that taking and dropping references to
// records (every copy of a list) counts in one of many counters, not all
// threads in one. With ReadUntil::kFirstFailure the lines after the first
// failure found so far are left alone (their pieces may run before the
// failing one's), and only the records up to the first failing line and its
// failure are kept. Returns whether a line failed.
template <typename LineOf>
bool ParseInto(size_t count, const LineOf& line, size_t first, const std::shared_ptr<Arena>& arena,
               ReadUntil until, ParsedLines* out) {
  const size_t at = out->reviews.size();
  out->reviews.resize(at + count);
  const size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<std::vector<LineFailure>> failed(chunks);
  const bool stop = until == ReadUntil::kFirstFailure;
  // The least index of a failing line found so far (count: none). Every
  // line before it is parsed: only a line past a failing one is skipped.
  std::atomic<size_t> first_failed = count;
  ParallelFor(chunks, static_cast<size_t>(ProcessorCount()), 1, [&](size_t chunk) {
    const auto owner = std::make_shared<std::shared_ptr<Arena>>(arena);
    for (size_t i = chunk * kChunk; i < std::min(count, (chunk + 1) * kChunk); ++i) {
      if (stop && i > first_failed.load(std::memory_order_relaxed)) return;
      engine::ReviewPtr review(owner, Arena::CreateMessage<proto::Review>(arena.get()));
      const std::string_view text = line(i);
      if (auto done = formats::ParseReviewLine(text, review.get(), formats::Padding::kPadded);
          !done) {
        failed[chunk].push_back({first + i, std::move(done).error(), Excerpt(text)});
        if (stop) {
          size_t least = first_failed.load(std::memory_order_relaxed);
          while (i < least && !first_failed.compare_exchange_weak(least, i)) {
          }
        }
      }
      out->reviews[at + i] = std::move(review);
      if (stop && !failed[chunk].empty()) return;
    }
  });
  bool any_failed = false;
  for (auto& chunk : failed) {
    if (chunk.empty()) continue;
    if (stop) {
      // Pieces are in line order, and each stopped at its first failure.
      out->reviews.resize(at + (chunk.front().line - first) + 1);
      out->failures.push_back(std::move(chunk.front()));
      return true;
    }
    any_failed = true;
    std::ranges::move(chunk, std::back_inserter(out->failures));
  }
  return any_failed;
}

}  // namespace

ParsedLines ParseReviewLines(const formats::ReviewLines& lines) {
  ParsedLines parsed;
  ParseInto(
      lines.Size(), [&](size_t i) { return lines.Line(i); }, 0, NewListArena(), ReadUntil::kEnd,
      &parsed);
  return parsed;
}

ReadLines ReadAndParseReviewLines(ByteReader& in, size_t block, ReadUntil until) {
  ReadLines read;
  const std::shared_ptr<Arena> arena = NewListArena();
  size_t first = 0;  // the number of the builder's first line
  bool failed = false;
  // Each time the buffer is full, the lines final so far are parsed and
  // dropped, so that its room is used again.
  const formats::ReviewLines rest =
      formats::ReadReviewLines(in, block, [&](formats::ReviewLinesBuilder& builder) {
        const size_t n = builder.PaddedLines();
        failed = ParseInto(
            n, [&](size_t i) { return builder.LineFound(i); }, first, arena, until, &read.parsed);
        if (failed && until == ReadUntil::kFirstFailure) return formats::Reading::kStop;
        builder.DropLines(n);
        first += n;
        return formats::Reading::kGoOn;
      });
  if (failed && until == ReadUntil::kFirstFailure) return read;
  ParseInto(
      rest.Size(), [&](size_t i) { return rest.Line(i); }, first, arena, until, &read.parsed);
  read.read_error = rest.read_error;
  return read;
}

}  // namespace rv::client
