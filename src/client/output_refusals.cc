/*
 * Builds the error each output returns when it cannot be created or written. The result, page and
 * invariants refusals are plain errors that pass the cause as %w; the journal, report and listing
 * refusals are fatal.
 */
#include "client/output_refusals.h"

#include "base/format.h"
#include "base/logger.h"

namespace rv::client {

Error CannotCreateResult(const std::string& file, const Error& e) {
  return Errorf("cannot create file %v %w", file, e);
}

Error CannotWriteJournal(const Error& e) { return FatalErrorf("Cannot write journal %v", e); }

Error CannotCreateReport(const std::string& file, const Error& e) {
  // The report's refusal nests the plain "cannot create file" error, with its %w cause, inside the
  // fatal one.
  return FatalErrorf("Cannot generate HTML report %v",
                     Errorf("cannot create file %v : %w", file, e));
}

Error CannotCreatePage(const std::string& file, const Error& e) {
  return Errorf("cannot create file %v :%w", file, e);
}

Error CannotCreateListing(const std::string& file, const Error& e) {
  return FatalErrorf("Cannot create file %v %v", file, e);
}

Error CannotCreateInvariants(const std::string& file, const Error& e) {
  return Errorf("cannot create file %v : %w", file, e);
}

}  // namespace rv::client
