/*
 * Decides whether a storage key falls under an immutable prefix, and at start-up checks that every
 * listed prefix passes that same rule.
 */
#include "server/services/storage_keys.h"

#include <string>

#include "base/io.h"

namespace rv::services {

bool IsImmutableKey(std::string_view key) {
  if (key.empty()) return false;
  if (key[0] == '#') return true;
  // The head tried at each '/' includes it, so "mtb/x" tests "mtb/" against the list.
  for (size_t i = 0; i < key.size() && i < 6; ++i) {
    if (key[i] != '/') continue;
    const std::string_view head = key.substr(0, i + 1);
    for (std::string_view prefix : kImmutablePrefixes)
      if (head.starts_with(prefix)) return true;
  }
  return false;
}

void StorageStartUp() {
  for (std::string_view prefix : kImmutablePrefixes) {
    // A listed prefix whose '/' lay past index 5 would fail here and stop the process.
    if (IsImmutableKey(prefix)) continue;
    // Start-up runs before any logger exists.
    Die("invalid immutable key " + std::string(prefix), 1);
  }
}

}  // namespace rv::services
