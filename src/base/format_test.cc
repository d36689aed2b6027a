#include "base/format.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace rv {
namespace {

TEST(FormatTest, PlainFormsAndVerbs) {
  const Error err("boom");
  const std::vector<std::string> list = {"a", "b"};
  const std::optional<int> none;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%v|%s|%d", "text", std::string("s"), 42), "text|s|42"},
      {Format("%v %v", -7, uint64_t{18446744073709551615u}), "-7 18446744073709551615"},
      {Format("%v", err), "boom"},
      {Format("%+v", err), "boom"},
      {Format("%v", list), "[a b]"},
      {Format("%q", list), R"(["a" "b"])"},
      {Format("%v", none), "<nil>"},
      {Format("%v", nullptr), "<nil>"},
      {Format("%v", true), "true"},
      {Format("%q", "a\"b\n\x01я"), R"("a\"b\n\x01я")"},
      {Format("%q", std::string("\xff")), R"("\xff")"},
      {Format("%x", "hi"), "6869"},
      {Format("%x|%X", 255, 255), "ff|FF"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%v %v %v", 1.5, 1e6, 0.0001), "1.5 1e+06 0.0001"},
      {Format("%v", 123456.0), "123456"},
      {Format("%.3s", "абвг"), "абв"},
      {Format("%T %T %T", 1, "x", uint64_t{1}), "int string uint64"},
      {Format("100%%"), "100%"},
      {Format("100%% %v", 1), "100% 1"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%v %v", 1), "1 %!v(MISSING)"},
      {Format("%v", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%s", nullptr), "%!s(<nil>)"},
      {Format("{{date}} %v", 1), "{{date}} 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfWrapsTheCauseOfW) {
  Error inner = Error("no rows").WithKind(ErrorKind::kNoRows);
  Error outer = Errorf("cannot login to server %w", inner);
  EXPECT_EQ(outer.Message(), "cannot login to server no rows");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "no rows");
  EXPECT_TRUE(outer.Is(ErrorKind::kNoRows));
  EXPECT_EQ(Errorf("x %v", inner).Cause(), nullptr);
}

TEST(ErrorTest, JoinPrintsPartsByLineFeedsAndSplitsAgain) {
  Error joined = Error::Join({Error("a"), Error("b").WithKind(ErrorKind::kNotFound)});
  EXPECT_EQ(joined.Message(), "a\nb");
  ASSERT_EQ(joined.Parts().size(), 2u);
  EXPECT_EQ(joined.Parts()[1].Message(), "b");
  EXPECT_TRUE(joined.Is(ErrorKind::kNotFound));
  EXPECT_EQ(Error::Join({Error("only")}).Parts().size(), 1u);
}

TEST(ErrorTest, FindGivesTheErrorOfTheKindThroughCausesAndParts) {
  const Error fatal("cannot go on", ErrorKind::kFatal);
  const Error wrapped = Errorf("outer: %w", Errorf("middle: %w", fatal));
  const Error joined = Error::Join({Error("a"), Errorf("b: %w", fatal)});
  for (const Error* e : {&fatal, &wrapped, &joined}) {
    SCOPED_TRACE(e->Message());
    const Error* found = e->Find(ErrorKind::kFatal);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Message(), "cannot go on");
    EXPECT_TRUE(e->Is(ErrorKind::kFatal));
  }
  // The outermost error of the kind is found first.
  const Error twice = Errorf("again: %w", wrapped).WithKind(ErrorKind::kFatal);
  EXPECT_EQ(twice.Find(ErrorKind::kFatal), &twice);
  // A %v operand is no cause: its kind is not looked at.
  EXPECT_EQ(Errorf("x %v", fatal).Find(ErrorKind::kFatal), nullptr);
  EXPECT_EQ(wrapped.Find(ErrorKind::kNotFound), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd %d", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  const int h = RV_TRY(Half(v));
  return RV_TRY(Half(h));
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd 3");
}

}  // namespace
}  // namespace rv
