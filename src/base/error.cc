/*
 * Implements the out-of-line parts of Error: system-call messages, the kind search, cause
 * wrapping, stack capture and joining.
 */
#include "base/error.h"

#include <cstring>

#include "base/call_stack.h"

namespace rv {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message.append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(std::move(message));
}

// Depth-first: this error, then the whole cause chain, then each part in order, so a match in the
// cause wins over one in a part.
const Error* Error::Find(ErrorKind kind) const {
  if (kind_ == kind) return this;
  if (cause_) {
    if (const Error* found = cause_->Find(kind)) return found;
  }
  for (const Error& part : parts_) {
    if (const Error* found = part.Find(kind)) return found;
  }
  return nullptr;
}

Error& Error::WithCause(Error cause) {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}

// Both skip their own frame: the stack starts at their caller.
Error& Error::WithStack() & {
  // The noinline in the header keeps a real frame here for Capture's skip to drop.
  stack_ = std::make_shared<const CallStack>(CallStack::Capture(1));
  return *this;
}

Error Error::WithStack() && {
  stack_ = std::make_shared<const CallStack>(CallStack::Capture(1));
  return std::move(*this);
}

std::vector<std::string> Error::Stack() const {
  return stack_ ? stack_->Symbolize() : std::vector<std::string>();
}

Error Error::Join(std::vector<Error> parts) {
  Error joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Line feeds go only between messages: parts "A" and "B" give A, a line feed, then B; one part
    // keeps its message unchanged, and no parts give an empty message.
    if (i) joined.message_ += '\n';
    joined.message_ += parts[i].message_;
  }
  joined.parts_ = std::move(parts);
  return joined;
}

}  // namespace rv
