#include "base/wildcard.h"

#include "base/utf8.h"

namespace rv::wildcard {
namespace {

// The length in bytes of the character at text[pos] (0 at the end).
size_t CharLen(std::string_view text, size_t pos) {
  char32_t rune;
  return utf8::Decode(text, pos, &rune);
}

// Walks both texts from the front. A star remembers where it stood; when a
// later character fails, the most recent star covers one more character of
// the name and the walk resumes after it. Only the most recent star needs
// revisiting: whatever an earlier star could cover in addition, the later
// one can cover as well.
bool MatchGeneral(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos;  // just after the last star seen
  size_t star_n = 0;                       // where that star's cover ends
  while (n < name.size()) {
    if (p < pattern.size()) {
      const size_t pl = CharLen(pattern, p);
      const size_t nl = CharLen(name, n);
      if (pattern[p] == '*') {
        star_p = p + 1;
        star_n = n;
        p = star_p;
        continue;
      }
      if (pattern[p] == '?' || pattern.substr(p, pl) == name.substr(n, nl)) {
        p += pl;
        n += nl;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    star_n += CharLen(name, star_n);
    n = star_n;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  const size_t star = pattern.find('*');
  const bool has_question = pattern.find('?') != std::string_view::npos;
  if (star == std::string_view::npos && !has_question) return pattern == name;
  if (!has_question && pattern.find('*', star + 1) == std::string_view::npos &&
      utf8::Valid(pattern) && utf8::Valid(name)) {
    // One star: in valid UTF-8 a byte prefix (suffix) made of whole
    // characters is also a prefix (suffix) in characters.
    const std::string_view head = pattern.substr(0, star);
    const std::string_view tail = pattern.substr(star + 1);
    return name.size() >= head.size() + tail.size() && name.starts_with(head) &&
           name.ends_with(tail);
  }
  return MatchGeneral(pattern, name);
}

}  // namespace rv::wildcard
