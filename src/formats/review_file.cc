#include "formats/review_file.h"

#include <cstring>

#include "base/gzip.h"
#include "base/scanner.h"
#include "formats/fast_json_reader.h"
#include "formats/fast_json_writer.h"
#include "formats/proto_json.h"

namespace rv::formats {
namespace {

// Room for the first lines of a list; it grows by appending.
constexpr size_t kInitialLineRoom = 1024;
// The line buffer of an input of unknown size starts at 1 MiB and doubles
// when full.
constexpr size_t kFirstRead = 1 << 20;

}  // namespace

bool IsGzipName(std::string_view name) { return name.size() >= 3 && name.ends_with(".gz"); }

std::unique_ptr<ByteWriter> CompressByName(std::string_view name, std::unique_ptr<ByteWriter> out) {
  if (IsGzipName(name)) return NewParallelGzipWriter(std::move(out));
  return out;
}

Result<std::unique_ptr<ByteReader>> DecompressByName(std::string_view name,
                                                     std::unique_ptr<ByteReader> in) {
  if (IsGzipName(name)) return OpenGzipReader(std::move(in));
  return in;
}

Result<void> AppendReviewLine(const proto::Review& review, std::string* out) {
  RV_TRY(AppendReviewJson(review, out));
  out->push_back('\n');
  return {};
}

Result<void> ParseReviewLine(std::string_view line, proto::Review* review, Padding padding) {
  review->Clear();
  if (FastReviewFromJson(line, review, padding)) return {};
  // Anything the fast reader leaves (and every error) is protobuf's to decide.
  return MessageFromJson(line, review);
}

std::string_view ReviewLines::Line(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends[i - 1] + 1;
  return std::string_view(text).substr(begin, ends[i] - begin);
}

ReviewLinesBuilder::ReviewLinesBuilder(size_t size_hint) {
  lines_.ends.reserve(kInitialLineRoom);
  // Room for the whole input and the padding when its size is known, so
  // that the end is found without growing the buffer.
  GrowTo(size_hint ? size_hint + kReviewLinePadding + 1 : kFirstRead);
}

void ReviewLinesBuilder::GrowTo(size_t size) {
  lines_.text.resize_and_overwrite(size, [](char*, size_t n) { return n; });
}

std::span<char> ReviewLinesBuilder::Room() {
  std::string& text = lines_.text;
  if (filled_ == text.size()) GrowTo(text.size() * 2);
  return {text.data() + filled_, text.size() - filled_};
}

void ReviewLinesBuilder::Added(size_t n) {
  filled_ += n;
  SplitLines(InputEnd::kMore);
}

void ReviewLinesBuilder::Append(std::string_view data) {
  // After a failure nothing more is kept, but the input is still taken.
  while (!data.empty() && !lines_.read_error) {
    std::span<char> room = Room();
    const size_t n = std::min(room.size(), data.size());
    std::memcpy(room.data(), data.data(), n);
    data.remove_prefix(n);
    Added(n);
  }
}

void ReviewLinesBuilder::SplitLines(InputEnd end) {
  // Lines are found in place; a carriage return before a line feed is
  // dropped by moving the rest of the line left, so files without them move
  // nothing.
  if (lines_.read_error) return;
  char* base = lines_.text.data();
  for (;;) {
    const void* nl = std::memchr(base + scanned_, '\n', filled_ - scanned_);
    size_t len;
    size_t next;
    if (nl) {
      const size_t at = static_cast<const char*>(nl) - base;
      len = at - line_at_;
      next = at + 1;
    } else if (end == InputEnd::kReached && line_at_ < filled_) {
      len = filled_ - line_at_;  // a last line without a line feed
      next = filled_;
    } else {
      break;
    }
    if (len >= Scanner::kMaxLine) {
      lines_.read_error = Error("token too long");
      return;
    }
    if (len && base[line_at_ + len - 1] == '\r') --len;
    if (kept_ != line_at_) std::memmove(base + kept_, base + line_at_, len);
    kept_ += len;
    lines_.ends.push_back(kept_);
    base[kept_++] = '\n';
    line_at_ = scanned_ = next;
  }
  scanned_ = filled_;
  if (filled_ - line_at_ >= Scanner::kMaxLine) lines_.read_error = Error("token too long");
}

size_t ReviewLinesBuilder::PaddedLines() const {
  // Bytes before kept_ are final: the next lines are moved to kept_ and
  // read into the room after filled_.
  size_t n = lines_.ends.size();
  while (n > 0 && lines_.ends[n - 1] + 1 + kReviewLinePadding > kept_) --n;
  return n;
}

void ReviewLinesBuilder::DropLines(size_t n) {
  if (n == 0) return;
  const size_t begin = lines_.ends[n - 1] + 1;  // after the line feed of line n - 1
  std::memmove(lines_.text.data(), lines_.text.data() + begin, filled_ - begin);
  lines_.ends.erase(lines_.ends.begin(), lines_.ends.begin() + static_cast<ptrdiff_t>(n));
  for (size_t& end : lines_.ends) end -= begin;
  line_at_ -= begin;
  kept_ -= begin;
  filled_ -= begin;
  scanned_ -= begin;
}

ReviewLines ReviewLinesBuilder::Finish(std::optional<Error> read_error) {
  if (read_error && !lines_.read_error) {
    lines_.read_error = std::move(read_error);
  } else {
    SplitLines(InputEnd::kReached);
  }
  lines_.text.resize(kept_);
  lines_.text.append(kReviewLinePadding, '\0');
  ReviewLines done = std::move(lines_);
  lines_ = ReviewLines{};
  return done;
}

ReviewLines ReadReviewLines(ByteReader& in, size_t size_hint,
                            const std::function<Reading(ReviewLinesBuilder&)>& full) {
  ReviewLinesBuilder builder(size_hint);
  while (!builder.Failed()) {
    if (full && builder.RoomMoves() && full(builder) == Reading::kStop) return ReviewLines{};
    std::span<char> room = builder.Room();
    auto got = in.Read(room.data(), room.size());
    if (!got) return builder.Finish(std::move(got).error());
    if (*got == 0) break;
    builder.Added(*got);
  }
  return builder.Finish(std::nullopt);
}

}  // namespace rv::formats
