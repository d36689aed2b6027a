// The masking of passwords in what the PostgreSQL client prints of a
// connection text: the passwords a text may hold and libpq's messages about
// it, for the client (sql/postgres.h) to keep every password out of its
// errors.
//
// A password is masked as "xxxxx" where it stands as a whole token of a
// message (a password "rv" leaves "server" whole), and so is, whole, a value
// the run sends (a database, user, host or service name, the options) that
// holds a password or a shape of a connection text: a password pasted in
// any spelling stays out of the messages that quote the value, whatever
// they say around it, while an honest name stays readable. Neither is
// masked where the token is one of libpq's own words in a place libpq puts
// them; libpq's parse errors are worded anew without any part of the text
// they quote. A token's edges are told by Unicode's letters and digits, so
// that the quotes and dashes of a server's translated message ("Datenbank
// »x« existiert nicht", "no existe el rol «x»") end one as an ASCII quote
// does. The server cuts a database or user name before it quotes it: where
// a masked value is longer than the server keeps, what the server keeps of
// it is masked too. These functions keep no state and may be called from
// any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rv::sql {

// The password texts that the connection text `url` and `settings` (what
// libpq read from it, keyword and value, or any keyword "password" and its
// value to be masked besides) may show in a message, each as written and
// percent-decoded: the password of a URL's user information and of every
// text shaped like user information ("u:p@h", "postgres-x://u:p@h"), every
// "password=" value of a URL query or a keyword text, every "password"
// value of `settings`, and in its other values (a database, user or host
// name) user information at any word and a nested "password=". A
// "password=" counts in any letter case ("Password=", as another client's
// connection text writes it); its unquoted value runs to a blank or the
// text's end, as libpq reads a keyword's value, and, where a "&" comes
// first, up to the "&" besides, as libpq reads a URL's query. Where libpq
// cuts a password into pieces (at "@", "/", "?", "=" or a blank), each
// piece is among them. Empty texts are left out.
std::vector<std::string> PasswordsIn(std::string_view url,
                                     std::span<const std::pair<std::string, std::string>> settings);

// The most the server keeps of a database or user name, in bytes
// (PostgreSQL's NAMEDATALEN - 1). It cuts a longer name there, whatever
// character that splits, or, as a server may, at the last whole character
// before, and quotes what it keeps.
inline constexpr size_t kServerNameBytes = 63;

// The texts Redacted is to mask in a message about a connection: the texts
// of `passwords`, then those that the values of `settings` give (keyword
// and value, what the run sends: from the connection text, the
// environment, a service file; a "password" keyword's value is a password
// and no value). Such is each value that holds a text of `passwords`
// anywhere, glued to other letters too, or the shape of a connection text
// or of pasted credentials: "key=value" with a word as the key, user
// information "u:p@", a "-p" at a word's start, a JSON key '"key":', a YAML
// "key: value" at the value's start. With the value come the parts of it
// that are quoted alone: each host, address or port of a list (libpq
// quotes them one by one), each word of the server's options and the
// value of a setting in it that holds a password or a shape, also in small
// letters (the server quotes them so); and, where the value is longer than
// kServerNameBytes, what the server keeps of it: its first
// kServerNameBytes bytes and, where that cut splits a character, the bytes
// before that character. Each text once, in the order of `settings`.
std::vector<std::string> MaskedTexts(std::span<const std::pair<std::string, std::string>> settings,
                                     const std::vector<std::string>& passwords);

// `message` with every text of `texts` (as MaskedTexts gives them) that
// stands there as a whole token (at each of its ends, its own character or
// the one beside it is neither a letter nor a digit of any script nor "_")
// replaced by "xxxxx"; overlapping ones by one "xxxxx". A text that lies
// inside the fixed words of one of libpq's connection messages
// ("connection to server at \"%s\", port %s failed: ", "timeout expired")
// stays, where libpq puts such a message: at the message's start, at a
// line's start, or right after a matched text that ends in "failed: "; the
// values libpq fills into them are masked. Anywhere else those words are
// masked as any text is.
std::string Redacted(std::string_view message, const std::vector<std::string>& texts);

// The reason printed for libpq's message `message` about a connection text
// it cannot read: libpq's wording without what it quotes of the text
// ("missing \"=\" after a word of the connection text" for "missing \"=\"
// after \"%s\" in connection info string"), a position it names kept. A
// message of a wording it does not know keeps what precedes its first
// quote, without a final ":" or blank, Redacted of `passwords`.
std::string ParseReason(std::string_view message, const std::vector<std::string>& passwords);

}  // namespace rv::sql
