// Byte sources and sinks: files, standard streams, memory and (in gzip.h)
// gzip. Readers and writers are used from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes into buf; 0 means the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void> Write(std::string_view data) = 0;
  // Flushes what is buffered and releases the sink. A failure here means
  // data may be lost and must be reported. Further calls do nothing.
  virtual Result<void> Close() = 0;
};

// Opens a file for reading. Errors carry the path: "open <path>: <reason>".
// A path that leads, link by link (base/link_walk.h), to a standard
// descriptor found closed at start is refused with that stream's error
// ("open /dev/stdin: standard input is closed"): the descriptor holds
// /dev/null, which would read as an empty input.
Result<std::unique_ptr<ByteReader>> OpenFileReader(const std::string& path);
// Creates or truncates a file for writing (mode before the umask).
Result<std::unique_ptr<ByteWriter>> CreateFileWriter(const std::string& path, int mode = 0644);
// A writer on a descriptor the caller keeps open (standard output); Close
// only flushes. Its errors name the descriptor by `name` when one is given.
std::unique_ptr<ByteWriter> NewFdWriter(int fd, std::string name = "");

// A writer on standard output, or the error "standard output is closed"
// when it was closed when the process started (what is written would be
// lost).
Result<std::unique_ptr<ByteWriter>> NewStdoutWriter();

// A reader over memory the caller keeps alive.
std::unique_ptr<ByteReader> NewMemoryReader(std::string_view data);
// A writer that appends to a string the caller keeps alive.
std::unique_ptr<ByteWriter> NewStringWriter(std::string* out);

// Reads the whole input.
Result<std::string> ReadAll(ByteReader& in);

// Writes all of data to a descriptor the caller keeps open, again after a
// partial write or an interrupted one. A failure's message is the system's
// reason ("Broken pipe"); what was written before it stays written. A
// reader gone (EPIPE) ends the run instead where it takes SIGPIPE
// (EndOnBrokenPipe in base/interrupts.h), as the signal would have. A
// caller with nowhere to report a failure (standard error) discards the
// result explicitly.
Result<void> WriteAll(int fd, std::string_view data);
// The text and a line feed in one WriteAll, so that lines of threads and
// processes sharing the descriptor never mix.
Result<void> WriteLine(int fd, std::string_view text);

// Ends the process at once: the message and a line feed on standard error
// (best effort: there is no one left to tell of a failure), then
// _exit(status). No destructor, atexit handler or stdio flush runs.
[[noreturn]] void Die(std::string_view message, int status);
// The same line, then abort(): for a broken invariant, where the signal
// (and a core dump) is wanted rather than a status.
[[noreturn]] void DieAbort(std::string_view message);

}  // namespace rv
