// Review list files: one Review per line in the compact JSON form, each
// followed by a line feed; gzip-compressed when the name says so.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "formats/fast_json_reader.h"
#include "proto/exchange_pub.pb.h"

namespace rv::formats {

// The name alone decides: at least three characters ending in ".gz".
bool IsGzipName(std::string_view name);

// Wraps a writer so that what is written is compressed when the name says so.
std::unique_ptr<ByteWriter> CompressByName(std::string_view name, std::unique_ptr<ByteWriter> out);
// Wraps a reader so that what is read is decompressed when the name says so.
// The gzip header is read at once: input that does not start like gzip fails
// here, not at the first read.
Result<std::unique_ptr<ByteReader>> DecompressByName(std::string_view name,
                                                     std::unique_ptr<ByteReader> in);

// Appends the review's line, line feed included.
Result<void> AppendReviewLine(const proto::Review& review, std::string* out);
// Readable bytes after a line that let ParseReviewLine read it in place.
inline constexpr size_t kReviewLinePadding = 64;
// Reads one line (without its line feed) into review. Padding::kPadded: at
// least kReviewLinePadding readable bytes follow the line in memory (saves a
// copy).
Result<void> ParseReviewLine(std::string_view line, proto::Review* review,
                             Padding padding = Padding::kNone);

// The lines of a list in one buffer, each followed by its line feed and the
// last also by kReviewLinePadding readable bytes, so that every line can be
// parsed in place (ParseReviewLine with Padding::kPadded).
struct ReviewLines {
  std::string text;
  std::vector<size_t> ends;         // where each line ends in text
  std::optional<Error> read_error;  // the failure that ended the reading early

  size_t Size() const { return ends.size(); }
  std::string_view Line(size_t i) const;
};
// Builds the lines of an input handed over in pieces, by the Scanner's
// rules: either written into Room() and counted by Added, or copied by
// Append. A line over the Scanner's limit ends the lines (read_error "token
// too long"); what comes after it is taken and dropped.
class ReviewLinesBuilder {
 public:
  // size_hint: the input's size if known, else 0; the buffer is then
  // allocated once.
  explicit ReviewLinesBuilder(size_t size_hint = 0);

  // Where the next bytes go (never empty).
  std::span<char> Room();
  // n bytes were written at the start of Room().
  void Added(size_t n);
  void Append(std::string_view data);
  bool Failed() const { return lines_.read_error.has_value(); }
  // While reading, line i of the lines found so far. The first PaddedLines()
  // of them are final and followed by at least kReviewLinePadding final bytes, so
  // they can be parsed in place (ParseReviewLine with Padding::kPadded) by other
  // threads while the reading goes on, until the buffer moves: the next
  // Room() when RoomMoves(), or Finish.
  std::string_view LineFound(size_t i) const { return lines_.Line(i); }
  size_t PaddedLines() const;
  bool RoomMoves() const { return filled_ == lines_.text.size(); }
  // Forgets the first n lines (n at most PaddedLines(): the caller is done
  // with them) and moves what follows them to the front, so that a reader
  // of a long input reuses one buffer. Line i is then what line n + i was.
  void DropLines(size_t n);
  // The end of the input, or the failure that ended it early (the lines
  // before it are kept). The builder is then empty.
  ReviewLines Finish(std::optional<Error> read_error);

 private:
  void GrowTo(size_t size);
  // kReached: a last line without a line feed is a line too.
  enum class InputEnd : uint8_t { kMore, kReached };
  void SplitLines(InputEnd end);

  ReviewLines lines_;
  size_t line_at_ = 0;  // where the line being read starts in the text
  size_t kept_ = 0;     // text[0, kept_) holds the finished lines
  size_t filled_ = 0;   // text[0, filled_) is input
  size_t scanned_ = 0;  // text[line_at_, scanned_) has no line feed
};

// What the reader of a full buffer wants next.
enum class Reading : uint8_t {
  kGoOn,
  kStop,  // it has what it needs (a line it cannot take): read no further
};
// Reads lines to the end of the input by the Scanner's rules. A read failure
// (a line over the limit, a broken gzip stream) ends the reading: the lines
// before it are kept, and it is read_error. size_hint: the input's size if
// known (a plain file's), else 0; the buffer is then allocated once.
// full, when set, is called each time the buffer is full, before it would
// grow: a reader done with the lines so far drops them there
// (ReviewLinesBuilder::DropLines), and the buffer is used again. When it
// answers kStop, nothing more is read and no lines are returned.
ReviewLines ReadReviewLines(ByteReader& in, size_t size_hint = 0,
                            const std::function<Reading(ReviewLinesBuilder&)>& full = {});

}  // namespace rv::formats
