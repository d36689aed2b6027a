// A set of the enumerators of one flag enum, in place of an integer whose
// bits stand for options: a set converts from its own enum's enumerators
// and from nothing else, so neither a plain number nor a flag of another set
// can be passed where it is expected.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace rv {

// E's enumerators must lie in [0, 64).
template <typename E>
  requires std::is_enum_v<E>
class FlagSet {
 public:
  constexpr FlagSet() = default;
  // One flag stands for the set of it, so a single flag may be passed as is.
  constexpr FlagSet(E flag) : bits_(Bit(flag)) {}  // NOLINT(google-explicit-constructor)
  constexpr FlagSet(std::initializer_list<E> flags) {
    for (E f : flags) bits_ |= Bit(f);
  }

  constexpr bool Has(E flag) const { return (bits_ & Bit(flag)) != 0; }
  constexpr FlagSet& Add(E flag) {
    bits_ |= Bit(flag);
    return *this;
  }

  friend constexpr bool operator==(FlagSet, FlagSet) = default;

 private:
  static constexpr uint64_t Bit(E flag) { return uint64_t{1} << static_cast<unsigned>(flag); }
  uint64_t bits_ = 0;
};

}  // namespace rv
