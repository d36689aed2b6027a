/*
 * Stores the record layer's hook-skipping, debug and debug-output marks in a Context as std::any
 * values, and reads them back treating a missing or differently typed value as unset. Prints a
 * statement and its arguments when debugging is on. The debug mark overrides a process-wide atomic
 * switch, and without an output mark lines go to standard output.
 */
#include "server/db/context_marks.h"

#include <unistd.h>

#include <any>
#include <atomic>

#include "base/format.h"
#include "base/io.h"

namespace rv::db {
namespace {

std::atomic<bool> process_debug{false};

// Returns false and leaves *out as it was when the key is missing or holds something other than
// bool, so callers preset *out.
bool BoolMark(const Context& ctx, KeyType key, bool* out) {
  const std::any* v = ctx.Value(key);
  if (!v) return false;
  const bool* b = std::any_cast<bool>(v);
  if (!b) return false;
  *out = *b;
  return true;
}

void WriteStdout(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)WriteAll(STDOUT_FILENO, text);
}

std::string ArgText(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        // std::monostate is the absent SQL value and prints as <nil>; every other alternative goes
        // through Format's %v.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "<nil>";
        } else {
          return Format("%v", x);
        }
      },
      v);
}

}  // namespace

Context WithSkipHooks(const Context& ctx, bool skip) { return ctx.WithValue(kSkipHooksKey, skip); }
Context WithDebug(const Context& ctx, bool debug) { return ctx.WithValue(kDebugKey, debug); }
Context WithDebugOutput(const Context& ctx, DebugOutput out) {
  return ctx.WithValue(kDebugOutputKey, std::move(out));
}

bool SkipHooks(const Context& ctx) {
  bool skip = false;
  return BoolMark(ctx, kSkipHooksKey, &skip) && skip;
}

bool DebugOn(const Context& ctx) {
  bool on = false;
  if (BoolMark(ctx, kDebugKey, &on)) return on;
  return process_debug.load();
}

void SetProcessDebug(bool on) { process_debug.store(on); }

void DebugPrint(const Context& ctx, std::string_view statement, std::span<const sql::Value> args,
                ArgsForm form) {
  if (!DebugOn(ctx)) return;
  DebugOutput out = WriteStdout;
  if (const std::any* v = ctx.Value(kDebugOutputKey)) {
    // An output mark of another type is ignored and standard output stays in use.
    if (const DebugOutput* o = std::any_cast<DebugOutput>(v)) out = *o;
  }
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(' ');
    line.append(ArgText(args[i]));
  }
  // With no arguments the list form prints [] and the spaced form prints an empty line.
  if (form == ArgsForm::kList) line = "[" + line + "]";
  out(statement);
  out(line);
}

}  // namespace rv::db
