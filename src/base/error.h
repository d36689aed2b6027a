// Errors as values: rv::Error, rv::Result<T> and RV_TRY.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rv {

class CallStack;

// The few kinds of failure that callers test for; everything else is kOther.
// kFatal: the run cannot go on. A function below the command line returns
// such an error instead of ending the process; the command line logs it at
// the fatal level, which ends the process without the after hook.
// kConnectionLost: a database statement failed because the connection to
// the server was gone or broke off; the caller may name what was running.
enum class ErrorKind { kOther, kNoRows, kNotFound, kFatal, kConnectionLost };

// An error: a message, an optional wrapped cause (the error a "%w" verb
// named), for a joined error its parts, and an optional code text that the
// source of the failure defines (a database's error code, say), and
// optionally the call stack where it was made. Copies share the cause and
// the stack.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // The full text. A joined error prints its parts joined by line feeds.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  // The code of this error itself (not of its cause); empty when none.
  const std::string& Code() const { return code_; }

  // The error this one wraps, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The parts of a joined error; empty for any other error.
  std::span<const Error> Parts() const { return parts_; }

  // This error, else the first cause in its chain or part (at any depth)
  // that has the kind, looked for in that order; nullptr when none has.
  const Error* Find(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }

  Error& WithCause(Error cause);
  Error& WithKind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }
  Error& WithCode(std::string code) {
    code_ = std::move(code);
    return *this;
  }

  // Records the call stack of the caller. Taking it costs an unwind of raw
  // addresses, so only code that promises its errors a stack calls it; an
  // error made anywhere else carries none.
  [[gnu::noinline]] Error& WithStack() &;
  [[gnu::noinline]] Error WithStack() &&;
  bool HasStack() const { return stack_ != nullptr; }
  // The recorded stack named frame by frame, innermost first (see
  // CallStack::Symbolize); empty when none was recorded. Never part of the
  // message.
  std::vector<std::string> Stack() const;

  // Joins errors into one whose parts can be split again with Parts(); its
  // message is the parts' messages joined by line feeds.
  static Error Join(std::vector<Error> parts);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> parts_;
  std::string code_;
  std::shared_ptr<const CallStack> stack_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// The error of a failed system call on a file: "<op> <path>: <reason>",
// the reason the system's text for `err`.
Error SysError(std::string_view op, std::string_view path, int err);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace rv

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, else yields the value (nothing for Result<void>).
#define RV_TRY(...)                                                             \
  __extension__({                                                               \
    auto&& rv_try_result_ = (__VA_ARGS__);                                      \
    if (!rv_try_result_.has_value())                                            \
      return ::std::unexpected<::rv::Error>(std::move(rv_try_result_).error()); \
    *std::move(rv_try_result_);                                                 \
  })
