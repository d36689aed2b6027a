#include "base/error.h"

namespace rv {

bool Error::Is(ErrorKind kind) const {
  if (kind_ == kind) return true;
  if (cause_ && cause_->Is(kind)) return true;
  for (const Error& part : parts_)
    if (part.Is(kind)) return true;
  return false;
}

Error& Error::WithCause(Error cause) {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}

Error Error::Join(std::vector<Error> parts) {
  Error joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined.message_ += '\n';
    joined.message_ += parts[i].message_;
  }
  joined.parts_ = std::move(parts);
  return joined;
}

}  // namespace rv
