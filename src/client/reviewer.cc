// The client object, the rule file and the loading of review lists.
#include "client/reviewer.h"

#include <google/protobuf/arena.h>

#include "base/gzip.h"
#include "base/logger.h"
#include "base/parallel.h"
#include "base/scanner.h"
#include "base/utf8.h"
#include "engine/markup_requests.h"
#include "engine/repair.h"
#include "engine/validate.h"
#include "formats/proto_json.h"
#include "formats/review_file.h"

namespace rv::client {
namespace {

// Room for the first reviews of a list; it grows by appending.
constexpr size_t kInitialListRoom = 1024;

// How a line that does not parse is treated.
enum class BadLine {
  kFatal,  // a review file: the data must be fixed
  kKeep,   // the export: logged and kept as an empty review for validation
};

// Parses lines into reviews on several threads: parsing dominates loading,
// and the lines are independent. failures[i] is set for a line that does not
// parse.
void ParseLines(const std::vector<std::string_view>& lines, engine::ReviewList* reviews,
                std::vector<std::optional<Error>>* failures) {
  reviews->resize(lines.size());
  failures->assign(lines.size(), std::nullopt);
  // The list's records live in one arena that each record shares: big blocks
  // instead of a heap allocation per string, and one release at the end.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 4 << 20;
  auto arena = std::make_shared<google::protobuf::Arena>(options);
  constexpr size_t kChunk = 256;
  ParallelFor(lines.size(), static_cast<size_t>(ProcessorCount()), kChunk, [&](size_t i) {
    engine::ReviewPtr review(arena,
                             google::protobuf::Arena::CreateMessage<proto::Review>(arena.get()));
    if (auto parsed = formats::ParseReviewLine(lines[i], review.get(), /*padded=*/true); !parsed) {
      (*failures)[i] = parsed.error();
    }
    (*reviews)[i] = std::move(review);
  });
}

// Reads review lines to the end of the input. A read failure (a line over
// the limit, a broken gzip stream) ends the run, after the lines before it
// were dealt with as they would have been one by one.
engine::ReviewList ReadReviewLines(ByteReader& in, BadLine bad) {
  std::string text;  // every line, each followed by a line feed
  std::vector<size_t> ends;
  ends.reserve(kInitialListRoom);
  Scanner scanner(in);
  while (scanner.Scan()) {
    text.append(scanner.Text());
    ends.push_back(text.size());
    text.push_back('\n');
  }
  // Readable bytes after the last line let the parser read in place.
  text.append(formats::kReviewLinePadding, '\0');
  std::vector<std::string_view> lines;
  lines.reserve(ends.size());
  for (size_t i = 0, begin = 0; i < ends.size(); begin = ends[i] + 1, ++i) {
    lines.emplace_back(text.data() + begin, ends[i] - begin);
  }
  engine::ReviewList list;
  std::vector<std::optional<Error>> failures;
  ParseLines(lines, &list, &failures);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!failures[i]) continue;
    if (bad == BadLine::kFatal) {
      GlobalLogger().Fatalf("Failed to parse review message '%v': %v", lines[i], *failures[i]);
    }
    GlobalLogger().Errorf("Failed to parse review message '%v': %v", lines[i], *failures[i]);
    // Whatever a failed parse left behind is not a review anyone wrote.
    list[i]->Clear();
  }
  if (scanner.Err()) GlobalLogger().Fatalf("Cannot export markup %v", *scanner.Err());
  return list;
}

// The repairs the autofix mode asks for, then validation, which ends the run
// when the list has problems.
engine::ReviewList RepairAndValidate(const Context& ctx, engine::ReviewList list, unsigned mode,
                                     const std::string& label) {
  const TrovirLogger& log = GlobalLogger();
  if (mode & kAutofixInvariants) {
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
  if (mode & kAutofixComments) {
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
    log.Fatal("Cannot validate loaded reviews, please fix data");
  }
  return list;
}

}  // namespace

unsigned MakeAutofixMode(bool all, bool invariants, bool comments) {
  if (all) return kAutofixAll;
  return (invariants ? kAutofixInvariants : 0) | (comments ? kAutofixComments : 0);
}

Result<Reviewer> NewReviewer(std::string token, std::string_view url, bool debug,
                             std::optional<config::TLSClientConfig> tls) {
  // A token alone is no connection: the server URL comes with it.
  if (token.empty() || url.empty()) return Reviewer(std::nullopt, debug);
  CLIBase base = RV_TRY(
      NewCLIBase(std::move(token), url, CLIBaseOptions{.debug = debug, .tls = std::move(tls)}));
  return Reviewer(std::move(base), debug);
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
  if (path.empty()) GlobalLogger().Fatal("No path to rules is provided");
  auto in = RV_TRY(OpenFileReader(path));
  const std::string text = RV_TRY(ReadAll(*in));
  return SplitRules(text);
}

Result<std::optional<engine::ReviewList>> Reviewer::GetMarkup(const Context& ctx,
                                                              unsigned autofix_mode,
                                                              const std::string& project,
                                                              const std::string& branch,
                                                              const std::string& file) const {
  engine::ReviewList list;
  std::string label;
  if (!file.empty()) {
    auto opened = OpenFileReader(file);
    if (!opened) return Fail(Errorf("cannot open source file %w", opened.error()));
    std::unique_ptr<ByteReader> in = std::move(*opened);
    if (formats::IsGzipName(file)) {
      auto unzipped = OpenGzipReader(std::move(in));
      if (!unzipped) return Fail(Errorf("invalid gzip format %w", unzipped.error()));
      in = std::move(*unzipped);
    }
    list = ReadReviewLines(*in, BadLine::kFatal);
    label = file;
  } else if (!project.empty()) {
    auto loaded = GetMarkupFromServer(ctx, project, branch);
    if (!loaded) return Fail(Errorf("cannot get review from server: %w", loaded.error()));
    list = std::move(*loaded);
    label = "project = " + project + " branch =" + branch;
  } else {
    return std::optional<engine::ReviewList>();
  }
  return std::optional<engine::ReviewList>(
      RepairAndValidate(ctx, std::move(list), autofix_mode, label));
}

Result<engine::ReviewList> Reviewer::GetMarkupFromServer(const Context& ctx,
                                                         const std::string& project,
                                                         const std::string& branch) const {
  if (!base_) GlobalLogger().Fatal("No server URL provided");
  engine::PubExportRequest request;
  request.source = {project, branch};
  request.format = "json";
  request.export_all = true;
  // The reply is small next to what the engine does with it; holding it
  // whole keeps the transfer and the parsing apart.
  std::string body;
  auto out = NewStringWriter(&body);
  if (auto sent = base_->RawPOST(ctx, "/api/public/markup/export",
                                 engine::ExportRequestBody(request), nullptr, *out);
      !sent) {
    GlobalLogger().Fatalf("Cannot export markup %v", sent.error());
  }
  auto in = NewMemoryReader(body);
  return ReadReviewLines(*in, BadLine::kKeep);
}

}  // namespace rv::client
