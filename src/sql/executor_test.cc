#include "sql/executor.h"

#include <gtest/gtest.h>

#include "support/fake_executor.h"

namespace rv::sql {
namespace {

using test_support::FakeExecutor;

TEST(SqlExecutorTest, ParamsAndScans) {
  EXPECT_EQ(ParamText(Value{}), std::nullopt);
  EXPECT_EQ(*ParamText(Value{int64_t{-2}}), "-2");
  EXPECT_EQ(*ParamText(Value{true}), "true");
  EXPECT_EQ(*ParamText(Value{std::string("a'b")}), "a'b");

  FakeExecutor db;
  db.Answer("select n", FakeExecutor::Table{{std::string("42"), std::nullopt, std::string("x")}});
  const Value args[] = {int64_t{1}};
  auto rows = db.Query(Context::Background(), "select n", args);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*(*rows)->Next());
  EXPECT_EQ(*ScanUint64(**rows, 0), 42u);
  EXPECT_EQ(ScanUint64(**rows, 1).error().Message(),
            "sql: Scan error on column index 1: converting NULL to uint64 is unsupported");
  EXPECT_FALSE(ScanInt64(**rows, 2));
  EXPECT_EQ(*ScanText(**rows, 2), "x");
  EXPECT_FALSE(*(*rows)->Next());
  ASSERT_EQ(db.Calls().size(), 1u);
  EXPECT_EQ(db.Calls()[0].args[0], "1");
  EXPECT_FALSE(db.Query(Context::Background(), "other", {}));
}

}  // namespace
}  // namespace rv::sql
