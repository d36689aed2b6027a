// The reply of a login request, read the same way by the run's login and by
// the `ai` group's: only its token counts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rv::client {

// The "token" member of a login reply's JSON record (other keys ignored),
// empty when the record has none. A body that is not such a record fails
// with the JSON reader's error, unwrapped, for the caller to word. Whether
// a body is read at all, and what an empty token means, is the caller's.
Result<std::string> LoginReplyToken(std::string_view body);

}  // namespace rv::client
