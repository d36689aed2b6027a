// A YAML text that stands for far more than it holds, for the tests and the
// benchmark of the record layer's YAML reader.
#pragma once

#include <cstddef>
#include <string>

namespace rv::test_support {

// A block sequence indented by two blanks, to follow a key and its colon:
// a node anchored (its YAML text, from the anchor on), then five levels of
// ten aliases of the level below, 111,111 copies of the node.
inline std::string AliasLevels(const std::string& node) {
  std::string text = "\n  - &l0 " + node;
  for (int level = 1; level <= 5; ++level) {
    text += "\n  - &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]";
  }
  return text + "\n";
}

// A node of many bytes: a text of `bytes` bytes.
inline std::string LongText(size_t bytes) { return "\"" + std::string(bytes, 'x') + "\""; }

// A node of many nodes: a block sequence of `count` zeros, as AliasLevels
// indents its nodes.
inline std::string Zeros(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "\n    - 0";
  return text;
}

}  // namespace rv::test_support
