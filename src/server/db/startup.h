// Start-up of the record layer.
#pragma once

#include <span>

#include "server/db/record.h"

namespace rv::db {

// The tables of schema.toml in byte order of their names (generated).
std::span<const TableDesc* const> RegisteredTables();

// Builds, for each registered table in that order, its column and key
// mappings and empty statement caches and hook lists. Cannot fail and
// reports nothing.
void StartUp();

}  // namespace rv::db
