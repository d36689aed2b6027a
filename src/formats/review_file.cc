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

Result<std::unique_ptr<ByteReader>> OpenReviewFile(const std::string& path) {
  auto in = RV_TRY(OpenFileReader(path));
  if (IsGzipName(path)) return NewGzipReader(std::move(in));
  return in;
}

std::unique_ptr<ByteWriter> CompressByName(std::string_view name, std::unique_ptr<ByteWriter> out) {
  if (IsGzipName(name)) return NewParallelGzipWriter(std::move(out));
  return out;
}

Result<std::unique_ptr<ByteReader>> DecompressByName(std::string_view name,
                                                     std::unique_ptr<ByteReader> in) {
  if (IsGzipName(name)) return OpenGzipReader(std::move(in));
  return in;
}

Result<std::unique_ptr<ByteWriter>> CreateReviewFile(const std::string& path) {
  return CompressByName(path, RV_TRY(CreateFileWriter(path)));
}

Result<void> AppendReviewLine(const proto::Review& review, std::string* out) {
  RV_TRY(AppendReviewJson(review, out));
  out->push_back('\n');
  return {};
}

Result<void> ParseReviewLine(std::string_view line, proto::Review* review, bool padded) {
  review->Clear();
  if (FastReviewFromJson(line, review, padded)) return {};
  // Anything the fast reader leaves (and every error) is protobuf's to decide.
  return MessageFromJson(line, review);
}

std::string_view ReviewLines::Line(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends[i - 1] + 1;
  return std::string_view(text).substr(begin, ends[i] - begin);
}

ReviewLines ReadReviewLines(ByteReader& in, size_t size_hint) {
  // The input is read straight into the line buffer and the lines are found
  // in place: one copy of the text, not one per line. A carriage return
  // before a line feed is dropped by moving the rest of the line left; files
  // without them move nothing.
  ReviewLines lines;
  lines.ends.reserve(kInitialLineRoom);
  std::string& text = lines.text;
  size_t line_at = 0;  // where the line being read starts in text
  size_t kept = 0;     // text[0, kept) holds the finished lines
  size_t filled = 0;   // text[0, filled) is read
  size_t scanned = 0;  // text[line_at, scanned) has no line feed
  // Room for the whole input and the padding when its size is known, so
  // that the end is found without growing the buffer.
  const auto grow_to = [&text](size_t size) {
    text.resize_and_overwrite(size, [](char*, size_t n) { return n; });
  };
  grow_to(size_hint ? size_hint + kReviewLinePadding + 1 : kFirstRead);
  bool eof = false;
  while (!eof) {
    if (filled == text.size()) grow_to(text.size() * 2);
    auto got = in.Read(text.data() + filled, text.size() - filled);
    if (!got) {
      lines.read_error = std::move(got).error();
      break;
    }
    eof = *got == 0;
    filled += *got;
    char* base = text.data();
    for (;;) {
      const void* nl = std::memchr(base + scanned, '\n', filled - scanned);
      size_t len;
      size_t next;
      if (nl) {
        const size_t at = static_cast<const char*>(nl) - base;
        len = at - line_at;
        next = at + 1;
      } else if (eof && line_at < filled) {
        len = filled - line_at;  // a last line without a line feed
        next = filled;
      } else {
        break;
      }
      if (len >= Scanner::kMaxLine) {
        lines.read_error = Error("token too long");
        break;
      }
      if (len && base[line_at + len - 1] == '\r') --len;
      if (kept != line_at) std::memmove(base + kept, base + line_at, len);
      kept += len;
      lines.ends.push_back(kept);
      base[kept++] = '\n';
      line_at = scanned = next;
    }
    scanned = filled;
    if (lines.read_error) break;
    if (filled - line_at >= Scanner::kMaxLine) {
      lines.read_error = Error("token too long");
      break;
    }
  }
  text.resize(kept);
  text.append(kReviewLinePadding, '\0');
  return lines;
}

}  // namespace rv::formats
