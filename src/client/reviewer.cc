// The client object, the rule file and the loading of review lists.
#include "client/reviewer.h"

#include <optional>

#include "base/logger.h"
#include "base/release_at_exit.h"
#include "base/scanner.h"
#include "base/utf8.h"
#include "base/worker_pool.h"
#include "client/requests.h"
#include "client/review_lines.h"
#include "engine/markup_requests.h"
#include "engine/repair.h"
#include "engine/validate.h"
#include "formats/proto_json.h"
#include "formats/review_file.h"

namespace rv::client {
namespace {

// How a line that does not parse is treated.
enum class BadLine {
  kFatal,  // a review file: the data must be fixed
  kKeep,   // the export: logged and kept as an empty review for validation
};

constexpr std::string_view kBadLineMessage = "Failed to parse review message '%v': %v";

// The records of review lines read to the end of the input, or until
// read_error ended it. A read failure (a line over the limit, a broken gzip
// stream) is fatal, after the lines before it were dealt with as they would
// have been one by one; so is a line that does not parse when bad is kFatal.
Result<engine::ReviewList> LoadParsedLines(ParsedLines parsed,
                                           const std::optional<Error>& read_error, BadLine bad) {
  engine::ReviewList& list = parsed.reviews;
  for (const LineFailure& failed : parsed.failures) {
    if (bad == BadLine::kFatal) {
      return Fail(FatalErrorf(kBadLineMessage, failed.excerpt, failed.error));
    }
    GlobalLogger().Errorf(kBadLineMessage, failed.excerpt, failed.error);
    // Whatever a failed parse left behind is not a review anyone wrote.
    list[failed.line]->Clear();
  }
  if (read_error) return Fail(FatalErrorf("Cannot export markup %v", *read_error));
  return std::move(list);
}

Result<engine::ReviewList> LoadReviewLines(const formats::ReviewLines& lines, BadLine bad) {
  return LoadParsedLines(ParseReviewLines(lines), lines.read_error, bad);
}

// A review file's records. Logs nothing, so that it can run beside other
// work. A line that does not parse ends the run, so the reading ends at the
// block that holds the first one.
Result<engine::ReviewList> ReadMarkupFile(const std::string& file) {
  auto opened = OpenFileReader(file);
  if (!opened) return Fail(Errorf("cannot open source file %w", opened.error()));
  auto in = formats::DecompressByName(file, std::move(*opened));
  if (!in) return Fail(Errorf("invalid gzip format %w", in.error()));
  ReadLines read = ReadAndParseReviewLines(**in, kReadBlock, ReadUntil::kFirstFailure);
  return LoadParsedLines(std::move(read.parsed), read.read_error, BadLine::kFatal);
}

// The repairs the autofix mode asks for, then validation; a list with
// problems is fatal.
Result<engine::ReviewList> RepairAndValidate(const Context& ctx, engine::ReviewList list,
                                             AutofixMode mode, const std::string& label) {
  const TrovirLogger& log = GlobalLogger();
  if (mode.Has(AutofixRepair::kInvariants)) {
    log.Info("Autofix duplicate invariants..");
    engine::InvariantFix fix = engine::AutoFixDuplicateInvariants(list);
    if (!fix.removed.empty()) {
      log.Infof("Fixed %v duplicate invariants", fix.removed.size());
      list = std::move(fix.kept);
      if (log.IsDebugLevel()) {
        log.Debug("Duplicate invariants");
        for (const auto& r : fix.removed) {
          auto json = formats::MessageToJson(*r, {});
          log.Debugf("%v", json ? *json : json.error().Message());
        }
      }
    } else {
      log.Info("No duplicate invariants");
    }
  }
  if (mode.Has(AutofixRepair::kComments)) {
    log.Info("Autofix duplicate comments..");
    const uint64_t dropped = engine::AutoFixDuplicateComments(list);
    if (dropped != 0) {
      log.Infof("Autofixed %v duplicate comments for %v", dropped, label);
    } else {
      log.Infof("No duplicate comments in %v", label);
    }
  }
  if (auto valid = engine::Validate(ctx, list, engine::kValidateAll); !valid) {
    const Error& err = valid.error();
    if (err.Parts().empty()) {
      log.Errorf("Validation error: %v", err);
    } else {
      for (const Error& part : err.Parts()) log.Errorf("Validation error: %v", part);
    }
    return Fail(FatalErrorf("Cannot validate loaded reviews, please fix data"));
  }
  return list;
}

}  // namespace

AutofixMode MakeAutofixMode(AutofixSwitches switches) {
  if (switches.all) return kAutofixAll;
  AutofixMode mode;
  if (switches.invariants) mode.Add(AutofixRepair::kInvariants);
  if (switches.comments) mode.Add(AutofixRepair::kComments);
  return mode;
}

Result<Reviewer> NewReviewer(std::string token, std::string_view url, CLIBaseOptions options) {
  // A token alone is no connection: the server URL comes with it.
  if (token.empty() || url.empty()) return Reviewer(std::nullopt, options);
  CLIBase base = RV_TRY(NewCLIBase(std::move(token), url, options));
  return Reviewer(std::move(base), options);
}

std::string Reviewer::ServerUrlText() const {
  if (!base_) return "";
  return base_->RequestUrl("", nullptr);
}

Result<std::vector<std::string>> SplitRules(std::string_view text) {
  std::vector<std::string> rules;
  constexpr std::string_view kSeparator = ";;";
  while (!text.empty()) {
    const size_t at = text.find(kSeparator);
    const std::string_view piece = text.substr(0, at);
    const size_t with_separator = at == std::string_view::npos ? piece.size() : at + 2;
    if (with_separator > Scanner::kMaxLine) {
      // Numbered from 0, as the engine numbers rules in its messages.
      return Fail(Errorf("rule %v is longer than %v bytes", rules.size(), Scanner::kMaxLine));
    }
    rules.emplace_back(utf8::TrimSpace(piece));
    if (at == std::string_view::npos) break;
    text.remove_prefix(with_separator);
  }
  return rules;
}

Result<std::vector<std::string>> ReadReviewerRules(const std::string& path) {
  if (path.empty()) return Fail(FatalErrorf("No path to rules is provided"));
  auto in = RV_TRY(OpenFileReader(path));
  const std::string text = RV_TRY(ReadAll(*in));
  return SplitRules(text);
}

Result<std::optional<engine::ReviewList>> Reviewer::GetMarkup(const Context& ctx,
                                                              AutofixMode autofix_mode,
                                                              const std::string& project,
                                                              const std::string& branch,
                                                              const std::string& file) const {
  return GetMarkup(ctx, autofix_mode, project, branch, file, std::nullopt);
}

Result<std::optional<engine::ReviewList>> Reviewer::GetMarkup(
    const Context& ctx, AutofixMode autofix_mode, const std::string& project,
    const std::string& branch, const std::string& file,
    std::optional<Result<engine::ReviewList>> read_file) const {
  engine::ReviewList list;
  std::string label;
  if (!file.empty()) {
    list = RV_TRY(read_file ? std::move(*read_file) : ReadMarkupFile(file));
    label = file;
  } else if (!project.empty()) {
    auto loaded = GetMarkupFromServer(ctx, project, branch);
    if (!loaded) return Fail(Errorf("cannot get review from server: %w", loaded.error()));
    list = std::move(*loaded);
    label = "project = " + project + " branch =" + branch;
  } else {
    return std::optional<engine::ReviewList>();
  }
  // The records live to the end of the process, which leaves them to the
  // system: freeing a big list one string at a time is slow. They all live
  // in the one arena of their lines, which any one of them keeps.
  if (!list.empty()) ReleaseAtExit(engine::ReviewPtr(list.front()));
  return std::optional<engine::ReviewList>(
      RV_TRY(RepairAndValidate(ctx, std::move(list), autofix_mode, label)));
}

Result<Reviewer::MarkupPair> Reviewer::GetMarkupPair(const Context& ctx, AutofixMode autofix_mode,
                                                     const MarkupPlace& source,
                                                     const MarkupPlace& target) const {
  // The target file is read beside the source.
  std::optional<Result<engine::ReviewList>> read;
  std::optional<TaskBeside> target_file;
  if (!target.file.empty()) target_file.emplace([&] { read = ReadMarkupFile(target.file); });
  MarkupPair lists;
  lists[0] = RV_TRY(GetMarkup(ctx, autofix_mode, source.project, source.branch, source.file));
  if (target_file) target_file->Wait();
  lists[1] = RV_TRY(
      GetMarkup(ctx, autofix_mode, target.project, target.branch, target.file, std::move(read)));
  return lists;
}

Result<engine::ReviewList> Reviewer::GetMarkupFromServer(const Context& ctx,
                                                         const std::string& project,
                                                         const std::string& branch) const {
  if (!base_) return Fail(FatalErrorf("No server URL provided"));
  engine::PubExportRequest request;
  request.source = {project, branch};
  request.format = "json";
  request.export_all = true;
  Result<formats::ReviewLines> lines = ExportLines(ctx, request);
  if (!lines) return Fail(FatalErrorf("Cannot export markup %v", lines.error()));
  return LoadReviewLines(*lines, BadLine::kKeep);
}

namespace {

// Hands what is written to a line builder.
class LinesWriter final : public ByteWriter {
 public:
  explicit LinesWriter(formats::ReviewLinesBuilder& lines) : lines_(lines) {}
  Result<void> Write(std::string_view data) override {
    lines_.Append(data);
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  formats::ReviewLinesBuilder& lines_;
};

}  // namespace

Result<formats::ReviewLines> Reviewer::ExportLines(const Context& ctx,
                                                   const engine::PubExportRequest& request) const {
  formats::ReviewLinesBuilder builder;
  LinesWriter out(builder);
  RV_TRY(base_->RawPOST(ctx, "/api/public/markup/export", engine::ExportRequestBody(request),
                        nullptr, out));
  return builder.Finish(std::nullopt);
}

Result<std::string> Reviewer::ExportBody(const Context& ctx,
                                         const engine::PubExportRequest& request) const {
  std::string body;
  auto out = NewStringWriter(&body);
  RV_TRY(base_->RawPOST(ctx, "/api/public/markup/export", engine::ExportRequestBody(request),
                        nullptr, *out));
  return body;
}

}  // namespace rv::client
