// The compiled regular expressions of one matcher.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace rv::engine {

// Compiles each distinct expression text once. Texts are keyed by their
// trimmed form itself (not a hash of it), so two texts never share an
// expression by collision. Not thread-safe: one matcher, one thread.
class RegexCache {
 public:
  RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The expression for the text trimmed of leading and trailing Unicode white
  // space, compiled with the library's default syntax (Perl classes, "." not
  // matching a line break, "^"/"$" at the ends of the text, leftmost-first).
  // A text that does not compile appends "invalid regexp '%v', err : %v" (the
  // untrimmed text, the compiler's message) to *errors, is not remembered, and
  // gives nullptr; every later request for it fails and records again.
  const RE2* Get(std::string_view text, std::vector<Error>* errors);

  // How many expressions are held.
  size_t Size() const { return compiled_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  RE2::Options options_;
  std::unordered_map<std::string, std::unique_ptr<const RE2>, Hash, std::equal_to<>> compiled_;
};

}  // namespace rv::engine
