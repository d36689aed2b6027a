// What the process found open when it started, and the rule for writing an
// output through one of those descriptors. The link walk (base/link_walk.h)
// tells which descriptor a path names; this says whether the run may write
// through it.
#pragma once

#include "base/error.h"

namespace rv {

// Records which descriptors the process inherited, then opens /dev/null on
// each of the descriptors 0, 1 and 2 that is closed, so that no file the
// process opens later takes its number and receives what was meant for a
// standard stream, and remembers which it opened. Call first in main,
// before anything is opened; not thread-safe.
void RecordInheritedAndOpenStandardDescriptors();
// Whether the start-up call found descriptor `fd` (0, 1 or 2) closed: it
// holds /dev/null, and what is written to it would be lost.
bool ReopenedAtStart(int fd);
// The error of writing to a standard descriptor found closed: "standard
// output is closed" (or input, or error); and of opening `path`, which
// leads to it: "open <path>: standard output is closed".
Error StandardStreamClosed(int fd);
Error StandardStreamClosed(const std::string& path, int fd);

// The descriptor `fd` that an output named `path` leads to, to be written
// through as it is. Refused, naming the path, where it can only lose what
// is written: a standard descriptor found closed ("open /dev/stdout:
// standard output is closed"), one the process did not inherit, which the
// process opened itself, its log file say ("open /dev/fd/7: descriptor 7
// was not open when the run started"), and one not open for writing ("open
// /dev/stdin: descriptor 0 is not open for writing").
Result<int> OutputDescriptor(const std::string& path, int fd);

}  // namespace rv
