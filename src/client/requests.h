// The request records the command actions fill from their options and the
// command bodies of Reviewer read, the autofix repairs a request may ask
// for, and the checks the command line makes on a replicate or modify
// request before anything is loaded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flag_set.h"
#include "base/run_files.h"

namespace rv::client {

// What every review command may ask for.
struct ReviewerBaseRequest {
  std::string project;
  std::string branch;
  std::string target_project;
  std::string target_branch;
  bool generate_html = false;  // the HTML report beside the result file
  std::string html_template;   // carried; nothing reads it
  std::string source_file;
  std::string target_file;
  std::string out;  // result file; empty: standard output
  bool verbose = false;
  bool process_all = false;  // without a target list every review is also a target
  std::string journal;       // journal file; empty: none
};

// The repairs made on a loaded list before validation. A mode's bits are its
// repairs' (comments 1, invariants 2), so the three autofix options give the
// modes 0 to 3.
enum class AutofixRepair : uint8_t { kComments, kInvariants };
using AutofixMode = FlagSet<AutofixRepair>;
inline constexpr AutofixMode kAutofixComments = AutofixRepair::kComments;
inline constexpr AutofixMode kAutofixInvariants = AutofixRepair::kInvariants;
inline constexpr AutofixMode kAutofixAll = {AutofixRepair::kComments, AutofixRepair::kInvariants};

// The three autofix options as given on the command line.
struct AutofixSwitches {
  bool all = false;
  bool invariants = false;
  bool comments = false;
};
// The mode of the three autofix options: all gives both repairs.
AutofixMode MakeAutofixMode(AutofixSwitches switches);

struct ReplicateRequest : ReviewerBaseRequest {
  std::vector<std::string> rules;
  std::string rule_file;     // where the rules came from: no output may go there
  bool no_progress = false;  // the progress task drops what it is handed
  bool skip_comments = false;
  bool skip_status = false;
  // The source and target snapshot (name or id); empty: no selection.
  std::array<std::string, 2> snapshot_filter;
  AutofixMode autofix_mode;
};

// What a diff-review run compares: v1 is the source side of the base
// request (project, branch, source file, source snapshot), v2 the target
// side. Loading never repairs (autofix_mode stays empty).
struct DiffReviewRequest : ReplicateRequest {
  // Per side (v1, v2): keep only the reviews someone has triaged, those with
  // review data that is not exactly the untriaged default.
  std::array<bool, 2> triaged = {false, false};
  bool invariant_match = false;  // pair by equal invariants instead of rules
  // Leave out of the report the matched pairs of two equal invariants.
  bool skip_matched_invariants = false;
  std::string report_format;  // "json", "jsonf" or "" (four-blank JSON), "text"; else refused
};

// What the render command renders: a review file, or the markup export of a
// branch; the page goes to a file or standard output.
struct RenderRequest {
  std::string from;      // review file (read as it is, never decompressed); empty: the export
  std::string to;        // page file; empty: standard output
  std::string project;   // of the export
  std::string branch;    // of the export
  std::string snapshot;  // narrows the export: an id in UUID form, else a name pattern
};

// What safe-copy copies: the markup of (project, branch) onto
// (target_project, target_branch), both on the server.
struct SafeCopyRequest : ReviewerBaseRequest {
  bool skip_comments = false;
  bool skip_status = false;  // leave the review data out, copy the comments only
  std::string overwrite;     // the import's mode, sent unchecked ("none" when empty)
};

// The files a replicate or modify run reads and writes, each output with
// the refusal its writing words; an empty result path is standard output.
// The caller checks them with CheckDistinctFiles, together with its log
// file, before it opens anything, and resolves them with ResolveRunFiles
// before the work: Replicate and Modify do not check them again.
std::vector<RunFile> RunFiles(const ReplicateRequest& r);
// Refuses a run whose HTML report has no place, before anything is loaded:
// without a result file the fatal "Cannot generate HTML report no output
// file name specified"; beside a result that is not a regular file (a
// device, a pipe, a folder), "cannot write an HTML report beside %v".
Result<void> CheckReportPlace(const ReplicateRequest& r);

}  // namespace rv::client
