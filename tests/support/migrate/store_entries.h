// Every entry of a store, for tests that compare what a run left in it
// (the files of its folder: EntryKinds in support/folder_entries.h).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "migrate/store.h"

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

}  // namespace rv::migrate::testing
