// Start-up state of the REST model module. Nothing in the tool reads it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace rv::formats {

// The fixed point in time 2026-01-13T07:07:30Z.
const Time& ModelFixedTime();
// The status text of HTTP 200.
std::string_view ModelStatusText();

// Entry i (0..254) lists, in ascending byte order, the names of the bits set
// in i: 1 "InMacro", 2 "IsDecl", 4 "IsDef", 8 "Macro", 16 "Variable",
// 32 "Function", 64 "Type"; bit 128 has no name.
std::span<const std::vector<std::string_view>> FlagNamesTable();

}  // namespace rv::formats

namespace rv::server_rest {

// Builds the model state (ModelFixedTime, ModelStatusText, FlagNamesTable);
// later calls do nothing.
void ModelStartUp();

}  // namespace rv::server_rest
