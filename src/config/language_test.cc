#include "config/language.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/format.h"
#include "config/localized_text.h"
#include "support/config/language.h"

namespace rv::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TEST(DetectLanguageTest, LocaleTable) {
  struct Case {
    Vars vars;
    std::string want;  // "!" for the error
  } cases[] = {
      {{{"LC_ALL", "ru_RU.UTF-8"}}, "ru"},
      {{{"LC_ALL", "ru-RU"}}, "ru"},
      {{{"LC_ALL", "en_US.UTF-8"}}, "en"},
      {{{"LC_ALL", "ru"}}, "ru"},
      {{{"LC_ALL", "RU_ru"}}, "RU"},
      {{{"LC_ALL", "C.UTF-8"}}, "C"},
      {{{"LC_ALL", "de.UTF-8_x"}}, "de"},
      {{{"LC_ALL", ""}, {"LANG", "ru"}}, "ru"},
      {{{"LANG", "ru_RU.KOI8-R"}}, "ru"},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, "en"},
      {{}, "!"},
      {{{"LC_ALL", ""}, {"LANG", ""}}, "!"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = DetectLanguage(MapEnv(c.vars));
    if (c.want == "!") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "Could not detect Language");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SelectLanguageTest, LocaleThenTrovirLang) {
  struct Case {
    Vars vars;                         // the locale variables
    std::vector<std::string> environ;  // the entries walked for TROVIR_LANG
    std::string want;
  } cases[] = {
      {{{"LC_ALL", "ru_RU.UTF-8"}}, {}, "ru"},
      {{{"LC_ALL", ""}, {"LANG", "ru"}}, {}, "ru"},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, {}, "en"},
      {{}, {}, "en"},
      {{{"LC_ALL", "RU_ru"}}, {}, "en"},
      {{}, {"trovir_lang=RU"}, "ru"},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "en"}}, {"Trovir_Lang=Ru"}, "ru"},
      {{{"LC_ALL", "ru_RU.UTF-8"}}, {"TROVIR_LANG=en"}, "en"},
      {{{"LC_ALL", "ru_RU.UTF-8"}}, {"TROVIR_LANG=de"}, "en"},
      {{{"LC_ALL", "ru_RU.UTF-8"}}, {"TROVIR_LANG="}, "en"},
      {{{"LC_ALL", "ru_RU.UTF-8"}}, {"TROVIR_LANG"}, "en"},
      {{{"LC_ALL", "ru_RU.UTF-8"}}, {"TROVIR_LANG=ru_RU"}, "en"},
      // The value ends at a further "=".
      {{}, {"TROVIR_LANG=ru=x"}, "ru"},
      // The first entry decides alone.
      {{}, {"PATH=/bin", "trovir_lang=ru", "TROVIR_LANG=en"}, "ru"},
      {{{"LC_ALL", "ru"}}, {"TROVIR_LANG=en", "trovir_lang=ru"}, "en"},
      // Names are compared after Unicode upper-casing: dotless i upper-cases to I.
      {{}, {"TROV\xC4\xB1R_LANG=ru"}, "ru"},
      {{}, {"TROVIR_LANGX=ru", "XTROVIR_LANG=ru"}, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%v", c.environ));
    EXPECT_EQ(SelectLanguage(MapEnv(c.vars), c.environ), c.want);
  }
}

TEST(LocalizedTextTest, PicksTheMemberAtEachUse) {
  SetCurrentLanguageForTesting("");
  EXPECT_EQ(CurrentLanguage(), "");
  const LocalizedText& t = text::kShowHelp;
  EXPECT_EQ(t.Get(), "Show help");
  SetCurrentLanguageForTesting("ru");
  EXPECT_EQ(t.Get(), "Показать справку");
  EXPECT_EQ(Format(text::kLogFileLocation.Get(), "/tmp/x.log"), "Путь к лог файлу /tmp/x.log");
  EXPECT_EQ(Format("%v", text::kShowHelp), "Показать справку");
  SetCurrentLanguageForTesting("en");
  EXPECT_EQ(t.Get(), "Show help");
  EXPECT_EQ(text::kAll.size(), 15u);
  EXPECT_EQ(text::kAll.front()->en, "Valid user name");
  EXPECT_EQ(text::kAll.back()->ru, "Режим перезаписи: none, force, last");
  SetCurrentLanguageForTesting("");
}

// [PROC][ENV] LanguageStartUp reads the real environment, in a child process.
void StartUpInChild(const std::vector<std::pair<std::string, std::string>>& vars) {
  ::clearenv();
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  LanguageStartUp();
  std::fprintf(stderr, "lang=%s\n", std::string(CurrentLanguage()).c_str());
  std::_Exit(0);
}

TEST(StartUpTest, ProcessEnvironment) {
  EXPECT_EXIT(StartUpInChild({{"LC_ALL", "ru_RU.UTF-8"}}), testing::ExitedWithCode(0), "lang=ru");
  EXPECT_EXIT(StartUpInChild({}), testing::ExitedWithCode(0), "lang=en");
  EXPECT_EXIT(StartUpInChild({{"LANG", "en_US.UTF-8"}, {"trovir_lang", "RU"}}),
              testing::ExitedWithCode(0), "lang=ru");
  EXPECT_EXIT(StartUpInChild({{"LC_ALL", "ru_RU.UTF-8"}, {"TROVIR_LANG", "fr"}}),
              testing::ExitedWithCode(0), "lang=en");
}

}  // namespace
}  // namespace rv::config
