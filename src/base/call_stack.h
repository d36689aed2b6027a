// The call stack at a point of the program: raw return addresses, cheap to
// take, named from the debug information only when asked; and the
// demangling that names its frames, for any other text that prints a
// symbol or a type.
#pragma once

#include <string>
#include <vector>

namespace rv {

// The readable form of a mangled name (a symbol, a std::type_info's name);
// the name itself when it does not demangle.
std::string Demangled(const char* name);

class CallStack {
 public:
  // The stack of whoever called Capture, less `skip` further frames of the
  // caller's own machinery; at most kMaxFrames frames.
  [[gnu::noinline]] static CallStack Capture(int skip = 0);

  static constexpr int kMaxFrames = 64;

  size_t size() const { return frames_.size(); }
  const std::vector<void*>& Frames() const { return frames_; }

  // One text per frame, innermost first, inlined calls included: the
  // function and its file and line where the debug information has them,
  // else the symbol, else the address.
  std::vector<std::string> Symbolize() const;

 private:
  std::vector<void*> frames_;
};

}  // namespace rv
