// A reference between loaded records. Loaded records form graphs with
// cycles (an organization refers to its user, whose list refers back), so
// of the two directions of a pair of linked records at most one owns: a
// link is strong in the direction an operation created or followed
// forward, weak for the back-reference, and weak forward too where the
// other record already owns this one (relations.cc, ForwardLink). A graph
// used from one side is freed when its last outside holder lets go.
//
// No link gives back a record that is gone: a weak link to a record that
// a shared_ptr holds expires with it, and a link to a record that none
// holds (one on the stack, a member of something else) watches the
// record's alive token, which dies with the record.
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

// The base of every record type. A record held by a std::shared_ptr can be
// the target of a weak link; any record can be the target of a link that
// sees when it is destroyed (its alive token). A copy or a move is a new
// record with a token of its own; an assignment changes the values, not
// which record it is, so the target keeps its token and the links to it.
struct SharedRecord : std::enable_shared_from_this<SharedRecord> {
  SharedRecord() = default;
  SharedRecord(const SharedRecord&) noexcept : std::enable_shared_from_this<SharedRecord>() {}
  SharedRecord& operator=(const SharedRecord&) noexcept { return *this; }

  // Expires when the record is destroyed. Made on first use, so records
  // that are never linked to without an owner carry none.
  std::weak_ptr<void> AliveToken() const {
    if (!alive_) alive_ = std::make_shared<char>();
    return alive_;
  }

 private:
  mutable std::shared_ptr<void> alive_;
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
  // A link to `record` that does not own it: weak when a shared_ptr holds
  // the record, else one that watches its alive token. `base` is the
  // record's SharedRecord part.
  static AnyLink Unowning(const SharedRecord& base, void* record) {
    AnyLink l;
    if (std::shared_ptr<const SharedRecord> p = base.weak_from_this().lock()) {
      l.weak_ = std::shared_ptr<void>(std::const_pointer_cast<SharedRecord>(p), record);
    } else {
      l.weak_ = base.AliveToken();
      l.unowned_ = record;
    }
    return l;
  }
  // The record, or nullptr when the link is empty or its record is gone.
  // The record of a link that watches a token comes without ownership: it
  // is valid while its owner keeps it.
  std::shared_ptr<void> GetAny() const {
    if (strong_) return strong_;
    if (unowned_) {
      if (weak_.expired()) return nullptr;
      return std::shared_ptr<void>(std::shared_ptr<void>(), unowned_);
    }
    return weak_.lock();
  }
  // The record's address, for comparisons by identity; nullptr once the
  // record is gone, so a dead entry never matches a record that took its
  // place in memory.
  const void* Address() const { return GetAny().get(); }
  bool IsStrong() const { return strong_ != nullptr; }
  void Reset() { *this = AnyLink(); }

 private:
  std::shared_ptr<void> strong_;
  std::weak_ptr<void> weak_;  // the record, or its alive token when unowned_ is set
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
  // Whether the field holds a strong link to the record at `address`.
  bool Owns(const void* address) const {
    if (one) return one->IsStrong() && one->Address() == address;
    for (size_t i = 0; i < many->size(); ++i) {
      if ((*many)[i].IsStrong() && (*many)[i].Address() == address) return true;
    }
    return false;
  }
  AnyLink* one = nullptr;
  std::optional<LinkListRef> many;
};

}  // namespace rv::db
