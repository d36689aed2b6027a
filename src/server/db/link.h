// A reference between loaded records. Loaded records form graphs with
// cycles (an organization refers to its user, whose list refers back), so a
// link is strong in the direction an operation created or followed forward
// and weak for the back-reference: a graph used from one side is freed when
// its last outside holder lets go.
#pragma once

#include <memory>
#include <vector>

namespace rv::db {

template <typename T>
class Link {
 public:
  Link() = default;
  static Link Strong(std::shared_ptr<T> p) {
    Link l;
    l.strong_ = std::move(p);
    return l;
  }
  static Link Weak(const std::shared_ptr<T>& p) {
    Link l;
    l.weak_ = p;
    return l;
  }
  // The record, or nullptr when the link is empty or its record is gone.
  std::shared_ptr<T> Get() const { return strong_ ? strong_ : weak_.lock(); }
  bool IsStrong() const { return strong_ != nullptr; }
  void Reset() { *this = Link(); }

 private:
  std::shared_ptr<T> strong_;
  std::weak_ptr<T> weak_;
};

template <typename T>
using LinkList = std::vector<Link<T>>;

// The records of a list that are still there, in order.
template <typename T>
std::vector<std::shared_ptr<T>> Records(const LinkList<T>& links) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(links.size());
  for (const Link<T>& l : links) {
    if (auto p = l.Get()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace rv::db
