#include "sql/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/url.h"
#include "sql/lease.h"

namespace rv::sql {
namespace {

// How long one wait on a socket lasts before the context is looked at again.
constexpr int kPollMillis = 100;

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// A libpq message without its final line feed.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Error ConnError(PGconn* conn) { return Error(Trimmed(PQerrorMessage(conn))); }

// A failed statement's error: libpq's message, with the SQLSTATE when the
// server sent one.
Error ResultError(const PGresult* result) {
  Error e(Trimmed(PQresultErrorMessage(result)));
  if (e.Message().empty())
    e = Error(Format("sql: unexpected result %s", PQresStatus(PQresultStatus(result))));
  if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) e.WithCode(state);
  return e;
}

Error TxDone() { return Error("sql: transaction has already been committed or rolled back"); }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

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

// The values of every "password=" in `text`: a quoted one up to its
// closing quote, read as libpq reads it, any other up to a blank or "&".
std::vector<std::string> PasswordValues(std::string_view text) {
  std::vector<std::string> values;
  for (size_t pos = text.find("password"); pos != std::string_view::npos;
       pos = text.find("password", pos + 1)) {
    size_t i = pos + std::strlen("password");
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '\'') {
      std::string value;
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      values.push_back(std::move(value));
    } else {
      const size_t end = text.find_first_of(" &", i);
      values.emplace_back(text.substr(i, end == std::string_view::npos ? end : end - i));
    }
  }
  return values;
}

// Where libpq cuts a password shaped like user information that it does not
// read as one: at the bytes that end a URL's parts and a keyword text's.
constexpr std::string_view kShapeCuts = "@/?= \t\n\v\f\r";

// The password texts a connection text may hold, as written and decoded:
// the user part of a URL (the user information of config::UrlForMessage),
// the user information's shape in a text libpq does not read as a URL (a
// mistyped scheme, a missing slash, a leading blank) or in the database
// name of a URL without an authority ("postgresql:///u:p@h"), every
// "password=" value of a URL query or a keyword text, and of `settings`,
// what libpq read from it: every "password" value whole, and in every other
// value (libpq's and the server's messages quote a database, user or host
// name) the user information's shape at each of its words
// (ValueShapedPassword) and each "password=" nested in it. libpq ends a
// URL's user information at its first "@" and its authority at the first
// "/" or "?", and a keyword at a blank or "=", so a password holding them
// reaches libpq's messages in pieces (as a host name, a port, a keyword's
// head): each piece is masked too.
std::vector<std::string> PasswordsIn(std::string_view url, const Settings& settings) {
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
      word = blank == std::string_view::npos ? blank : v.find_first_not_of(kBlanks, blank);
    }
    for (const std::string& p : PasswordValues(v)) add(p);
  }
  const bool read_as_url = url.starts_with("postgresql://") || url.starts_with("postgres://");
  if (read_as_url) {
    const size_t start = url.find("//") + 2;
    const size_t user_end = start + url.size() - config::UrlForMessage(url).size();
    if (user_end > start) {
      const std::string_view user = url.substr(start, user_end - 1 - start);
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

// Letters, digits, "_" and the bytes of non-ASCII characters.
bool IsWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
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
// masked. What no text of the list covers (the server's refusal, a system
// error) is masked wherever a password stands as a whole token in it.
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

// `message` with every password of `passwords` masked where it stands as a
// whole token, except where it is one of libpq's own words
// (kConnectTexts): a password that is also part of a word of the message
// ("rv" in "server"), or a whole word of libpq's text ("server"), leaves
// that word alone.
std::string Redacted(std::string_view message, const std::vector<std::string>& passwords) {
  std::vector<bool> fixed(message.size(), false);
  for (size_t at = 0; at < message.size();) {
    size_t end = at;
    std::vector<Filled> values;
    const bool found = std::any_of(
        std::begin(kConnectTexts), std::end(kConnectTexts), [&](std::string_view format) {
          values.clear();
          return MatchesFormat(format, message, at, false, &end, &values);
        });
    if (!found) {
      ++at;
      continue;
    }
    std::fill(fixed.begin() + at, fixed.begin() + end, true);
    for (const Filled& v : values) std::fill(fixed.begin() + v.begin, fixed.begin() + v.end, false);
    at = std::max(end, at + 1);
  }
  std::vector<std::pair<size_t, size_t>> masked;
  for (const std::string& p : passwords) {
    for (size_t pos = message.find(p); pos != std::string_view::npos; pos = message.find(p, pos)) {
      const size_t end = pos + p.size();
      const bool starts = pos == 0 || !IsWordByte(p.front()) || !IsWordByte(message[pos - 1]);
      const bool ends = end == message.size() || !IsWordByte(p.back()) || !IsWordByte(message[end]);
      const bool libpq_words =
          std::all_of(fixed.begin() + pos, fixed.begin() + end, [](bool b) { return b; });
      if (!starts || !ends || libpq_words) {
        ++pos;
        continue;
      }
      masked.emplace_back(pos, end);
      pos = end;
    }
  }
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

// The reason printed for libpq's parse message `message`. A message of
// another wording (another libpq) keeps only what precedes its first quote,
// masked of `passwords`.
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

// Waits up to one poll interval for the connection's socket.
Result<void> PollSocket(PGconn* conn, short events) {
  const int fd = PQsocket(conn);
  if (fd < 0) return Fail("sql: the connection is closed");
  pollfd p{.fd = fd, .events = events, .revents = 0};
  if (poll(&p, 1, kPollMillis) < 0 && errno != EINTR) {
    return Fail(Errorf("sql: waiting for the server: %s", std::strerror(errno)));
  }
  return {};
}

void SendCancel(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  char message[256];
  PQcancel(cancel, message, sizeof message);
  PQfreeCancel(cancel);
}

// A statement's progress on one connection. Waits are cut into poll
// intervals so that a cancelled context is seen: the server is then asked,
// once, to cancel the statement, whose result reports it.
class Conversation {
 public:
  Conversation(PGconn* conn, Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  // Waits until the next result can be taken without blocking. Input is
  // read only while what is buffered holds no result: reading on would move
  // the buffer's rest for every row. A lost connection returns here too: what
  // the server sent before it is still read, the loss is the last result.
  Result<void> AwaitResult() {
    while (PQisBusy(conn_)) {
      if (!PQconsumeInput(conn_)) return {};
      if (!PQisBusy(conn_)) return {};
      CancelIfDone();
      RV_TRY(PollSocket(conn_, POLLIN));
    }
    return {};
  }

  // The next result, or nullptr at the end of the statement's results.
  Result<ResultPtr> NextResult() {
    RV_TRY(AwaitResult());
    if (PQstatus(conn_) != CONNECTION_BAD) return ResultPtr(PQgetResult(conn_));
    // A lost connection still gives what libpq had read. Past that, libpq
    // makes its message a result after a wait on the closed socket that adds
    // a line saying so: the loss is told as it was before that wait.
    std::string lost = Trimmed(PQerrorMessage(conn_));
    ResultPtr result(PQgetResult(conn_));
    if (result && PQresultStatus(result.get()) == PGRES_FATAL_ERROR && !lost.empty() &&
        !PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)) {
      return Fail(Error(std::move(lost)));
    }
    return result;
  }

  // Reads and drops what is left of the statement's results.
  void Drain() {
    while (PQstatus(conn_) == CONNECTION_OK) {
      auto r = NextResult();
      if (!r || !*r) return;
    }
  }

  void CancelIfDone() {
    if (ctx_.Done() && !cancel_sent_) {
      cancel_sent_ = true;
      SendCancel(conn_);
    }
  }
  bool Cancelled() const { return ctx_.Done(); }
  // The context's error when it ended, else `e`, marked as a lost
  // connection when the connection is gone.
  Error Why(Error e) const {
    if (auto err = ctx_.Err()) return *err;
    if (PQstatus(conn_) == CONNECTION_BAD && e.Kind() == ErrorKind::kOther) {
      e.WithKind(ErrorKind::kConnectionLost);
    }
    return e;
  }

  PGconn* conn() const { return conn_; }

 private:
  PGconn* conn_;
  Context ctx_;
  bool cancel_sent_ = false;
};

// The parameter texts of a statement as libpq takes them: NUL-terminated
// texts, a null pointer for NULL.
class Params {
 public:
  static Result<Params> Of(std::span<const Value> args) {
    Params p;
    p.texts_.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      p.texts_.push_back(ParamText(args[i]));
      if (p.texts_.back() && p.texts_.back()->find('\0') != std::string::npos) {
        return Fail(Errorf("sql: parameter $%d holds a NUL byte", static_cast<int>(i + 1)));
      }
    }
    for (const auto& t : p.texts_) p.pointers_.push_back(t ? t->c_str() : nullptr);
    return p;
  }
  int size() const { return static_cast<int>(pointers_.size()); }
  const char* const* values() const { return pointers_.data(); }

 private:
  std::vector<std::optional<std::string>> texts_;
  std::vector<const char*> pointers_;
};

Result<std::string> QueryText(std::string_view query) {
  if (query.find('\0') != std::string_view::npos) {
    return Fail("sql: the statement text holds a NUL byte");
  }
  return std::string(query);
}

// Queues one statement; its parameters are texts of unspecified types.
Result<void> Send(PGconn* conn, const Context& ctx, std::string_view query,
                  std::span<const Value> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  const std::string text = RV_TRY(QueryText(query));
  const Params params = RV_TRY(Params::Of(args));
  if (!PQsendQueryParams(conn, text.c_str(), params.size(), nullptr, params.values(), nullptr,
                         nullptr, 0)) {
    return Fail(ConnError(conn));
  }
  return {};
}

// Runs one statement to its end: its (last) result, or its error.
Result<ResultPtr> RunToEnd(PGconn* conn, const Context& ctx, std::string_view query,
                           std::span<const Value> args) {
  Conversation talk(conn, ctx);
  if (auto sent = Send(conn, ctx, query, args); !sent) return Fail(talk.Why(sent.error()));
  ResultPtr last;
  std::optional<Error> failure;
  while (true) {
    auto next = talk.NextResult();
    if (!next) return Fail(talk.Why(next.error()));
    if (!*next) break;
    const ExecStatusType status = PQresultStatus(next->get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      last = std::move(*next);
    } else if (!failure) {
      failure = ResultError(next->get());
    }
  }
  if (failure) return Fail(talk.Why(*failure));
  if (!last) return Fail("sql: the statement gave no result");
  return last;
}

Result<int64_t> RowsAffectedOf(const PGresult* result) {
  const std::string_view text = PQcmdTuples(const_cast<PGresult*>(result));
  int64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Fail(Errorf("sql: no rows-affected count in the command status %q",
                       PQcmdStatus(const_cast<PGresult*>(result))));
  }
  return n;
}

ExecResult ExecResultOf(const PGresult* result) {
  auto affected = RowsAffectedOf(result);
  if (!affected) return ExecResult(Fail(std::move(affected).error()));
  return ExecResult(*affected);
}

// The pool's shared state: the parsed connection settings and the idle
// connections. Lent connections keep it alive.
class Pool {
 public:
  Pool(std::vector<std::pair<std::string, std::string>> settings,
       std::vector<SessionSetting> session, std::vector<std::string> passwords)
      : settings_(std::move(settings)),
        session_(std::move(session)),
        passwords_(std::move(passwords)) {}

  // A new connection, set up for the session.
  Result<ConnPtr> Connect(const Context& ctx) {
    ConnPtr conn;
    if (auto opened = Open(ctx, &conn); !opened) {
      // The password libpq took from its password or service file is
      // known only to the connection, which the failure closes.
      std::vector<std::string> passwords = passwords_;
      if (conn) {
        for (std::string& p : PasswordsIn({}, {{"password", PQpass(conn.get())}})) {
          passwords.push_back(std::move(p));
        }
      }
      return Fail(Error(Redacted(opened.error().Message(), passwords)));
    }
    return conn;
  }

  // An idle connection, else a new one ("failed to connect: %w").
  Result<ConnPtr> Acquire(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        ConnPtr conn = std::move(idle_.back());
        idle_.pop_back();
        if (PQstatus(conn.get()) == CONNECTION_OK) return conn;
      }
    }
    auto conn = Connect(ctx);
    if (!conn) return Fail(Errorf("failed to connect: %w", conn.error()));
    return conn;
  }

  // Takes a connection back when it is healthy and outside any transaction;
  // closes it otherwise.
  void Release(ConnPtr conn) {
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK ||
        PQtransactionStatus(conn.get()) != PQTRANS_IDLE) {
      return;
    }
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }

 private:
  // The connect_timeout setting in seconds (libpq's rule: at least 2), or 0.
  int ConnectTimeout() const {
    for (const auto& [keyword, v] : settings_) {
      if (keyword != "connect_timeout") continue;
      int seconds = 0;
      std::from_chars(v.data(), v.data() + v.size(), seconds);
      return seconds <= 0 ? 0 : std::max(seconds, 2);
    }
    return 0;
  }

  // Opens `*opened` and sets up its session; a failure leaves in `*opened` what
  // was opened.
  Result<void> Open(const Context& ctx, ConnPtr* opened) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::vector<const char*> keys, values;
    for (const auto& [keyword, value] : settings_) {
      keys.push_back(keyword.c_str());
      values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnPtr& conn = *opened;
    conn.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn) return Fail("sql: out of memory");
    if (PQstatus(conn.get()) == CONNECTION_BAD) return Fail(ConnError(conn.get()));
    // The non-blocking connect leaves the timeout to its caller.
    const int timeout = ConnectTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
      if (state == PGRES_POLLING_FAILED) return Fail(ConnError(conn.get()));
      const int fd = PQsocket(conn.get());
      if (fd < 0) return Fail(ConnError(conn.get()));
      pollfd p{.fd = fd,
               .events = static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
               .revents = 0};
      while (true) {
        if (auto err = ctx.Err()) return Fail(*err);
        if (timeout && std::chrono::steady_clock::now() >= deadline) {
          return Fail(Errorf("timeout expired connecting to host %q, port %s", PQhost(conn.get()),
                             PQport(conn.get())));
        }
        const int ready = poll(&p, 1, kPollMillis);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) {
          return Fail(Errorf("sql: waiting for the server: %s", std::strerror(errno)));
        }
      }
      state = PQconnectPoll(conn.get());
    }
    return SetUpSession(conn.get(), ctx);
  }

  // Sets the session's parameters in one statement, their names and values
  // as statement parameters. Timestamps are scanned in the ISO form in UTC,
  // texts as UTF-8; a database or role default of another form is
  // overridden here.
  Result<void> SetUpSession(PGconn* conn, const Context& ctx) const {
    static const SessionSetting kScanSettings[] = {
        {"DateStyle", "ISO"}, {"TimeZone", "UTC"}, {"client_encoding", "UTF8"}};
    std::string query = "SELECT ";
    std::vector<Value> args;
    auto add = [&](const SessionSetting& s) {
      if (!args.empty()) query += ", ";
      query += Format("set_config($%d, $%d, false)", static_cast<int>(args.size() + 1),
                      static_cast<int>(args.size() + 2));
      args.emplace_back(s.name);
      args.emplace_back(s.value);
    };
    for (const SessionSetting& s : kScanSettings) add(s);
    for (const SessionSetting& s : session_) add(s);
    RV_TRY(RunToEnd(conn, ctx, query, args));
    return {};
  }

  const std::vector<std::pair<std::string, std::string>> settings_;
  const std::vector<SessionSetting> session_;
  const std::vector<std::string> passwords_;
  std::mutex mu_;
  std::vector<ConnPtr> idle_;
};

using Lease = sql::Lease<Pool, ConnPtr>;

// Streamed rows: one result per row (single-row mode). `finish` is told
// once whether the statement's results were read to their end, so that the
// connection's owner knows whether it can be used again.
class PgRows final : public Rows {
 public:
  using Finish = std::function<void(bool read_to_end)>;

  PgRows(PGconn* conn, Context ctx, ResultPtr first, Finish finish)
      : talk_(conn, std::move(ctx)),
        pending_(std::move(first)),
        columns_(PQnfields(pending_.get())),
        finish_(std::move(finish)) {
    for (int i = 0; i < columns_; ++i) names_.emplace_back(PQfname(pending_.get(), i));
  }
  ~PgRows() override { Close(); }

  Result<bool> Next() override {
    if (!finish_) return false;
    current_.reset();
    if (talk_.Cancelled()) {
      talk_.CancelIfDone();
      End(false);
      return Fail(talk_.Why(Error()));
    }
    ResultPtr result = std::move(pending_);
    if (!result) {
      auto next = talk_.NextResult();
      if (!next) {
        End(false);
        return Fail(talk_.Why(next.error()));
      }
      result = std::move(*next);
    }
    if (!result) {
      End(true);
      return false;
    }
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE: current_ = std::move(result); return true;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        talk_.Drain();
        End(true);
        return false;
      default: {
        Error e = ResultError(result.get());
        talk_.Drain();
        End(true);
        return Fail(talk_.Why(std::move(e)));
      }
    }
  }

  int ColumnCount() const override { return columns_; }
  Result<std::vector<std::string>> ColumnNames() const override { return names_; }

  std::optional<std::string_view> Column(int index) const override {
    if (!current_ || index < 0 || index >= columns_ || PQgetisnull(current_.get(), 0, index)) {
      return std::nullopt;
    }
    return std::string_view(PQgetvalue(current_.get(), 0, index),
                            static_cast<size_t>(PQgetlength(current_.get(), 0, index)));
  }

  void Close() override {
    current_.reset();
    pending_.reset();
    End(false);
  }

 private:
  void End(bool read_to_end) {
    if (!finish_) return;
    Finish finish = std::move(finish_);
    finish_ = nullptr;
    finish(read_to_end);
  }

  Conversation talk_;
  ResultPtr pending_;  // the first result, taken by Query
  ResultPtr current_;
  int columns_;
  std::vector<std::string> names_;
  Finish finish_;
};

// Sends a query in single-row mode and waits for its first result, so that a
// statement the server refuses fails here rather than at the first Next.
// The first result is returned for the rows.
Result<ResultPtr> StartQuery(PGconn* conn, const Context& ctx, std::string_view query,
                             std::span<const Value> args) {
  Conversation talk(conn, ctx);
  if (auto sent = Send(conn, ctx, query, args); !sent) return Fail(talk.Why(sent.error()));
  if (!PQsetSingleRowMode(conn)) {
    talk.Drain();
    return Fail("sql: cannot stream the rows of the query");
  }
  auto first = talk.NextResult();
  if (!first) return Fail(talk.Why(first.error()));
  if (!*first) return Fail("sql: the query gave no result");
  const ExecStatusType status = PQresultStatus(first->get());
  if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    Error e = ResultError(first->get());
    talk.Drain();
    return Fail(talk.Why(std::move(e)));
  }
  return first;
}

// What a transaction shares with the rows it streams.
struct TxState {
  explicit TxState(std::unique_ptr<Lease> l) : lease(std::move(l)) {}
  std::unique_ptr<Lease> lease;
  bool rows_open = false;
  bool done = false;
};

// Runs a batch in pipeline mode on a connection inside a transaction: the
// statements are queued as fast as the socket takes them while results are
// read in queue order, so neither side waits on the other.
class Pipeline {
 public:
  Pipeline(PGconn* conn, const Context& ctx, std::span<const Statement> statements,
           const BatchCallback& done)
      : conn_(conn), ctx_(ctx), talk_(conn, ctx), statements_(statements), done_(done) {}

  Result<void> Run() {
    if (!PQenterPipelineMode(conn_)) return Fail(ConnError(conn_));
    if (PQsetnonblocking(conn_, 1) != 0) {
      PQexitPipelineMode(conn_);
      return Fail(ConnError(conn_));
    }
    auto lost = Loop();
    PQsetnonblocking(conn_, 0);
    if (!lost) return Fail(talk_.Why(lost.error()));  // the connection is unusable
    if (!PQexitPipelineMode(conn_)) return Fail(ConnError(conn_));
    if (failure_) return Fail(talk_.Why(*failure_));
    if (talk_.Cancelled()) return Fail(talk_.Why(Error()));
    return {};
  }

 private:
  // Sends, syncs and reads until the sync point has come back. An error
  // returned here means the connection failed; statement and callback
  // failures are kept in failure_ while the pipeline drains.
  Result<void> Loop() {
    while (!sync_seen_) {
      if (talk_.Cancelled() && !failure_) {
        talk_.CancelIfDone();
        failure_ = Error("context canceled");
      }
      bool backlog = false;
      while (!synced_ && !failure_ && sent_ < statements_.size()) {
        const Statement& s = statements_[sent_];
        if (auto r = Send(conn_, ctx_, s.query, s.args); !r) {
          failure_ = r.error();
          break;
        }
        ++sent_;
        const int flushed = PQflush(conn_);
        if (flushed < 0) return Fail(ConnError(conn_));
        if (flushed == 1) {
          backlog = true;
          break;
        }
      }
      if (!synced_ && (failure_ || sent_ == statements_.size())) {
        if (!PQpipelineSync(conn_)) return Fail(ConnError(conn_));
        synced_ = true;
      }
      const int flushed = PQflush(conn_);
      if (flushed < 0) return Fail(ConnError(conn_));
      backlog = backlog || flushed == 1;
      if (!PQconsumeInput(conn_)) return Fail(ConnError(conn_));
      bool progress = false;
      while (!sync_seen_ && !PQisBusy(conn_)) {
        ResultPtr result(PQgetResult(conn_));
        if (!result) {
          if (!in_statement_) break;  // nothing queued has answered yet
          in_statement_ = false;
          ++received_;
          progress = true;
          continue;
        }
        progress = true;
        Take(result.get());
      }
      if (sync_seen_) break;
      // Send more at once when the socket took everything; else wait for it.
      if (!backlog && !synced_ && !failure_) continue;
      if (!progress) RV_TRY(PollSocket(conn_, backlog ? POLLIN | POLLOUT : POLLIN));
    }
    return {};
  }

  void Take(PGresult* result) {
    switch (PQresultStatus(result)) {
      case PGRES_PIPELINE_SYNC: sync_seen_ = true; return;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK: {
        in_statement_ = true;
        if (failure_) return;
        auto affected = RowsAffectedOf(result);
        if (!affected) {
          failure_ = affected.error();
          return;
        }
        if (auto r = done_(received_, *affected); !r) failure_ = r.error();
        return;
      }
      case PGRES_PIPELINE_ABORTED:
        in_statement_ = true;
        if (!failure_) failure_ = Error("sql: statement not run: the pipeline was aborted");
        return;
      default:
        in_statement_ = true;
        if (!failure_) failure_ = ResultError(result);
        return;
    }
  }

  PGconn* conn_;
  const Context& ctx_;
  Conversation talk_;
  std::span<const Statement> statements_;
  const BatchCallback& done_;
  size_t sent_ = 0, received_ = 0;
  bool synced_ = false, sync_seen_ = false, in_statement_ = false;
  std::optional<Error> failure_;
};

class PgTransaction final : public Transaction {
 public:
  explicit PgTransaction(std::unique_ptr<Lease> lease)
      : state_(std::make_shared<TxState>(std::move(lease))) {}

  ~PgTransaction() override {
    if (state_->done) return;
    state_->done = true;
    // Rows still open hold the connection mid-statement: they close it when
    // they end, which ends the transaction on the server.
    if (state_->rows_open) return;
    if (!RunToEnd(state_->lease->get(), Context::Background(), "ROLLBACK", {})) {
      state_->lease->Close();
    }
    state_->lease->Return();
  }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                      std::span<const Value> args) override {
    RV_TRY(Usable());
    PGconn* conn = state_->lease->get();
    ResultPtr first = RV_TRY(StartQuery(conn, ctx, query, args));
    state_->rows_open = true;
    auto state = state_;
    return std::unique_ptr<Rows>(
        std::make_unique<PgRows>(conn, ctx, std::move(first), [state, conn, ctx](bool read_to_end) {
          // The transaction goes on: what is left of the rows is read.
          if (!read_to_end) Conversation(conn, ctx).Drain();
          state->rows_open = false;
          if (state->done) state->lease->Close();  // the transaction was dropped
        }));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                          std::span<const Value> args) override {
    RV_TRY(Usable());
    ResultPtr result = RV_TRY(RunToEnd(state_->lease->get(), ctx, query, args));
    return ExecResultOf(result.get());
  }

  Result<void> Commit() override {
    RV_TRY(Usable());
    auto result = RunToEnd(state_->lease->get(), Context::Background(), "COMMIT", {});
    End();
    if (!result) return Fail(result.error());
    // A transaction that an earlier failed statement aborted answers COMMIT
    // with a rollback, as a success.
    if (std::string_view(PQcmdStatus(result->get())) == "ROLLBACK") {
      return Fail("commit unexpectedly resulted in rollback");
    }
    return {};
  }

  Result<void> Rollback() override {
    RV_TRY(Usable());
    auto result = RunToEnd(state_->lease->get(), Context::Background(), "ROLLBACK", {});
    End();
    if (!result) return Fail(result.error());
    return {};
  }

  Result<void> ExecBatch(const Context& ctx, std::span<const Statement> statements,
                         const BatchCallback& done) override {
    RV_TRY(Usable());
    if (statements.empty()) return {};
    if (auto err = ctx.Err()) return Fail(*err);
    return Pipeline(state_->lease->get(), ctx, statements, done).Run();
  }

 private:
  Result<void> Usable() const {
    if (state_->done) return Fail(TxDone());
    if (state_->rows_open) {
      return Fail("sql: the rows of an earlier query of the transaction are still open");
    }
    return {};
  }

  void End() {
    state_->done = true;
    state_->lease->Return();
  }

  std::shared_ptr<TxState> state_;
};

class PgDatabase final : public Database {
 public:
  explicit PgDatabase(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                      std::span<const Value> args) override {
    auto lease = RV_TRY(Lend(ctx));
    ResultPtr first = RV_TRY(StartQuery(lease->get(), ctx, query, args));
    PGconn* conn = lease->get();
    std::shared_ptr<Lease> held = std::move(lease);
    return std::unique_ptr<Rows>(
        std::make_unique<PgRows>(conn, ctx, std::move(first), [held](bool read_to_end) {
          // Rows left unread would have to be read first; a new connection
          // is cheaper than reading a large result to its end.
          if (!read_to_end) held->Close();
          held->Return();
        }));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                          std::span<const Value> args) override {
    auto lease = RV_TRY(Lend(ctx));
    ResultPtr result = RV_TRY(RunToEnd(lease->get(), ctx, query, args));
    return ExecResultOf(result.get());
  }

  Result<std::unique_ptr<Transaction>> Begin(const Context& ctx,
                                             const TxOptions& options) override {
    auto lease = RV_TRY(Lend(ctx));
    std::string begin = "BEGIN";
    switch (options.isolation) {
      case Isolation::kDefault: break;
      case Isolation::kReadCommitted: begin += " ISOLATION LEVEL READ COMMITTED"; break;
      case Isolation::kRepeatableRead: begin += " ISOLATION LEVEL REPEATABLE READ"; break;
      case Isolation::kSerializable: begin += " ISOLATION LEVEL SERIALIZABLE"; break;
    }
    if (options.read_only) begin += " READ ONLY";
    RV_TRY(RunToEnd(lease->get(), ctx, begin, {}));
    return std::unique_ptr<Transaction>(std::make_unique<PgTransaction>(std::move(lease)));
  }

 private:
  Result<std::unique_ptr<Lease>> Lend(const Context& ctx) {
    ConnPtr conn = RV_TRY(pool_->Acquire(ctx));
    return std::make_unique<Lease>(pool_, std::move(conn));
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

namespace {

// libpq's defaults that its environment and service file set, keyword and
// value.
Settings LibpqDefaults() {
  Settings found;
  PQconninfoOption* defaults = PQconndefaults();
  for (const PQconninfoOption* o = defaults; o && o->keyword; ++o) {
    if (o->val && *o->val) found.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(defaults);
  return found;
}

// What libpq reads from `url`, or the reason it cannot read it, holding no
// part of `url`; sets `passwords` to those that url holds, with the
// password of libpq's environment (PGPASSWORD), which libpq may quote too.
Result<Settings> ParsedSettings(std::string_view url, std::vector<std::string>* passwords) {
  const Settings defaults = LibpqDefaults();
  Settings masked;
  for (const auto& setting : defaults) {
    if (setting.first == "password") masked.push_back(setting);
  }
  *passwords = PasswordsIn(url, masked);
  auto parse_error = [](std::string reason) {
    return Errorf("failed to parse connection config: %w", Error(std::move(reason)));
  };
  if (url.find('\0') != std::string_view::npos) {
    return Fail(parse_error("the connection URL holds a NUL byte"));
  }
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &message);
  if (!options) {
    std::string text = message ? Trimmed(message) : "out of memory";
    PQfreemem(message);
    return Fail(parse_error(ParseReason(text, *passwords)));
  }
  Settings settings;
  bool timeout_given = false;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    settings.emplace_back(o->keyword, o->val);
    timeout_given = timeout_given || settings.back().first == "connect_timeout";
  }
  PQconninfoFree(options);
  masked.insert(masked.end(), settings.begin(), settings.end());
  *passwords = PasswordsIn(url, masked);
  if (!timeout_given) {
    // libpq's defaults hold what its environment sets.
    for (const auto& setting : defaults) {
      if (setting.first == "connect_timeout") {
        timeout_given = true;
        settings.push_back(setting);
      }
    }
  }
  if (!timeout_given) settings.emplace_back("connect_timeout", "30");
  return settings;
}

}  // namespace

Result<Settings> ConnectionSettings(std::string_view url) {
  std::vector<std::string> passwords;
  return ParsedSettings(url, &passwords);
}

Result<std::unique_ptr<Database>> OpenPostgres(const Context& ctx, std::string_view url,
                                               std::span<const SessionSetting> session) {
  std::vector<std::string> passwords;
  Settings settings = RV_TRY(ParsedSettings(url, &passwords));
  auto pool = std::make_shared<Pool>(std::move(settings),
                                     std::vector<SessionSetting>(session.begin(), session.end()),
                                     std::move(passwords));
  auto first = pool->Connect(ctx);
  if (!first) return Fail(Errorf("failed to connect: %w", first.error()));
  pool->Release(std::move(*first));
  return std::unique_ptr<Database>(std::make_unique<PgDatabase>(std::move(pool)));
}

Result<std::unique_ptr<Database>> OpenPostgres(const Context& ctx, std::string_view url) {
  return OpenPostgres(ctx, url, {});
}

std::string SqlState(const Error& error) {
  if (!error.Code().empty()) return error.Code();
  if (const Error* cause = error.Cause()) {
    if (std::string state = SqlState(*cause); !state.empty()) return state;
  }
  for (const Error& part : error.Parts()) {
    if (std::string state = SqlState(part); !state.empty()) return state;
  }
  return {};
}

}  // namespace rv::sql
