// The prompt builder over the server's replies: the input holds, separated
// by NUL bytes, a markers reply, a trace reply that every marker gets (as the
// fetcher sets each marker's traces from its own trace request), the content
// of the one source file every path names, and a byte whose value is the
// window size. The windows are cut as the fetcher cuts them. Every decoded
// marker must give a prompt, and that prompt must be the built-in template's
// layout filled with the marker's values, which this target writes out by
// itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "engine/marker_adapter.h"
#include "formats/rest/envelope.h"
#include "formats/rest/markers.h"
#include "fuzz_support.h"
#include "report/prompt/prompt_builder.h"
#include "report/prompt/prompt_data.h"
#include "report/prompt/prompt_fetcher.h"

namespace {

using rv::formats::MarkerFull;
using rv::report::CodeData;
using rv::report::PromptData;

const CodeData* Window(const PromptData& data, const std::string& file, uint32_t line) {
  auto it = data.code.find(rv::report::CodeKey(file, line));
  return it == data.code.end() ? nullptr : &it->second;
}

std::string Lines(const CodeData& w) {
  std::string out;
  for (size_t i = 0; i < w.code.size(); ++i) out += (i > 0 ? "\n" : "") + w.code[i];
  return out;
}

// The prompt of the built-in template, written out line by line.
std::string ExpectedPrompt(const MarkerFull& m, const PromptData& data) {
  constexpr std::string_view kNoValue = "<no value>";
  const CodeData* w = Window(data, m.file, m.line);
  std::string out = "There is a `" + m.warn_class + "` warning in the file `" +
                    (w ? w->file : m.file) + "` at line " +
                    std::to_string(w ? w->location : m.line) + ":\n ```\n " +
                    (w ? w->code_at_line : std::string(kNoValue)) + "\n ```\n\nIt states `" +
                    m.msg + "`.\n\nConsider related code snippet:\n```\n" +
                    (w ? Lines(*w) : std::string(kNoValue)) + "\n```\n";
  if (m.traces.empty()) {
    out += "\n\n\n";
  } else {
    out += "\n\nConsider related locations in source files associated with the warning:\n\n";
    for (size_t i = 0; i < m.traces.size(); ++i) {
      // The last location with a window fills the entry.
      const CodeData* tw = nullptr;
      const MarkerFull::Location* at = nullptr;
      for (const MarkerFull::Location& l : m.traces[i].locations) {
        if (const CodeData* found = Window(data, l.file, l.line)) {
          tw = found;
          at = &l;
        }
      }
      const std::string none(kNoValue);
      out += "\n# Location " + std::to_string(i) + " \nFile `" + (tw ? tw->file : none) +
             "` at line " + (tw ? std::to_string(tw->location) : none) + " (`" +
             (tw ? tw->code_at_line : none) +
             "`)\nStatic analyzer's annotation for the location is `" + (at ? at->info : none) +
             "`\nCode snippet:\n```\n" + (tw ? Lines(*tw) : none) + "\n```\n";
    }
    out += "\n\n\n\n";
  }
  return out +
         "Analyze provided information and provide answer if the warning is true positive or false "
         "positive. Answer must be provided in two lines separated by newline.\nThe first line is "
         "'Yes' if the warning is true positive or 'No' if the warning is false positive. The "
         "second line must be a short comment describing the reason for your verdict.\n";
}

// A window per marker line and trace location of a file that has lines, the
// first cut for a key staying, as the fetcher files them.
void CutWindows(const std::vector<MarkerFull>& markers, const std::vector<std::string>& lines,
                int64_t code_size, PromptData* data) {
  const auto cut = [&](const std::string& file, uint32_t line) {
    const uint64_t key = rv::report::CodeKey(file, line);
    if (data->code.contains(key)) return;
    if (auto w = rv::report::CutCodeWindow(file, lines, line, code_size))
      data->code.emplace(key, *std::move(w));
  };
  for (const MarkerFull& m : markers) {
    cut(m.file, m.line);
    for (const MarkerFull::Trace& t : m.traces)
      for (const MarkerFull::Location& l : t.locations)
        if (!l.spec) cut(l.file, l.line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The windows of lines a marker and its file disagree on are logged.
  static const bool quiet = [] {
    rv::GlobalLogger() = rv::NewLogger({}, {});
    return true;
  }();
  (void)quiet;
  const std::vector<std::string_view> parts =
      rv::fuzz::SplitInto(std::string_view(reinterpret_cast<const char*>(bytes), size), '\0', 4);
  auto markers = rv::formats::DecodeEnvelope<std::vector<rv::formats::Marker>>(parts[0]);
  if (!markers) return 0;
  if (auto trace = rv::formats::DecodeEnvelope<rv::formats::MarkerWithTrace>(parts[1])) {
    for (rv::formats::Marker& m : *markers) m.traces = trace->traces;
  }
  PromptData data;
  data.markers = rv::engine::ToMarkerFull(rv::engine::AdaptMarkers({}, *markers));
  const int64_t code_size = parts[3].empty() ? 0 : static_cast<unsigned char>(parts[3][0]) % 16;
  CutWindows(data.markers, rv::report::ContentStore::SplitLines(parts[2]), code_size, &data);

  rv::Result<rv::report::PromptBuilder> builder = rv::report::NewPromptBuilder(data);
  rv::fuzz::Check(builder.has_value(), "the built-in templates do not parse");
  for (const MarkerFull& m : data.markers) {
    rv::Result<std::string> prompt = builder->Generate(m);
    if (!prompt) rv::fuzz::Finding("a decoded marker has no prompt: " + prompt.error().Message());
    const std::string want = ExpectedPrompt(m, data);
    if (*prompt != want) {
      rv::fuzz::Finding("the prompt is not in the template's layout:\n" + *prompt + "\nwant:\n" +
                        want);
    }
  }
  return 0;
}
