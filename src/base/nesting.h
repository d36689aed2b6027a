// Nesting depth of recursive-descent parsers over outside input.
//
// A parser that recurses once per level of its input, and a tree walked the
// same way afterwards, overflow the stack on deep enough input. Parsers count
// their levels with NestingLevel and refuse input past a fixed limit, so the
// depth of every later walk over the tree is bounded too. JSON from outside
// is bounded the same way while it is parsed (base/bounded_json.h).
#pragma once

namespace rv {

// Adds one level to a parser's depth counter for as long as it lives.
class NestingLevel {
 public:
  explicit NestingLevel(int& depth) : depth_(depth) { ++depth_; }
  ~NestingLevel() { --depth_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  int& depth_;
};

}  // namespace rv
