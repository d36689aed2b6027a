#include "sql/connection_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "config/url.h"

namespace rv::sql {
namespace {

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii::HexDigit(s[i + 1]) >= 0 &&
        ascii::HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(ascii::HexDigit(s[i + 1]) * 16 + ascii::HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The bytes libpq skips before a keyword and ends one at.
constexpr std::string_view kBlanks = " \t\n\v\f\r";
constexpr std::string_view kKeywordEnds = " \t\n\v\f\r=";

// Whether `s` is a URL scheme: a letter, then letters, digits, "+", "-", ".".
bool IsScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The password of a text shaped like a URL's user information whatever
// comes before it ("postgres-x://u:p@h", "postgresql:/u:p@h", "u:p@h"): the
// user information begins after a scheme and its slashes, or at the text's
// first word when no scheme and slash begin it, and ends at its last "@" (a
// password may hold "/", "?" or "#"); the password follows its first ":".
// libpq reads a text without its two URL prefixes as keywords and values,
// and its parse error quotes the first word whole, password and all: the
// reason printed leaves that quote out, and this masks what a wording it
// does not know may show. Empty when the first word (up to a blank or "=")
// holds no ":", as in a keyword text.
std::string_view ShapedPassword(std::string_view text) {
  const size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  text = text.substr(begin);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon > text.find_first_of(kKeywordEnds)) return {};
  size_t start = 0;
  if (IsScheme(text.substr(0, colon)) && text.substr(colon + 1).starts_with('/')) {
    start = std::min(text.find_first_not_of('/', colon + 1), text.size());
  }
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const std::string_view user = text.substr(start, at - start);
  const size_t separator = user.find(':');
  if (separator == std::string_view::npos) return {};
  return user.substr(separator + 1);
}

// The password of the user information that a value libpq read holds at
// the start of `text`, a word of the value and the rest: after the word's
// "://" where it has one ("postgresql://u:p@h/db", "/run/x://u:p@h"), else
// from the word's start ("u:p@h", "/run/u:p@h"). libpq quotes such a value
// whole, so the password is masked whole.
std::string_view ValueShapedPassword(std::string_view text) {
  const size_t slashes = text.substr(0, text.find_first_of(kBlanks)).find("://");
  return ShapedPassword(slashes == std::string_view::npos ? text : text.substr(slashes + 3));
}

// The values of every "password=" in `text`, the keyword in any letter
// case: a quoted one up to its closing quote, read as libpq reads it, any
// other up to a blank or the end, and up to a "&" besides. libpq reads a
// keyword's value to a blank, "&" and all, and a URL's query value to a
// "&"; a text nested in a value is read either way by whoever reads it.
std::vector<std::string> PasswordValues(std::string_view text) {
  std::vector<std::string> values;
  const std::string lower = ascii::Lower(text);
  for (size_t pos = lower.find("password"); pos != std::string::npos;
       pos = lower.find("password", pos + 1)) {
    auto blank = [&](size_t at) {
      return at < text.size() && kBlanks.find(text[at]) != kBlanks.npos;
    };
    size_t i = pos + std::strlen("password");
    while (blank(i)) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (blank(i)) ++i;
    if (i < text.size() && text[i] == '\'') {
      const size_t open = i;
      std::string value;
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      // Also as written, escapes and all: a message quoting the value shows it so.
      const std::string_view written = text.substr(open + 1, i - open - 1);
      if (written != value) values.emplace_back(written);
      values.push_back(std::move(value));
    } else {
      const size_t end = std::min(text.find_first_of(kBlanks, i), text.size());
      values.emplace_back(text.substr(i, end - i));
      if (const size_t amp = text.find('&', i); amp < end) {
        values.emplace_back(text.substr(i, amp - i));
      }
    }
  }
  return values;
}

// Where libpq cuts a password shaped like user information that it does not
// read as one: at the bytes that end a URL's parts and a keyword text's.
constexpr std::string_view kShapeCuts = "@/?= \t\n\v\f\r";

}  // namespace

// libpq ends a URL's user information at its first "@" and its authority
// at the first "/" or "?", and a keyword at a blank or "=", so a password
// holding them reaches libpq's messages in pieces (as a host name, a port, a
// keyword's head). The shape is looked for in a text libpq does not read as
// a URL (a mistyped scheme, a missing slash, a leading blank) and in the
// database name of a URL without an authority ("postgresql:///u:p@h"); in
// the values libpq read, because its and the server's messages quote a
// database, user or host name whole.
std::vector<std::string> PasswordsIn(
    std::string_view url, std::span<const std::pair<std::string, std::string>> settings) {
  std::vector<std::string> found;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    found.emplace_back(raw);
    std::string decoded = PercentDecoded(raw);
    if (decoded != raw) found.push_back(std::move(decoded));
  };
  auto add_with_pieces = [&](std::string_view password, std::string_view cuts) {
    add(password);
    for (size_t from = 0; from <= password.size();) {
      const size_t cut = std::min(password.find_first_of(cuts, from), password.size());
      if (cut - from < password.size()) add(password.substr(from, cut - from));
      from = cut + 1;
    }
  };
  for (const auto& [keyword, value] : settings) {
    if (keyword == "password") {
      add(value);
      continue;
    }
    const std::string_view v = value;
    for (size_t word = v.find_first_not_of(kBlanks); word != std::string_view::npos;) {
      add(ValueShapedPassword(v.substr(word)));
      const size_t blank = v.find_first_of(kBlanks, word);
      // A nested keyword's value ("user=rv:p@h") begins after an "=".
      for (size_t eq = v.find('=', word); eq < blank; eq = v.find('=', eq + 1)) {
        add(ValueShapedPassword(v.substr(eq + 1)));
      }
      word = blank == std::string_view::npos ? blank : v.find_first_not_of(kBlanks, blank);
    }
    for (const std::string& p : PasswordValues(v)) add(p);
  }
  const bool read_as_url = url.starts_with("postgresql://") || url.starts_with("postgres://");
  if (read_as_url) {
    if (const std::optional<config::UserInfoSpan> info = config::UserInfoIn(url)) {
      const std::string_view user = url.substr(info->begin, info->end - 1 - info->begin);
      if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
        add_with_pieces(user.substr(colon + 1), "@/?");
      }
    }
  }
  if (!read_as_url || url.substr(url.find("//") + 2).starts_with('/')) {
    add_with_pieces(ShapedPassword(url), kShapeCuts);
  }
  for (const std::string& p : PasswordValues(url)) add(p);
  return found;
}

namespace {

// Letters and digits of any script, and "_".
bool IsWordRune(char32_t rune) { return rune == '_' || utf8::IsLetterOrDigit(rune); }

// The character that ends text[0, at), and the one that begins text[at, ...):
// kRuneError where the bytes there are no whole character.
char32_t RuneBefore(std::string_view text, size_t at) {
  char32_t rune = utf8::kRuneError;
  utf8::DecodeLast(text.substr(0, at), &rune);
  return rune;
}
char32_t RuneAt(std::string_view text, size_t at) {
  char32_t rune = utf8::kRuneError;
  utf8::Decode(text, at, &rune);
  return rune;
}

// Whether text[begin, end), not empty, stands in `text` as a whole token: at
// each end either its own character or the one beside it is no word's. A
// byte that is no whole character (a name the server cut inside one) ends a
// word, so that doubt masks.
bool IsToken(std::string_view text, size_t begin, size_t end) {
  const std::string_view token = text.substr(begin, end - begin);
  const bool starts =
      begin == 0 || !IsWordRune(RuneAt(token, 0)) || !IsWordRune(RuneBefore(text, begin));
  const bool ends = end == text.size() || !IsWordRune(RuneBefore(token, token.size())) ||
                    !IsWordRune(RuneAt(text, end));
  return starts && ends;
}

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Where the texts of `passwords` stand in `text` as whole tokens, as
// [begin, end), unless `kept` (one flag a byte) holds every byte of one.
Ranges TokenRanges(std::string_view text, const std::vector<std::string>& passwords,
                   const std::vector<bool>& kept) {
  auto all_kept = [&](size_t begin, size_t end) {
    return !kept.empty() &&
           std::all_of(kept.begin() + begin, kept.begin() + end, [](bool b) { return b; });
  };
  Ranges found;
  for (const std::string& p : passwords) {
    if (p.empty()) continue;
    for (size_t pos = text.find(p); pos != std::string_view::npos; pos = text.find(p, pos)) {
      const size_t end = pos + p.size();
      if (!IsToken(text, pos, end) || all_kept(pos, end)) {
        ++pos;
        continue;
      }
      found.emplace_back(pos, end);
      pos = end;
    }
  }
  return found;
}

// A value that libpq filled into one of its message formats.
struct Filled {
  size_t begin = 0, end = 0;
  char kind = 's';  // the conversion: 's', 'c' or 'd'
};

// Whether `text` from `at` reads as `format` filled in the way libpq fills
// it: "%s" any run of bytes, "%c" one byte, "%d" one or more digits, "%%" a
// "%", every other byte itself. With `whole` the match must end with the
// text. Sets `*end` past the match and `*values` to the filled values. A
// "%s" takes the shortest run that lets the rest match.
bool MatchesFormat(std::string_view format, std::string_view text, size_t at, bool whole,
                   size_t* end, std::vector<Filled>* values) {
  size_t f = 0;
  while (f < format.size() && !(format[f] == '%' && format.substr(f, 2) != "%%")) {
    if (at >= text.size() || text[at] != format[f]) return false;
    f += format[f] == '%' ? 2 : 1;
    ++at;
  }
  if (f == format.size()) {
    if (whole && at != text.size()) return false;
    *end = at;
    return true;
  }
  const char kind = f + 1 < format.size() ? format[f + 1] : 's';
  const std::string_view rest = format.substr(std::min(f + 2, format.size()));
  auto try_end = [&](size_t value_end) {
    values->push_back({at, value_end, kind});
    if (MatchesFormat(rest, text, value_end, whole, end, values)) return true;
    values->pop_back();
    return false;
  };
  if (kind == 'c') return at < text.size() && try_end(at + 1);
  if (kind == 'd') {
    size_t digits = at;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    return digits > at && try_end(digits);
  }
  if (rest.empty()) return try_end(whole ? text.size() : at);
  // Only ends that the format's next literal bytes follow can match.
  const std::string_view literal = rest.substr(0, rest.find('%'));
  for (size_t e = text.find(literal, at); e != std::string_view::npos;
       e = text.find(literal, e + 1)) {
    if (try_end(e)) return true;
  }
  return false;
}

// libpq's texts in the message of a failed connection, and ours: a password
// equal to one of their words is no reason to mask that word, while every
// value filled into them (a host, a socket path, a port, an address) stays
// masked. A text of the list counts only where libpq writes one
// (LibpqWords); what none covers (the server's refusal, a system error) is
// masked wherever a password stands as a whole token in it.
constexpr std::string_view kConnectTexts[] = {
    "connection to server on socket \"%s\" failed: ",
    "connection to server at \"%s\" (%s), port %s failed: ",
    "connection to server at \"%s\", port %s failed: ",
    "\tIs the server running locally and accepting connections on that socket?",
    "\tIs the server running on that host and accepting TCP/IP connections?",
    "could not translate host name \"%s\" to address: ",
    "could not parse network address \"%s\": ",
    "invalid port number: \"%s\"",
    "server closed the connection unexpectedly",
    "\tThis probably means the server terminated abnormally",
    "\tbefore or while processing the request.",
    "server does not support SSL, but SSL was required",
    "fe_sendauth: no password supplied",
    "timeout expired connecting to host \"%s\", port %s",
    "timeout expired",
    "sql: waiting for the server: ",
};

// One flag a byte of `message`: whether it is a fixed word of a text of
// kConnectTexts that stands where libpq writes it. libpq begins its message,
// each line of it, and the reason after a "... failed: " with such a text;
// the same words elsewhere are the server's or a value's (a database named
// "password=timeout expired").
std::vector<bool> LibpqWords(std::string_view message) {
  std::vector<bool> fixed(message.size(), false);
  size_t reason = std::string_view::npos;  // where the last "... failed: " matched ends
  for (size_t at = 0; at < message.size();) {
    if (at != 0 && message[at - 1] != '\n' && at != reason) {
      ++at;
      continue;
    }
    size_t end = at;
    std::vector<Filled> values;
    const auto format =
        std::find_if(std::begin(kConnectTexts), std::end(kConnectTexts), [&](std::string_view f) {
          values.clear();
          return MatchesFormat(f, message, at, false, &end, &values);
        });
    if (format == std::end(kConnectTexts)) {
      ++at;
      continue;
    }
    std::fill(fixed.begin() + at, fixed.begin() + end, true);
    for (const Filled& v : values) std::fill(fixed.begin() + v.begin, fixed.begin() + v.end, false);
    if (format->ends_with("failed: ")) reason = end;
    at = std::max(end, at + 1);
  }
  return fixed;
}

// The end of the run of word characters that begins at text[at].
size_t WordEnd(std::string_view text, size_t at) {
  char32_t rune = utf8::kRuneError;
  for (size_t n; at < text.size() && (n = utf8::Decode(text, at, &rune)) && IsWordRune(rune);) {
    at += n;
  }
  return at;
}

// The start of the run of word characters that ends at text[at].
size_t WordStart(std::string_view text, size_t at) {
  char32_t rune = utf8::kRuneError;
  for (size_t n; at > 0 && (n = utf8::DecodeLast(text.substr(0, at), &rune)) && IsWordRune(rune);) {
    at -= n;
  }
  return at;
}

// Whether `value` holds the shape of a connection text, or of a line of
// credentials pasted into it: "key=value" with a word as the key ("Pwd=…",
// "sslmode=require"), user information "u:p@", a "-p" that begins a word
// (a command line's "-pSecret"), a JSON key ('"password":') or, at the
// value's start, a YAML key and its value ("secret: …"). Each is kept
// narrow, so that a name as "user@server", "reviews-prod" or
// "postgres_test" holds none.
bool HoldsShape(std::string_view value) {
  auto blank = [&](size_t at) { return kBlanks.find(value[at]) != kBlanks.npos; };
  auto blanks_before = [&](size_t at) {
    while (at > 0 && blank(at - 1)) --at;
    return at;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '=') {
      const size_t key_end = blanks_before(i);
      if (WordStart(value, key_end) < key_end &&
          value.find_first_not_of(kBlanks, i + 1) != std::string_view::npos) {
        return true;
      }
    } else if (value[i] == ':') {
      const size_t quote = blanks_before(i);
      if (quote > 0 && value[quote - 1] == '"') {
        const size_t key = WordStart(value, quote - 1);
        if (key < quote - 1 && key > 0 && value[key - 1] == '"') return true;
      }
      const size_t at = value.find_first_of(" \t\n\v\f\r@", i + 1);
      if (at != std::string_view::npos && at > i + 1 && value[at] == '@') return true;
    } else if (value.substr(i).starts_with("-p") && (i == 0 || blank(i - 1)) &&
               i + 2 < value.size() && !blank(i + 2)) {
      return true;
    }
  }
  const size_t key = value.find_first_not_of(kBlanks);
  if (key == std::string_view::npos) return false;
  const size_t colon = WordEnd(value, key);
  return colon > key && colon + 1 < value.size() && value[colon] == ':' && blank(colon + 1) &&
         value.find_first_not_of(kBlanks, colon + 1) != std::string_view::npos;
}

// The parts of a value that libpq or the server quote on their own: each
// host, address and port of a list of them (any of which may hold a piece
// of a password the list holds), and each word of the server's options as
// the server reads them (split at blanks, a backslash keeping the next
// byte) with the value of a setting it gives ("-c name=value",
// "--name=value").
struct QuotedParts {
  std::vector<std::string> lists;
  std::vector<std::string> words;
};
QuotedParts PartsOf(std::string_view keyword, std::string_view value) {
  QuotedParts parts;
  if (keyword == "host" || keyword == "hostaddr" || keyword == "port") {
    for (size_t from = 0; from <= value.size();) {
      const size_t comma = std::min(value.find(',', from), value.size());
      if (comma > from && comma - from < value.size()) {
        parts.lists.emplace_back(value.substr(from, comma - from));
      }
      from = comma + 1;
    }
  } else if (keyword == "options") {
    std::string word;
    auto end_word = [&] {
      if (word.empty()) return;
      if (const size_t eq = word.find('='); eq != std::string::npos) {
        parts.words.push_back(word.substr(eq + 1));
      }
      parts.words.push_back(std::move(word));
      word.clear();
    };
    for (size_t i = 0; i < value.size(); ++i) {
      if (kBlanks.find(value[i]) != kBlanks.npos) {
        end_word();
      } else {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        word.push_back(value[i]);
      }
    }
    end_word();
  }
  return parts;
}

}  // namespace

std::vector<std::string> MaskedTexts(std::span<const std::pair<std::string, std::string>> settings,
                                     const std::vector<std::string>& passwords) {
  std::vector<std::string> masked = passwords;
  auto add = [&](std::string_view text) {
    if (!text.empty() &&
        std::find(masked.begin() + passwords.size(), masked.end(), text) == masked.end()) {
      masked.emplace_back(text);
    }
  };
  auto holds_password = [&](std::string_view text) {
    return std::any_of(passwords.begin(), passwords.end(), [&](const std::string& p) {
      return !p.empty() && text.find(p) != std::string_view::npos;
    });
  };
  for (const auto& [keyword, value] : settings) {
    if (keyword == "password") continue;
    if (!holds_password(value) && !HoldsShape(value)) continue;
    add(value);
    const QuotedParts parts = PartsOf(keyword, value);
    for (const std::string& part : parts.lists) add(part);
    // A word of the options is quoted alone, and some of them the server
    // quotes again in small letters ("pwd=s3" of a DateStyle "Pwd=S3").
    for (const std::string& word : parts.words) {
      if (!holds_password(word) && !HoldsShape(word)) continue;
      add(word);
      add(ascii::Lower(word));
    }
    if (value.size() <= kServerNameBytes) continue;
    add(std::string_view(value).substr(0, kServerNameBytes));
    // Back over the continuation bytes of the character the cut splits.
    size_t whole = kServerNameBytes;
    while (whole > kServerNameBytes - 3 &&
           (static_cast<unsigned char>(value[whole]) & 0xC0) == 0x80) {
      --whole;
    }
    add(std::string_view(value).substr(0, whole));
  }
  return masked;
}

std::string Redacted(std::string_view message, const std::vector<std::string>& texts) {
  const std::vector<bool> fixed = LibpqWords(message);
  Ranges masked = TokenRanges(message, texts, fixed);
  std::sort(masked.begin(), masked.end());
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < masked.size();) {
    size_t end = masked[i].second;
    size_t j = i + 1;
    for (; j < masked.size() && masked[j].first < end; ++j) end = std::max(end, masked[j].second);
    out.append(message.substr(copied, masked[i].first - copied)).append("xxxxx");
    copied = end;
    i = j;
  }
  return out.append(message.substr(copied));
}

namespace {

// libpq's messages for a connection text it cannot read, each with the
// reason printed in its place. libpq quotes what it could not read (a word,
// a query parameter, a character, the whole text), and a password may stand
// in any of it, whatever the shape of the text; the reason keeps libpq's
// wording and leaves every quoted part of the text out. A "%d" of the
// reason is the format's number (a position), which tells nothing of the
// text's content.
struct ParseMessage {
  std::string_view libpq;
  std::string_view reason;
};
constexpr ParseMessage kParseMessages[] = {
    {"missing \"=\" after \"%s\" in connection info string",
     "missing \"=\" after a word of the connection text"},
    {"invalid connection option \"%s\"", "invalid connection option in the connection text"},
    {"unterminated quoted string in connection info string",
     "unterminated quoted string in connection info string"},
    {"connection info string size exceeds the maximum allowed (%d)",
     "connection info string size exceeds the maximum allowed (%d)"},
    {"invalid URI propagated to internal parser routine: \"%s\"",
     "invalid URI propagated to internal parser routine"},
    {"end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"%s\"",
     "end of string reached when looking for matching \"]\" in IPv6 host address in URI"},
    {"IPv6 host address may not be empty in URI: \"%s\"",
     "IPv6 host address may not be empty in URI"},
    {"unexpected character \"%c\" at position %d in URI (expected \":\" or \"/\"): \"%s\"",
     "unexpected character at position %d in URI (expected \":\" or \"/\")"},
    {"extra key/value separator \"=\" in URI query parameter: \"%s\"",
     "extra key/value separator \"=\" in URI query parameter"},
    {"missing key/value separator \"=\" in URI query parameter: \"%s\"",
     "missing key/value separator \"=\" in URI query parameter"},
    {"invalid URI query parameter: \"%s\"", "invalid URI query parameter"},
    {"invalid percent-encoded token: \"%s\"", "invalid percent-encoded token"},
    {"forbidden value %%00 in percent-encoded value: \"%s\"",
     "forbidden value %00 in percent-encoded value"},
    {"out of memory", "out of memory"},
};

}  // namespace

std::string ParseReason(std::string_view message, const std::vector<std::string>& passwords) {
  for (const ParseMessage& m : kParseMessages) {
    size_t end = 0;
    std::vector<Filled> values;
    if (!MatchesFormat(m.libpq, message, 0, true, &end, &values)) continue;
    std::string reason(m.reason);
    auto number = values.begin();
    for (size_t d = reason.find("%d"); d != std::string::npos; d = reason.find("%d", d)) {
      number = std::find_if(number, values.end(), [](const Filled& v) { return v.kind == 'd'; });
      if (number == values.end()) break;
      const std::string_view digits = message.substr(number->begin, number->end - number->begin);
      reason.replace(d, 2, digits);
      d += digits.size();
      ++number;
    }
    return reason;
  }
  std::string_view head = message.substr(0, message.find('"'));
  while (!head.empty() && (head.back() == ':' || kBlanks.find(head.back()) != kBlanks.npos)) {
    head.remove_suffix(1);
  }
  return Redacted(head, passwords);
}

}  // namespace rv::sql
