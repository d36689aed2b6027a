// The client object every review command body runs on.
//
// A Reviewer is connected when it was made with a token and a server URL;
// only then does it talk to the server. Where a failure leaves nothing
// sensible to go on with, its functions return an error of the fatal kind
// (ErrorKind::kFatal), which the command line logs at the fatal level.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "client/cli_base.h"
#include "client/requests.h"
#include "client/snapshot_info.h"
#include "engine/markup_requests.h"
#include "engine/modifier.h"
#include "formats/review_file.h"
#include "proto/exchange_pub.pb.h"

namespace rv::client {

// Which reviews of a review file give their files to a file list.
enum class FileSelection : uint8_t {
  kAll,
  kTriaged,  // those with review data whose status is not "Undecided"
};

class Reviewer {
 public:
  bool Connected() const { return base_.has_value(); }
  bool Debug() const { return debug_; }
  // Only when connected.
  const CLIBase& Base() const { return *base_; }
  // The server URL as text ("scheme://host[:port]"); empty when not connected.
  std::string ServerUrlText() const;

  // Set by the snapshot step; null before it.
  const std::shared_ptr<engine::SnapshotListAdapter>& SnapshotInfo() const {
    return snapshot_info_;
  }

  // Loads one review list: from the file when given, else from the server's
  // markup export when a project is given, else no list at all. A loaded list
  // is repaired as the autofix mode asks and then validated. Fatal: a file
  // line that does not parse, a read failure, a list that does not validate.
  Result<std::optional<engine::ReviewList>> GetMarkup(const Context& ctx, AutofixMode autofix_mode,
                                                      const std::string& project,
                                                      const std::string& branch,
                                                      const std::string& file) const;
  // Both lists of a pairing command, each as GetMarkup loads it (the source's
  // error first). A target file is read and parsed while the source loads;
  // the repairs, validation and everything they log keep their order.
  struct MarkupPlace {
    const std::string& project;
    const std::string& branch;
    const std::string& file;
  };
  using MarkupPair = std::array<std::optional<engine::ReviewList>, 2>;
  Result<MarkupPair> GetMarkupPair(const Context& ctx, AutofixMode autofix_mode,
                                   const MarkupPlace& source, const MarkupPlace& target) const;
  // The branch's review lines from the markup export (always a list); a line
  // that does not parse is logged and kept as an empty review. Fatal: not
  // connected, a failed export, a read failure.
  Result<engine::ReviewList> GetMarkupFromServer(const Context& ctx, const std::string& project,
                                                 const std::string& branch) const;

  // The snapshots of the given branches the selector takes (all when it is
  // empty) with the invariants of their warnings. Not connected: an empty
  // listing and nothing requested. A failed markers request is fatal.
  Result<engine::SnapshotList> GetInvariantsBySnapshots(const Context& ctx,
                                                        const std::vector<ProjectBranch>& pairs,
                                                        const SnapshotSelector& selector) const;
  // The snapshot step: lists the request's snapshots, installs them as the
  // snapshot information and builds the filters of the snapshot options.
  // Without a target side the target selection is not checked.
  // A failed listing and an empty selection are fatal.
  Result<SnapshotStep> FetchSnapshotInfo(const Context& ctx, const ReplicateRequest& request,
                                         TargetSide target_side);
  // The server links of the listed snapshots' warnings, by LinkKey; a failed
  // request is fatal.
  Result<LinkMap> GetHrefs(const Context& ctx, const engine::SnapshotList* listing) const;

  // The command bodies.
  Result<void> Replicate(const Context& ctx, const ReplicateRequest& request);
  Result<void> Modify(const Context& ctx, const ReplicateRequest& request);
  // Writes the one-list page of a review list. The list comes from the file
  // ("cannot open file %v :%w") or, connected, from the branch's markup
  // export ("cannot export review %w"), whose page also gets the snapshots
  // and links of every snapshot of the branch (installed as the snapshot
  // information). Empty lines are skipped; a line that does not parse and a
  // read failure give "cannot reaq data: %w". The page goes to the file
  // ("cannot create file %v :%w") or standard output; the renderer's
  // failures and a failed close are returned. Fatal: the export without a
  // connection ("No server URL provided", nothing requested), a failed
  // listing or link request.
  Result<void> RenderAsHTML(const Context& ctx, const RenderRequest& request);
  // Writes the invariants listing of a branch to the file (standard output
  // when empty).
  Result<void> Invariants(const Context& ctx, const ProjectBranch& pair,
                          const std::string& out) const;
  // Pairs the v1 and v2 reviews by the rules (or by invariants) and writes
  // the diff report in the request's format to `out` (gzip when the name
  // ends in ".gz"; standard output when empty). Loading and writing errors
  // come back as those steps give them; a failed pairing as "failed to diff
  // reviews: %w". Fatal: what loading and the snapshot step make fatal, a
  // report that cannot be put in its text form.
  Result<void> DiffReview(const Context& ctx, const DiffReviewRequest& request);

  // The output of the two file-list bodies: standard output when `out` is
  // empty or "stdout", else that file, created or truncated; a failure to
  // write, flush or close it is returned. Fatal: a review file that does not
  // load ("Failed to load reviews: %v"), an output file that cannot be
  // created ("Cannot create file %v %v").
  //
  // Writes the file list of the review file as numbered lines "<n>\t<file>"
  // with no line feed after the last.
  Result<void> DumpFiles(const Context& ctx, const std::string& file, const std::string& out) const;
  // Compares the file lists of two review files by the mode
  // "<strategy>[;triaged_v1,triaged_v2]" and writes the numbered sections
  // of the comparison.
  Result<void> DiffFiles(const Context& ctx, const std::string& mode, const std::string& out,
                         const std::string& file1, const std::string& file2) const;

  // The commands that only the server can serve check this first: the error
  // "expected server URL and auth information" when not connected.
  Result<void> RequireConnection() const {
    if (!Connected()) return Fail("expected server URL and auth information");
    return {};
  }
  // Copies the markup of a branch to another through the server's export
  // and import, with repeated invariants and comments repaired between; the
  // server's answer goes to standard output. Fatal: an export stream that
  // does not read, a list that cannot be written as a stream.
  Result<void> SafeCopy(const Context& ctx, const SafeCopyRequest& request) const;
  // Turns the journal's actions into marker matches of the target branch and
  // sends them in one request. Fatal: a journal that cannot be read or
  // decoded, a failed markers or match request.
  Result<void> ApplyMatch(const Context& ctx, const ReviewerBaseRequest& request) const;
  // Copies one source file of a build object, byte for byte, to out (which
  // the caller closes). The ids are sent as given, escaped for the URL.
  Result<void> GetFile(const Context& ctx, ByteWriter& out, const std::string& project_id,
                       const std::string& branch_id, const std::string& build_object_id,
                       const std::string& file_name) const;

 private:
  friend Result<Reviewer> NewReviewer(std::string token, std::string_view url,
                                      CLIBaseOptions options);
  Reviewer(std::optional<CLIBase> base, const CLIBaseOptions& options)
      : base_(std::move(base)), debug_(options.debug) {}
  // The reply of POST /api/public/markup/export, whole; the transport's error
  // unwrapped, for the caller to word. Needs a server connection.
  Result<std::string> ExportBody(const Context& ctx, const engine::PubExportRequest& request) const;
  // The same reply split into review lines as it arrives (never held whole).
  // A transport failure is the error; a line over the limit is the lines'
  // read_error, after the whole reply was taken.
  Result<formats::ReviewLines> ExportLines(const Context& ctx,
                                           const engine::PubExportRequest& request) const;
  // GetMarkup with the file's records already read (or failed) when given.
  Result<std::optional<engine::ReviewList>> GetMarkup(
      const Context& ctx, AutofixMode autofix_mode, const std::string& project,
      const std::string& branch, const std::string& file,
      std::optional<Result<engine::ReviewList>> read_file) const;
  // The files of every location of the selected reviews of a review file,
  // in ascending byte order, each once (an empty file name included).
  Result<std::vector<std::string>> LoadFiles(const Context& ctx, const std::string& file,
                                             FileSelection selection) const;

  std::optional<CLIBase> base_;
  bool debug_ = false;
  std::shared_ptr<engine::SnapshotListAdapter> snapshot_info_;
};

// With a token and a URL: a connected Reviewer (a URL that does not parse is
// returned as the error). Otherwise one that carries only the debug switch.
Result<Reviewer> NewReviewer(std::string token, std::string_view url, CLIBaseOptions options = {});

// The rule texts of a rule file: the text is cut at every ";;", each piece
// trimmed of white space (empty pieces kept), and a last piece after the
// final ";;" only when it is not empty. An empty path is fatal.
Result<std::vector<std::string>> ReadReviewerRules(const std::string& path);
// The cutting rule on a text in memory; fails on a piece longer than the
// line limit.
Result<std::vector<std::string>> SplitRules(std::string_view text);

}  // namespace rv::client
