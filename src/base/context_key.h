// Keys of values stored in a request context (base/context.h).
#pragma once

namespace rv {

// The integer type of context keys. Each user defines its own key
// constants, e.g. `constexpr KeyType kUserKey = 1;`, and keeps them distinct
// from the keys of other users.
using KeyType = int;

}  // namespace rv
