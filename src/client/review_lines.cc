#include "client/review_lines.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "base/channel.h"
#include "base/parallel.h"
#include "base/worker_pool.h"

namespace rv::client {
namespace {

using google::protobuf::Arena;

// Lines parsed as one piece of work.
constexpr size_t kChunk = 256;

// The list's records live in one arena that each record shares: big blocks
// instead of a heap allocation per string, and one release at the end.
std::shared_ptr<Arena> NewListArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 4 << 20;
  return std::make_shared<Arena>(options);
}

// Parses lines count lines, line(i) the i-th, padded, into reviews[i] and
// failures[i]. The records of one call share the arena through one owner of
// their own, so that taking and dropping references to records (every copy
// of a list) counts in one of many counters, not all threads in one.
template <typename LineOf>
void ParseChunk(size_t count, const LineOf& line, const std::shared_ptr<Arena>& arena,
                engine::ReviewPtr* reviews, std::optional<Error>* failures) {
  const auto owner = std::make_shared<std::shared_ptr<Arena>>(arena);
  for (size_t i = 0; i < count; ++i) {
    engine::ReviewPtr review(owner, Arena::CreateMessage<proto::Review>(arena.get()));
    if (auto done = formats::ParseReviewLine(line(i), review.get(), formats::Padding::kPadded);
        !done) {
      failures[i] = done.error();
    }
    reviews[i] = std::move(review);
  }
}

// Parses lines [from, lines.Size()) into parsed (sized for all), on every core.
void ParseRest(const formats::ReviewLines& lines, size_t from, const std::shared_ptr<Arena>& arena,
               ParsedLines* parsed) {
  const size_t rest = lines.Size() - from;
  ParallelFor(
      (rest + kChunk - 1) / kChunk, static_cast<size_t>(ProcessorCount()), 1, [&](size_t chunk) {
        const size_t first = from + chunk * kChunk;
        ParseChunk(
            std::min(kChunk, lines.Size() - first), [&](size_t i) { return lines.Line(first + i); },
            arena, &parsed->reviews[first], &parsed->failures[first]);
      });
}

// How much is read at a time while the parsing threads go through what came
// before.
constexpr size_t kReadPiece = 4 << 20;

}  // namespace

ParsedLines ParseReviewLines(const formats::ReviewLines& lines) {
  ParsedLines parsed;
  parsed.reviews.resize(lines.Size());
  parsed.failures.assign(lines.Size(), std::nullopt);
  ParseRest(lines, 0, NewListArena(), &parsed);
  return parsed;
}

ReadLines ReadAndParseReviewLines(ByteReader& in, size_t size_hint, size_t overlap_from) {
  if (size_hint < overlap_from) {
    ReadLines read{.lines = formats::ReadReviewLines(in, size_hint)};
    read.parsed = ParseReviewLines(read.lines);
    return read;
  }
  // The lines final so far are parsed by pool threads while this one reads
  // on. Each piece of work holds its lines' text in place and its own
  // results; the pieces are joined in line order at the end. Should the
  // buffer have to move (the file grew since its size was taken), the
  // helpers finish what they were given first (and this thread what no
  // helper took), and the rest is parsed after the reading.
  const std::shared_ptr<Arena> arena = NewListArena();
  struct Piece {
    size_t first;  // line number
    std::vector<std::string_view> lines;
    std::vector<engine::ReviewPtr> reviews;
    std::vector<std::optional<Error>> failures;
  };
  auto parse = [&](Piece& p) {
    p.reviews.resize(p.lines.size());
    p.failures.resize(p.lines.size());
    ParseChunk(
        p.lines.size(), [&](size_t i) { return p.lines[i]; }, arena, p.reviews.data(),
        p.failures.data());
  };
  std::vector<std::unique_ptr<Piece>> pieces;
  Channel<Piece*> work(std::numeric_limits<size_t>::max());
  Helpers helpers(static_cast<size_t>(std::max(ProcessorCount() - 1, 1)), [&] {
    while (std::optional<Piece*> piece = work.Receive()) parse(**piece);
  });
  // On every way out (an exception too), the helpers' wait ends first.
  struct CloseFirst {
    Channel<Piece*>& work;
    ~CloseFirst() { work.Close(); }
  } close_first{work};
  bool overlapping = true;
  auto stop_helpers = [&] {
    work.Close();
    helpers.Join();  // every piece a helper received is parsed
    while (std::optional<Piece*> piece = work.TryReceive()) parse(**piece);
    overlapping = false;
  };
  formats::ReviewLinesBuilder builder(size_hint);
  size_t handed = 0;  // lines given to the helpers
  auto hand_over = [&] {
    for (const size_t padded = builder.PaddedLines(); handed < padded;) {
      auto piece = std::make_unique<Piece>();
      piece->first = handed;
      const size_t end = std::min(padded, handed + kChunk);
      for (; handed < end; ++handed) piece->lines.push_back(builder.LineFound(handed));
      Piece* sent = piece.get();
      pieces.push_back(std::move(piece));
      work.Send(sent);
    }
  };
  std::optional<Error> read_error;
  while (!builder.Failed()) {
    if (overlapping && builder.RoomMoves()) stop_helpers();
    std::span<char> room = builder.Room();
    if (overlapping) room = room.first(std::min(room.size(), kReadPiece));
    auto got = in.Read(room.data(), room.size());
    if (!got) {
      read_error = std::move(got).error();
      break;
    }
    if (*got == 0) break;
    builder.Added(*got);
    if (overlapping) hand_over();
  }
  if (overlapping) stop_helpers();
  ReadLines read{.lines = builder.Finish(std::move(read_error))};
  const size_t total = read.lines.Size();
  read.parsed.reviews.resize(total);
  read.parsed.failures.resize(total);
  for (const auto& p : pieces) {
    std::ranges::move(p->reviews, read.parsed.reviews.begin() + static_cast<ptrdiff_t>(p->first));
    std::ranges::move(p->failures, read.parsed.failures.begin() + static_cast<ptrdiff_t>(p->first));
  }
  ParseRest(read.lines, handed, arena, &read.parsed);
  return read;
}

}  // namespace rv::client
