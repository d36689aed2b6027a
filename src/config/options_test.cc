#include "config/options.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/limits.h"
#include "support/temp_folder.h"

namespace rv::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Vars = std::map<std::string, std::string, std::less<>>;

// Reads with HOME=/home/u unless the case sets it.
ReadOutcome Read(Vars vars, Options& out) {
  vars.try_emplace("HOME", "/home/u");
  return ReadOptions(MapEnv(std::move(vars)), out);
}

std::string FailureText(const ReadOutcome& r) {
  return r.failure == ReadOutcome::Failure::kNone ? "" : r.error.Message();
}

TEST(ReadOptionsTest, Defaults) {
  Options o;
  o.listen_addr = "stale";
  const ReadOutcome r = Read({}, o);
  ASSERT_EQ(r.failure, ReadOutcome::Failure::kNone) << r.error.Message();
  EXPECT_TRUE(r.empty_variables.empty());
  EXPECT_FALSE(o.docker_mode);
  EXPECT_EQ(o.objects_db, "/home/u/.cache/trovir");
  EXPECT_EQ(o.backup_dir, "/home/u/.cache/trovir_kvbackups");
  EXPECT_EQ(o.host_name, "localhost");
  EXPECT_EQ(o.rest_api_port, 8080);
  EXPECT_EQ(o.grpc_port, 3002);
  EXPECT_EQ(o.pg_connect_url, "postgres://trovi:pomel@0.0.0.0:5432/trovi");
  EXPECT_EQ(o.importer_user, "glowfink");
  EXPECT_EQ(o.importer_password, "glowfink");
  EXPECT_EQ(o.batch_insert_limit, 4096);
  EXPECT_FALSE(o.can_register_token);
  EXPECT_EQ(o.listen_addr, "");
  EXPECT_EQ(o.listen_grpc_addr, "");
  EXPECT_EQ(o.read_grpc_buffer_size, 262144u);
  EXPECT_TRUE(o.public_urls.empty());
  EXPECT_EQ(o.token_lifetime, hours(8));
  EXPECT_EQ(o.pdf_generator, "");
  EXPECT_EQ(o.export_pdf_max_cpu, 0u);
  EXPECT_EQ(o.pdf_server_port, 0);
  EXPECT_EQ(o.snapshots_cleanup_period, hours(24));
  EXPECT_EQ(o.advanced_migration_options, MigrationOptions{});
}

TEST(ReadOptionsTest, ValuesAreTrimmedOfBlanksOnly) {
  Options o;
  const ReadOutcome r = Read({{"TROVIR_API_PORT", " \t9090\r\n"},
                              {"TROVIR_HOST_NAME", "\vname\v"},
                              {"TROVIR_PG_URL", " postgres://a@b/c "},
                              {"TROVIR_BATCH_INSERT_LIMIT", "+12"},
                              {"TROVIR_PDF_SERVER_PORT", "-1"},
                              {"TROVIR_GRPC_READ_BUFFER_SIZE", "4294967295"}},
                             o);
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(o.rest_api_port, 9090);
  EXPECT_EQ(o.host_name, "\vname\v");
  EXPECT_EQ(o.pg_connect_url, "postgres://a@b/c");
  EXPECT_EQ(o.batch_insert_limit, 12);
  EXPECT_EQ(o.pdf_server_port, -1);
  EXPECT_EQ(o.read_grpc_buffer_size, 4294967295u);
}

TEST(ReadOptionsTest, BlankVariableIsReportedAndTakesTheDefault) {
  Options o;
  const ReadOutcome r = Read({{"TROVIR_API_PORT", " \t "}, {"TROVIR_LISTEN", ""}}, o);
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(r.empty_variables, (std::vector<std::string>{"TROVIR_API_PORT", "TROVIR_LISTEN"}));
  EXPECT_EQ(o.rest_api_port, 8080);
  EXPECT_EQ(o.listen_addr, "");
}

TEST(ReadOptionsTest, MalformedValuesNameTheirField) {
  struct Case {
    Vars vars;
    std::string prefix;  // of the error text; the parser's part is not compared
  } cases[] = {
      {{{"TROVIR_API_PORT", "65536"}},
       R"(env: parse error on field "RestAPIPort" of type "uint16": )"},
      {{{"TROVIR_GRPC_PORT", "-1"}}, R"(env: parse error on field "GRPCPort" of type "uint16": )"},
      {{{"DOCKER_MODE", "yes"}}, R"(env: parse error on field "DockerMode" of type "bool": )"},
      {{{"TROVIR_BATCH_INSERT_LIMIT", "2147483648"}},
       R"(env: parse error on field "BatchInsertLimit" of type "int": )"},
      {{{"TROVIR_GRPC_READ_BUFFER_SIZE", "4294967296"}},
       R"(env: parse error on field "ReadGrpcBufferSize" of type "uint32": )"},
      {{{"TROVIR_TOKEN_LIFETIME", "1d"}},
       R"(env: parse error on field "TokenLifetime" of type "time.Duration": )"},
      {{{"TROVIR_CLEANUP_SNAPSHOTS_PERIOD", "x"}},
       R"(env: parse error on field "SnapshotsCleanupPeriod" of type "time.Duration": )"},
      // Only the first malformed field is reported.
      {{{"DOCKER_MODE", "2"}, {"TROVIR_API_PORT", "x"}},
       R"(env: parse error on field "DockerMode" of type "bool": )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Options o;
    const ReadOutcome r = Read(c.vars, o);
    EXPECT_EQ(r.failure, ReadOutcome::Failure::kFields);
    EXPECT_THAT(r.error.Message(), testing::StartsWith(c.prefix));
  }
}

TEST(ReadOptionsTest, DurationErrorWrapsTheParser) {
  Options o;
  const ReadOutcome r = Read({{"TROVIR_TOKEN_LIFETIME", "1d"}}, o);
  EXPECT_EQ(r.error.Message(),
            "env: parse error on field \"TokenLifetime\" of type \"time.Duration\": unable to "
            "parser duration: time: unknown unit \"d\" in duration \"1d\"");
}

TEST(ReadOptionsTest, BooleanWords) {
  struct Case {
    std::string word;
    bool ok, want;
  } cases[] = {
      {"1", true, true},     {"t", true, true},      {"T", true, true},      {"TRUE", true, true},
      {"true", true, true},  {"True", true, true},   {"0", true, false},     {"f", true, false},
      {"F", true, false},    {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {"yes", false, false}, {"tRuE", false, false}, {"on", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Options o;
    const ReadOutcome r = Read({{"DOCKER_MODE", c.word}, {"TROVIR_CAN_REGISTER_TOKEN", c.word}}, o);
    EXPECT_EQ(r.failure == ReadOutcome::Failure::kNone, c.ok) << r.error.Message();
    if (c.ok) {
      EXPECT_EQ(o.docker_mode, c.want);
      EXPECT_EQ(o.can_register_token, c.want);
    }
  }
}

TEST(ReadOptionsTest, Durations) {
  struct Case {
    std::string text;
    bool ok;
    Duration want;
  } cases[] = {
      {".5s", true, std::chrono::milliseconds(500)},
      {"1h30m", true, minutes(90)},
      {"-1.5h", true, -minutes(90)},
      {"0", true, Duration(0)},
      {"1\xC2\xB5s", true, std::chrono::microseconds(1)},
      {"1\xCE\xBCs", true, std::chrono::microseconds(1)},
      {"1d", false, {}},
      {"3000000h", false, {}},  // beyond the range
      {"1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Options o;
    const ReadOutcome r = Read({{"TROVIR_TOKEN_LIFETIME", c.text}}, o);
    EXPECT_EQ(r.failure == ReadOutcome::Failure::kNone, c.ok) << r.error.Message();
    if (c.ok) {
      EXPECT_EQ(o.token_lifetime, c.want);
    }
  }
}

TEST(ReadOptionsTest, ConfigString) {
  const std::string kDefaultURL = "postgres://trovi:pomel@0.0.0.0:5432/trovi";
  struct Case {
    std::string cfg;
    std::string err;  // "" when it applies
    std::string url, listen, objects;
    uint16_t grpc = 3002, rest = 8080;
    Duration lifetime = hours(8);
  } cases[] = {
      {"", "", "", "", "/home/u/.cache/trovir"},
      {"postgres://u:p@db/x", "", "postgres://u:p@db/x", "", "/home/u/.cache/trovir"},
      {"  postgres://db/x \t", "", "postgres://db/x", "", "/home/u/.cache/trovir"},
      {"u;net:0.0.0.0", "", "u", "0.0.0.0", "/home/u/.cache/trovir"},
      {"u; net:10.0.0.1 ", "", "u", "10.0.0.1", "/home/u/.cache/trovir"},
      {"u;net:0.0.0.0:80", "invalid segment net:0.0.0.0:80", "", "", ""},
      {"u;", "invalid segment ", "", "", ""},
      {"u;net", "invalid segment net", "", "", ""},
      {"u;store:data", "expected absolute path for store: argument", "", "", ""},
      {"u;store:", "expected absolute path for store: argument", "", "", ""},
      {"u;store:/srv/$HOME/s", "", "u", "", "/srv//home/u/s"},
      {"u;grpc:x", "strconv.ParseUint: parsing \"x\": invalid syntax", "", "", ""},
      {"u;grpc:70000", "strconv.ParseUint: parsing \"70000\": value out of range", "", "", ""},
      {"u;grpc: 1", "strconv.ParseUint: parsing \" 1\": invalid syntax", "", "", ""},
      {"u;grpc:7000;rest:7001", "", "u", "", "/home/u/.cache/trovir", 7000, 7001},
      {"u;token_lifetime:1h", "", "u", "", "/home/u/.cache/trovir", 3002, 8080, hours(1)},
      {"u;token_lifetime:1d", "invalid duration for token_lifetime: 1d", "", "", ""},
      {"u;unknown:1", "", "u", "", "/home/u/.cache/trovir"},
      {"u;NET:1", "", "u", "", "/home/u/.cache/trovir"},  // keys compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    Options o;
    const ReadOutcome r = Read({{"TROVIR_CFG_STR", c.cfg}}, o);
    if (!c.err.empty()) {
      EXPECT_EQ(r.failure, ReadOutcome::Failure::kConfigString);
      EXPECT_EQ(r.error.Message(), c.err);
      continue;
    }
    ASSERT_EQ(FailureText(r), "");
    EXPECT_EQ(o.pg_connect_url, c.url);
    EXPECT_EQ(o.listen_addr, c.listen);
    EXPECT_EQ(o.listen_grpc_addr, c.listen);
    EXPECT_EQ(o.objects_db, c.objects);
    EXPECT_EQ(o.grpc_port, c.grpc);
    EXPECT_EQ(o.rest_api_port, c.rest);
    EXPECT_EQ(o.token_lifetime, c.lifetime);
  }
  // Unset: the database URL stays the default.
  Options o;
  ASSERT_EQ(FailureText(Read({}, o)), "");
  EXPECT_EQ(o.pg_connect_url, kDefaultURL);
}

TEST(ApplyConfigStringTest, SegmentsBeforeAnErrorHaveTakenEffect) {
  Options o;
  EXPECT_FALSE(ApplyConfigString("db;rest:1;grpc:x;net:h", o).has_value());
  EXPECT_EQ(o.pg_connect_url, "db");
  EXPECT_EQ(o.rest_api_port, 1);
  EXPECT_EQ(o.listen_addr, "");
}

TEST(ExpandVarsTest, Placeholders) {
  struct Case {
    Vars vars;
    std::string path, want;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "${USER_CACHE_DIR}/trovir", "/home/u/.cache/trovir"},
      {{{"HOME", "/home/u"}}, "$USER_CACHE_DIR/trovir", "/home/u/.cache/trovir"},
      {{{"HOME", "/h"}, {"TROVIR_CACHE_DIR", "/c"}}, "${USER_CACHE_DIR}/trovir", "/c/trovir"},
      {{{"HOME", "/h"}, {"TROVIR_CACHE_DIR", ""}}, "${USER_CACHE_DIR}/trovir", "/trovir"},
      {{{"XDG_CACHE_HOME", "/x"}}, "${USER_CACHE_DIR}", "/x"},
      {{{"HOME", "/home/u"}}, "$HOME/data", "/home/u/data"},
      {{{"HOME", "/home/u"}, {"EMPTY", ""}}, "/a/${EMPTY}b", "/a/b"},
      {{{"HOME", "/home/u"}}, "/a/$NOT_SET/b", "/a/NOT_SET/b"},
      {{{"HOME", "/home/u"}}, "/a/${NOT_SET}/b", "/a/NOT_SET/b"},
      {{{"HOME", "/home/u"}}, "/plain", "/plain"},
      {{{"TROVIR_CACHE_DIR", "/c"}}, "/plain", "/plain"},  // no HOME needed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ExpandVars(c.path, MapEnv(c.vars));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The cache folder is determined on every call, whether or not it is used.
  Result<std::string> none = ExpandVars("/plain", MapEnv({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
}

TEST(ReadOptionsTest, NoCacheDirectory) {
  Options o;
  const ReadOutcome r = ReadOptions(MapEnv({}), o);
  EXPECT_EQ(r.failure, ReadOutcome::Failure::kCacheDir);
  const ReadOutcome with_tool_dir = ReadOptions(MapEnv({{"TROVIR_CACHE_DIR", ""}}), o);
  EXPECT_EQ(FailureText(with_tool_dir), "");
  EXPECT_EQ(o.objects_db, "/trovir");
  EXPECT_EQ(o.backup_dir, "/trovir_kvbackups");
}

TEST(ReadOptionsTest, VariablesAreExpandedOnlyInTheTwoPaths) {
  Options o;
  ASSERT_EQ(FailureText(Read({{"TROVIR_OBJECTS", "$HOME/o"},
                              {"TROVIR_BACKUPS", "${TROVIR_CACHE_DIR}/b"},
                              {"TROVIR_HOST_NAME", "$HOME"}},
                             o)),
            "");
  EXPECT_EQ(o.objects_db, "/home/u/o");
  EXPECT_EQ(o.backup_dir, "TROVIR_CACHE_DIR/b");
  EXPECT_EQ(o.host_name, "$HOME");
}

TEST(DumpTest, KeysValuesAndMask) {
  Options o;
  ASSERT_EQ(FailureText(Read({{"TROVIR_PG_URL", "postgres://user:secret@db:5432/x"},
                              {"TROVIR_IMPORTER_PASSWORD", "hidden"}},
                             o)),
            "");
  o.public_urls = {ParseUrl("https://pub.example/x").value(), std::nullopt};
  std::map<std::string, Options::DumpValue> out;
  o.Dump(out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  EXPECT_THAT(
      keys, testing::UnorderedElementsAre(
                "DOCKER_MODE", "TROVIR_OBJECTS", "TROVIR_BACKUPS", "TROVIR_HOST_NAME",
                "TROVIR_API_PORT", "TROVIR_GRPC_PORT", "TROVIR_PG_URL", "TROVIR_IMPORTER_USER",
                "TROVIR_BATCH_INSERT_LIMIT", "TROVIR_CAN_REGISTER_TOKEN", "TROVIR_LISTEN",
                "TROVIR_LISTEN_GRPC", "TROVIR_GRPC_READ_BUFFER_SIZE", "PublicURLs", "NoPathMin",
                "NoMatchByCore", "ClassicInvMode", "ForceInvariantRefresh", "TROVIR_TOKEN_LIFETIME",
                "TROVIR_PDF_GENERATOR", "ExportPdfMaxCPU", "TROVIR_PDF_SERVER_PORT",
                "TROVIR_CLEANUP_SNAPSHOTS_PERIOD", "AdvancedMigrationOptions"));
  EXPECT_EQ(std::get<std::string>(out["TROVIR_PG_URL"]), "postgres://user:xxxxx@db:5432/x");
  EXPECT_EQ(std::get<uint16_t>(out["TROVIR_API_PORT"]), 8080);
  EXPECT_EQ(std::get<Duration>(out["TROVIR_TOKEN_LIFETIME"]), hours(8));
  EXPECT_EQ(std::get<std::vector<std::string>>(out["PublicURLs"]),
            (std::vector<std::string>{"https://pub.example/x", ""}));
  for (const auto& [k, v] : out) {
    if (const std::string* s = std::get_if<std::string>(&v)) {
      EXPECT_EQ(s->find("hidden"), std::string::npos) << k;
      EXPECT_EQ(s->find("secret"), std::string::npos) << k;
    }
  }
}

TEST(MaskDatabaseURLTest, NoPasswordRemains) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://trovi:pomel@0.0.0.0:5432/trovi", "postgres://trovi:xxxxx@0.0.0.0:5432/trovi"},
      {"postgres://u:p@a@h/db", "postgres://u:xxxxx@h/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h/db?user=u&password=p&sslmode=off",
       "postgres://h/db?user=u&password=xxxxx&sslmode=off"},
      {"postgres://h/db?password=p#f", "postgres://h/db?password=xxxxx#f"},
      {"host=h password=secret dbname=x", "host=h password=xxxxx dbname=x"},
      {"host=h password = 'a b\\' c' x=1", "host=h password = xxxxx x=1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskDatabaseURL(c.in), c.want);
  }
}

TEST(MigrationOptionsTest, Help) {
  EXPECT_EQ(MigrationOptions().Help(),
            "Suported options:\n"
            "\t\t\t\tvalidate-review   \t\t\t\t- check review after migrations. If check failed, "
            "server will not start\n"
            "\t\t\t\ttrace-review=<path to file>     - trace review errors after migrations (use "
            "with validate-review)\n"
            "\t\t\t\tfix-review\t\t  \t\t\t\t- apply DB fixes to duplicate reviews and multiple "
            "is_active reviews before any migrations\n\t");
}

// [FS] creates files under a temporary folder.
TEST(MigrationOptionsTest, GenerateReviewDBPath) {
  namespace fs = std::filesystem;
  const test_support::TempFolder folder("rv-config");
  const fs::path root = folder.path();
  fs::create_directories(root / "cache");
  MigrationOptions m;
  EXPECT_EQ(m.GetReviewDBPath(), "");
  EXPECT_EQ(m.GenerateReviewDBPath("/given/path").value(), "/given/path");
  EXPECT_EQ(m.GetReviewDBPath(), "/given/path");

  Result<std::string> made =
      m.GenerateReviewDBPath("", MapEnv({{"XDG_CACHE_HOME", (root / "cache").string()}}));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_THAT(*made,
              testing::MatchesRegex((root / "cache").string() + "/trovir-review-db-[0-9]+\\.db"));
  EXPECT_TRUE(fs::is_regular_file(*made));
  EXPECT_EQ(fs::file_size(*made), 0u);
  EXPECT_EQ(m.GetReviewDBPath(), *made);

  // Without a cache directory: the temporary folder.
  fs::create_directories(root / "tmp");
  made = m.GenerateReviewDBPath("", MapEnv({{"TMPDIR", (root / "tmp").string()}}));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(fs::path(*made).parent_path(), root / "tmp");

  // A folder that does not exist.
  made = m.GenerateReviewDBPath("", MapEnv({{"XDG_CACHE_HOME", (root / "missing").string()}}));
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().Message(),
              testing::StartsWith("failed to create temp file: createtemp " +
                                  (root / "missing").string() + "/trovir-review-db-*.db: "));
}

TEST(PublicURLTest, MakePublicURLOrEmpty) {
  Options o;
  int calls = 0;
  auto cb = [&calls] {
    ++calls;
    return std::string("/review/1 2");
  };
  EXPECT_EQ(o.MakePublicURLOrEmpty("/x"), "");
  EXPECT_EQ(o.MakePublicURLOrEmptyCb(cb), "");
  EXPECT_EQ(calls, 0);
  o.public_urls = {ParseUrl("https://u:p@pub.example:8443/base?q#f").value(),
                   ParseUrl("http://second").value()};
  EXPECT_EQ(o.MakePublicURLOrEmpty("/x/y"), "https://pub.example:8443/x/y");
  EXPECT_EQ(o.MakePublicURLOrEmptyCb(cb), "https://pub.example:8443/review/1%202");
  EXPECT_EQ(calls, 1);
}

// A type that reads itself from text.
struct Pair {
  std::string a, b;
  Result<void> UnmarshalText(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Fail("no colon");
    a = text.substr(0, colon);
    b = text.substr(colon + 1);
    return {};
  }
};

struct Custom {
  int id = 0;
};

struct Probe {
  std::vector<int> numbers;
  std::vector<std::optional<Url>> urls;
  Pair pair;
  Custom custom;
  std::string expanded;
  std::string required;
  std::string bad_option;
  std::optional<Url> link;
  std::chrono::seconds plain_seconds{0};
  double ratio = 0;
  int8_t small = 0;
  struct Unparsable {
  } unparsable;
};

std::vector<EnvField<Probe>> probe_fields;  // set by each test
std::span<const EnvField<Probe>> EnvFieldsOf(const Probe*) { return probe_fields; }

Result<void> ParseProbe(Vars vars, Probe& p, std::vector<EnvField<Probe>> fields,
                        const TypeParsers& parsers = {}) {
  probe_fields = std::move(fields);
  EnvWalk walk{MapEnv(std::move(vars)), nullptr};
  return ParseWithFuncs(&p, parsers, walk);
}

std::string ErrorText(const Result<void>& r) { return r ? "" : r.error().Message(); }

TEST(ParseWithFuncsTest, ListsSeparatorsAndElementParsers) {
  Probe p;
  EXPECT_EQ(
      ErrorText(ParseProbe({{"N", "1;2;+3"}, {"U", "http://a/x,https://b"}}, p,
                           {Field<&Probe::numbers>("Numbers", "[]int", Tags("N", "", "", ";")),
                            Field<&Probe::urls>("Urls", "[]*url.URL", Tags("U"))})),
      "");
  EXPECT_EQ(p.numbers, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(p.urls.size(), 2u);
  EXPECT_EQ(p.urls[1]->host, "b");
  EXPECT_EQ(ErrorText(ParseProbe({{"N", "1,x"}}, p,
                                 {Field<&Probe::numbers>("Numbers", "[]int", Tags("N"))})),
            "env: parse error on field \"Numbers\" of type \"[]int\": strconv.ParseInt: parsing "
            "\"x\": invalid syntax");
  EXPECT_EQ(
      ErrorText(ParseProbe({{"U", ":x"}}, p, {Field<&Probe::link>("Link", "*url.URL", Tags("U"))})),
      "env: parse error on field \"Link\" of type \"*url.URL\": unable parse URL: parse "
      "\":x\": missing protocol scheme");
}

TEST(ParseWithFuncsTest, SelfParsingTypesExtraParsersAndKinds) {
  Probe p;
  TypeParsers extra;
  extra["probe.Custom"] = [](std::string_view text) -> Result<ParsedValue> {
    return ParsedValue::Of(Custom{static_cast<int>(text.size())});
  };
  EXPECT_EQ(ErrorText(ParseProbe(
                {{"P", "k:v"}, {"C", "abc"}, {"S", "90"}, {"R", "2.5"}, {"I", "-128"}}, p,
                {Field<&Probe::pair>("Pair", "probe.Pair", Tags("P")),
                 Field<&Probe::custom>("Custom", "probe.Custom", Tags("C")),
                 Field<&Probe::plain_seconds>("Seconds", "probe.Seconds", Tags("S")),
                 Field<&Probe::ratio>("Ratio", "float64", Tags("R")),
                 Field<&Probe::small>("Small", "int8", Tags("I"))},
                extra)),
            "");
  EXPECT_EQ(p.pair.a, "k");
  EXPECT_EQ(p.pair.b, "v");
  EXPECT_EQ(p.custom.id, 3);
  EXPECT_EQ(p.plain_seconds, std::chrono::seconds(90));  // by its kind: a count
  EXPECT_EQ(p.ratio, 2.5);
  EXPECT_EQ(p.small, -128);
  // The extra parser stays in the table for the rest of the process.
  EXPECT_TRUE(FindTypeParser("probe.Custom").has_value());
  EXPECT_EQ(
      ErrorText(ParseProbe({{"I", "128"}}, p, {Field<&Probe::small>("Small", "int8", Tags("I"))})),
      "env: parse error on field \"Small\" of type \"int8\": strconv.ParseInt: parsing "
      "\"128\": value out of range");
  EXPECT_EQ(ErrorText(ParseProbe({{"P", "kv"}}, p,
                                 {Field<&Probe::pair>("Pair", "probe.Pair", Tags("P"))})),
            "env: parse error on field \"Pair\" of type \"probe.Pair\": no colon");
  EXPECT_EQ(ErrorText(ParseProbe(
                {{"X", "1"}}, p,
                {Field<&Probe::unparsable>("Unparsable", "probe.Unparsable", Tags("X"))})),
            "env: no parser found for field \"Unparsable\" of type \"probe.Unparsable\"");
  // Unset and without a default: nothing to parse, so no parser is needed.
  EXPECT_EQ(ErrorText(ParseProbe(
                {}, p, {Field<&Probe::unparsable>("Unparsable", "probe.Unparsable", Tags("X"))})),
            "");
}

TEST(ParseWithFuncsTest, TagOptionsAndExpansion) {
  Probe p;
  EXPECT_EQ(
      ErrorText(ParseProbe({{"E", "$HOME/x"}, {"HOME", "/h"}, {"R", "  raw "}}, p,
                           {Field<&Probe::expanded>("Expanded", "string", Tags("E", "", "TRUE")),
                            Field<&Probe::required>("Required", "string", Tags("R,,required"))})),
      "");
  EXPECT_EQ(p.expanded, "/h/x");
  EXPECT_EQ(p.required, "  raw ");  // "required" takes the raw value
  EXPECT_EQ(ErrorText(ParseProbe(
                {}, p, {Field<&Probe::required>("Required", "string", Tags("R,required"))})),
            "env: required environment variable \"R\" is not set");
  EXPECT_EQ(
      ErrorText(ParseProbe({{"B", "v"}}, p,
                           {Field<&Probe::bad_option>("BadOption", "string", Tags("B,notEmpty"))})),
      "env: tag option \"notEmpty\" not supported");
  // The default is expanded too; an unset name gives empty text.
  EXPECT_EQ(
      ErrorText(ParseProbe(
          {}, p, {Field<&Probe::expanded>("Expanded", "string", Tags("E", "a${UNSET}b", "true"))})),
      "");
  EXPECT_EQ(p.expanded, "ab");
  EXPECT_EQ(
      ErrorText(ParseWithFuncs(static_cast<Probe*>(nullptr), {}, EnvWalk{MapEnv({}), nullptr})),
      "env: expected a pointer to a Struct");
}

// --- Init, as child processes. [PROC][ENV]

// Runs Init in a child with exactly `vars` as its environment, standard
// output going to `stdout_file`; the child ends with 0 after a successful
// Init, after writing the record's object path to standard error.
void InitInChild(const Vars& vars, const std::string& stdout_file) {
  ::clearenv();
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  const int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  Init();
  const Options* o = GlobalOptions();
  std::fprintf(
      stderr, "objects=%s port=%u login=%lld\n", o->objects_db.c_str(),
      static_cast<unsigned>(o->rest_api_port),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(CurrentLimits().login_timeout).count()));
  std::_Exit(0);
}

class InitTest : public testing::Test {
 protected:
  void SetUp() override { out_ = folder_.Path("init.out"); }
  std::string Stdout() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  test_support::TempFolder folder_{"rv-config-init"};
  std::string out_;
};

TEST_F(InitTest, SucceedsWithDefaultsAndReadsLimits) {
  EXPECT_EXIT(InitInChild({{"HOME", "/home/u"}, {"TROVIR_TIMEOUT_LOGIN", "*"}}, out_),
              testing::ExitedWithCode(0), "objects=/home/u/.cache/trovir port=8080 login=3600\n");
}

TEST_F(InitTest, BlankVariableGoesToStandardError) {
  EXPECT_EXIT(InitInChild({{"HOME", "/home/u"}, {"TROVIR_API_PORT", "  "}}, out_),
              testing::ExitedWithCode(0),
              "^Empty ENV variable TROVIR_API_PORT\nobjects=.* port=8080");
  EXPECT_EQ(Stdout(), "");
}

TEST_F(InitTest, MalformedLimitIsIgnored) {
  EXPECT_EXIT(InitInChild({{"HOME", "/home/u"}, {"TROVIR_TIMEOUT_LOGIN", " 1h"}}, out_),
              testing::ExitedWithCode(0), "login=60\n");
}

TEST_F(InitTest, MalformedFieldExitsWithStatusOne) {
  EXPECT_EXIT(InitInChild({{"HOME", "/home/u"}, {"TROVIR_API_PORT", "65536"}}, out_),
              testing::ExitedWithCode(1), "");
  EXPECT_EQ(Stdout(),
            "Failed to parse env configuration env: parse error on field \"RestAPIPort\" of type "
            "\"uint16\": strconv.ParseUint: parsing \"65536\": value out of range\n");
}

TEST_F(InitTest, MalformedConfigStringExitsWithStatusOne) {
  EXPECT_EXIT(InitInChild({{"HOME", "/home/u"}, {"TROVIR_CFG_STR", "db;net:h:1"}}, out_),
              testing::ExitedWithCode(1), "");
  EXPECT_EQ(Stdout(),
            "Failed to parse env configuration from TROVIR_CFG_STR invalid segment net:h:1\n");
}

TEST_F(InitTest, NoCacheDirectoryExitsWithStatusOne) {
  EXPECT_EXIT(InitInChild({}, out_), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Cannot get user cache dir "
              "neither \\$XDG_CACHE_HOME nor \\$HOME are defined\n$");
  EXPECT_EQ(Stdout(), "");
}

TEST_F(InitTest, EmptyToolCacheDirIsEnough) {
  EXPECT_EXIT(InitInChild({{"TROVIR_CACHE_DIR", ""}}, out_), testing::ExitedWithCode(0),
              "objects=/trovir ");
}

TEST(ParseWithFuncsProcessTest, BlankVariableOnStandardError) {
  EXPECT_EXIT(
      {
        ::clearenv();
        ::setenv("TROVIR_API_PORT", " ", 1);
        ::setenv("TROVIR_GRPC_PORT", "1", 1);
        Options o;
        const bool ok = ParseWithFuncs(&o, {}).has_value();
        std::fprintf(stderr, "ok=%d rest=%u grpc=%u\n", ok, unsigned{o.rest_api_port},
                     unsigned{o.grpc_port});
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^Empty ENV variable TROVIR_API_PORT\nok=1 rest=8080 grpc=1\n$");
}

TEST(ExpandVarsProcessTest, NoCacheDirectoryExits) {
  EXPECT_EXIT(
      {
        ::clearenv();
        ExpandVars("/plain");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "Cannot get user cache dir");
}

}  // namespace
}  // namespace rv::config
