// Indirect<T>: an optional value held on the heap, for records that contain
// each other (a review holds a comment, a comment holds a review).
#pragma once

#include <memory>
#include <utility>

namespace rv::formats {

// Like std::optional<T>, but T may be incomplete where Indirect<T> is
// declared. Copies are deep: two copies never share the held value.
template <typename T>
class Indirect {
 public:
  Indirect() = default;
  // Implicit, as std::optional<T> is from a T.
  Indirect(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Indirect(const Indirect& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  ~Indirect() = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  // Replaces the held value by a value-initialised T and returns it.
  T& emplace() {
    value_ = std::make_unique<T>();
    return *value_;
  }
  void reset() { value_.reset(); }

  // Absent equals absent; present values compare by value.
  friend bool operator==(const Indirect& a, const Indirect& b) {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    return *a == *b;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace rv::formats
