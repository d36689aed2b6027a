/*
 * Percent-encodes URL path segments and query strings. Unreserved ASCII letters, digits and "-._~"
 * pass through, and other bytes become '%' followed by two uppercase hex digits. Path segments
 * made only of dots are escaped whole, and query components write a blank as '+'.
 */
#include "net/escape.h"

namespace rv::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The high nibble comes first, then the low one, so '/' (0x2F) becomes "%2F".
void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

}  // namespace

std::string EscapeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // A segment of only dots, such as "..", is escaped whole to "%2E%2E" so it cannot act as a
  // relative path step. An empty segment stays empty.
  const bool only_dots =
      !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  for (unsigned char c : segment) {
    if (Unreserved(c) && !only_dots) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string EscapePathSegments(std::string_view path) {
  std::string out;
  size_t start = 0;
  // Splits on '/', keeps each slash and escapes the text between, so "a/../b c" becomes
  // "a/%2E%2E/b%20c". A leading or doubled slash yields empty segments.
  while (true) {
    size_t slash = path.find('/', start);
    out +=
        EscapeSegment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // In form style a blank is '+', so a literal '+' is escaped to "%2B".
      out.push_back('+');
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    std::string escaped_key = EscapeQueryComponent(key);
    // A key is repeated once per value and a key with no values is left out; a with values 1 and 2
    // gives "a=1&a=2".
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += EscapeQueryComponent(value);
    }
  }
  return out;
}

}  // namespace rv::net
