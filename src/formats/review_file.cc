#include "formats/review_file.h"

#include "base/gzip.h"
#include "base/scanner.h"
#include "formats/fast_json_reader.h"
#include "formats/fast_json_writer.h"
#include "formats/proto_json.h"

namespace rv::formats {
namespace {

// Room for the first lines of a list; it grows by appending.
constexpr size_t kInitialLineRoom = 1024;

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

ReviewLines ReadReviewLines(ByteReader& in) {
  ReviewLines lines;
  lines.ends.reserve(kInitialLineRoom);
  Scanner scanner(in);
  while (scanner.Scan()) {
    lines.text.append(scanner.Text());
    lines.ends.push_back(lines.text.size());
    lines.text.push_back('\n');
  }
  lines.text.append(kReviewLinePadding, '\0');
  lines.read_error = scanner.Err();
  return lines;
}

}  // namespace rv::formats
