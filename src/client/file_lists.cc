// The analyze bodies: the file list of a review file and the comparison of
// two such lists.
#include "client/file_lists.h"

#include <algorithm>

#include "base/logger.h"
#include "base/output_file.h"
#include "client/output_refusals.h"
#include "client/requests.h"
#include "client/result_writer.h"
#include "client/reviewer.h"
#include "formats/markup_vocabulary.h"

namespace rv::client {
namespace {

std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

bool IsTriaged(const proto::Review& review) {
  return review.has_review_data() && review.review_data().status() != formats::kUndecided;
}

// Writes the whole text to the output target and closes it; the text is
// built first so that nothing is created for a run that fails before.
Result<void> WriteListing(const Context& ctx, const std::string& out, std::string_view text) {
  const std::string path = out == "stdout" ? "" : out;
  OutputFile file = RV_TRY(OutputFile::Open(
      ctx, path, kOutputFileMode, [&](const Error& e) { return CannotCreateListing(out, e); }));
  return file.Finish(file.Writer().Write(text));
}

}  // namespace

FilesMode ParseFilesMode(std::string_view mode) {
  const std::vector<std::string_view> parts = SplitAt(mode, ';');
  FilesMode m{.strategy = std::string(parts[0])};
  if (parts.size() != 2) return m;
  for (std::string_view flag : SplitAt(parts[1], ',')) {
    if (flag == "triaged_v1") m.triaged[0] = true;
    if (flag == "triaged_v2") m.triaged[1] = true;
  }
  return m;
}

std::string FileListText(const std::vector<std::string>& files) {
  std::string text;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i != 0) text += '\n';
    text += Format("%v\t%v", i + 1, files[i]);
  }
  return text;
}

std::string FilesDiffText(const engine::FilesDiff& diff) {
  std::string text = "1. BEST MATCH\n";
  size_t n = 0;
  for (const auto& p : diff.similar) {
    if (p.score >= engine::kIdenticalPathsScore) text += Format("%v\t%v\n", ++n, p.v1);
  }
  text += "2. MATCHED\n";
  n = 0;
  for (const auto& p : diff.similar) {
    if (p.score < engine::kIdenticalPathsScore) {
      text += Format("%v\t%.2f\n\t%v\n\t%v\n\n", ++n, p.score, p.v1, p.v2);
    }
  }
  text += "2.1. MULTIPLE MATCHES OF V2\n";
  n = 0;
  for (const auto& [v2, v1s] : diff.multiple_v2) {
    text += Format("%v\t%v\n", ++n, v2);
    for (const auto& v1 : v1s) text += Format("\t%v\n", v1);
  }
  for (const auto& [heading, files] :
       {std::pair{"3. ONLY V1\n", &diff.only_v1}, std::pair{"4. ONLY V2\n", &diff.only_v2}}) {
    text += heading;
    n = 0;
    for (const auto& f : *files) text += Format("%v\t%v\n", ++n, f);
  }
  return text;
}

Result<std::vector<std::string>> Reviewer::LoadFiles(const Context& ctx, const std::string& file,
                                                     FileSelection selection) const {
  auto loaded = GetMarkup(ctx, AutofixMode{}, "", "", file);
  if (!loaded) {
    // Loading's own fatal ends (a line that does not parse, validation) keep their message.
    if (loaded.error().Is(ErrorKind::kFatal)) return Fail(loaded.error());
    return Fail(FatalErrorf("Failed to load reviews: %v", loaded.error()));
  }
  const engine::ReviewList reviews = loaded->value_or(engine::ReviewList{});
  size_t dropped = 0;
  std::vector<std::string> files;
  for (const auto& r : reviews) {
    if (selection == FileSelection::kTriaged && !IsTriaged(*r)) {
      ++dropped;
      continue;
    }
    for (const auto& loc : r->locations()) files.push_back(loc.file());
  }
  if (selection == FileSelection::kTriaged) {
    GlobalLogger().Infof("Filtered %v non-triaged reviews", dropped);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

Result<void> Reviewer::DumpFiles(const Context& ctx, const std::string& file,
                                 const std::string& out) const {
  const std::vector<std::string> files = RV_TRY(LoadFiles(ctx, file, FileSelection::kAll));
  return WriteListing(ctx, out, FileListText(files));
}

Result<void> Reviewer::DiffFiles(const Context& ctx, const std::string& mode,
                                 const std::string& out, const std::string& file1,
                                 const std::string& file2) const {
  const FilesMode m = ParseFilesMode(mode);
  auto selection = [](bool triaged) {
    return triaged ? FileSelection::kTriaged : FileSelection::kAll;
  };
  const std::vector<std::string> v1 = RV_TRY(LoadFiles(ctx, file1, selection(m.triaged[0])));
  const std::vector<std::string> v2 = RV_TRY(LoadFiles(ctx, file2, selection(m.triaged[1])));
  return WriteListing(ctx, out, FilesDiffText(engine::DiffFiles(v1, v2, m.strategy)));
}

}  // namespace rv::client
