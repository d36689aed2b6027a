// A reference between loaded records. Loaded records form graphs with
// cycles (an organization refers to its user, whose list refers back), so a
// link is strong in the direction an operation created or followed forward
// and weak for the back-reference: a graph used from one side is freed when
// its last outside holder lets go.
//
// The relation algorithms are written once over record descriptions and
// reach links untyped: AnyLink is the untyped part of every Link<T>, and
// LinkListRef reaches a LinkList<T> without knowing T.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace rv::db {

// The base of every record type: a record held by a std::shared_ptr can be
// the target of a weak back-reference. A record that no shared_ptr holds
// (one on the stack) is linked back without ownership and must outlive the
// records that refer to it.
struct SharedRecord : std::enable_shared_from_this<SharedRecord> {
  SharedRecord() = default;
};

class AnyLink {
 public:
  AnyLink() = default;
  static AnyLink Strong(std::shared_ptr<void> p) {
    AnyLink l;
    l.strong_ = std::move(p);
    return l;
  }
  static AnyLink Weak(const std::shared_ptr<void>& p) {
    AnyLink l;
    l.weak_ = p;
    return l;
  }
  // A link to a record that no shared_ptr holds; the caller keeps it alive.
  static AnyLink Unowned(void* p) {
    AnyLink l;
    l.unowned_ = p;
    return l;
  }
  // The record, or nullptr when the link is empty or its record is gone.
  std::shared_ptr<void> GetAny() const {
    if (strong_) return strong_;
    if (unowned_) return std::shared_ptr<void>(std::shared_ptr<void>(), unowned_);
    return weak_.lock();
  }
  // The record's address, for comparisons by identity.
  const void* Address() const { return GetAny().get(); }
  bool IsStrong() const { return strong_ != nullptr; }
  void Reset() { *this = AnyLink(); }

 private:
  std::shared_ptr<void> strong_;
  std::weak_ptr<void> weak_;
  void* unowned_ = nullptr;
};

template <typename T>
class Link : public AnyLink {
 public:
  Link() = default;
  explicit Link(AnyLink l) : AnyLink(std::move(l)) {}
  static Link Strong(std::shared_ptr<T> p) { return Link(AnyLink::Strong(std::move(p))); }
  static Link Weak(const std::shared_ptr<T>& p) { return Link(AnyLink::Weak(p)); }
  std::shared_ptr<T> Get() const { return std::static_pointer_cast<T>(GetAny()); }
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

// A LinkList<T> reached without T.
class LinkListRef {
 public:
  template <typename T>
  explicit LinkListRef(LinkList<T>& list) : list_(&list), ops_(&kOps<T>) {}

  size_t size() const { return ops_->size(list_); }
  AnyLink& operator[](size_t i) const { return ops_->at(list_, i); }
  void push_back(AnyLink l) const { ops_->push(list_, std::move(l)); }
  void clear() const { ops_->clear(list_); }
  // Removes entry i: the last entry moves into its place, the list
  // shortens by one, so the order of the others is not kept.
  void SwapRemove(size_t i) const {
    const size_t last = size() - 1;
    if (i != last) (*this)[i] = (*this)[last];
    ops_->pop(list_);
  }
  // The first entry whose record is at `address`, or npos.
  size_t Find(const void* address) const {
    for (size_t i = 0; i < size(); ++i) {
      if ((*this)[i].Address() == address) return i;
    }
    return npos;
  }
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  struct Ops {
    size_t (*size)(const void*);
    AnyLink& (*at)(void*, size_t);
    void (*push)(void*, AnyLink);
    void (*pop)(void*);
    void (*clear)(void*);
  };
  template <typename T>
  static constexpr Ops kOps = {
      [](const void* l) { return static_cast<const LinkList<T>*>(l)->size(); },
      [](void* l, size_t i) -> AnyLink& { return (*static_cast<LinkList<T>*>(l))[i]; },
      [](void* l, AnyLink a) { static_cast<LinkList<T>*>(l)->push_back(Link<T>(std::move(a))); },
      [](void* l) { static_cast<LinkList<T>*>(l)->pop_back(); },
      [](void* l) { static_cast<LinkList<T>*>(l)->clear(); },
  };

  void* list_;
  const Ops* ops_;
};

// One relation field of a loaded-relations record: a to-one link or a
// list.
struct RelationSlot {
  RelationSlot() = default;
  template <typename T>
  explicit RelationSlot(Link<T>& l) : one(&l) {}
  template <typename T>
  explicit RelationSlot(LinkList<T>& l) : many(LinkListRef(l)) {}
  AnyLink* one = nullptr;
  std::optional<LinkListRef> many;
};

}  // namespace rv::db
