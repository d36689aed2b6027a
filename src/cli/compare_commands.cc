// The comparing commands: diff-review and analyze (files, diff-files).
#include "cli/compare_commands.h"

#include "base/logger.h"
#include "cli/option_builders.h"
#include "cli/review_commands.h"
#include "client/output_refusals.h"
#include "client/requests.h"
#include "client/result_writer.h"
#include "client/reviewer.h"
#include "formats/exchange_files.h"

namespace rv::cli {
namespace {

// The paths of a diff-review run, from its options alone.
client::DiffReviewRequest DiffReviewPaths(const ParsedCommand& cmd) {
  // Both the action and the .files listing take their paths from here, so the files named before
  // the run are the ones the run is given. The result path is the single positional argument
  // (args_taken is 1).
  const OptionValues& o = cmd.Options();
  client::DiffReviewRequest r;
  r.source_file = o.Text("v1");
  r.target_file = o.Text("v2");
  r.rule_file = o.Text("rule");
  r.out = cmd.Arg(0);
  return r;
}

// Shared by files and diff-files so that the flag and its help are spelled once.
OptionSpec AnalyzeOut() {
  return Text("out", "Defines output file name. If not specified result is printed to stdout");
}

// The analyze output: the word "stdout" names standard output, not a file.
RunFile AnalyzeOutput(const ParsedCommand& cmd) {
  // The refusal captures the value as given, while the listed path drops the word: --out stdout
  // lists path "" with standard_output set, and --out list.txt lists "list.txt".
  const std::string& out = cmd.Options().Text("out");
  return {.role = "output file",
          .path = out == "stdout" ? "" : out,
          .written = true,
          .standard_output = true,
          .refusal = [out](const Error& e) { return client::CannotCreateListing(out, e); }};
}

// The action and the listing capture run as a pointer and dereference it only when they are
// called, so the RunValues must outlive the returned spec.
CommandSpec FilesCommand(const RunValues* run) {
  return CommandSpec{
      .name = "files",
      .usage = "Dump all files referenced by reviews",
      .options = {AnalyzeOut(),
                  WithShownDefault(Text("format", "Defines format of file with review"), "json",
                                   "json")},
      .args_usage = "File with review",
      .args_taken = 1,
      .action = [run](const ParsedCommand& cmd) -> Result<void> {
        // Without a review file there is nothing to list: a silent success
        // would hide the mistake.
        if (cmd.Arg(0).empty()) return Fail(FatalErrorf("Expected 1 argument"));
        // The client is built only after the argument check, so a missing review file fails
        // without building a reviewer.
        client::Reviewer reviewer = RV_TRY(MakeReviewer(*run));
        // DumpFiles gets the raw --out text, the word stdout included; only the listing turns that
        // word into an empty path.
        return reviewer.DumpFiles(RunContext(*run), cmd.Arg(0), cmd.Options().Text("out"));
      },
      .files =
          [](const ParsedCommand& cmd) {
            // The review file is listed without .written, as an input.
            return std::vector<RunFile>{{.role = "review file", .path = cmd.Arg(0)},
                                        AnalyzeOutput(cmd)};
          },
  };
}

CommandSpec DiffFilesCommand(const RunValues* run) {
  return CommandSpec{
      .name = "diff-files",
      .usage = "Compute diffs between two export review informations with respect to files",
      .options = {AnalyzeOut(),
                  Text("mode", "Defines match mode: <strict|suffix>[;triaged_v1,triaged_v2]")},
      .args_usage = "<file1> <file2>",
      .args_taken = 2,
      .action = [run](const ParsedCommand& cmd) -> Result<void> {
        // More are ignored, with the parser's warning.
        if (cmd.args.size() < 2) return Fail(FatalErrorf("Expected 2 arguments"));
        // As in files, the argument count is checked before the reviewer is made.
        client::Reviewer reviewer = RV_TRY(MakeReviewer(*run));
        const OptionValues& o = cmd.Options();
        // The arguments go in this order: mode, output, then the first and the second review file.
        return reviewer.DiffFiles(RunContext(*run), o.Text("mode"), o.Text("out"), cmd.Arg(0),
                                  cmd.Arg(1));
      },
      .files =
          [](const ParsedCommand& cmd) {
            return std::vector<RunFile>{{.role = "first review file", .path = cmd.Arg(0)},
                                        {.role = "second review file", .path = cmd.Arg(1)},
                                        AnalyzeOutput(cmd)};
          },
  };
}

}  // namespace

// A hidden group with no action of its own; both subcommands share the same run pointer.
CommandSpec AnalyzeCommand(const RunValues* run) {
  return CommandSpec{
      .name = "analyze",
      .usage = "Extra commands for analyzing review information",
      .hidden = true,
      .subcommands = {FilesCommand(run), DiffFilesCommand(run)},
  };
}

CommandSpec DiffReviewCommand(const RunValues* run) {
  // One usage text serves both snapshot options.
  constexpr const char* kSnapshotUsage =
      "Snapshot name or id. Host, project and branch must be provided";
  return CommandSpec{
      .name = "diff-review",
      .usage =
          "Compare reviews according to rules. Rules have the same syntax for replicate "
          "command",
      .hidden = true,
      .options = {Text("v1-project", "Project name or id"),
                  Master("v1-branch", "Branch name or id"),
                  Text("v2-project", "Project name or id"),
                  Master("v2-branch", "Branch name or id"), Text("v1-snapshot", kSnapshotUsage),
                  Text("v2-snapshot", kSnapshotUsage), Text("v1", kFileUsage),
                  Text("v2", kFileUsage), Path("rule", "Path to file containing match rules"),
                  Switch("triaged_v1", "Skip items with default review in v1"),
                  Switch("triaged_v2", "Skip items with default review in v2"),
                  Switch("skip-matched-invariants", "Skip from diff pairs with matched invariants"),
                  Switch("skip-comments", "Suppress comments in diff report"),
                  Switch("match-invariants", "Match reviews only by invariants"),
                  Text("format",
                       "Report format: json, jsonf, text\n\t\t\t\t\t\tjson - raw json "
                       "output\n\t\t\t\t\t\tjsonf - pretty-printed json output\n\t\t\t\t\t\ttext "
                       "- simple text output\n\t\t\t\t\t\t")},
      .args_usage = kResultArg,
      .args_taken = 1,
      .action = [run](const ParsedCommand& cmd) -> Result<void> {
        // The reviewer is made before the rules are read, so a client failure is reported ahead of
        // a bad rule file.
        client::Reviewer reviewer = RV_TRY(MakeReviewer(*run));
        client::DiffReviewRequest request = DiffReviewPaths(cmd);
        // A failed rules read is returned as it is, not through ReviewRunFailed; only the
        // DiffReview call below gets that prefix.
        request.rules = RV_TRY(client::ReadReviewerRules(request.rule_file));
        const OptionValues& o = cmd.Options();
        request.project = o.Text("v1-project");
        request.branch = o.Text("v1-branch");
        request.target_project = o.Text("v2-project");
        request.target_branch = o.Text("v2-branch");
        request.skip_comments = o.Switch("skip-comments");
        // Each pair holds the v1 value first and the v2 value second; triaged below follows the
        // same order.
        request.snapshot_filter = {o.Text("v1-snapshot"), o.Text("v2-snapshot")};
        request.skip_matched_invariants = o.Switch("skip-matched-invariants");
        request.triaged = {o.Switch("triaged_v1"), o.Switch("triaged_v2")};
        request.invariant_match = o.Switch("match-invariants");
        request.report_format = o.Text("format");
        // A failed comparison is reworded with the same "failed to replicate review" prefix that
        // modify and replicate use.
        if (auto done = reviewer.DiffReview(RunContext(*run), request); !done) {
          return Fail(ReviewRunFailed(done.error()));
        }
        return {};
      },
      .files =
          [](const ParsedCommand& cmd) {
            // The listing rebuilds the paths from the options alone. WordedAsReviewRun gives each
            // refusal the review-run prefix, so a refused file reads like the action's own
            // failures.
            const client::DiffReviewRequest r = DiffReviewPaths(cmd);
            return WordedAsReviewRun({
                {.role = "rule file", .path = r.rule_file},
                {.role = "v1 file", .path = r.source_file},
                {.role = "v2 file", .path = r.target_file},
                client::ResultRunFile(r.out),
            });
          },
      // A word the report has no form for would replace the result with an
      // empty file in a run that ends well: refused before anything is
      // loaded, the earlier result kept.
      .check = [](const ParsedCommand& cmd) -> Result<void> {
        // Only the --format text is checked here; the paths are left to the listing above.
        return formats::CheckDiffReportFormat(cmd.Options().Text("format"));
      },
  };
}

}  // namespace rv::cli
