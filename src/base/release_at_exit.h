// Big data a command is done with, left to the operating system when the
// process ends instead of being freed piece by piece: the records of a few
// hundred thousand reviews take a noticeable part of a run to free. Only the
// command-line program turns this on; everywhere else (tests, other users
// of the libraries) the data is freed at once as usual.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace rv {

// Called once by the program before its command runs.
void EnableReleaseAtExit();

namespace internal {
void KeepUntilExit(std::shared_ptr<const void> data);
}  // namespace internal

// Takes value (and with it whatever it holds the last reference to) and keeps
// it until the process ends when enabled; else destroys it now. Safe from any
// thread.
template <typename T>
void ReleaseAtExit(T&& value) {
  internal::KeepUntilExit(std::make_shared<const std::decay_t<T>>(std::forward<T>(value)));
}

}  // namespace rv
