/*
 * Computes the key under which code windows are filed and cuts a window of lines around a marked
 * line from a file's lines, clipped to the file's first and last lines.
 */
#include "report/prompt/prompt_data.h"

#include <xxhash.h>

#include "base/logger.h"

namespace rv::report {

uint64_t CodeKey(std::string_view file, uint32_t line) {
  std::string bytes;
  bytes.reserve(file.size() + 4);
  bytes.append(file);
  // The line's four bytes are appended lowest first by shifting, so the key does not depend on the
  // host's byte order.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(line >> shift));
  return XXH64(bytes.data(), bytes.size(), 0);
}

int64_t EffectiveCodeSize(int64_t code_size) {
  return code_size > 0 ? code_size : kDefaultCodeSize;
}

std::optional<CodeData> CutCodeWindow(std::string_view file, std::span<const std::string> lines,
                                      uint32_t line, int64_t code_size) {
  if (lines.empty()) return std::nullopt;
  const auto n = static_cast<int64_t>(lines.size());
  if (line == 0 || line > n) {
    GlobalLogger().Warnf("No code window for %v:%v, the file has %v lines", file, line, n);
    return std::nullopt;
  }
  const int64_t size = EffectiveCodeSize(code_size);
  // The size may be near the int64 range; compare before adding.
  const int64_t first = line > size ? line - size : 1;
  const int64_t last = n - line > size ? line + size : n;
  CodeData window;
  window.file = std::string(file);
  window.location = line;
  window.code.reserve(static_cast<size_t>(last - first + 1));
  window.lines.reserve(static_cast<size_t>(last - first + 1));
  for (int64_t i = first; i <= last; ++i) {
    window.code.push_back(lines[static_cast<size_t>(i - 1)]);
    window.lines.push_back(i);
  }
  window.code_at_line = lines[line - 1];
  return window;
}

}  // namespace rv::report
