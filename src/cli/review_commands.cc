// The review commands: render, replicate, modify and invariants.
#include "cli/review_commands.h"

#include "base/logger.h"
#include "cli/option_builders.h"
#include "client/output_refusals.h"
#include "client/requests.h"
#include "client/result_writer.h"
#include "client/reviewer.h"

namespace rv::cli {
namespace {

// The option builders below are shared by modify and replicate, so that each flag and its help are
// spelled once.
OptionSpec AutofixComments() {
  return Switch("autofix-duplicate-comments",
                "Filter duplicate comments in source and target files");
}
OptionSpec AutofixInvariants() {
  return Switch("autofix-duplicate-invariants",
                "Filter duplicate invariants, keep invariants with latest review");
}
OptionSpec AutofixAll() {
  return Switch("autofix-all",
                "Fix duplicate comments, invariants and possibly other inconsistencies");
}
OptionSpec Project() { return Text("project", "Project name or id"); }
// Master gives the branch option the default "master", shown in the help.
OptionSpec Branch() { return Master("branch", "Branch name or id"); }
OptionSpec SourceSnapshot() {
  return Text("source-snapshot",
              "Snapshot name or id. Replicate reviews only from given snapshot. Host, project and "
              "branch must be provided");
}
// The path it names is read through ReadReviewerRules in CommonRequest, via the rule_file that
// RequestPaths takes.
OptionSpec RuleOption() { return Path("rule", "Path to file containing replicate rules"); }
OptionSpec Verbose() { return Switch("verbose", "Verbose output of rule applications"); }
OptionSpec ProcessAll() {
  return Switch("process-all", "Process all reviews, even with non-default values");
}
OptionSpec JournalOption() {
  return Path("journal", "Write journal of modifications to specified file");
}
OptionSpec HtmlOption() {
  return Switch("html",
                "Produce HTML report describing applied changes. Report is saved to <result file "
                "name>.html");
}

// The paths of a replicate or modify run, from its options alone.
client::ReplicateRequest RequestPaths(const ParsedCommand& cmd) {
  // The action (through CommonRequest), the .files listing and the .check all start from this, so
  // each sees the same paths.
  const OptionValues& o = cmd.Options();
  client::ReplicateRequest r;
  r.source_file = o.Text("file");
  // target_file is set only when Find reports the option; modify declares no --target-file.
  if (o.Find("target-file")) r.target_file = o.Text("target-file");
  r.out = cmd.Arg(0);
  r.journal = o.Text("journal");
  r.rule_file = o.Text("rule");
  r.generate_html = o.Switch("html");
  return r;
}

// Lists the files a replicate or modify run names, with each refusal given the review-run prefix.
std::vector<RunFile> ReviewRunFiles(const ParsedCommand& cmd) {
  return WordedAsReviewRun(client::RunFiles(RequestPaths(cmd)));
}

// Checks where the report goes, using the same paths the run will use.
Result<void> CheckReviewRun(const ParsedCommand& cmd) {
  return client::CheckReportPlace(RequestPaths(cmd));
}

// What replicate and modify share of the request.
Result<client::ReplicateRequest> CommonRequest(const ParsedCommand& cmd) {
  const OptionValues& o = cmd.Options();
  client::ReplicateRequest r = RequestPaths(cmd);
  r.project = o.Text("project");
  r.branch = o.Text("branch");
  r.verbose = o.Switch("verbose");
  r.process_all = o.Switch("process-all");
  // A failed rules read ends the request with its own error, without the ReviewRunFailed prefix.
  r.rules = RV_TRY(client::ReadReviewerRules(r.rule_file));
  r.skip_comments = o.Switch("skip-comments");
  r.skip_status = o.Switch("skip-status");
  // Slot 0 holds the source snapshot; replicate fills slot 1 with --target-snapshot, and modify
  // leaves it as it is.
  r.snapshot_filter[0] = o.Text("source-snapshot");
  // The three autofix switches are passed together; how autofix-all combines with the other two is
  // left to MakeAutofixMode.
  r.autofix_mode = client::MakeAutofixMode({.all = o.Switch("autofix-all"),
                                            .invariants = o.Switch("autofix-duplicate-invariants"),
                                            .comments = o.Switch("autofix-duplicate-comments")});
  return r;
}

// The render request's paths, the page's default beside the review file.
client::RenderRequest RenderPaths(const ParsedCommand& cmd) {
  const OptionValues& o = cmd.Options();
  client::RenderRequest r{.from = o.Text("from"), .to = o.Text("to")};
  // A page gets a default name only when --from is given: --from r.json without --to takes
  // ReportFileName("r.json"), which the --to help describes as <source file>.html. With neither
  // option, to stays empty.
  if (!r.from.empty() && r.to.empty()) r.to = client::ReportFileName(r.from);
  return r;
}

}  // namespace

// Every command here and in the compare commands builds its client through this, from the run's
// token, server URL and debug flag.
Result<client::Reviewer> MakeReviewer(const RunValues& run) {
  return client::NewReviewer(run.token, run.server_url, {.debug = run.debug});
}

// Wraps e with the "failed to replicate review: " prefix. Modify, replicate and diff-review use it
// for their main call and, through WordedAsReviewRun, for refused files.
Error ReviewRunFailed(const Error& e) { return Errorf("failed to replicate review: %w", e); }

// Takes the list by value and returns it with each refusal rewrapped; a file without a refusal is
// left as it is.
std::vector<RunFile> WordedAsReviewRun(std::vector<RunFile> files) {
  for (RunFile& f : files) {
    if (!f.refusal) continue;
    // The old refusal is moved into the new one and called first, so a refused file gives "failed
    // to replicate review: " followed by the inner message.
    f.refusal = [inner = std::move(f.refusal)](const Error& e) {
      return ReviewRunFailed(inner(e));
    };
  }
  return files;
}

CommandSpec RenderCommand(const RunValues* run) {
  return CommandSpec{
      .name = "render",
      .usage = "Render review information as html",
      .hidden = true,
      .options = {Text("project", "Project name or id to load review information"),
                  Master("branch", "Branch name or id to load review information"),
                  Text("snapshot", "Snapshot name pattern or id to filter review by snapshot"),
                  Path("from", "Load review from given file"),
                  Path("to",
                       "Target file. If not specified, the result is written to <source "
                       "file>.html")},
      .action = [run](const ParsedCommand& cmd) -> Result<void> {
        // Render takes no positional argument. The request is filled from the options, and the
        // reviewer is made after it.
        client::RenderRequest request = RenderPaths(cmd);
        const OptionValues& o = cmd.Options();
        request.project = o.Text("project");
        request.branch = o.Text("branch");
        request.snapshot = o.Text("snapshot");
        client::Reviewer reviewer = RV_TRY(MakeReviewer(*run));
        return reviewer.RenderAsHTML(RunContext(*run), request);
      },
      // A page written over its own review file (render --from x.html) is refused.
      .files =
          [](const ParsedCommand& cmd) {
            // The listing applies the same page default as the action, so the output that is
            // checked is the one that gets written.
            const client::RenderRequest r = RenderPaths(cmd);
            return std::vector<RunFile>{
                {.role = "source file", .path = r.from},
                {.role = "output file",
                 .path = r.to,
                 .written = true,
                 .standard_output = true,
                 .refusal = [to =
                                 r.to](const Error& e) { return client::CannotCreatePage(to, e); }},
            };
          },
  };
}

CommandSpec InvariantsCommand(const RunValues* run) {
  return CommandSpec{
      .name = "invariants",
      .usage =
          "Get information about invariants from branch. Output format is "
          "ReviewModificationJournal.SnapshotList with invariants",
      .options = {Project(), Branch()},
      .args_usage = "Output file name. If not specified, result is printed to stdout",
      .args_taken = 1,
      .action = [run](const ParsedCommand& cmd) -> Result<void> {
        // An empty server URL fails here, before a reviewer is made.
        if (run->server_url.empty()) return Fail(FatalErrorf("Expected non-empty host value"));
        client::Reviewer reviewer = RV_TRY(MakeReviewer(*run));
        const OptionValues& o = cmd.Options();
        // Project and branch go as one pair; the output is the first argument.
        return reviewer.Invariants(RunContext(*run), {o.Text("project"), o.Text("branch")},
                                   cmd.Arg(0));
      },
      .files =
          [](const ParsedCommand& cmd) {
            // The output is the first argument. standard_output marks that the result may go to
            // standard output, which the help gives for an absent name.
            return std::vector<RunFile>{{.role = "output file",
                                         .path = cmd.Arg(0),
                                         .written = true,
                                         .standard_output = true,
                                         .refusal = [out = cmd.Arg(0)](const Error& e) {
                                           return client::CannotCreateInvariants(out, e);
                                         }}};
          },
  };
}

// Modify shares the replicate request, listing and check, without any target options.
CommandSpec ModifyCommand(const RunValues* run) {
  return CommandSpec{
      .name = "modify",
      .usage =
          "Modify exported review using predicates.  Review can be loaded either from file or "
          "from server. \nRules can change review status or add comments.\n\nResult is "
          "written to stdout or file. Reviewer does not update data on server.\n",
      .options = {Project(), Branch(), SourceSnapshot(), Text("file", kFileUsage), RuleOption(),
                  Verbose(), ProcessAll(),
                  Switch("skip-comments", "Skip comments while performing modifications"),
                  Switch("skip-status", "Skip review status when performing modifications"),
                  JournalOption(), HtmlOption(), AutofixComments(), AutofixInvariants(),
                  AutofixAll()},
      .args_usage = kResultArg,
      .args_taken = 1,
      .action = [run](const ParsedCommand& cmd) -> Result<void> {
        client::Reviewer reviewer = RV_TRY(MakeReviewer(*run));
        client::ReplicateRequest request = RV_TRY(CommonRequest(cmd));
        // Only the Modify call's failure is prefixed; errors from making the reviewer or reading
        // the rules pass through unchanged.
        if (auto done = reviewer.Modify(RunContext(*run), request); !done) {
          return Fail(ReviewRunFailed(done.error()));
        }
        return {};
      },
      .files = ReviewRunFiles,
      .check = CheckReviewRun,
  };
}

CommandSpec ReplicateCommand(const RunValues* run) {
  return CommandSpec{
      .name = "replicate",
      .usage =
          "Replicate non-empty review to invariants according to rules.\nReview can be "
          "loaded either from file(s) or from server. \n\nReview is replicated from source "
          "project/branch or file to target project/branch or file.\n\nIf no target "
          "project/branch or file is specified, replication is applied to source "
          "project/branch or file. This can be used to copy review within the same "
          "container.\n\nResult is written to stdout or file. Reviewer does not update data "
          "on server.\n",
      .options = {AutofixComments(), AutofixInvariants(), AutofixAll(), Project(), Branch(),
                  Text("target-project", "Project name or id of the target project"),
                  Master("target-branch", "Branch name or id of the target branch"),
                  SourceSnapshot(),
                  Text("target-snapshot",
                       "Snapshot name or id. Replicate reviews only to given snapshot. Host, "
                       "project and branch must be provided"),
                  Text("file", kFileUsage),
                  Text("target-file",
                       "Load target review from file instead of server. File must be in 'json "
                       "with new line separator' format. File may be gzipped (must have *.gz "
                       "extension)"),
                  RuleOption(), HtmlOption(), Hidden(Path("template", "Custom HTML template")),
                  Verbose(), ProcessAll(),
                  Switch("skip-comments", "Skip comments while replicating review information"),
                  Switch("skip-status",
                         "Skip review status and copy only comments while replicating review "
                         "information"),
                  JournalOption()},
      .args_usage = kResultArg,
      .args_taken = 1,
      .action = [run](const ParsedCommand& cmd) -> Result<void> {
        client::Reviewer reviewer = RV_TRY(MakeReviewer(*run));
        // After the shared fields, replicate adds the target project, branch, template and
        // snapshot.
        client::ReplicateRequest request = RV_TRY(CommonRequest(cmd));
        const OptionValues& o = cmd.Options();
        request.target_project = o.Text("target-project");
        request.target_branch = o.Text("target-branch");
        // --template is hidden from the help but still read into the request.
        request.html_template = o.Text("template");
        request.snapshot_filter[1] = o.Text("target-snapshot");
        // As in modify, a failed run gets the review-run prefix.
        if (auto done = reviewer.Replicate(RunContext(*run), request); !done) {
          return Fail(ReviewRunFailed(done.error()));
        }
        return {};
      },
      .files = ReviewRunFiles,
      .check = CheckReviewRun,
  };
}

}  // namespace rv::cli
