// What a migration test reads of the folders around a store: the names
// in a folder, every entry below one, and whether other users may reach a
// path.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/folder_entries.h"

namespace rv::migrate::testing {

// The names in a folder, as a set the migration rows compare.
inline std::set<std::string> Names(const std::string& folder) {
  const std::vector<std::string> names = test_support::FolderNames(folder);
  return {names.begin(), names.end()};
}

// Every entry below a folder, a subfolder as its name and "/", a file with
// its size and a hash of its bytes (short enough to read in a failure).
inline std::map<std::string, std::string> TreeFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_directory()) {
      files[name + "/"] = "";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    files[name] = Format("%d bytes, hash %x", bytes.size(), std::hash<std::string>()(bytes));
  }
  return files;
}

// True when a user other than the owner may pass through every folder above
// `path`.
inline bool OthersCanReach(const std::string& path) {
  for (std::filesystem::path p = std::filesystem::path(path).parent_path();; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

}  // namespace rv::migrate::testing
