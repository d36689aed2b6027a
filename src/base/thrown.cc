#include "base/thrown.h"

#include <exception>

#include "base/logger.h"

namespace rv::internal {

Error CurrentExceptionError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const LogPanic& p) {
    return Error(p.Message());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace rv::internal
