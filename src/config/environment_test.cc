#include "config/environment.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace rv::config {
namespace {

TEST(ExpandTest, PlaceholderSyntax) {
  auto mapping = [](std::string_view name) { return "<" + std::string(name) + ">"; };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"$A", "<A>"},
      {"${A}/x", "<A>/x"},
      {"$A/$B_1.c", "<A>/<B_1>.c"},
      {"$A$B", "<A><B>"},
      {"a${LONG NAME}b", "a<LONG NAME>b"},
      {"${}x", "x"},    // bad syntax, dropped
      {"${A", "A"},     // unclosed: "${" is dropped
      {"x$", "x$"},     // a final "$" stays
      {"$ x", "$ x"},   // "$" without a name stays
      {"$-x", "<->x"},  // special characters are names of one byte
      {"$12", "<1>2"},
      {"${1}2", "<1>2"},
      {"$$", "<$>"},
      {"${*}", "<*>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Expand(c.in, mapping), c.want);
  }
  // "${A" reads as "${" dropped followed by "A".
  EXPECT_EQ(Expand("p${A", mapping), "pA");
}

TEST(ExpandEnvTest, UnsetGivesEmpty) {
  EnvLookup env = MapEnv({{"HOME", "/h"}, {"EMPTY", ""}});
  EXPECT_EQ(ExpandEnv("$HOME/x:$EMPTY:$UNSET:${HOME}", env), "/h/x:::/h");
}

TEST(CacheDirTest, Sources) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string tool, user;  // "!" prefix: an error
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.cache", "/h/.cache"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/x", "/x"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}, "/h/.cache", "/h/.cache"},
      {{{"HOME", "/h"}, {"TROVIR_CACHE_DIR", "/t"}}, "/t", "/h/.cache"},
      {{{"HOME", "/h"}, {"TROVIR_CACHE_DIR", ""}}, "", "/h/.cache"},
      {{{"TROVIR_CACHE_DIR", ""}}, "", "!neither $XDG_CACHE_HOME nor $HOME are defined"},
      {{},
       "!neither $XDG_CACHE_HOME nor $HOME are defined",
       "!neither $XDG_CACHE_HOME nor $HOME are defined"},
      {{{"HOME", ""}},
       "!neither $XDG_CACHE_HOME nor $HOME are defined",
       "!neither $XDG_CACHE_HOME nor $HOME are defined"},
  };
  auto text = [](const Result<std::string>& r) { return r ? *r : "!" + r.error().Message(); };
  for (const Case& c : cases) {
    EnvLookup env = MapEnv(c.vars);
    EXPECT_EQ(text(ToolCacheDir(env)), c.tool);
    EXPECT_EQ(text(UserCacheDir(env)), c.user);
  }
}

TEST(TrimTest, UnicodeSpace) {
  EXPECT_EQ(utf8::TrimSpace(" \t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(utf8::TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(utf8::TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is no space
  EXPECT_EQ(utf8::TrimSpace("x\xff"), "x\xff");
  EXPECT_EQ(utf8::TrimSpace("   "), "");
}

// [ENV] reads the real process environment.
TEST(ProcessEnvironTest, ListsASetVariable) {
  ::setenv("RV_CONFIG_TEST_SET", "v", 1);
  bool found = false;
  for (const std::string& e : ProcessEnviron()) found |= e == "RV_CONFIG_TEST_SET=v";
  EXPECT_TRUE(found);
  ::unsetenv("RV_CONFIG_TEST_SET");
}

}  // namespace
}  // namespace rv::config
