// Turns each marker of a PromptData into the English prompt that asks a
// language model whether the warning is a true or a false positive: the
// warning, its marked line and the code around it, its message and, when
// the marker has traces, one entry per trace with the code of its location.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text_template.h"
#include "formats/rest/marker_full.h"
#include "report/prompt/prompt_data.h"

namespace rv::report {

// The built-in templates: the warning template that Generate fills, and the
// system template that states the model's role (parsed, filled by nothing).
extern const std::string_view kWarningPromptTemplate;
extern const std::string_view kSystemPromptTemplate;

struct PromptBuilderOptions {
  // The text of the template Generate fills, parsed under the name
  // "warning". Its values: every field of the marker under its field name
  // (ID, File, Function, Line, LocID, Lang, Tool, WarnClass, MTid, Msg,
  // Details, Flags, Traces, CheckerSeverity, CheckerReliability,
  // CheckerSituation, CheckerOrigin, Review, ReviewHistory, Comments,
  // Invariant, Tags, OrigFunc, CheckerLabels); from the marker's window
  // CodeAtLine, CodeSnippet, File and Line; with traces, WithTraces (true)
  // and Traces, one map per trace (File, Line, CodeAtLine, CodeSnippet,
  // Annotation). A marker field the template never reads is left out, so a
  // prompt depends only on the values it prints.
  std::string_view warning_template = kWarningPromptTemplate;
  // The text of the system template, parsed under the name "system".
  std::string_view system_template = kSystemPromptTemplate;
};

class PromptBuilder {
 public:
  // The prompt of one marker. A window missing for the marker or for every
  // location of a trace leaves "<no value>" in the places of its values. A
  // template failure is logged at the error level as "Failed to generate
  // prompt: %v" and returned. Safe to call from several threads at once.
  Result<std::string> Generate(const formats::MarkerFull& marker) const;

 private:
  friend Result<PromptBuilder> NewPromptBuilder(const PromptData& data,
                                                const PromptBuilderOptions& options);
  PromptBuilder(const PromptData& data, Template warning, Template system)
      : data_(&data),
        warning_(std::move(warning)),
        fields_(warning_.Fields()),
        system_(std::move(system)) {}

  const PromptData* data_;  // the caller's; read only
  Template warning_;
  TemplateFields fields_;  // what warning_ reads
  Template system_;
};

// Parses both templates once for all prompts. The builder refers to data,
// which must outlive it. Errors: "failed to parse warning template: %w",
// "failed to parse system template: %w".
Result<PromptBuilder> NewPromptBuilder(const PromptData& data,
                                       const PromptBuilderOptions& options = {});

}  // namespace rv::report
