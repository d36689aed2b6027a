// Compiled rules: a typed expression tree that can be run many times and
// examined (the engine inspects the top-level && chain and its calls).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rules/environment.h"

namespace rv::rules {

enum class NodeKind : uint8_t {
  kLiteral,   // value holds it
  kConstant,  // a named constant of the environment; name and value set
  kCall,      // function(args)
  kMethod,    // args[0].name(args[1..]): the operations of time values
  kNot,       // !args[0]
  kAnd,       // args[0] && args[1] && ... (flattened)
  kOr,        // args[0] || args[1] || ... (flattened)
  kCompare,   // args[0] op args[1]
};

enum class CompareOp : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

struct Node {
  NodeKind kind = NodeKind::kLiteral;
  Type type;         // static type of the result
  std::string name;  // constant, function or method name
  CompareOp op = CompareOp::kEq;
  Value value;  // literal or constant value
  const FunctionDecl* function = nullptr;
  std::vector<std::unique_ptr<Node>> args;
  int column = 0;  // 1-based column where the node starts

  // Whether the node is a literal or a constant: its value is known when
  // compiled.
  bool IsConstant() const { return kind == NodeKind::kLiteral || kind == NodeKind::kConstant; }
};

class Program {
 public:
  // An empty (or comment-only) rule has no root and yields no value.
  const Node* Root() const { return root_.get(); }
  Type ResultType() const { return root_ ? root_->type : Type{}; }

  // Runs the rule. Not reentrant: one program runs on one thread at a time.
  Value Run() const;

 private:
  friend Result<Program> Compile(std::string_view text, const Environment& env);
  std::unique_ptr<Node> root_;
};

// How deeply parentheses, call arguments and the prefix operators ! and -
// may nest in one rule. The parser, the evaluator and the tree's destructor
// recurse once per level, so an unbounded depth would overflow the stack;
// no real rule comes near the limit.
inline constexpr int kMaxNesting = 256;

// Compiles a rule text. Errors give the column and what was expected, e.g.
// "column 7: unknown name \"LINE\"". A rule nested deeper than kMaxNesting
// levels is refused like any other error.
Result<Program> Compile(std::string_view text, const Environment& env);

}  // namespace rv::rules
