// Parser and type checker: builds the typed tree of program.h.
//
//   rule    = [ or ] END
//   or      = and { "||" and }
//   and     = cmp { "&&" cmp }
//   cmp     = unary [ ("=="|"!="|"<"|"<="|">"|">=") unary ]
//   unary   = "!" unary | "-" unary | postfix
//   postfix = primary { "." NAME "(" [ args ] ")" }
//   primary = INT | TEXT | NAME | NAME "(" [ args ] ")" | "(" or ")"
//   args    = or { "," or }

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/nesting.h"
#include "rules/lexer.h"
#include "rules/program.h"

namespace rv::rules {
namespace {

using NodePtr = std::unique_ptr<Node>;

// Methods of time values.
struct MethodDecl {
  std::string_view name;
  // True means exactly one time-valued argument, false means none; Postfix derives the expected
  // count from it.
  bool takes_time;
  Type result;
};
// Postfix consults this table only when the receiver's type is time, so no other type has any
// methods.
constexpr MethodDecl kTimeMethods[] = {
    {"Before", true, kBoolType},  {"After", true, kBoolType}, {"Equal", true, kBoolType},
    {"IsZero", false, kBoolType}, {"Unix", false, kIntType},
};

// Recursive-descent parser with one method per grammar rule. Each method returns a typed node or
// the first error, and that error ends the whole parse. Types are checked while parsing, so a
// node's type is final when it is built.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const Environment& env)
      : tokens_(std::move(tokens)), env_(env) {}

  // A token list holding only the end token gives a null root. For "1 2", Or stops before 2, and
  // the check below reports 2 as unexpected.
  Result<NodePtr> Rule() {
    if (Peek().kind == Tok::kEnd) return NodePtr();
    NodePtr root = RV_TRY(Or());
    if (Peek().kind != Tok::kEnd)
      return Fail(Errorf("column %d: expected an operator or the end of the rule, found %s",
                         Peek().column, Describe(Peek())));
    return root;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  const Token& Take() { return tokens_[pos_++]; }
  bool Accept(Tok kind) {
    if (Peek().kind != kind) return false;
    ++pos_;
    return true;
  }
  std::string TypeName(Type t) const { return env_.TypeName(t); }

  // Fails when the level just entered at `column` (parentheses, call
  // arguments or a prefix operator) passes the nesting limit.
  Result<void> CheckDepth(int column) const {
    // A depth equal to kMaxNesting still passes; only a deeper level fails.
    if (depth_ <= kMaxNesting) return {};
    return Fail(Errorf("column %d: expression nested deeper than %d levels", column, kMaxNesting));
  }

  // Refuses a text known when compiled that is not a word of the argument's
  // vocabulary; a text computed by the call of a function is the
  // function's to refuse when it runs.
  static Result<void> CheckWord(const Node& arg, const Vocabulary& vocabulary) {
    // The check is skipped when the parameter has no word list, when the argument is not a
    // compile-time constant, or when it is not text, so a call's result passes here.
    if (vocabulary.words.empty() || !arg.IsConstant() || !(arg.type == kTextType)) return {};
    const std::string& word = arg.value.s;
    if (word.empty() || vocabulary.Holds(word)) return {};
    return Fail(Errorf("column %d: invalid %s %s; one of %s", arg.column, vocabulary.what,
                       QuotedExcerpt(word), QuotedList(vocabulary.words)));
  }

  Result<void> Expect(Tok kind, std::string_view what) {
    if (Accept(kind)) return {};
    return Fail(Errorf("column %d: expected %s, found %s", Peek().column, what, Describe(Peek())));
  }

  // Only kind, type and column are set; callers fill in args, value, name or op afterwards.
  static NodePtr MakeNode(NodeKind kind, Type type, int column) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->type = type;
    n->column = column;
    return n;
  }

  Result<void> RequireBool(const Node& n, std::string_view op) {
    if (n.type == kBoolType) return {};
    return Fail(Errorf("column %d: operator %s needs a bool operand, not %s", n.column, op,
                       TypeName(n.type)));
  }

  // Parses a chain of one boolean operator, flattened into one node.
  Result<NodePtr> Chain(Tok op, NodeKind kind, std::string_view spelling,
                        Result<NodePtr> (Parser::*next)()) {
    // A lone operand is returned untouched and not bool-checked, so a rule of just "5" parses as
    // an int node; only once the operator appears must every operand be bool.
    NodePtr first = RV_TRY((this->*next)());
    if (Peek().kind != op) return first;
    // "a || b || c" becomes one kOr node with three args, not nested pairs; the node takes the
    // first operand's column.
    NodePtr chain = MakeNode(kind, kBoolType, first->column);
    RV_TRY(RequireBool(*first, spelling));
    chain->args.push_back(std::move(first));
    while (Accept(op)) {
      NodePtr operand = RV_TRY((this->*next)());
      RV_TRY(RequireBool(*operand, spelling));
      chain->args.push_back(std::move(operand));
    }
    return chain;
  }

  // Or calls And, and And calls Compare, so && binds tighter than ||, and both bind looser than
  // comparisons.
  Result<NodePtr> Or() { return Chain(Tok::kOr, NodeKind::kOr, "||", &Parser::And); }
  Result<NodePtr> And() { return Chain(Tok::kAnd, NodeKind::kAnd, "&&", &Parser::Compare); }

  Result<NodePtr> Compare() {
    NodePtr left = RV_TRY(Unary());
    static constexpr struct {
      Tok tok;
      CompareOp op;
      bool ordering;
    } kOps[] = {{Tok::kEq, CompareOp::kEq, false}, {Tok::kNe, CompareOp::kNe, false},
                {Tok::kLt, CompareOp::kLt, true},  {Tok::kLe, CompareOp::kLe, true},
                {Tok::kGt, CompareOp::kGt, true},  {Tok::kGe, CompareOp::kGe, true}};
    for (const auto& op : kOps) {
      if (Peek().kind != op.tok) continue;
      const Token& spelled = Take();
      NodePtr right = RV_TRY(Unary());
      const Type t = left->type;
      // Ordering operators accept only time and int, while == and != also accept text and bool.
      // Both sides must have the same type, so 1 == "1" and "a" < "b" both fail.
      const bool comparable =
          op.ordering ? (t == kTimeType || t == kIntType)
                      : (t == kTimeType || t == kIntType || t == kTextType || t == kBoolType);
      if (!(left->type == right->type) || !comparable)
        return Fail(Errorf("column %d: cannot compare %s %s %s", spelled.column,
                           TypeName(left->type), spelled.text, TypeName(right->type)));
      NodePtr n = MakeNode(NodeKind::kCompare, kBoolType, left->column);
      n->op = op.op;
      n->args.push_back(std::move(left));
      n->args.push_back(std::move(right));
      // "a < b < c" is refused outright rather than comparing the bool result of a < b with c.
      if (Peek().kind == Tok::kEq || Peek().kind == Tok::kNe || Peek().kind == Tok::kLt ||
          Peek().kind == Tok::kLe || Peek().kind == Tok::kGt || Peek().kind == Tok::kGe)
        return Fail(Errorf("column %d: comparisons cannot be chained", Peek().column));
      return n;
    }
    return left;
  }

  Result<NodePtr> Unary() {
    const Token& t = Peek();
    // Each "!" enters one nesting level, so a long run of "!" is bounded by kMaxNesting.
    if (Accept(Tok::kNot)) {
      NestingLevel level(depth_);
      RV_TRY(CheckDepth(t.column));
      NodePtr operand = RV_TRY(Unary());
      RV_TRY(RequireBool(*operand, "!"));
      NodePtr n = MakeNode(NodeKind::kNot, kBoolType, t.column);
      n->args.push_back(std::move(operand));
      return n;
    }
    if (Accept(Tok::kMinus)) {
      // A minus directly before digits is folded into a single literal, which lets
      // -9223372036854775808 through even though its magnitude is above the positive limit.
      if (Peek().kind == Tok::kInt) return IntLiteral(Take(), /*negative=*/true, t.column);
      NestingLevel level(depth_);
      RV_TRY(CheckDepth(t.column));
      NodePtr operand = RV_TRY(Unary());
      // Any other operand must still reduce to an integer literal: "-(5)" and "- -5" work, while a
      // named constant or a call is refused because its kind is not kLiteral.
      if (!(operand->type == kIntType) || operand->kind != NodeKind::kLiteral)
        return Fail(Errorf("column %d: unary minus applies only to integer literals", t.column));
      // Example: in "-(-9223372036854775808)" the inner minus yields the int64 minimum, and
      // negating that would overflow, so the outer minus fails.
      if (operand->value.i == std::numeric_limits<int64_t>::min())
        return Fail(Errorf("column %d: integer overflow", t.column));
      // The literal is negated in place and takes the outer minus's column, so "- -5" becomes the
      // literal 5 at the first minus.
      operand->value.i = -operand->value.i;
      operand->column = t.column;
      return operand;
    }
    return Postfix();
  }

  Result<NodePtr> IntLiteral(const Token& digits, bool negative, int column) {
    uint64_t magnitude = 0;
    const auto r =
        std::from_chars(digits.text.data(), digits.text.data() + digits.text.size(), magnitude);
    // Negative literals may reach 2^63 because int64 goes down to -2^63; positive ones stop at
    // 2^63 - 1.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (r.ec != std::errc() || magnitude > limit)
      return Fail(Errorf("column %d: integer %s%s does not fit 64 bits", column,
                         negative ? "-" : "", Excerpt(digits.text)));
    NodePtr n = MakeNode(NodeKind::kLiteral, kIntType, column);
    // The subtraction runs in uint64 and is then converted: a magnitude of 5 gives 2^64 - 5, which
    // converts to -5, and 2^63 converts to the int64 minimum without negating a signed value.
    n->value = Value::Int(negative ? static_cast<int64_t>(0 - magnitude)
                                   : static_cast<int64_t>(magnitude));
    return n;
  }

  Result<NodePtr> Postfix() {
    NodePtr n = RV_TRY(Primary());
    // Method calls chain left to right; after x.Unix() the value is an int, so any further ".Name"
    // fails because int has no methods.
    while (Peek().kind == Tok::kDot) {
      const int dot = Take().column;
      if (Peek().kind != Tok::kIdent)
        return Fail(
            Errorf("column %d: expected a method name, found %s", Peek().column, Describe(Peek())));
      const Token& name = Take();
      const MethodDecl* method = nullptr;
      if (n->type == kTimeType)
        for (const auto& m : kTimeMethods)
          if (m.name == name.text) method = &m;
      if (!method)
        return Fail(Errorf("column %d: %s has no method %s", name.column, TypeName(n->type),
                           Excerpt(name.text)));
      // The column of "(" is read before Expect consumes it, so depth errors from Arguments point
      // at that parenthesis.
      const int paren = Peek().column;
      RV_TRY(Expect(Tok::kLParen, "\"(\""));
      std::vector<NodePtr> args = RV_TRY(Arguments(paren));
      const size_t want = method->takes_time ? 1 : 0;
      if (args.size() != want)
        return Fail(Errorf("column %d: method %s takes %d argument(s), not %d", name.column,
                           name.text, want, args.size()));
      if (want && !(args[0]->type == kTimeType))
        return Fail(Errorf("column %d: method %s needs a time argument, not %s", args[0]->column,
                           name.text, TypeName(args[0]->type)));
      // The receiver becomes args[0] and the method's own argument, if any, args[1]; the node's
      // column is the dot.
      NodePtr call = MakeNode(NodeKind::kMethod, method->result, dot);
      call->name = name.text;
      call->args.push_back(std::move(n));
      for (auto& a : args) call->args.push_back(std::move(a));
      n = std::move(call);
    }
    return n;
  }

  // After "(" at `column`: arguments up to and including ")".
  Result<std::vector<NodePtr>> Arguments(int column) {
    NestingLevel level(depth_);
    RV_TRY(CheckDepth(column));
    std::vector<NodePtr> args;
    // "()" gives an empty list; a trailing comma, as in f(a,), fails because Primary then meets
    // ")" where it needs a value.
    if (Accept(Tok::kRParen)) return args;
    for (;;) {
      args.push_back(RV_TRY(Or()));
      if (Accept(Tok::kComma)) continue;
      RV_TRY(Expect(Tok::kRParen, "\",\" or \")\""));
      return args;
    }
  }

  Result<NodePtr> Primary() {
    const Token& t = Take();
    switch (t.kind) {
      case Tok::kInt: return IntLiteral(t, false, t.column);
      case Tok::kText: {
        NodePtr n = MakeNode(NodeKind::kLiteral, kTextType, t.column);
        n->value = Value::Text(t.text);
        return n;
      }
      case Tok::kLParen: {
        NestingLevel level(depth_);
        RV_TRY(CheckDepth(t.column));
        // Parentheses leave no node of their own; the inner node is returned with its own column.
        NodePtr inner = RV_TRY(Or());
        RV_TRY(Expect(Tok::kRParen, "\")\""));
        return inner;
      }
      case Tok::kIdent: return Name(t);
      default: return Fail(Errorf("column %d: expected a value, found %s", t.column, Describe(t)));
    }
  }

  Result<NodePtr> Name(const Token& t) {
    const int paren = Peek().column;
    const bool called = Accept(Tok::kLParen);
    if (!called) {
      // true and false are recognized only when they are not called, and before any constant
      // lookup, so a constant named either way is never reached here.
      if (t.text == "true" || t.text == "false") {
        NodePtr n = MakeNode(NodeKind::kLiteral, kBoolType, t.column);
        n->value = Value::Bool(t.text == "true");
        return n;
      }
      if (const Value* v = env_.FindConstant(t.text)) {
        // The node's type is built from the constant value's kind and opaque type, and the value
        // is copied into the node.
        NodePtr n = MakeNode(NodeKind::kConstant, Type{v->kind, v->opaque_type}, t.column);
        n->name = t.text;
        n->value = *v;
        return n;
      }
      if (env_.FindFunction(t.text))
        return Fail(
            Errorf("column %d: function %s must be called: %s()", t.column, t.text, t.text));
      return Fail(Errorf("column %d: unknown name %s", t.column, QuotedExcerpt(t.text)));
    }
    const FunctionDecl* f = env_.FindFunction(t.text);
    if (!f) {
      if (env_.FindConstant(t.text) || t.text == "true" || t.text == "false")
        return Fail(Errorf("column %d: %s is a constant, not a function", t.column, t.text));
      return Fail(Errorf("column %d: unknown function %s", t.column, QuotedExcerpt(t.text)));
    }
    std::vector<NodePtr> args = RV_TRY(Arguments(paren));
    // At least params.size() arguments are needed, and more only when variadic is set: with two
    // params and a variadic type, five arguments pass and one fails.
    if (args.size() < f->params.size() || (!f->variadic && args.size() > f->params.size()))
      return Fail(Errorf("column %d: %s takes %s%d argument(s), not %d", t.column, t.text,
                         f->variadic ? "at least " : "", f->params.size(), args.size()));
    for (size_t k = 0; k < args.size(); ++k) {
      // Arguments past the fixed parameters all take the variadic type; a kAny type accepts an
      // argument of any type.
      const Type want = k < f->params.size() ? f->params[k] : *f->variadic;
      if (want.kind != Kind::kAny && !(want == args[k]->type))
        return Fail(Errorf("column %d: argument %d of %s must be %s, not %s", args[k]->column,
                           k + 1, t.text, TypeName(want), TypeName(args[k]->type)));
      // Positions at or past vocabularies.size() get no word check.
      if (k < f->vocabularies.size()) RV_TRY(CheckWord(*args[k], f->vocabularies[k]));
    }
    NodePtr n = MakeNode(NodeKind::kCall, f->result, t.column);
    n->name = t.text;
    n->function = f;
    n->args = std::move(args);
    return n;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Borrowed, so the Environment must outlive the parser.
  const Environment& env_;
};

}  // namespace

// Tokenizer errors are returned before any parsing starts; an empty rule yields a Program whose
// root_ is null.
Result<Program> Compile(std::string_view text, const Environment& env) {
  std::vector<Token> tokens = RV_TRY(Tokenize(text));
  Parser parser(std::move(tokens), env);
  Program program;
  program.root_ = RV_TRY(parser.Rule());
  return program;
}

}  // namespace rv::rules
