#include "sql/connection_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rv::sql {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(PasswordsInTest, FindsThePasswordsOfTheTextAndOfWhatLibpqReadFromIt) {
  struct Case {
    std::string name;
    std::string url;
    Settings settings;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a keyword text's quoted password, read and written",
       "host=h password='a b'",
       {{"host", "h"}, {"password", "a b"}},
       {"a b", "a b"}},
      {"a URL's password, as read, as written and decoded",
       "postgresql://rv:p%40ss@h/db",
       {{"user", "rv"}, {"password", "p@ss"}, {"host", "h"}, {"dbname", "db"}},
       {"p@ss", "p%40ss", "p@ss"}},
      {"a mistyped scheme's password and the pieces libpq cuts it into",
       "postgres-x://rv:Se@cret@h/db",
       {},
       {"Se@cret", "Se", "cret"}},
      {"a URL as a database name",
       "dbname=postgresql://rv:S3@h/db",
       {{"dbname", "postgresql://rv:S3@h/db"}},
       {"S3"}},
      {"user information at a later word of a user name", "", {{"user", "a rv:S3@h"}}, {"S3"}},
      {"user information in a socket path", "", {{"host", "/run/rv:S3@h"}}, {"S3"}},
      {"a quoted password nested in a database name",
       "",
       {{"dbname", "x password='S3 c'"}},
       {"S3 c"}},
      {"a nested password with blanks around its =",
       "",
       {{"dbname", "x password\t=\tS3 y"}},
       {"S3"}},
      {"a nested quoted password with an escape, also as written",
       "",
       {{"dbname", "x password='S3\\'c'"}},
       {"S3\\'c", "S3'c"}},
      {"user information after an = inside a value",
       "",
       {{"dbname", "host=h user=rv:S3@h"}},
       {"S3"}},
      {"a password given besides, decoded too", "", {{"password", "S3%41"}}, {"S3%41", "S3A"}},
      {"a keyword text without a password", "host=h user=rv", {{"host", "h"}, {"user", "rv"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasswordsIn(c.url, c.settings), c.want);
  }
}

TEST(RedactedTest, MasksWholeTokensOutsideLibpqsOwnWords) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> passwords;
    std::string want;
  };
  const Case cases[] = {
      {"a token between other bytes",
       "database \"rv:S3@h\" does not exist",
       {"S3"},
       "database \"rv:xxxxx@h\" does not exist"},
      {"inside a word it stays", "server rv", {"rv"}, "server xxxxx"},
      {"a word of libpq's text stays, the same word after it does not",
       "connection to server at \"h\", port 1 failed: server",
       {"server"},
       "connection to server at \"h\", port 1 failed: xxxxx"},
      {"a value libpq filled in is masked",
       "connection to server at \"h\", port 1 failed: ",
       {"1"},
       "connection to server at \"h\", port xxxxx failed: "},
      {"overlapping passwords are one mask", "a b c", {"a b", "b c"}, "xxxxx"},
      {"a password of other bytes is masked inside a word", "a-x-b", {"-x-"}, "axxxxxb"},
      {"no password leaves the message",
       "role \"rv\" does not exist",
       {},
       "role \"rv\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redacted(c.message, c.passwords), c.want);
  }
}

TEST(ParseReasonTest, KeepsLibpqsWordingWithoutWhatItQuotes) {
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  const std::vector<std::string> passwords = {"Secret"};
  const Case cases[] = {
      {"a word quoted", "missing \"=\" after \"rv:Secret@h\" in connection info string",
       "missing \"=\" after a word of the connection text"},
      {"a character and the text quoted, the position kept",
       "unexpected character \"@\" at position 25 in URI (expected \":\" or \"/\"): "
       "\"postgresql://rv:Se@[::1]cret@h/db\"",
       "unexpected character at position 25 in URI (expected \":\" or \"/\")"},
      {"a percent sign of libpq's wording",
       "forbidden value %00 in percent-encoded value: \"password=Se%00cret\"",
       "forbidden value %00 in percent-encoded value"},
      {"a number of libpq's wording",
       "connection info string size exceeds the maximum allowed (1024)",
       "connection info string size exceeds the maximum allowed (1024)"},
      {"another wording keeps what precedes its quote", "some new failure: \"rv:Secret@h\"",
       "some new failure"},
      {"... masked", "bad Secret here: \"x\"", "bad xxxxx here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseReason(c.message, passwords), c.want);
  }
}

}  // namespace
}  // namespace rv::sql
