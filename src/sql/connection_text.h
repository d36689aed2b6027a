// The masking of passwords in what the PostgreSQL client prints of a
// connection text: the passwords a text may hold and libpq's messages about
// it, for the client (sql/postgres.h) to keep every password out of its
// errors.
//
// A password is masked as "xxxxx" where it stands as a whole token of a
// message (a password "rv" leaves "server" whole), except where the token
// is one of libpq's own words; libpq's parse errors are worded anew without
// any part of the text they quote. These functions keep no state and may be
// called from any thread.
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
// name) user information at any word and a nested "password=". Where libpq
// cuts a password into pieces (at "@", "/", "?", "=" or a blank), each
// piece is among them. Empty texts are left out.
std::vector<std::string> PasswordsIn(std::string_view url,
                                     std::span<const std::pair<std::string, std::string>> settings);

// `message` with every text of `passwords` that stands there as a whole
// token (not inside a word of letters, digits, "_" and non-ASCII bytes)
// replaced by "xxxxx", overlapping ones by one "xxxxx", except where the
// token lies inside the fixed words of one of libpq's connection messages
// ("connection to server at \"%s\", port %s failed: "); the values libpq
// fills into them are masked.
std::string Redacted(std::string_view message, const std::vector<std::string>& passwords);

// The reason printed for libpq's message `message` about a connection text
// it cannot read: libpq's wording without what it quotes of the text
// ("missing \"=\" after a word of the connection text" for "missing \"=\"
// after \"%s\" in connection info string"), a position it names kept. A
// message of a wording it does not know keeps what precedes its first
// quote, without a final ":" or blank, Redacted of `passwords`.
std::string ParseReason(std::string_view message, const std::vector<std::string>& passwords);

}  // namespace rv::sql
