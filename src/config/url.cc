#include "config/url.h"

#include "base/ascii.h"
#include "base/format.h"

namespace rv::config {
namespace {

enum class Mode { kPath, kHost, kUserPassword, kFragment };

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool In(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost && In("!$&'()*+,;=:[]<>\"", c)) return false;
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::kPath: return c == '?';
      case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::kFragment: return false;
      case Mode::kHost: return true;
    }
  }
  if (mode == Mode::kFragment && In("!()*", c)) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (ShouldEscape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || ascii::HexDigit(s[i + 1]) < 0 || ascii::HexDigit(s[i + 2]) < 0)
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      // In a host, %-escapes stand only for non-ASCII bytes (and "%25").
      if (mode == Mode::kHost && ascii::HexDigit(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      i += 3;
    } else {
      if (mode == Mode::kHost && static_cast<unsigned char>(s[i]) < 0x80 &&
          ShouldEscape(s[i], mode))
        return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(ascii::HexDigit(s[i + 1]) << 4 | ascii::HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s)
    if (!In("!$&'()*+,;=:@[]%", c) && ShouldEscape(c, mode)) return false;
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s)
    if (!IsAlnum(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail("invalid port " + Quote(port) + " after host");
    // The address between the brackets may hold a zone ("%25eth0"), unescaped as is.
    return Unescape(host, Mode::kFragment);
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Fail("invalid port " + Quote(port) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

// Splits off the scheme: "" when the text has none.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<Url> ParseWithoutFragment(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("net/url: invalid control character in URL");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto [scheme, rest] = RV_TRY(SplitScheme(raw));
  url.scheme = ascii::Lower(scheme);
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Fail("first path segment in URL cannot contain colon");
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const size_t at = authority.rfind('@');
    url.host =
        RV_TRY(ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      Url::User user;
      if (const size_t colon = userinfo.find(':'); colon == std::string_view::npos) {
        user.name = RV_TRY(Unescape(userinfo, Mode::kUserPassword));
      } else {
        user.name = RV_TRY(Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
        user.password = RV_TRY(Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
      }
      url.user = std::move(user);
    }
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  url.path = RV_TRY(Unescape(rest, Mode::kPath));
  if (Escape(url.path, Mode::kPath) != rest) url.raw_path = rest;
  return url;
}

std::string EscapedPath(const Url& u) {
  if (!u.raw_path.empty() && ValidEncoded(u.raw_path, Mode::kPath)) {
    Result<std::string> p = Unescape(u.raw_path, Mode::kPath);
    if (p && *p == u.path) return u.raw_path;
  }
  if (u.path == "*") return "*";
  return Escape(u.path, Mode::kPath);
}

}  // namespace

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }

namespace {

Result<Url> ParseQuotingText(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view main = text.substr(0, hash);
  Result<Url> url = ParseWithoutFragment(main);
  if (!url) return Fail(Error("parse " + Quote(main) + ": " + url.error().Message()));
  if (hash != std::string_view::npos) {
    Result<std::string> frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    if (!frag) return Fail(Error("parse " + Quote(text) + ": " + frag.error().Message()));
    url->fragment = std::move(*frag);
  }
  return url;
}

// UserInfoIn of a text whose parse is known: in a text that parses the
// user information ends at the authority's last "@"; in one that does not,
// at the text's last "@", since a password may hold "/", "?" or "#".
std::optional<UserInfoSpan> FindUserInfo(std::string_view text, bool parses) {
  const size_t slashes = text.find("//");
  if (parses && slashes == std::string_view::npos) return std::nullopt;
  const size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const size_t end = parses ? text.find_first_of("/?#", start) : std::string_view::npos;
  const size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return UserInfoSpan{start, at + 1};
}

std::string WithoutUserInfo(std::string_view text, bool parses) {
  const std::optional<UserInfoSpan> user = FindUserInfo(text, parses);
  if (!user) return std::string(text);
  return std::string(text.substr(0, user->begin)) + std::string(text.substr(user->end));
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  Result<Url> url = ParseQuotingText(text);
  if (url) return url;
  const std::string shown = WithoutUserInfo(text, false);
  if (shown == text) return url;
  // The error quotes the text, and its reason may quote a piece of the
  // password: both are taken from the text without its user information.
  Result<Url> again = ParseQuotingText(shown);
  return Fail(again ? Error("parse " + Quote(shown) + ": net/url: invalid userinfo")
                    : again.error());
}

std::string UrlForMessage(std::string_view text) {
  return WithoutUserInfo(text, ParseQuotingText(text).has_value());
}

std::optional<UserInfoSpan> UserInfoIn(std::string_view text) {
  return FindUserInfo(text, ParseQuotingText(text).has_value());
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += Escape(user->name, Mode::kUserPassword);
          if (user->password) out += ":" + Escape(*user->password, Mode::kUserPassword);
          out += '@';
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath(*this);
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

std::string Url::Redacted() const {
  if (!user || !user->password) return String();
  Url copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

}  // namespace rv::config
