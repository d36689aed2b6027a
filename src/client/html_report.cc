// The report of a run and the render command: both hand review lists to the
// report renderer, with the run's result as its link provider.
#include "client/html_report.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/output_file.h"
#include "base/uuid.h"
#include "client/output_refusals.h"
#include "client/requests.h"
#include "client/result_writer.h"
#include "client/review_lines.h"
#include "client/reviewer.h"
#include "engine/markup_requests.h"
#include "formats/review_file.h"
#include "report/html/providers.h"
#include "report/html/render.h"

namespace rv::client {
namespace {

// The renderer's view of a run's result: its server links and the sources
// its targets were copied from. The result is not owned and must outlive
// the provider (both live for one rendering).
class ResultLinks final : public report::RLinkProvider {
 public:
  explicit ResultLinks(const ReviewerCLIResult* result) : result_(result) {}
  std::string Href(const proto::Review& review, const report::SnapshotTriple& ids) const override {
    return result_->Href(review, ids);
  }
  std::optional<uint64_t> Source(uint64_t review_id) const override {
    return result_->Source(review_id);
  }

 private:
  const ReviewerCLIResult* result_;
};

Error NoReportFile() {
  return FatalErrorf("Cannot generate HTML report %v", "no output file name specified");
}

}  // namespace

Result<void> CheckReportPlace(const ReplicateRequest& r) {
  if (!r.generate_html) return {};
  if (r.out.empty()) return Fail(NoReportFile());
  // The report is named after the result: beside /dev/full it would be a
  // new file in /dev.
  struct stat st {};
  if (::stat(r.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(Errorf("cannot write an HTML report beside %v", r.out));
  }
  // Nor is the whole run made for a report in a folder that is not there.
  const std::string report = ReportFileName(r.out);
  const size_t slash = report.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : report.substr(0, slash);
  const int err = ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) {
    return Fail(Errorf("cannot write an HTML report beside %v: folder %v: %v", r.out, folder,
                       std::strerror(err)));
  }
  return {};
}

Result<void> GenerateHTML(const Context& ctx, const std::string& result_file,
                          const ReviewerCLIResult& result, ReportPage page,
                          std::shared_ptr<const engine::SnapshotInfoProvider> snapshots) {
  if (result_file.empty()) return Fail(NoReportFile());
  const std::string name = ReportFileName(result_file);
  Result<OutputFile> created = OutputFile::Replacing(ctx, name, kOutputFileMode);
  if (!created) {
    return Fail(CannotCreateReport(name, created.error()));
  }
  ByteWriter& out = created->Writer();

  std::vector<report::HtmlRenderOption> options = {
      report::WithOut(&out),
      report::WithLinkProvider(std::make_shared<ResultLinks>(&result)),
      report::WithSnapshotsInfo(report::SnapshotsInfoFromEngine(std::move(snapshots))),
  };
  if (page == ReportPage::kSourceAndTarget) {
    options.push_back(report::WithSourceAndTargetReviews(result.sources, result.targets));
  } else {
    options.push_back(report::WithReviews(result.sources));
  }
  auto render = report::NewHtmlRender(std::move(options));
  if (!render) return Fail(FatalErrorf("Cannot create HTML render: %v", render.error()));
  if (auto rendered = (*render)->Render(ctx); !rendered) {
    (void)created->Finish(rendered);
    return Fail(FatalErrorf("Cannot render HTML: %v", rendered.error()));
  }
  // A report that did not reach the disk whole is neither put in place nor
  // reported as written.
  if (auto closed = created->Finish({}); !closed) {
    return Fail(FatalErrorf("Cannot generate HTML report %v", closed.error()));
  }
  GlobalLogger().Infof("Generated HTML report for the result in %v", name);
  return {};
}

Result<void> Reviewer::RenderAsHTML(const Context& ctx, const RenderRequest& request) {
  // The page of a review file has neither snapshots nor links; the page of
  // the export has both, from the branch's listing.
  std::shared_ptr<const report::RSnapshotsInfoProvider> snapshots;
  std::shared_ptr<const ReviewerCLIResult> links;
  formats::ReviewLines lines;
  if (!request.from.empty()) {
    auto in = OpenFileReader(request.from);
    if (!in) return Fail(Errorf("cannot open file %v :%w", request.from, in.error()));
    lines = formats::ReadReviewLines(**in);
  } else {
    if (!Connected()) return Fail(FatalErrorf("No server URL provided"));
    engine::PubExportRequest export_request;
    export_request.source = {request.project, request.branch};
    export_request.format = "json";
    export_request.export_all = true;
    if (!request.snapshot.empty()) {
      engine::SnapshotFilter filter;
      if (ValidateUUIDFormat(std::span<const std::string>(&request.snapshot, 1))) {
        filter.ids = {request.snapshot};
      } else {
        filter.pattern = request.snapshot;
      }
      export_request.filters.push_back(std::move(filter));
    }
    Result<formats::ReviewLines> exported = ExportLines(ctx, export_request);
    if (!exported) return Fail(Errorf("cannot export review %w", exported.error()));
    // Every snapshot of the branch, whatever the export was narrowed to.
    Result<engine::SnapshotList> listing =
        GetInvariantsBySnapshots(ctx, {{request.project, request.branch}}, nullptr);
    if (!listing) {
      if (listing.error().Is(ErrorKind::kFatal)) return Fail(listing.error());
      return Fail(FatalErrorf("Cannot get snapshot information: %v", listing.error()));
    }
    snapshot_info_ = engine::SnapshotInfoFromList(std::move(*listing));
    snapshots = report::SnapshotsInfoFromEngine(snapshot_info_);
    auto result = std::make_shared<ReviewerCLIResult>();
    result->hrefs = RV_TRY(GetHrefs(ctx, &snapshot_info_->Listing()));
    links = std::move(result);
    lines = std::move(*exported);
  }

  // Empty lines are no reviews; no repair and no validation: the page shows
  // the list as it is.
  ParsedLines parsed = ParseReviewLines(lines);
  for (const LineFailure& failed : parsed.failures) {
    if (!lines.Line(failed.line).empty()) return Fail(Errorf("cannot reaq data: %w", failed.error));
  }
  engine::ReviewList reviews;
  reviews.reserve(lines.Size());
  for (size_t i = 0; i < lines.Size(); ++i) {
    if (!lines.Line(i).empty()) reviews.push_back(std::move(parsed.reviews[i]));
  }
  // A page of the lines before a failed read would pass for the whole list.
  if (lines.read_error) return Fail(Errorf("cannot reaq data: %w", *lines.read_error));

  Result<OutputFile> out = OutputFile::Open(ctx, request.to, kOutputFileMode, [&](const Error& e) {
    return CannotCreatePage(request.to, e);
  });
  if (!out) return Fail(out.error());
  std::vector<report::HtmlRenderOption> options = {report::WithOut(&out->Writer())};
  if (snapshots) options.push_back(report::WithSnapshotsInfo(snapshots));
  if (links) {
    options.push_back(report::WithLinkProvider(std::make_shared<ResultLinks>(links.get())));
  }
  options.push_back(report::WithReviews(std::move(reviews)));
  auto render = report::NewHtmlRender(std::move(options));
  if (!render) return out->Finish(Fail(render.error()));
  return out->Finish((*render)->Render(ctx));
}

}  // namespace rv::client
