// The entries of one folder as a test compares them: their names, or
// each with its kind and bytes, before and after a step that must leave
// the folder as it was.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/file_bytes.h"

namespace rv::test_support {

// The names of the folder's entries, sorted.
inline std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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
