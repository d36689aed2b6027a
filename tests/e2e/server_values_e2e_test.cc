// What the texts of a server or an input file do to the lines the tool
// writes: a control byte in a value is escaped, so it never starts a log
// line of its own, while standard output keeps the value as it is; a long
// reply body or input line is quoted by its first 120 bytes and its size.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "support/fake_server.h"

namespace rv::e2e {
namespace {

using test_support::FakeServer;
using test_support::FakeSnapshot;
using test_support::Fault;

constexpr const char* kPassword = "s3cret-pass";
constexpr const char* kToken = "tok-1";

// A whole fatal entry of the log's text form, behind a line feed.
constexpr std::string_view kForged = "\n2001-02-03T04:05:06.000Z\tfatal\tforged";
// The same text as a log line shows it.
constexpr std::string_view kForgedShown = R"(\n2001-02-03T04:05:06.000Z\tfatal\tforged)";

std::string Replaced(std::string text, std::string_view key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// Project "Core" (p1), branch "master" (b1), snapshot s1 with marker m1 of
// inv-a in a.c, whose file the snapshot holds; the branch's markup is one
// review of inv-a.
std::unique_ptr<FakeServer> NewServer() {
  auto s = std::make_unique<FakeServer>();
  s->AddUser("admin", kPassword).AddToken(kToken);
  s->AddProject("p1", "Core").AddBranch("p1", "b1", "master");
  s->AddSnapshot("b1", FakeSnapshot{.id = "s1", .name = "nightly-1"});
  s->SetMarkup("b1", "{\"invariant\":\"inv-a\",\"id\":\"1\"}\n");
  return s;
}

// How a message quotes an ASCII text longer than 120 bytes.
std::string Cut(const std::string& text) {
  return text.substr(0, 120) + "… (" + std::to_string(text.size()) + " bytes in all)";
}

formats::Marker MarkerIn(std::string file) {
  formats::Marker m;
  m.id = "m1";
  m.invariant = "inv-a";
  m.warn_class = "NULL";
  m.file = std::move(file);
  m.line = 1;
  m.msg = "null dereference";
  return m;
}

class ServerValuesE2E : public ::testing::Test {
 protected:
  struct Case {
    const char* name;
    // "{url}" stands for the server's URL, "{rules}" for a rules file.
    std::vector<std::string> args;
    std::function<void(FakeServer&)> setup;
    int status;
    std::string in_err;  // a text standard error holds
    std::string in_log;  // a text the log file holds
  };

  static std::vector<std::string> ReviewRun(std::vector<std::string> command) {
    std::vector<std::string> args = {"--host", "{url}", "--password", kPassword};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  static std::vector<std::string> AiStatus() {
    return {"ai",        "--host", "{url}",    "--token", kToken,     "status",
            "--project", "Core",   "--branch", "master",  "--marker", "*,*,*"};
  }

  // Runs the case against a new server, checks its status and texts.
  RunResult Run(const Case& c) {
    std::unique_ptr<FakeServer> started = NewServer();
    FakeServer& server = *started;
    if (c.setup) c.setup(server);
    server.Start();
    const std::string dir = dir_.Fresh();
    const std::string rules = dir_.Write("rules.txt", "match_inv()");
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      args.push_back(Replaced(Replaced(a, "{url}", server.Url()), "{rules}", rules));
    }
    RunResult r = RunReviewer(args, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string in_err = Replaced(c.in_err, "{url}", server.Url());
    const std::string in_log = Replaced(c.in_log, "{url}", server.Url());
    EXPECT_TRUE(Has(r.err, in_err)) << in_err << "\n" << r.err.substr(0, 20000);
    EXPECT_TRUE(Has(r.log, in_log)) << in_log << "\n" << r.log.substr(0, 20000);
    return r;
  }

  std::string Write(const std::string& name, std::string_view bytes) {
    return dir_.Write(name, bytes);
  }

  TestDir dir_;
};

TEST_F(ServerValuesE2E, ValuesCannotStartALogLine) {
  const std::string forged(kForged);
  const std::string shown(kForgedShown);
  // A review line cannot hold a line feed; a carriage return sends a
  // terminal back to the start of the line all the same.
  const std::string cr_forged = "\r" + forged.substr(1);
  const std::string cr_shown = R"(\r)" + shown.substr(2);
  const std::string line = "{\"invariant\":tru\x1b[2K" + cr_forged + "}";
  const std::string line_shown = "\tfatal\tFailed to parse review message '{\"invariant\":tru" +
                                 std::string(R"(\u001b[2K)") + cr_shown + "}': ";
  const Case cases[] = {
      {.name = "a marker's file path",
       .args = AiStatus(),
       .setup = [&](FakeServer& s) { s.AddMarker("s1", MarkerIn("a.c" + forged)); },
       .status = 0,
       .in_err = "\terror\tFailed to get content for file a.c" + shown + " skip marker NULL:1, ",
       .in_log = "\twarn\tFailed to get file content for a.c" + shown + " "},
      {.name = "the body of a failed export",
       .args = ReviewRun({"modify", "--project", "Core", "--rule", "{rules}"}),
       .setup =
           [&](FakeServer& s) {
             s.AddMarker("s1", MarkerIn("a.c"));
             s.Inject("POST", "/api/public/markup/export",
                      Fault{.status = 500, .body = "boom" + forged});
           },
       .status = 1,
       .in_err = "\tfatal\tCannot export markup request {url}/api/public/markup/export failed "
                 "with status 500 Internal Server Error, body boom" +
                 shown + "\n",
       .in_log = "\terror\tRequest {url}/api/public/markup/export failed with status 500 "
                 "Internal Server Error, body boom" +
                 shown + "\n"},
      {.name = "the body of a failed request in the final error line",
       .args = AiStatus(),
       .setup =
           [&](FakeServer& s) {
             s.AddMarker("s1", MarkerIn("a.c"));
             s.Inject("GET", ".*/markers", Fault{.status = 500, .body = "boom" + forged});
           },
       .status = 1,
       .in_err =
           "Failed with error:reviewer failed: failed to request markers <nil> boom" + shown + "\n",
       .in_log = "\terror\tFailed to request markers <nil> boom" + shown + "\n"},
      {.name = "a review file's line",
       .args = {"modify", "--file", Write("bad.json", line + "\n"), "--rule", "{rules}"},
       .status = 1,
       .in_err = line_shown,
       .in_log = line_shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(c);
    for (const auto& [name, text] : {std::pair{"stderr", &r.err}, std::pair{"log", &r.log}}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(Has(*text, "\n2001-02-03T")) << *text;
      EXPECT_FALSE(Has(*text, "\r2001-02-03T")) << *text;
      EXPECT_FALSE(Has(*text, "\x1b")) << *text;
    }
    // Standard output is no log: the prompt names the file as the server
    // does.
    if (c.status == 0) {
      EXPECT_TRUE(Has(r.out, "in the file `a.c" + forged + "`")) << r.out;
    }
  }
}

TEST_F(ServerValuesE2E, LongBodiesAndLinesAreQuotedByTheirStart) {
  const std::string big(3 << 20, 'x');
  const std::string body = "{\"status\":\"" + big + "\"}";
  const std::string body_cut = Cut(body);
  const std::string line = "{\"invariant\":tru" + big + "}";
  const std::string line_cut = Cut(line);
  // The parser quotes 20 bytes of the line about the fault, and a value
  // the field does not take as an excerpt.
  const std::string line_fault =
      "Unexpected token. {\"invariant\":tru" + big.substr(0, 17) + "              ^\n";
  const std::string field = "{\"locations\":[{\"line\":\"" + big + "\"}]}";
  const std::string field_cut = Cut(field);
  const std::string field_fault =
      "(locations[0].line): invalid value \"" + Cut(big) + "\" for type TYPE_UINT32\n";
  // The JSON parser's message quotes the token it read last.
  const std::string undecodable =
      "json: [json.exception.parse_error.101] parse error at line 1, column 3145741: syntax "
      "error while parsing value - invalid string: missing closing quote; last read: '" +
      Cut("\"" + big) + "' " + Cut("{\"result\":[\"" + big);
  auto failing = [&](std::string method, std::string path) {
    return [&body, method, path](FakeServer& s) {
      s.AddMarker("s1", MarkerIn("a.c"));
      s.Inject(method, path, Fault{.status = 500, .body = body});
    };
  };
  const Case cases[] = {
      {.name = "export",
       .args = ReviewRun({"modify", "--project", "Core", "--rule", "{rules}"}),
       .setup = failing("POST", "/api/public/markup/export"),
       .status = 1,
       .in_err = "\tfatal\tCannot export markup request {url}/api/public/markup/export failed "
                 "with status 500 Internal Server Error, body " +
                 body_cut + "\n",
       .in_log = "\terror\tRequest {url}/api/public/markup/export failed with status 500 "
                 "Internal Server Error, body " +
                 body_cut + "\n"},
      {.name = "project listing",
       .args = ReviewRun({"modify", "--project", "Core", "--rule", "{rules}"}),
       .setup = failing("GET", "/api/fullprojects"),
       .status = 1,
       .in_err = "\tfatal\tCannot get snapshot information: cannot get projects request "
                 "{url}/api/fullprojects failed with status 500 Internal Server Error " +
                 body_cut + "\n",
       .in_log = "\terror\tRequest {url}/api/fullprojects failed with status 500 Internal "
                 "Server Error " +
                 body_cut + "\n"},
      {.name = "markers of ai status",
       .args = AiStatus(),
       .setup = failing("GET", ".*/markers"),
       .status = 1,
       .in_err =
           "Failed with error:reviewer failed: failed to request markers <nil> " + body_cut + "\n",
       .in_log = "\terror\tFailed to request markers <nil> " + body_cut + "\n"},
      {.name = "login of ai status",
       .args = AiStatus(),
       .setup = failing("POST", "/api/login"),
       .status = 1,
       .in_err = "\tfatal\tFailed to authenticate at Trovir server: login failed: 500 Internal "
                 "Server Error\n",
       .in_log = "\terror\tFailed to login: 500 Internal Server Error " + body_cut + "\n"},
      {.name = "undecodable markers of ai status",
       .args = AiStatus(),
       .setup =
           [&](FakeServer& s) {
             s.AddMarker("s1", MarkerIn("a.c"));
             s.Inject("GET", ".*/markers", Fault{.body = "{\"result\":[\"" + big});
           },
       .status = 1,
       .in_err =
           "Failed with error:reviewer failed: failed to request markers " + undecodable + "\n",
       .in_log = "\terror\tFailed to request markers " + undecodable + "\n"},
      {.name = "review file line",
       .args = {"modify", "--file", Write("long.json", line + "\n"), "--rule", "{rules}"},
       .status = 1,
       .in_err = "\tfatal\tFailed to parse review message '" + line_cut + "': " + line_fault,
       .in_log = "\tfatal\tFailed to parse review message '" + line_cut + "': " + line_fault},
      {.name = "review file line with a long value",
       .args = {"modify", "--file", Write("value.json", field + "\n"), "--rule", "{rules}"},
       .status = 1,
       .in_err = "\tfatal\tFailed to parse review message '" + field_cut + "': " + field_fault,
       .in_log = "\tfatal\tFailed to parse review message '" + field_cut + "': " + field_fault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(c);
    // A few quotes of 120 bytes, the rest as in any run.
    EXPECT_LT(r.err.size(), 32u << 10);
    EXPECT_LT(r.log.size(), 32u << 10);
  }
}

}  // namespace
}  // namespace rv::e2e
