// JSON values whose objects keep their members in the order they came, with
// key lookups that do not grow with the object.
//
// nlohmann::ordered_json keeps an object's members in a vector and finds a
// key by comparing it with every member in turn; its parser looks up each
// key before adding it, so reading an object of n members costs n²/2 key
// comparisons (40,000 members: seconds). OrderedMap keeps the same vector,
// so order, iteration, equality and ordering are those of ordered_json, and
// adds an index of positions by key hash once an object has kIndexFrom
// members. A repeated key is answered as ordered_json answers it: the first
// member with that key is the one found, so a parse keeps a repeated key at
// its first place with its last value.
//
// Thread-safety: like a standard container. Const members never change the
// map (the index is built only when members are added or removed), so any
// number of threads may read one map at the same time.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace rv {

// A key type that OrderedMap looks up without making a Key of it (a
// std::string_view, a C string); Key itself takes the plain overloads.
template <class K, class Key>
concept LookupKeyFor =
    !std::same_as<std::remove_cvref_t<K>, Key> && std::convertible_to<const K&, std::string_view>;

// The ObjectType of OrderedJson: an insertion-ordered map with the members
// nlohmann::basic_json calls on its objects. Key must convert to
// std::string_view (a string type). Iterators and references are those of
// a vector: adding or removing a member invalidates them.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedMap {
  static_assert(std::is_convertible_v<const Key&, std::string_view>);

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using allocator_type = Allocator;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;

  // Smaller objects are searched member by member, as fast as a hash there.
  static constexpr size_type kIndexFrom = 16;

  OrderedMap() = default;
  explicit OrderedMap(const Allocator& alloc) : entries_(alloc), slots_(SlotAllocator(alloc)) {}
  // The members as given, repeated keys included (the first is found).
  template <class It>
  OrderedMap(It first, It last, const Allocator& alloc = Allocator())
      : entries_(first, last, alloc), slots_(SlotAllocator(alloc)) {
    ReserveIndexFor(entries_.size());
  }
  OrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : OrderedMap(init.begin(), init.end(), alloc) {}

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }

  bool empty() const noexcept { return entries_.empty(); }
  size_type size() const noexcept { return entries_.size(); }
  size_type max_size() const noexcept { return entries_.max_size(); }
  // The members live in a vector that may move when it grows. nlohmann
  // takes a map with capacity() for one that does (its parent pointers of
  // JSON_DIAGNOSTICS are then renewed after each insertion).
  size_type capacity() const noexcept { return entries_.capacity(); }

  void clear() noexcept {
    entries_.clear();
    slots_.clear();
  }

  // Adds (key, t) at the end unless the key is there; returns the member
  // with the key and whether it was added.
  std::pair<iterator, bool> emplace(const key_type& key, T&& t) {
    return EmplaceKey(key, std::forward<T>(t));
  }
  template <LookupKeyFor<Key> K>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    return EmplaceKey(std::forward<K>(key), std::forward<T>(t));
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <LookupKeyFor<Key> K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }

  iterator find(const key_type& key) { return begin() + Position(key); }
  const_iterator find(const key_type& key) const { return begin() + Position(key); }
  template <LookupKeyFor<Key> K>
  iterator find(K&& key) {
    return begin() + Position(key);
  }
  template <LookupKeyFor<Key> K>
  const_iterator find(K&& key) const {
    return begin() + Position(key);
  }

  size_type count(const key_type& key) const { return Position(key) != size() ? 1 : 0; }
  template <LookupKeyFor<Key> K>
  size_type count(K&& key) const {
    return Position(key) != size() ? 1 : 0;
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    const size_type at = Position(value.first);
    if (at != size()) return {begin() + at, false};
    Append(std::hash<std::string_view>{}(value.first), value);
    return {std::prev(end()), true};
  }
  template <std::input_iterator It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  // Removes the first member with the key; returns how many were removed.
  size_type erase(const key_type& key) { return EraseKey(key); }
  template <LookupKeyFor<Key> K>
  size_type erase(K&& key) {
    return EraseKey(key);
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  // Removes [first, last); the members after it keep their order.
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const difference_type removed = std::distance(first, last);
    const difference_type offset = std::distance(begin(), first);
    // A const key cannot be assigned: each later member is rebuilt in the
    // place of an earlier one, as ordered_map does.
    for (auto it = first; std::next(it, removed) != end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    for (difference_type i = 0; i < removed; ++i) entries_.pop_back();
    Reindex();
    return begin() + offset;
  }

  // Member by member, in order, as ordered_json compares its objects.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.entries_ == b.entries_;
  }
  friend auto operator<=>(const OrderedMap& a, const OrderedMap& b) {
    return a.entries_ <=> b.entries_;
  }

 private:
  // One index slot: the position of the first member with a key, and bits
  // of the key's hash that spare most key comparisons while probing.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t pos;
  };
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  // Positions are 32 bits wide; an object larger than that (over 200 GB of
  // members) is searched member by member.
  static constexpr size_type kMaxIndexed = kEmpty - 1;
  using SlotAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Slot>;

  static std::uint32_t Tag(std::size_t hash) {
    return static_cast<std::uint32_t>(hash >> (std::numeric_limits<std::size_t>::digits - 32));
  }

  // The position of the first member with the key, or size().
  size_type Position(std::string_view key) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < entries_.size(); ++i) {
        if (std::string_view(entries_[i].first) == key) return i;
      }
      return size();
    }
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::uint32_t tag = Tag(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.pos == kEmpty) return size();
      if (slot.tag == tag && std::string_view(entries_[slot.pos].first) == key) return slot.pos;
    }
  }

  template <class K>
  std::pair<iterator, bool> EmplaceKey(K&& key, T&& t) {
    const std::string_view text(key);
    const size_type at = Position(text);
    if (at != size()) return {begin() + at, false};
    Append(std::hash<std::string_view>{}(text), std::forward<K>(key), std::forward<T>(t));
    return {std::prev(end()), true};
  }

  // Adds a member whose key is not there yet. When anything throws, the
  // map is as it was.
  template <class... Args>
  void Append(std::size_t hash, Args&&... args) {
    ReserveIndexFor(size() + 1);
    entries_.emplace_back(std::forward<Args>(args)...);
    if (!slots_.empty()) Place(hash, static_cast<std::uint32_t>(size() - 1));
  }

  template <class K>
  size_type EraseKey(const K& key) {
    const size_type at = Position(key);
    if (at == size()) return 0;
    erase(begin() + at);
    return 1;
  }

  // Puts a position in the first free slot of its probe run; the table has
  // a free slot (it is kept at most half full).
  void Place(std::size_t hash, std::uint32_t pos) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash & mask;
    while (slots_[s].pos != kEmpty) s = (s + 1) & mask;
    slots_[s] = Slot{Tag(hash), pos};
  }

  // Makes the index fit n members: none below kIndexFrom (or past
  // kMaxIndexed), else at most half full. Only the allocation can throw,
  // and then nothing has changed.
  void ReserveIndexFor(size_type n) {
    if (n > kMaxIndexed) {
      slots_ = std::vector<Slot, SlotAllocator>(slots_.get_allocator());
      return;
    }
    if (n < kIndexFrom || slots_.size() >= 2 * n) return;
    std::vector<Slot, SlotAllocator> grown(std::bit_ceil(2 * n), Slot{0, kEmpty},
                                           slots_.get_allocator());
    slots_.swap(grown);
    Reindex();
  }

  // Fills the index again from the members, keeping its size; the first of
  // a repeated key is the one indexed.
  void Reindex() noexcept {
    if (slots_.empty()) return;
    std::fill(slots_.begin(), slots_.end(), Slot{0, kEmpty});
    for (size_type i = 0; i < entries_.size(); ++i) {
      const std::string_view key(entries_[i].first);
      const std::size_t hash = std::hash<std::string_view>{}(key);
      const std::size_t mask = slots_.size() - 1;
      const std::uint32_t tag = Tag(hash);
      std::size_t s = hash & mask;
      bool repeated = false;
      for (; slots_[s].pos != kEmpty; s = (s + 1) & mask) {
        if (slots_[s].tag == tag && std::string_view(entries_[slots_[s].pos].first) == key) {
          repeated = true;
          break;
        }
      }
      if (!repeated) slots_[s] = Slot{tag, static_cast<std::uint32_t>(i)};
    }
  }

  Container entries_;
  // Empty, or a power of two of slots, at most half of them taken.
  std::vector<Slot, SlotAllocator> slots_;
};

// nlohmann::ordered_json with OrderedMap objects: the same values, texts and
// comparisons, with key lookups of constant cost.
using OrderedJson = nlohmann::basic_json<OrderedMap>;

}  // namespace rv
