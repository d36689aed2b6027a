#include "client/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "client/login_reply.h"
#include "config/url.h"
#include "support/loopback_server.h"
#include "support/raw_responder.h"

namespace rv::client {
namespace {

using test_support::LoopbackServer;
using test_support::RefusedPort;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kToken[] = "tok-9f3a7c";

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GlobalLogger();
    GlobalLogger() = NewLogger(LoggerConfiguration{.debug = true}, {log_});
    auto& s = server_.server();
    s.Post("/api/public/login",
           server_.Recorded([this](const httplib::Request&, httplib::Response& res) {
             res.status = login_status_;
             switch (login_status_.load()) {
               case 200: res.set_content(login_body_, login_type_); break;
               case 401:
                 res.set_content(R"({"message":"bad credentials"})", "application/json");
                 break;
               default: res.set_content("boom", "text/plain");
             }
           }));
    s.Post("/api/logout", server_.Recorded([this](const httplib::Request&, httplib::Response& res) {
      res.status = logout_status_;
      res.set_content("", "text/plain");
    }));
    server_.Start();
  }
  void TearDown() override {
    // Nothing secret reaches the log, whatever the test did.
    std::string text = log_->Text();
    for (const std::string& secret : secrets_) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << "secret " << secret << " was logged";
    }
    GlobalLogger() = saved_;
  }

  LoginOptions Options() const {
    LoginOptions o;
    o.server_url = server_.Url();
    o.user = "alice";
    o.password = "s3cret:x";
    return o;
  }

  LoopbackServer server_;
  std::atomic<int> login_status_{200};
  std::atomic<int> logout_status_{200};
  std::string login_body_ = std::string(R"({"other":1,"token":")") + kToken + "\"}";
  std::string login_type_ = "application/json";
  std::shared_ptr<StringLogSink> log_ = std::make_shared<StringLogSink>();
  TrovirLogger saved_ = GlobalLogger();
  // Passwords, their basic-authentication forms, the token.
  std::vector<std::string> secrets_ = {"s3cret",       "pa:ss",        "hunter2",
                                       "pw1",          "YWxpY2U6czNj", "Ym9iOnBhOnNz",
                                       "Y2Fyb2w6cHcx", kToken,         "nocolon-secret"};
};

TEST_F(LoginTest, SendsTheLoginRecordAndBasicAuthAndKeepsTheToken) {
  LoginOptions o = Options();
  // Path, query, fragment and user information of the URL are dropped.
  o.server_url = "http://u:hunter2@" + server_.Url().substr(7) + "/ui/?q=1#f";
  Result<LoginResult> result = Login(o);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->server_url, server_.Url());
  EXPECT_EQ(result->token, kToken);

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/public/login");
  EXPECT_EQ(
      seen[0].body,
      R"({"auth_type":"trovir","permission":0,"server":"","login":"alice","password":"s3cret:x"})");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic YWxpY2U6czNjcmV0Ong=");
  EXPECT_THAT(seen[0].Header("Content-Type"), StartsWith("application/json"));
  EXPECT_EQ(seen[0].Header("Connection"), "close");
  EXPECT_THAT(log_->Text(), Not(HasSubstr("Using LDAP authentication")));
}

TEST_F(LoginTest, CredentialsAndAuthenticationType) {
  struct Case {
    std::string name;
    std::string user, password, ldap;
    std::optional<std::string> creds;
    std::string want_body;
    std::string want_basic;
  };
  const std::vector<Case> cases = {
      {"options", "carol", "pw1", "", std::nullopt,
       R"({"auth_type":"trovir","permission":0,"server":"","login":"carol","password":"pw1"})",
       "Basic Y2Fyb2w6cHcx"},
      {"ldap", "carol", "pw1", "ldap.example:389", std::nullopt,
       R"({"auth_type":"ldap","permission":0,"server":"ldap.example:389","login":"carol","password":"pw1"})",
       "Basic Y2Fyb2w6cHcx"},
      {"creds trimmed, colon kept in password, options replaced", "carol", "pw1", "",
       " \tbob  :  pa:ss \n",
       R"({"auth_type":"trovir","permission":0,"server":"","login":"bob","password":"pa:ss"})",
       "Basic Ym9iOnBhOnNz"},
      {"creds with ldap", "admin", "", "ldap1", "bob:pa:ss",
       R"({"auth_type":"ldap","permission":0,"server":"ldap1","login":"bob","password":"pa:ss"})",
       "Basic Ym9iOnBhOnNz"},
      {"creds only a colon", "carol", "pw1", "", ":",
       R"({"auth_type":"trovir","permission":0,"server":"","login":"","password":""})",
       "Basic Og=="},
      {"default user, empty password", "admin", "", "", std::nullopt,
       R"({"auth_type":"trovir","permission":0,"server":"","login":"admin","password":""})",
       "Basic YWRtaW46"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.Requests().size();
    log_->Take();
    LoginOptions o = Options();
    o.user = c.user;
    o.password = c.password;
    o.ldap_server = c.ldap;
    o.auth_creds = c.creds;
    Result<LoginResult> result = Login(o);
    ASSERT_TRUE(result) << result.error().Message();
    auto seen = server_.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().body, c.want_body);
    EXPECT_EQ(seen.back().Header("Authorization"), c.want_basic);
    if (c.ldap.empty()) {
      EXPECT_THAT(log_->Text(), Not(HasSubstr("Using LDAP authentication")));
    } else {
      EXPECT_THAT(log_->Text(), HasSubstr("Using LDAP authentication with server: " + c.ldap));
    }
  }
}

TEST_F(LoginTest, CredsWithoutColonFailMaskedAndSendNothing) {
  for (std::string value : {"", "nocolon-secret"}) {
    SCOPED_TRACE("creds '" + value + "'");
    LoginOptions o = Options();
    o.auth_creds = value;
    Result<LoginResult> result = Login(o);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "cannot login to server invalid env value *****");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(LoginTest, SplitAuthCreds) {
  struct Case {
    std::string value, user, password;
  };
  for (const Case& c : std::vector<Case>{{"a:b", "a", "b"},
                                         {" a : b:c:d ", "a", "b:c:d"},
                                         {"a:", "a", ""},
                                         {":b", "", "b"},
                                         {"  :  ", "", ""}}) {
    SCOPED_TRACE(c.value);
    Result<Credentials> creds = SplitAuthCreds(c.value);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->user, c.user);
    EXPECT_EQ(creds->password, c.password);
  }
}

TEST_F(LoginTest, GivenTokenSendsNoLoginRequest) {
  LoginOptions o = Options();
  o.server_url = server_.Url() + "/ui/";
  o.token = "given-token";
  o.auth_creds = "no colon";  // not even read
  Result<LoginResult> result = Login(o);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->server_url, server_.Url());
  EXPECT_EQ(result->token, "given-token");
  EXPECT_TRUE(server_.Requests().empty());
}

// A token that cannot be sent as a header value ends the login before any
// request: given (the token option, TROVIR_AUTH_TOKEN) it is refused as it
// is, from the login reply the login fails. The message never shows it.
TEST_F(LoginTest, TokenThatIsNoHeaderValueIsRefused) {
  secrets_.push_back("tok-head");
  struct Case {
    std::string name;
    std::string given;       // the token option; empty: from the login reply
    std::string reply_body;  // the login reply when no token is given
  };
  const std::vector<Case> cases = {
      {"given with CR LF", "tok-head\r\nX-Injected: yes", ""},
      {"given with a lone LF", "tok-head\nX-Injected: yes", ""},
      {"given ending in a line feed", "tok-head\n", ""},
      {"given with a tab", "tok-head\tx", ""},
      {"given with a control byte", "tok-head\x01", ""},
      {"reply with CR LF", "", R"({"token":"tok-head\r\nX-Injected: yes"})"},
      {"reply with NUL", "", R"({"token":"tok-head\u0000X-Injected: yes"})"},
      {"reply with DEL", "", R"({"token":"tok-head\u007f"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.Requests().size();
    LoginOptions o = Options();
    o.token = c.given;
    login_body_ = c.reply_body;
    Result<LoginResult> result = Login(o);
    ASSERT_FALSE(result);
    if (c.given.empty()) {
      EXPECT_EQ(result.error().Message(),
                "cannot login to server auth failed token in the login reply is not a valid "
                "HTTP header value");
      EXPECT_EQ(server_.Requests().size(), before + 1) << "the login request alone";
    } else {
      EXPECT_EQ(result.error().Message(),
                "cannot login to server token is not a valid HTTP header value");
      EXPECT_EQ(server_.Requests().size(), before) << "no request";
    }
    EXPECT_THAT(result.error().Message(), Not(HasSubstr("tok-head")));
  }
}

TEST_F(LoginTest, RefusedStatusesAreAuthFailures) {
  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{401, "cannot login to server auth failed 401 Unauthorized"},
                         {500, "cannot login to server auth failed 500 Internal Server Error"},
                         {201, "cannot login to server auth failed 201 Created"}}) {
    SCOPED_TRACE(c.status);
    login_status_ = c.status;
    Result<LoginResult> result = Login(Options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.want);
  }
}

TEST_F(LoginTest, RefusedPortIsAWrappedTransportFailure) {
  LoginOptions o = Options();
  o.server_url = "http://127.0.0.1:" + std::to_string(RefusedPort());
  Result<LoginResult> result = Login(o);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), StartsWith("cannot login to server auth failed "));
  const Error* auth = result.error().Cause();
  ASSERT_NE(auth, nullptr);
  EXPECT_THAT(auth->Message(), StartsWith("auth failed "));
  EXPECT_NE(auth->Cause(), nullptr);
}

TEST_F(LoginTest, BadUrlFailsBeforeAnyRequest) {
  Result<config::Url> parsed = config::ParseUrl("http://h:x/");
  ASSERT_FALSE(parsed);
  struct Case {
    std::string url;
    std::string want_start;
    std::string hidden;  // must not appear in the message; empty: nothing secret in the URL
  };
  for (const Case& c : std::vector<Case>{
           {"http://h:x/", "cannot login to server cannot parse URL " + parsed.error().Message(),
            ""},
           {"http://u:hunter2@h:x/", "cannot login to server cannot parse URL parse ", "hunter2"},
           {"http://u:hunter2%zz@h/", "cannot login to server cannot parse URL parse ", "hunter2"},
           // Characters that end the authority may still be part of what the user typed as
           // the password.
           {"http://ann:pa/ss@127.0.0.1:1", "cannot login to server cannot parse URL parse ",
            "pa/ss"},
           {"http://ann:p#ss@127.0.0.1:1", "cannot login to server cannot parse URL parse ",
            "ann:p"},
           {"http://ann:p?ss@h:x", "cannot login to server cannot parse URL parse ", "p?ss"},
           {"http://h/\x7f", "cannot login to server cannot parse URL ", ""}}) {
    SCOPED_TRACE(c.url);
    LoginOptions o = Options();
    o.server_url = c.url;
    o.token = "t";  // the URL is checked first
    Result<LoginResult> result = Login(o);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().Message(), StartsWith(c.want_start));
    if (!c.hidden.empty()) {
      EXPECT_THAT(result.error().Message(), Not(HasSubstr(c.hidden)));
    }
    ASSERT_NE(result.error().Cause(), nullptr);
    EXPECT_THAT(result.error().Cause()->Message(), StartsWith("cannot parse URL "));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(LoginTest, OkWithoutTokenGivesAnEmptyTokenAndAWarning) {
  struct Case {
    std::string name, body, type;
  };
  for (const Case& c : std::vector<Case>{{"no token key", R"({"status":"ok"})", "application/json"},
                                         {"not JSON", "welcome", "text/plain"}}) {
    SCOPED_TRACE(c.name);
    login_body_ = c.body;
    login_type_ = c.type;
    log_->Take();
    Result<LoginResult> result = Login(Options());
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->server_url, server_.Url());
    EXPECT_EQ(result->token, "");
    EXPECT_THAT(log_->Text(), HasSubstr("returned no token"));
  }
}

TEST_F(LoginTest, AJsonReplyThatDoesNotDecodeFailsTheLogin) {
  login_body_ = "welcome";
  login_type_ = "application/json";
  const Result<std::string> decoded = LoginReplyToken(login_body_);
  ASSERT_FALSE(decoded);
  Result<LoginResult> result = Login(Options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "cannot login to server auth failed " + decoded.error().Message());
}

TEST_F(LoginTest, APageInPlaceOfTheTokenFailsTheLogin) {
  login_body_ = "<html><form>Sign in</form></html>";
  login_type_ = "text/html";
  Result<LoginResult> result = Login(Options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "cannot login to server auth failed 200 OK: content type \"text/html\" is a page, not "
            "JSON");
}

TEST_F(LoginTest, DebugRecordsGoToTheLoggerMasked) {
  LoginOptions o = Options();
  o.debug = true;
  ASSERT_TRUE(Login(o));
  std::string text = log_->Take();
  EXPECT_THAT(text, HasSubstr("/api/public/login"));
  EXPECT_THAT(text, HasSubstr("alice"));
  EXPECT_THAT(text, HasSubstr("*****"));  // the masked values
  // The secrets are checked by TearDown.

  ASSERT_TRUE(Login(Options()));
  EXPECT_THAT(log_->Text(), Not(HasSubstr("/api/public/login")));
}

TEST_F(LoginTest, LogoutSendsTheBearerToken) {
  Logout(server_.Url(), kToken);
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/logout");
  EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].Header("Content-Type"), "");  // no body, so no body type
  // Nothing logged: no failure and no debug record.
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(LoginTest, LogoutFailuresAreOnlyLogged) {
  logout_status_ = 500;
  Logout(server_.Url(), kToken);
  EXPECT_THAT(log_->Take(), HasSubstr("Logout failed with status 500 Internal Server Error"));

  logout_status_ = 401;
  Logout(server_.Url(), kToken);
  EXPECT_THAT(log_->Take(), HasSubstr("Logout failed with status 401 Unauthorized"));

  Logout("http://127.0.0.1:" + std::to_string(RefusedPort()), kToken);
  std::string text = log_->Take();
  EXPECT_THAT(text, HasSubstr("Logout failed "));
  EXPECT_THAT(text, Not(HasSubstr("with status")));
}

// The logout sends no request with a token that cannot be a header value;
// the refusal is logged like a transport failure, without the token.
TEST_F(LoginTest, LogoutWithATokenThatIsNoHeaderValueSendsNothing) {
  secrets_.push_back("tok-head");
  Logout(server_.Url(), "tok-head\r\nX-Injected: yes");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_THAT(log_->Text(), HasSubstr("Logout failed POST \"" + server_.Url() +
                                      "/api/logout\": token is not a valid HTTP header value"));
}

}  // namespace
}  // namespace rv::client
