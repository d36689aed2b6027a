#include "base/lang.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(NormalizeLangTest, MapsAliasesThenFoldsThenUpperCases) {
  const struct {
    std::string_view name, want;
  } cases[] = {
      // Exact aliases.
      {"C", "CXX"},
      {"C_Cpp", "CXX"},
      {"C#", "CSHARP"},
      {"cs", "CSHARP"},
      {"go", "GO"},
      {"JavaScript", "JAVASCRIPT"},
      {"VB", "VISUALBASIC"},
      // Equal under case folding.
      {"c", "CXX"},
      {"c_cpp", "CXX"},
      {"kotlin", "KOTLIN"},
      {"cS", "CSHARP"},
      {"PYTHON", "PYTHON"},
      {"visualbasic", "VISUALBASIC"},
      {"jAVAsCRIPT", "JAVASCRIPT"},
      {"\u212Aotlin", "KOTLIN"},  // KELVIN SIGN folds to k
      // Outside the table: upper case, code point by code point.
      {"rust", "RUST"},
      {"c++", "C++"},
      {"objective-c", "OBJECTIVE-C"},
      {"ёжик", "ЁЖИК"},
      {"straße", "STRAßE"},  // per code point: ß has no single upper-case form
      {"", ""},
      {"a\xff"
       "b",
       "A\xff"
       "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeLang(c.name), c.want);
  }
}

}  // namespace
}  // namespace rv
