#include "report/prompt/prompt_builder.h"

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "formats/rest/json_fields.h"

namespace rv::report {

// Every line of the output is a line of the text, so the empty lines that
// separate the parts are written as they appear. The blank that ends the
// heading of a location is printed by an action so that it stays visible.
const std::string_view kWarningPromptTemplate =
    R"tmpl(There is a `{{.WarnClass}}` warning in the file `{{.File}}` at line {{.Line}}:
 ```
 {{.CodeAtLine}}
 ```

It states `{{.Msg}}`.

Consider related code snippet:
```
{{.CodeSnippet}}
```
{{if .WithTraces}}

Consider related locations in source files associated with the warning:

{{range $i, $e := .Traces}}
# Location {{$i}}{{" "}}
File `{{$e.File}}` at line {{$e.Line}} (`{{$e.CodeAtLine}}`)
Static analyzer's annotation for the location is `{{$e.Annotation}}`
Code snippet:
```
{{$e.CodeSnippet}}
```
{{end}}



{{else}}


{{end}}Analyze provided information and provide answer if the warning is true positive or false positive. Answer must be provided in two lines separated by newline.
The first line is 'Yes' if the warning is true positive or 'No' if the warning is false positive. The second line must be a short comment describing the reason for your verdict.
)tmpl";

const std::string_view kSystemPromptTemplate =
    "You are an expert in static analysis, who can attentively inspect code snippets without "
    "missing any details and judge about correctness of any statements about it.\n";

namespace {

using formats::Json;
using formats::MarkerFull;

// A prompt of the built-in template is well under this size.
constexpr size_t kPromptCapacity = 4096;
// Most markers have few traces.
constexpr size_t kTracesCapacity = 16;

Json TraceValues(const MarkerFull::Trace& trace) {
  Json locations = Json::array();
  for (const MarkerFull::Location& l : trace.locations) {
    locations.push_back(Json{{"File", l.file},
                             {"Function", l.function},
                             {"Line", l.line},
                             {"Col", l.col},
                             {"Spec", l.spec},
                             {"Info", l.info}});
  }
  return Json{{"Role", trace.role}, {"Locations", std::move(locations)}};
}

// The marker's fields under their field names, those the template reads
// only. The built-in template reads a few of them; the others are there for
// templates given through the options.
Result<Json> MarkerValues(const MarkerFull& m, const TemplateFields& read) {
  Json values = Json::object();
  const auto put = [&](const char* name, const auto& value) {
    if (read.Reads(name)) values[name] = value;
  };
  put("ID", m.id);
  put("File", m.file);
  put("Function", m.function);
  put("Line", m.line);
  put("LocID", m.loc_id);
  put("Lang", m.lang);
  put("Tool", m.tool);
  put("WarnClass", m.warn_class);
  put("MTid", m.mtid);
  put("Msg", m.msg);
  put("Details", m.details);
  put("Flags", m.flags);
  if (read.Reads("Traces")) {
    Json traces = Json::array();
    for (const MarkerFull::Trace& t : m.traces) traces.push_back(TraceValues(t));
    values["Traces"] = std::move(traces);
  }
  put("CheckerSeverity", m.checker_severity);
  put("CheckerReliability", m.checker_reliability);
  put("CheckerSituation", m.checker_situation);
  put("CheckerOrigin", m.checker_origin ? Json(*m.checker_origin) : Json(nullptr));
  put("Review", m.review);
  put("ReviewHistory", m.review_history);
  // The writer refuses some times the reader takes (the year 0), so the
  // comments are encoded only for a template that reads them.
  if (read.Reads("Comments")) {
    Json comments = Json::array();
    for (const formats::Comment& c : m.comments)
      comments.push_back(Json(RV_TRY(formats::ToJson(c))));
    values["Comments"] = std::move(comments);
  }
  put("Invariant", m.invariant);
  put("Tags", m.tags);
  put("OrigFunc", m.orig_func);
  put("CheckerLabels", m.checker_labels);
  return values;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return text;
}

// Puts File, Line, CodeAtLine and CodeSnippet of a window into values.
void PutWindow(const CodeData& window, Json* values) {
  (*values)["File"] = window.file;
  (*values)["Line"] = window.location;
  (*values)["CodeAtLine"] = window.code_at_line;
  (*values)["CodeSnippet"] = JoinLines(window.code);
}

const CodeData* FindWindow(const PromptData& data, const std::string& file, uint32_t line) {
  auto it = data.code.find(CodeKey(file, line));
  return it == data.code.end() ? nullptr : &it->second;
}

}  // namespace

Result<PromptBuilder> NewPromptBuilder(const PromptData& data,
                                       const PromptBuilderOptions& options) {
  Result<Template> warning = ParseTemplate("warning", options.warning_template);
  if (!warning) return Fail(Errorf("failed to parse warning template: %w", warning.error()));
  Result<Template> system = ParseTemplate("system", options.system_template);
  if (!system) return Fail(Errorf("failed to parse system template: %w", system.error()));
  return PromptBuilder(data, *std::move(warning), *std::move(system));
}

Result<std::string> PromptBuilder::Generate(const MarkerFull& marker) const {
  Result<Json> values = MarkerValues(marker, fields_);
  if (!values) {
    GlobalLogger().Errorf("Failed to generate prompt: %v", values.error());
    return Fail(values.error());
  }
  if (const CodeData* window = FindWindow(*data_, marker.file, marker.line))
    PutWindow(*window, &*values);
  if (!marker.traces.empty()) {
    Json traces = Json::array();
    traces.get_ref<Json::array_t&>().reserve(kTracesCapacity);
    for (const MarkerFull::Trace& trace : marker.traces) {
      // One entry per trace, filled from the last of its locations that has
      // a window; empty when none has.
      Json entry = Json::object();
      for (const MarkerFull::Location& location : trace.locations) {
        const CodeData* window = FindWindow(*data_, location.file, location.line);
        if (!window) continue;
        PutWindow(*window, &entry);
        entry["Annotation"] = location.info;
      }
      traces.push_back(std::move(entry));
    }
    (*values)["WithTraces"] = true;
    (*values)["Traces"] = std::move(traces);
  }
  std::string prompt;
  prompt.reserve(kPromptCapacity);
  if (Result<void> r = warning_.ExecuteTo(*values, &prompt); !r) {
    GlobalLogger().Errorf("Failed to generate prompt: %v", r.error());
    return Fail(r.error());
  }
  return prompt;
}

}  // namespace rv::report
