// The entries of one folder as a test compares them before and after a
// step that must leave the folder as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/file_bytes.h"

namespace rv::test_support {

// Every entry of the folder with its kind, a link with its target and a
// file with its bytes.
inline std::map<std::string, std::string> EntryKinds(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string& seen = entries[entry.path().filename().string()];
    if (entry.is_symlink()) {
      seen = "link to " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_fifo()) {
      seen = "FIFO";
    } else if (entry.is_directory()) {
      seen = "folder";
    } else {
      seen = "file " + FileBytes(entry.path());
    }
  }
  return entries;
}

}  // namespace rv::test_support
