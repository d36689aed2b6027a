// A file's bytes, read whole for a test to compare: through the stream
// buffer in one call, since a byte-by-byte iterator costs seconds on the
// outputs of many megabytes that some rows compare. Empty when the file
// cannot be read.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace rv::test_support {

inline std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace rv::test_support
