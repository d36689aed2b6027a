// The binary's start-up, parser, hooks and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/run_binary.h"
#include "net/test_server.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("rv-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  bool HasLogFile() const {
    for (const auto& e : fs::directory_iterator(home_))
      if (e.path().filename().string().starts_with("reviewer-")) return true;
    return false;
  }
  std::string LogText() const {
    for (const auto& e : fs::directory_iterator(home_)) {
      if (!e.path().filename().string().starts_with("reviewer-")) continue;
      std::ifstream in(e.path());
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return "";
  }
  RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return RunReviewer(args, home_.string(), env);
  }
  fs::path home_;
};

TEST_F(CliTest, ParserOutcomesAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_has;
    const char* err_has;
    bool log_file;
  } cases[] = {
      {{"--version"}, 0, "reviewer version devel.", "", false},
      {{"--help"}, 0, "COMMANDS:", "", false},
      {{"--help", "syntax"}, 0, "Prints help information about rule syntax", "", false},
      {{"syntax"}, 0, "РЕЖИМ REPLICATE:", "", true},
      {{}, 0, "GLOBAL OPTIONS:", "", true},
      {{"help", "syntax"}, 0, "Prints help information about rule syntax", "", true},
      {{"h"}, 0, "COMMANDS:", "", true},
      {{"nosuch"}, 3, "", "No help topic for 'nosuch'", true},
      {{"syntax", "--bogus"}, 1, "Incorrect Usage: ", "Failed with error:reviewer failed: ", true},
      {{"--bogus", "syntax"}, 1, "Incorrect Usage: ", "Failed with error:reviewer failed: ", false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    fs::remove_all(home_);
    fs::create_directories(home_);
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(HasLogFile(), c.log_file);
  }
}

TEST_F(CliTest, SyntaxEndsWithOneLineFeed) {
  const RunResult r = Run({"syntax"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(")\n")) << r.out.substr(r.out.size() - 20);
  EXPECT_TRUE(r.out.starts_with("Формат файла правил"));
}

TEST_F(CliTest, LoginRunLogout) {
  rv::net::testing::TestServer server;
  server.server().Post("/api/public/login",
                       server.Recorded([](const httplib::Request& req, httplib::Response& res) {
                         if (req.body.find("\"secret-pw\"") == std::string::npos) {
                           res.status = 401;
                           return;
                         }
                         res.set_content(R"({"token":"tok-123456789"})", "application/json");
                       }));
  server.server().Post("/api/logout", server.Recorded([](const httplib::Request&, httplib::Response& res) {
                         res.status = 200;
                       }));
  server.Start();

  RunResult r = Run({"--host", server.Url() + "/some/path?q=1", "syntax"},
                    {{"TROVIR_AUTH_CREDS", " ann : secret-pw "}});
  EXPECT_EQ(r.status, 0) << r.err;
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/public/login");
  EXPECT_NE(seen[0].body.find("\"ann\""), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[1].path, "/api/logout");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer tok-123456789");
  for (const std::string& text : {r.out, r.err, LogText()})
    EXPECT_EQ(text.find("secret-pw"), std::string::npos);

  // With a token no login is sent, and that token is logged out.
  r = Run({"--host", server.Url(), "--token", "given-token-1", "syntax"});
  EXPECT_EQ(r.status, 0) << r.err;
  seen = server.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/api/logout");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer given-token-1");

  // A refused login ends the run before the command, and nothing is logged out.
  r = Run({"--host", server.Url(), "--password", "wrong", "syntax"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed with error:reviewer failed: cannot login to server auth failed 401"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("РЕЖИМ"), std::string::npos);
  EXPECT_EQ(server.Seen().size(), 4u);
}

}  // namespace
}  // namespace rv::e2e
