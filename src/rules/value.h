// Values and types of the expression language.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"

namespace rv::rules {

enum class Kind : uint8_t {
  kNone,  // no value: what an empty rule yields
  kBool,
  kInt,  // signed 64-bit
  kText,
  kTime,
  kOpaque,  // a value of a type the environment declares (see Environment::AddOpaqueType)
  kAny,     // parameter type only: accepts a value of every type
};

// A static type: a kind, and for kOpaque which of the environment's types.
struct Type {
  Kind kind = Kind::kNone;
  uint16_t opaque = 0;
  friend bool operator==(const Type&, const Type&) = default;
};

inline constexpr Type kBoolType{Kind::kBool};
inline constexpr Type kIntType{Kind::kInt};
inline constexpr Type kTextType{Kind::kText};
inline constexpr Type kTimeType{Kind::kTime};
inline constexpr Type kAnyType{Kind::kAny};

// A run-time value. Only the member of its kind is meaningful.
struct Value {
  Kind kind = Kind::kNone;
  uint16_t opaque_type = 0;
  bool b = false;
  int64_t i = 0;
  Time t;
  std::string s;
  std::shared_ptr<const void> opaque;

  static Value Bool(bool v) {
    Value r;
    r.kind = Kind::kBool, r.b = v;
    return r;
  }
  static Value Int(int64_t v) {
    Value r;
    r.kind = Kind::kInt, r.i = v;
    return r;
  }
  static Value Text(std::string v) {
    Value r;
    r.kind = Kind::kText, r.s = std::move(v);
    return r;
  }
  static Value TimeValue(Time v) {
    Value r;
    r.kind = Kind::kTime, r.t = v;
    return r;
  }
  bool IsTrue() const { return kind == Kind::kBool && b; }
};

}  // namespace rv::rules
