// URLs as the configuration reads and writes them: a lenient reader of
// "scheme://user:password@host:port/path?query#fragment" (relative forms
// included) and the text form with the path escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rv::config {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of "scheme:rest" when rest does not begin with "/"
  // The user part: absent when the URL has no "@" in its authority.
  struct User {
    std::string name;
    std::optional<std::string> password;
  };
  std::optional<User> user;
  std::string host;      // host or host:port, unescaped
  std::string path;      // unescaped
  std::string raw_path;  // the escaped path as written, when it differs from the default escaping
  std::string raw_query;
  std::string fragment;      // unescaped
  bool force_query = false;  // a "?" with nothing after it
  bool omit_host = false;    // "scheme:/path": no "//"

  // The text form: the parts joined, the path, user and fragment escaped.
  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// Reads a URL (absolute or relative). Errors read `parse "<text>": <reason>`
// with reasons such as "missing protocol scheme", "first path segment in URL
// cannot contain colon", `invalid port ":x" after host`,
// `invalid URL escape "%zz"` or "net/url: invalid control character in URL".
// The errors never quote the user information (see UrlForMessage).
Result<Url> ParseUrl(std::string_view text);

// A URL text as any message quotes it: without its user information
// ("user:password@"), also when the text does not parse (everything up to
// the last "@" after the "//" is left out); the rest stays as written.
std::string UrlForMessage(std::string_view text);

// Where the user information UrlForMessage leaves out stands in `text`:
// [begin, end), the "@" that ends it included; none where there is none.
struct UserInfoSpan {
  size_t begin = 0;
  size_t end = 0;
};
std::optional<UserInfoSpan> UserInfoIn(std::string_view text);

// Escapes a path for a URL: everything but letters, digits, "-_.~" and
// "$&+,/:;=@" becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace rv::config
