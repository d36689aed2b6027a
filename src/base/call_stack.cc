#include "base/call_stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#ifdef RV_HAVE_LIBBACKTRACE
#include RV_BACKTRACE_H
#endif

namespace rv {

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

namespace {

std::string Address(uintptr_t pc) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(pc));
  return buf;
}

#ifdef RV_HAVE_LIBBACKTRACE

void IgnoreError(void*, const char*, int) {}

// One state for the process: it reads the debug information of the
// program and its libraries once, on first use, and is safe across threads.
backtrace_state* State() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, &IgnoreError, nullptr);
  return state;
}

// What the debug information gives for one address: the functions inlined
// there, innermost first, then the function the code belongs to.
struct Place {
  std::string function;
  std::string file;
  int line = 0;
};

int OnLine(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (function)
    static_cast<std::vector<Place>*>(data)->push_back({function, file ? file : "", line});
  return 0;
}

void OnSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol) *static_cast<std::string*>(data) = symbol;
}

#endif

}  // namespace

CallStack CallStack::Capture(int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  CallStack stack;
  // The caller's frame is the one that returns where this call does: found
  // by its address, since what comes before it differs between builds (a
  // sanitizer's interceptor of backtrace adds a frame of its own).
  void* const into_caller = __builtin_return_address(0);
  int caller = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == into_caller) {
      caller = i;
      break;
    }
  }
  const int first = caller + skip;
  if (n > first) stack.frames_.assign(frames + first, frames + n);
  return stack;
}

std::vector<std::string> CallStack::Symbolize() const {
  std::vector<std::string> out;
  if (frames_.empty()) return out;
#ifdef RV_HAVE_LIBBACKTRACE
  if (backtrace_state* state = State()) {
    for (void* frame : frames_) {
      // A return address points past its call; the call's line is before it.
      const uintptr_t pc = reinterpret_cast<uintptr_t>(frame) - 1;
      std::vector<Place> places;
      backtrace_pcinfo(state, pc, &OnLine, &IgnoreError, &places);
      // The symbol names the function whole (scope and parameters), which
      // line tables alone may not: it names the outermost place.
      std::string symbol;
      backtrace_syminfo(state, pc, &OnSymbol, &IgnoreError, &symbol);
      if (places.empty()) {
        out.push_back(symbol.empty() ? Address(pc) : Demangled(symbol.c_str()));
        continue;
      }
      if (!symbol.empty()) places.back().function = symbol;
      for (const Place& p : places) {
        std::string text = Demangled(p.function.c_str());
        if (!p.file.empty()) text += " at " + p.file + ":" + std::to_string(p.line);
        out.push_back(std::move(text));
      }
    }
    return out;
  }
#endif
  char** names = ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  for (size_t i = 0; i < frames_.size(); ++i)
    out.push_back(names ? std::string(names[i]) : Address(reinterpret_cast<uintptr_t>(frames_[i])));
  std::free(names);
  return out;
}

}  // namespace rv
