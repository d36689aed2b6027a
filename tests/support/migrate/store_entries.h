// Every entry of a store, and every file of its folder, for tests that
// compare what a run left in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "migrate/store.h"
#include "support/file_bytes.h"

namespace rv::migrate::testing {

// The keys and values of the store, those that begin with `without` left
// out (nothing left out for an empty one).
inline std::map<std::string, std::string> StoreEntries(const Store& store,
                                                       std::string_view without = {}) {
  std::map<std::string, std::string> entries;
  EXPECT_TRUE(store.ForEachKey("", std::string(8, '\xff'), [&](std::string_view key) {
    if (without.empty() || !key.starts_with(without))
      entries.emplace(std::string(key), store.Get(key).value_or("<unreadable>"));
  }));
  return entries;
}

// Every file of a folder with its bytes (store folders are flat).
inline std::map<std::string, std::string> FolderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files[entry.path().filename().string()] = test_support::FileBytes(entry.path());
  }
  return files;
}

}  // namespace rv::migrate::testing
