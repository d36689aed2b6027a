// How each output of the commands words a failure to create it. The
// output's opening and the run's check of its files before the work
// (ResolveRunFiles, base/run_files.h, through RunFile::refusal) word it the
// same way, so that a run refused at its start says what it would have said
// at the end of its work.
#pragma once

#include <string>

#include "base/error.h"

namespace rv::client {

// A review list or diff report: "cannot create file %v %w".
Error CannotCreateResult(const std::string& file, const Error& e);
// The journal, fatal, also where it cannot be encoded: "Cannot write
// journal %v".
Error CannotWriteJournal(const Error& e);
// A run's HTML report, fatal: "Cannot generate HTML report cannot create
// file %v : %w".
Error CannotCreateReport(const std::string& file, const Error& e);
// The render command's page: "cannot create file %v :%w".
Error CannotCreatePage(const std::string& file, const Error& e);
// An analyze listing, fatal: "Cannot create file %v %v".
Error CannotCreateListing(const std::string& file, const Error& e);
// The invariants listing: "cannot create file %v : %w".
Error CannotCreateInvariants(const std::string& file, const Error& e);

}  // namespace rv::client
