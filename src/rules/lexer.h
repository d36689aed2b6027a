// Tokens of the expression language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rv::rules {

enum class Tok : uint8_t {
  kEnd,
  kIdent,
  kInt,
  kText,
  kAnd,
  kOr,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kLParen,
  kRParen,
  kComma,
  kDot,
  kMinus,
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier name, integer digits, or the decoded text literal
  int column = 0;    // 1-based, in code points
};

// Splits a rule into tokens; the last one is kEnd. White space is any
// Unicode white space; comments are "// ..." to the end of the line and
// "/* ... */" (not nested).
Result<std::vector<Token>> Tokenize(std::string_view text);

// What a token is called in messages.
std::string Describe(const Token& token);

}  // namespace rv::rules
