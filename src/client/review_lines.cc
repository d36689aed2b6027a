#include "client/review_lines.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <memory>

#include "base/parallel.h"

namespace rv::client {

ParsedLines ParseReviewLines(const formats::ReviewLines& lines) {
  ParsedLines parsed;
  parsed.reviews.resize(lines.Size());
  parsed.failures.assign(lines.Size(), std::nullopt);
  // The list's records live in one arena that each record shares: big blocks
  // instead of a heap allocation per string, and one release at the end.
  // The records of a chunk share the arena through one owner of their own,
  // so that taking and dropping references to records (every copy of a
  // list) counts in one of many counters, not all threads in one.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 4 << 20;
  auto arena = std::make_shared<google::protobuf::Arena>(options);
  constexpr size_t kChunk = 256;
  const size_t chunks = (lines.Size() + kChunk - 1) / kChunk;
  ParallelFor(chunks, static_cast<size_t>(ProcessorCount()), 1, [&](size_t chunk) {
    const auto owner = std::make_shared<std::shared_ptr<google::protobuf::Arena>>(arena);
    for (size_t i = chunk * kChunk; i < std::min(lines.Size(), (chunk + 1) * kChunk); ++i) {
      engine::ReviewPtr review(owner,
                               google::protobuf::Arena::CreateMessage<proto::Review>(arena.get()));
      if (auto done = formats::ParseReviewLine(lines.Line(i), review.get(), /*padded=*/true);
          !done) {
        parsed.failures[i] = done.error();
      }
      parsed.reviews[i] = std::move(review);
    }
  });
  return parsed;
}

}  // namespace rv::client
