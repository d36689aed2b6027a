#include "client/review_lines.h"

#include <google/protobuf/arena.h>

#include <memory>

#include "base/parallel.h"

namespace rv::client {

ParsedLines ParseReviewLines(const formats::ReviewLines& lines) {
  ParsedLines parsed;
  parsed.reviews.resize(lines.Size());
  parsed.failures.assign(lines.Size(), std::nullopt);
  // The list's records live in one arena that each record shares: big blocks
  // instead of a heap allocation per string, and one release at the end.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 4 << 20;
  auto arena = std::make_shared<google::protobuf::Arena>(options);
  constexpr size_t kChunk = 256;
  ParallelFor(lines.Size(), static_cast<size_t>(ProcessorCount()), kChunk, [&](size_t i) {
    engine::ReviewPtr review(arena,
                             google::protobuf::Arena::CreateMessage<proto::Review>(arena.get()));
    if (auto done = formats::ParseReviewLine(lines.Line(i), review.get(), /*padded=*/true); !done) {
      parsed.failures[i] = done.error();
    }
    parsed.reviews[i] = std::move(review);
  });
  return parsed;
}

}  // namespace rv::client
