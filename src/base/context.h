// Request context: cancellation and values keyed by integers, passed down
// the calls of one command. Copies share their state; safe across threads.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <optional>

#include "base/error.h"

namespace rv {

// The type of context value keys. Each user defines its own key constants,
// e.g. `constexpr KeyType kUserKey = 1;`, distinct from other users' keys.
using KeyType = int;

class Context {
 public:
  // The root context: never cancelled, no values.
  static Context Background() { return Context(); }

  // A child that is cancelled with Cancel() or with any of its ancestors.
  Context WithCancel() const;
  // A child carrying one more value; the nearest value of a key wins.
  Context WithValue(KeyType key, std::any value) const;

  void Cancel() const;
  bool Done() const;
  // "context canceled" once cancelled, else nothing.
  std::optional<Error> Err() const;
  // The value stored under key by this context or an ancestor, or nullptr.
  const std::any* Value(KeyType key) const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::shared_ptr<std::atomic<bool>> cancelled;  // set only on cancellable nodes
    KeyType key = 0;
    std::any value;
    bool has_value = false;
  };
  Context() = default;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace rv
