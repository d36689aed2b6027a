/*
 * Evaluates a compiled tree by recursing over its nodes. EvalBool handles !, && and || directly,
 * stopping at the first operand that decides the result. Eval produces a Value for every node kind
 * and hands logical nodes back to EvalBool. Comparisons and method calls read their operands as
 * the kinds the compiler checked. Run uses EvalBool for a bool root, so the top-level logic builds
 * no Value per logical node.
 */
#include "rules/program.h"

#include <array>

namespace rv::rules {
namespace {

Value Eval(const Node& n);

bool EvalBool(const Node& n) {
  switch (n.kind) {
    case NodeKind::kAnd:
      for (const auto& a : n.args)
        if (!EvalBool(*a)) return false;
      return true;
    case NodeKind::kOr:
      for (const auto& a : n.args)
        if (EvalBool(*a)) return true;
      return false;
    case NodeKind::kNot: return !EvalBool(*n.args[0]);
    case NodeKind::kLiteral:
    case NodeKind::kConstant: return n.value.IsTrue();
    default: return Eval(n).IsTrue();
  }
}

// Every operator is derived from == and < alone: a <= b is !(b < a), and a > b is b < a.
template <typename T>
bool Ordered(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::kEq: return a == b;
    case CompareOp::kNe: return !(a == b);
    case CompareOp::kLt: return a < b;
    case CompareOp::kLe: return !(b < a);
    case CompareOp::kGt: return b < a;
    case CompareOp::kGe: return !(a < b);
  }
  return false;
}

bool CompareValues(CompareOp op, const Value& a, const Value& b) {
  // Only the left operand's kind chooses the field; the right operand is read as the same kind.
  // Any other kind compares false.
  switch (a.kind) {
    case Kind::kInt: return Ordered(op, a.i, b.i);
    case Kind::kTime: return Ordered(op, a.t, b.t);
    case Kind::kText: return Ordered(op, a.s, b.s);
    case Kind::kBool: return Ordered(op, a.b, b.b);
    default: return false;
  }
}

Value CallFunction(const Node& n) {
  // Constant arguments are passed in place; the others are evaluated left
  // to right into local slots.
  constexpr size_t kInline = 8;
  // Up to eight argument pointers and four evaluated values live on the stack; anything beyond
  // that spills into vectors.
  std::array<const Value*, kInline> inline_ptrs;
  std::vector<const Value*> heap_ptrs;
  const Value** ptrs = inline_ptrs.data();
  if (n.args.size() > kInline) {
    heap_ptrs.resize(n.args.size());
    ptrs = heap_ptrs.data();
  }
  std::array<Value, 4> inline_vals;
  std::vector<Value> heap_vals;
  size_t used = 0;
  for (size_t k = 0; k < n.args.size(); ++k) {
    const Node& a = *n.args[k];
    if (a.IsConstant()) {
      ptrs[k] = &a.value;
      continue;
    }
    Value* slot;
    if (used < inline_vals.size()) {
      slot = &inline_vals[used++];
    } else {
      // Reserving room for every argument before the first spilled value means later emplace_back
      // calls never reallocate, so the pointers already stored in ptrs stay valid.
      if (heap_vals.empty()) heap_vals.reserve(n.args.size());
      heap_vals.emplace_back();
      slot = &heap_vals.back();
    }
    *slot = Eval(a);
    ptrs[k] = slot;
  }
  Value out;
  n.function->call(std::span<const Value* const>(ptrs, n.args.size()), &out);
  return out;
}

Value CallMethod(const Node& n) {
  const Value receiver = Eval(*n.args[0]);
  const Time& t = receiver.t;
  if (n.name == "IsZero") return Value::Bool(t.IsZero());
  if (n.name == "Unix") return Value::Int(t.seconds);
  // IsZero and Unix return before the second operand is read. Any method name other than Before or
  // After is treated as Equal.
  const Value other = Eval(*n.args[1]);
  if (n.name == "Before") return Value::Bool(t < other.t);
  if (n.name == "After") return Value::Bool(other.t < t);
  return Value::Bool(t == other.t);  // Equal
}

Value Eval(const Node& n) {
  switch (n.kind) {
    case NodeKind::kLiteral:
    case NodeKind::kConstant: return n.value;
    case NodeKind::kCall: return CallFunction(n);
    case NodeKind::kMethod: return CallMethod(n);
    case NodeKind::kCompare: {
      const Value a = Eval(*n.args[0]);
      const Value b = Eval(*n.args[1]);
      return Value::Bool(CompareValues(n.op, a, b));
    }
    case NodeKind::kNot:
    case NodeKind::kAnd:
    case NodeKind::kOr: return Value::Bool(EvalBool(n));
  }
  return {};
}

}  // namespace

Value Program::Run() const {
  // An empty rule yields a default Value of kind kNone.
  if (!root_) return {};
  if (root_->type == kBoolType) return Value::Bool(EvalBool(*root_));
  return Eval(*root_);
}

}  // namespace rv::rules
