/*
 * Checks the four functions of connection_text.h with tables of named cases, each compared with an
 * exact expected string or vector, so the order and repeats of the returned texts are part of what
 * is tested. PasswordsIn, Redacted, MaskedTexts and ParseReason are first tested one at a time.
 * One test then chains PasswordsIn, MaskedTexts and Redacted over settings as libpq read them,
 * against refusals written the way the server writes them, including names cut at
 * kServerNameBytes. Each loop runs every case under SCOPED_TRACE, so a failure names its case and
 * the later cases still run.
 */
#include "sql/connection_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rv::sql {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// A case gives the connection text, the keyword and value pairs libpq read from it, and the exact
// vector PasswordsIn returns. Empty settings stand for a text libpq did not read; an empty url
// means a password reaches the function only through the settings.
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
      {"a nested password read to a blank and to its &",
       "",
       {{"dbname", "x password=Qz7amp&Kvtail y"}},
       {"Qz7amp&Kvtail", "Qz7amp"}},
      {"a URL's query password read to its & and to a blank",
       "postgresql://h/db?password=S3&sslmode=disable",
       {{"host", "h"}, {"dbname", "db"}, {"password", "S3"}, {"sslmode", "disable"}},
       {"S3", "S3&sslmode=disable", "S3"}},
      {"a nested password of another client's form, in any letter case",
       "",
       {{"dbname", "Server=db;Database=x;Password=S3cr3tPW"}, {"user", "x PASSWORD='S3 c'"}},
       {"S3cr3tPW", "S3 c"}},
      {"a password keyword in capitals at the top", "host=h PassWord=S3", {}, {"S3"}},
  };
  // SCOPED_TRACE attaches the case name to any failure inside the loop body; EXPECT_EQ, unlike
  // ASSERT_EQ, lets the loop go on to the remaining cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasswordsIn(c.url, c.settings), c.want);
  }
}

// Each case gives a message, the texts to mask as MaskedTexts would give them, and the exact
// output of Redacted.
TEST(RedactedTest, MasksWholeTokensOutsideLibpqsOwnWords) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> passwords;
    std::string want;
  };
  // Token edges decide these cases. In "server rv", the "rv" inside "server" stays because the
  // letters "e" and "v" stand beside it, while the separate "rv" is masked. "-x-" is masked inside
  // "a-x-b" because its own end characters are not letters. The Cyrillic "сервер" stays inside
  // "серверы" because the "ы" after it is a letter. The overlapping "a b" and "b c" in "a b c"
  // leave one "xxxxx". The last cases put libpq's words at the message's start, after "failed: "
  // or on a server's line.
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
      // A translated server's quotes are no letters, whatever their bytes.
      {"German quotes",
       "FATAL:  Datenbank \u00BBreviews password=S3cr3t\u00AB existiert nicht",
       {"S3cr3t"},
       "FATAL:  Datenbank \u00BBreviews password=xxxxx\u00AB existiert nicht"},
      {"German quotes around the whole name",
       "FATAL:  Rolle \u00BBS3cr3t\u00AB existiert nicht",
       {"S3cr3t"},
       "FATAL:  Rolle \u00BBxxxxx\u00AB existiert nicht"},
      {"Spanish quotes",
       "FATAL:  no existe la base de datos \u00ABS3cr3t\u00BB",
       {"S3cr3t"},
       "FATAL:  no existe la base de datos \u00ABxxxxx\u00BB"},
      {"French quotes and blanks",
       "FATAL:  le r\u00F4le \u00AB S3cr3t \u00BB n'existe pas",
       {"S3cr3t"},
       "FATAL:  le r\u00F4le \u00AB xxxxx \u00BB n'existe pas"},
      {"French quotes and no-break spaces",
       "FATAL:  la base de donn\u00E9es \u00AB\u00A0S3cr3t\u00A0\u00BB n'existe pas",
       {"S3cr3t"},
       "FATAL:  la base de donn\u00E9es \u00AB\u00A0xxxxx\u00A0\u00BB n'existe pas"},
      {"Japanese corner brackets",
       "FATAL:  \u30C7\u30FC\u30BF\u30D9\u30FC\u30B9\u300CS3cr3t\u300D\u306F\u5B58\u5728"
       "\u3057\u307E\u305B\u3093",
       {"S3cr3t"},
       "FATAL:  \u30C7\u30FC\u30BF\u30D9\u30FC\u30B9\u300Cxxxxx\u300D\u306F\u5B58\u5728"
       "\u3057\u307E\u305B\u3093"},
      {"a dash of another script ends a token", "a\u2013rv\u2014b", {"rv"}, "a\u2013xxxxx\u2014b"},
      {"a letter of another script goes on with a word",
       "\u0440\u043E\u043B\u044C \u00AB\u0441\u0435\u0440\u0432\u0435\u0440\u044B\u00BB",
       {"\u0441\u0435\u0440\u0432\u0435\u0440"},
       "\u0440\u043E\u043B\u044C \u00AB\u0441\u0435\u0440\u0432\u0435\u0440\u044B\u00BB"},
      // libpq's words stand where libpq writes them: at the start of the
      // message or of a line, or right after a "... failed: ".
      {"libpq's words inside the server's quote are masked",
       "connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  database "
       "\"password=timeout expired\" does not exist",
       {"timeout"},
       "connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  database "
       "\"password=xxxxx expired\" does not exist"},
      {"... another of libpq's texts the same",
       "connection to server at \"h\", port 1 failed: FATAL:  database \"password=server closed "
       "the connection unexpectedly\" does not exist",
       {"server"},
       "connection to server at \"h\", port 1 failed: FATAL:  database \"password=xxxxx closed "
       "the connection unexpectedly\" does not exist"},
      {"libpq's words after its failed: and at the start of its lines stay",
       "connection to server at \"h\", port 1 failed: server closed the connection unexpectedly\n"
       "\tThis probably means the server terminated abnormally\n"
       "\tbefore or while processing the request.",
       {"server"},
       "connection to server at \"h\", port 1 failed: server closed the connection unexpectedly\n"
       "\tThis probably means the server terminated abnormally\n"
       "\tbefore or while processing the request."},
      {"libpq's words at the message's start stay, a value filled in is masked",
       "timeout expired connecting to host \"timeout\", port 1",
       {"timeout"},
       "timeout expired connecting to host \"xxxxx\", port 1"},
      {"libpq's words on the line of a server's message are masked",
       "FATAL:  role \"timeout expired\" does not exist",
       {"timeout"},
       "FATAL:  role \"xxxxx expired\" does not exist"},
  };
  // Redacted gets the case's texts directly here, without MaskedTexts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redacted(c.message, c.passwords), c.want);
  }
}

// A value holding a password or the shape of a connection text is masked
// whole, with the parts of it that libpq or the server quote on their own;
// an honest name is left as it is.
TEST(MaskedTextsTest, GivesTheValuesThatHoldAPasswordOrAShape) {
  // want holds the whole vector MaskedTexts returns, which begins with the case's passwords as
  // given.
  struct Case {
    std::string name;
    Settings settings;
    std::vector<std::string> passwords;
    std::vector<std::string> want;  // after the passwords
  };
  const std::string pasted =
      "postgresql://svc_reviewer_migration_account_2026_prod1:S3cr3t-Pw@h/db";
  // A two-byte character at bytes 62 and 63, which the cut splits.
  const std::string split = std::string(45, 'a') + " password=Pa55wor\u00E4d";
  // The case gives no passwords, so only the "Key=value" shape of driver makes it masked whole.
  const std::string driver = "Driver={PostgreSQL};Server=db;Uid=rv;Pwd=S3cr3t";
  const std::string user = "rv:S3cr3t@127.0.0.1/" + std::string(48, 'a') + "@x";
  // In "honest names" only the password "S3" comes back: "db=" has no value, "=x" has no key, "x
  // -p" has nothing after its "-p", "a-pb" has no "-p" at a word's start, and "rv:@h" has an empty
  // password. In the host list the empty item after the last comma is dropped. "h1" and "1" come
  // back as parts of a masked value, though they hold nothing. Each text kept from the server's
  // options comes with its small-letter copy. "a=b", given as both user and dbname, is listed
  // once.
  const Case cases[] = {
      {"another client's connection string", {{"dbname", driver}}, {}, {driver}},
      {"other spellings of a password key",
       {{"dbname", "PWD=S3"}, {"user", "x passwd=S3"}, {"host", "pass = S3"}},
       {},
       {"PWD=S3", "x passwd=S3", "pass = S3"}},
      {"a command line's -p at a word's start",
       {{"dbname", "-pS3cr3t"}, {"user", "client -u rv -pS3cr3t"}},
       {},
       {"-pS3cr3t", "client -u rv -pS3cr3t"}},
      {"a JSON line and YAML lines",
       {{"dbname", "{\"password\": \"S3\"}"},
        {"user", "password: S3"},
        {"options", "  secret:\tS3"},
        {"service", "{ \"user\" :1}"}},
       {},
       {"{\"password\": \"S3\"}", "password: S3", "  secret:\tS3", "{ \"user\" :1}"}},
      {"user information", {{"service", "rv:S3@h"}}, {}, {"rv:S3@h"}},
      {"a known password glued to other letters",
       {{"dbname", "rvS3cr3tx"}, {"user", "rv"}},
       {"S3cr3t"},
       {"S3cr3t", "rvS3cr3tx"}},
      {"honest names",
       {{"user", "user@server"},
        {"dbname", "reviews-prod"},
        {"host", "postgres_test"},
        {"options", "my db: prod"},
        {"dbname", "x -p"},
        {"dbname", "db="},
        {"dbname", "=x"},
        {"host", "h:5432"},
        {"user", "rv:@h"},
        {"dbname", "a-pb"},
        {"user", "\"\": x"},
        {"user", "key:value"}},
       {"S3"},
       {"S3"}},
      {"a password value is none", {{"password", "a=b"}}, {"a=b"}, {"a=b"}},
      {"each host and port of a list",
       {{"host", "h1,rv:S3@h2,"}, {"port", "1,2S3"}},
       {"S3"},
       {"S3", "h1,rv:S3@h2,", "h1", "rv:S3@h2", "1,2S3", "1", "2S3"}},
      {"the server's options, a word and a setting's value alone, and in small letters",
       {{"options", "-c DateStyle=Pwd=S3 -c\\ x"}},
       {},
       {"-c DateStyle=Pwd=S3 -c\\ x", "Pwd=S3", "pwd=s3", "DateStyle=Pwd=S3", "datestyle=pwd=s3"}},
      {"a value given twice, once", {{"user", "a=b"}, {"dbname", "a=b"}}, {}, {"a=b"}},
      {"a long value and what the server keeps of it",
       {{"dbname", pasted}},
       {"S3cr3t-Pw"},
       {"S3cr3t-Pw", pasted, pasted.substr(0, 63)}},
      {"a cut inside a character, and before it",
       {{"dbname", split}},
       {},
       {split, split.substr(0, 63), split.substr(0, 62)}},
      {"user information past the cut", {{"user", user}}, {}, {user, user.substr(0, 63)}},
      {"a password inside the kept bytes, and another past them",
       {{"dbname", "x:S3@h " + std::string(60, 'b') + " password=Zz"}},
       {},
       {"x:S3@h " + std::string(60, 'b') + " password=Zz", "x:S3@h " + std::string(56, 'b')}},
      {"a long name without a password", {{"dbname", std::string(70, 'b')}}, {"S3"}, {"S3"}},
      {"a name of 63 bytes is not cut",
       {{"dbname", split.substr(0, 63)}},
       {},
       {split.substr(0, 63)}},
  };
  // MaskedTexts sees the case's passwords as given, not the ones PasswordsIn would find in the
  // settings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskedTexts(c.settings, c.passwords), c.want);
  }
}

// What libpq read of a connection text, through PasswordsIn, MaskedTexts and
// Redacted, against the server's refusal as the server writes it.
TEST(RedactedTest, TheServersRefusalOfWhatLibpqReadShowsNoPassword) {
  // A case gives the settings as libpq read them, the server's message, and what Redacted must
  // leave of it.
  struct Case {
    std::string name;
    Settings settings;
    std::string message;
    std::string want;
  };
  const std::string account = "svc_reviewer_migration_account_2026_prod1";
  // pasted is 79 bytes (13 + 41 + 1 + 9 + 15), so the server's 63 bytes end inside the password at
  // "S3cr3t-P".
  const std::string pasted = "postgresql://" + account + ":S3cr3t-Pw@127.0.0.1/rvdb";
  const std::string forty = "Kq3vN8wZp2Lr6TyH4mXc9BsD5fGj7aUe1oIiPl0W";
  // 30 bytes (13 + 16 + 1) come before forty, so the server's first 63 bytes keep 33 of its 40
  // characters.
  const std::string shorter = "postgresql://svc_reviewer_mig:" + forty + "@127.0.0.1/rvdb";
  const std::string user = "rv:S3cr3t@127.0.0.1/" + std::string(48, 'a') + "@x";
  const std::string a45 = std::string(45, 'a');
  // split is 65 bytes. substr(0, 63) ends in the first byte of "ä" and substr(0, 62) stops before
  // it: these are the two cuts a server may make.
  const std::string split = a45 + " password=Pa55wor\u00E4d";
  // In "a nested password cut", the message quotes a45 + " password=Pa55word". That is 63 bytes
  // (45 + 1 + 9 + 8), the server's cut of the longer value. In the last case the password equals
  // the user "postgres". The "postgres" inside "/var/run/postgresql/" stays because the letter "q"
  // follows it, while the quoted role name is masked. In "an honest name", "reviews-prod" holds
  // neither the password nor a shape, so it stays.
  const Case cases[] = {
      {"a URL as a database name, its password cut",
       {{"dbname", pasted}},
       "FATAL:  database \"" + pasted.substr(0, 63) + "\" does not exist",
       "FATAL:  database \"xxxxx\" does not exist"},
      {"a 40-character password cut to 33",
       {{"dbname", shorter}},
       "FATAL:  database \"" + shorter.substr(0, 63) + "\" does not exist",
       "FATAL:  database \"xxxxx\" does not exist"},
      {"user information up to the last @, past the cut",
       {{"user", user}},
       "FATAL:  role \"" + user.substr(0, 63) + "\" does not exist",
       "FATAL:  role \"xxxxx\" does not exist"},
      {"a nested password cut",
       {{"dbname", a45 + " password=Pa55word_long_value"}},
       "FATAL:  database \"" + a45 + " password=Pa55word\" does not exist",
       "FATAL:  database \"xxxxx\" does not exist"},
      {"a cut inside a character",
       {{"dbname", split}},
       "FATAL:  database \"" + split.substr(0, 63) + "\" does not exist",
       "FATAL:  database \"xxxxx\" does not exist"},
      {"a clip before a character, in German quotes",
       {{"dbname", split}},
       "FATAL:  Datenbank \u00BB" + split.substr(0, 62) + "\u00AB existiert nicht",
       "FATAL:  Datenbank \u00BBxxxxx\u00AB existiert nicht"},
      {"a name of 63 bytes, whole",
       {{"dbname", a45 + " password=Pa55word"}},
       "FATAL:  database \"" + a45 + " password=Pa55word\" does not exist",
       "FATAL:  database \"xxxxx\" does not exist"},
      {"a nested password with an &",
       {{"dbname", "x password=Qz7amp&Kvtail"}},
       "FATAL:  database \"x password=Qz7amp&Kvtail\" does not exist",
       "FATAL:  database \"xxxxx\" does not exist"},
      {"a nested password of another client's form",
       {{"dbname", "Server=db;Database=x;Password=S3cr3tPW"}},
       "FATAL:  database \"Server=db;Database=x;Password=S3cr3tPW\" does not exist",
       "FATAL:  database \"xxxxx\" does not exist"},
      {"a known password glued, in French quotes",
       {{"password", "S3cr3t"}, {"dbname", "rvS3cr3tx"}},
       "FATAL:  la base de donn\u00E9es \u00AB rvS3cr3tx \u00BB n'existe pas",
       "FATAL:  la base de donn\u00E9es \u00AB xxxxx \u00BB n'existe pas"},
      {"a YAML line as a user, in Japanese brackets",
       {{"user", "secret: S3cr3t"}},
       "FATAL:  \u30ED\u30FC\u30EB\u300Csecret: S3cr3t\u300D\u306F\u5B58\u5728\u3057\u307E"
       "\u305B\u3093",
       "FATAL:  \u30ED\u30FC\u30EB\u300Cxxxxx\u300D\u306F\u5B58\u5728\u3057\u307E\u305B\u3093"},
      {"an honest name of the same message stays",
       {{"user", "user@server"}, {"dbname", "reviews-prod"}, {"password", "S3cr3t"}},
       "FATAL:  database \"reviews-prod\" does not exist",
       "FATAL:  database \"reviews-prod\" does not exist"},
      {"a password as a message's own word leaves a longer word whole",
       {{"user", "postgres"}, {"password", "postgres"}},
       "connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" failed: FATAL:  "
       "role \"postgres\" does not exist",
       "connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" failed: FATAL:  "
       "role \"xxxxx\" does not exist"},
  };
  // The url given to PasswordsIn is empty, so every password comes from the settings alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redacted(c.message, MaskedTexts(c.settings, PasswordsIn({}, c.settings))), c.want);
  }
}

// Each case gives a libpq parse message and the reason ParseReason prints for it.
TEST(ParseReasonTest, KeepsLibpqsWordingWithoutWhatItQuotes) {
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  // "Secret" shows up in quoted parts, which are dropped either way. It also appears once
  // unquoted, in a wording ParseReason does not know, where it must be masked.
  const std::vector<std::string> passwords = {"Secret"};
  // For "unexpected character", the quoted "@" and the quoted URI are dropped, but the position 25
  // and libpq's own parenthesis stay. "%00" and "(1024)" belong to libpq's wording and stay. For
  // an unknown wording, "some new failure: \"rv:Secret@h\"" keeps "some new failure", losing the
  // ": " before the quote.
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
  // All cases share the one passwords list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseReason(c.message, passwords), c.want);
  }
}

}  // namespace
}  // namespace rv::sql
