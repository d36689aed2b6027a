// An environment: the named constants and functions a rule may use, each
// with a fixed type, so that a rule is checked completely when compiled.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/value.h"

namespace rv::rules {

// A native function: reads its arguments (already evaluated, left to right)
// and writes its result. It reports run-time problems through its own
// channel (the engine's collected errors), never by failing the run.
using NativeFunction = std::function<void(std::span<const Value* const> args, Value* out)>;

// The words a text argument may hold. A word outside them would fail only
// when the call runs, once for every review, in a run that otherwise ends
// well; a literal or a constant there is refused when the rule is compiled.
// The empty text always passes: it names no word. Without words, any text
// passes. The texts must outlive every environment that refers to them.
struct Vocabulary {
  std::string_view what;  // what a message calls one word: "status"
  std::span<const std::string_view> words;

  // Whether `word` is one of the words (the empty text is not).
  bool Holds(std::string_view word) const {
    return std::find(words.begin(), words.end(), word) != words.end();
  }
};

struct FunctionDecl {
  std::string name;
  std::vector<Type> params;      // fixed parameters
  std::optional<Type> variadic;  // type of any further arguments, when allowed
  Type result;
  NativeFunction call;
  int id = -1;  // a tag the environment's owner may set to recognise calls
  // By argument position, the fixed parameters then any further arguments:
  // the vocabulary of the argument there. Past its end, any text.
  std::vector<Vocabulary> vocabularies = {};
};

class Environment {
 public:
  // Declares an opaque type (a value rules pass around but cannot look into)
  // and returns it; name is what messages call it.
  Type AddOpaqueType(std::string name);
  void AddConstant(std::string name, Value value);
  void AddFunction(FunctionDecl decl);

  const Value* FindConstant(std::string_view name) const;
  const FunctionDecl* FindFunction(std::string_view name) const;
  std::string TypeName(Type type) const;
  // Every function name, in byte order.
  std::vector<std::string> FunctionNames() const;

 private:
  std::vector<std::string> opaque_names_;
  std::map<std::string, Value, std::less<>> constants_;
  std::map<std::string, FunctionDecl, std::less<>> functions_;
};

}  // namespace rv::rules
