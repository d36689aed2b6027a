/*
 * Turns the exception being handled into an Error by rethrowing it and catching it by kind, in
 * order.
 */
#include "base/thrown.h"

#include <exception>
#include <string>

#include "base/logger.h"

namespace rv::internal {

Error CurrentExceptionError(const ThrownOptions& options) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const LogPanic& p) {
    return Error(p.Message());
  } catch (...) {
    return Error(std::string(options.unknown));
  }
}

}  // namespace rv::internal
