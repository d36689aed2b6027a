// The data of the prompts of one run: the selected markers and the code
// windows around the lines that they and their trace locations mark, filed
// under a code key that the fetcher and the builder compute alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/rest/marker_full.h"

namespace rv::report {

// Lines taken on each side of a marked line when no positive size is given.
inline constexpr int64_t kDefaultCodeSize = 10;

// The lines of a file around one line of it.
struct CodeData {
  std::string file;                      // the path as the marker or trace location gives it
  uint32_t location = 0;                 // the line the window is cut around (1-based)
  std::vector<std::string> code;         // the window's lines, in file order
  std::vector<int64_t> lines;            // their 1-based numbers, ascending, one per line of code
  std::vector<std::string> annotations;  // nothing fills it
  std::string code_at_line;              // the text of the line `location`

  bool operator==(const CodeData&) const = default;
};

// Everything the prompts of one run are built from. Owned by the caller;
// the windows hold their own lines.
struct PromptData {
  std::vector<formats::MarkerFull> markers;  // in the server's order
  // Code windows by CodeKey of (file, line). One window may serve several
  // markers and trace locations on the same line of the same file.
  std::unordered_map<uint64_t, CodeData> code;
};

// The key a window is filed under: XXH64 (seed 0) over the bytes of the path
// followed by the line as an unsigned 32-bit little-endian integer.
uint64_t CodeKey(std::string_view file, uint32_t line);

// The number of lines taken on each side: a size of 0 or below counts as
// kDefaultCodeSize.
int64_t EffectiveCodeSize(int64_t code_size);

// The window of EffectiveCodeSize(code_size) lines on each side of `line`
// (1-based) in the lines of `file`: the lines max(1, line - size) to
// min(n, line + size). A file without lines has no window. A line 0 or a
// line past the last one has none either, and is logged at the warning level
// as "No code window for FILE:LINE, the file has N lines", since the marker
// and the file disagree.
std::optional<CodeData> CutCodeWindow(std::string_view file, std::span<const std::string> lines,
                                      uint32_t line, int64_t code_size);

}  // namespace rv::report
