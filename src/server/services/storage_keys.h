// Immutable key prefixes of the server's key-value storage. The marker
// records it stores are declared with the raw markers that carry them
// (server/rest/raw_markers.h).
#pragma once

#include <array>
#include <string_view>

namespace rv::services {

inline constexpr std::array<std::string_view, 15> kImmutablePrefixes = {
    "s/",  "l/",   "tk/",  "tq/",   "ft/", "m/",  "mtb/", "mtr/",
    "ir/", "pdf/", "sfq/", "sfqm/", "an/", "pm/", "cmnt/"};

// A key is immutable when it begins with '#', or when, at a '/' among its
// first six bytes, the bytes up to and including it begin with a listed
// prefix.
bool IsImmutableKey(std::string_view key);

// Checks every listed prefix against the rule; the first that fails stops
// the process with "invalid immutable key <prefix>" (status 1).
void StorageStartUp();

}  // namespace rv::services
