// Helpers for visiting variants: a visitor made of several lambdas, and a
// test for the optional alternatives of a variant of field pointers.
#pragma once

#include <optional>

namespace rv {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace rv
