/*
 * Builds contexts as an immutable chain of shared nodes, each child pointing at its parent.
 * WithCancel adds a node with its own flag and WithValue adds a node with one key. Cancel, Done
 * and Value walk from the newest node toward the root.
 */
#include "base/context.h"

namespace rv {

Context Context::WithCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancelled = std::make_shared<std::atomic<bool>>(false);
  return Context(std::move(node));
}

Context Context::WithValue(KeyType key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = key;
  node->value = std::move(value);
  node->has_value = true;
  return Context(std::move(node));
}

void Context::Cancel() const {
  // Only the nearest cancellable node is set, so its ancestors stay live; with none on the chain,
  // Cancel does nothing.
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled) {
      n->cancelled->store(true);
      return;
    }
  }
}

bool Context::Done() const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->cancelled && n->cancelled->load()) return true;
  return false;
}

std::optional<Error> Context::Err() const {
  if (Done()) return Error("context canceled");
  return std::nullopt;
}

const std::any* Context::Value(KeyType key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->has_value && n->key == key) return &n->value;
  return nullptr;
}

}  // namespace rv
