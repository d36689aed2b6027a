// The record layer's request-context marks and its debug printing. A
// context without the debug mark follows the process-wide switch (off); a
// context without a debug output writes to the process-wide output
// (standard output).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "sql/executor.h"

namespace rv::db {

// Context keys of this module (values: bool, bool, DebugOutput).
inline constexpr KeyType kSkipHooksKey = 7101;
inline constexpr KeyType kDebugKey = 7102;
inline constexpr KeyType kDebugOutputKey = 7103;

// Receives one line at a time, without its line feed.
using DebugOutput = std::function<void(std::string_view line)>;

Context WithSkipHooks(const Context& ctx, bool skip);
Context WithDebug(const Context& ctx, bool debug);
Context WithDebugOutput(const Context& ctx, DebugOutput out);

bool SkipHooks(const Context& ctx);
// The context's debug mark, else the process-wide switch.
bool DebugOn(const Context& ctx);
// The process-wide switch; nothing in the system turns it on.
void SetProcessDebug(bool on);

// How an operation prints its arguments.
enum class ArgsForm {
  kList,    // [a b c]; [] when there is none
  kSpaced,  // a b c
};

// When debugging is on for ctx, writes the statement, then its arguments
// (absent values as <nil>), to the context's output or the process-wide
// one. Called just before the statement is sent.
void DebugPrint(const Context& ctx, std::string_view statement, std::span<const sql::Value> args,
                ArgsForm form);

}  // namespace rv::db
