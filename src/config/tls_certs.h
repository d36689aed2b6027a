// Loading the texts of CA certificates that a path names: one file, or the
// files of one folder whose paths match a "*" pattern.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rv::config {

// Receives one finished log message (no line feed). The certificate and TLS
// code take their sinks as parameters so that they can be wired to the
// process logger; until then the default writes to standard error.
using TlsLogSink = std::function<void(std::string_view message)>;

// Writes the message and a line feed to standard error in one write(2).
void TlsStderrSink(std::string_view message);

// Sinks by level. An empty function drops the messages of its level.
struct TlsLogSinks {
  TlsLogSink info = TlsStderrSink;
  TlsLogSink warn = TlsStderrSink;
};

// One loaded certificate text with the path it was read from.
struct CertFile {
  std::string path;
  std::string text;  // the whole file; may hold several PEM blocks, or none
};

// Loads the certificate texts that `path` names.
//
// The path is split after its last "/" into a folder part and a file part.
// Without "*" in the file part the one file is read; a read failure is
// logged as a warning and returned. With "*" in the file part every entry of
// the folder that is not itself a folder (judged without following links) is
// a candidate, in byte order of the names: the candidate's path is the folder
// part as written followed by the name, and it is loaded when the pattern
// matches anywhere within it. In the pattern the folder part stands for
// itself and the file part is a regular expression in which "*" means ".*".
// A candidate that cannot be read is logged as a warning and skipped.
//
// Errors: "wrong source format: %v" (empty file part), "wildcard is not
// supported in dir name: %v", "invalid certificate pattern %v: %v" (the file
// part does not form a regular expression), a read error of the single file,
// and a listing error of the folder (an empty folder part cannot be listed).
// On success "added %v ca certs from %v" is logged at the info level.
Result<std::vector<CertFile>> LoadCertFilesByPath(std::string_view path,
                                                  const TlsLogSinks& log = {});

// LoadCertFilesByPath without the paths.
Result<std::vector<std::string>> LoadCertsByPath(std::string_view path,
                                                 const TlsLogSinks& log = {});

}  // namespace rv::config
