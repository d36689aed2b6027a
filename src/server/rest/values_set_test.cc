/*
 * Checks the row-list text for a table of inputs, covering casts in the first row only, quoting,
 * integer widths and real formatting. It also checks that each mismatch between a type name and a
 * value kind aborts with its message.
 */
#include "server/rest/values_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rv {
namespace {

using Rows = std::vector<std::vector<ValuesSetItem>>;

// In the unknown-type case the value 1 under "money" writes nothing, leaving "::money" in the
// first row and an empty slot before ",4" in the second.
TEST(ValuesSetTest, WritesRowsWithCastsInTheFirst) {
  const struct {
    const char* name;
    Rows rows;
    std::string want;
  } cases[] = {
      {"no rows", {}, ""},
      {"an empty row", {{}}, " ()"},
      {"int and text, two rows",
       {{{1, "int"}, {std::string("a"), "text"}}, {{2, "int"}, {std::string("b"), "text"}}},
       " (1::int,'a'::text),(2,'b')"},
      {"three rows",
       {{{int64_t{1}, "bigint"}}, {{int64_t{2}, "bigint"}}, {{int64_t{3}, "bigint"}}},
       " (1::bigint),(2),(3)"},
      {"integers of every width",
       {{{int8_t{-128}, "int"},
         {int16_t{-32768}, "int"},
         {std::numeric_limits<int32_t>::min(), "int"},
         {std::numeric_limits<int64_t>::min(), "bigint"}}},
       " (-128::int,-32768::int,-2147483648::int,-9223372036854775808::bigint)"},
      {"booleans", {{{true, "bool"}}, {{false, "bool"}}}, " (true::bool),(false)"},
      {"quotes doubled",
       {{{std::string("it's ''x''"), "text"}}, {{std::string("'"), "text"}}},
       " ('it''s ''''x'''''::text),('''')"},
      {"other quoted types",
       {{{std::string("017f22e2-79b0-7cc3-98c4-dc0c0c07398f"), "uuid"},
         {std::string(R"({"a":"b's"})"), "jsonb"},
         {std::string("2024-01-02 03:04:05"), "timestamp"}}},
       R"( ('017f22e2-79b0-7cc3-98c4-dc0c0c07398f'::uuid,'{"a":"b''s"}'::jsonb,)"
       R"('2024-01-02 03:04:05'::timestamp))"},
      {"reals: shortest at their width, no exponent",
       {{{0.1, "real"}, {0.1f, "real"}, {100.0, "real"}, {-2.5f, "real"}},
        {{1e21, "real"}, {1e-7, "real"}, {0.0, "real"}, {1.0f / 3.0f, "real"}}},
       " (0.1::real,0.1::real,100::real,-2.5::real),"
       "(1000000000000000000000,0.0000001,0,0.33333334)"},
      {"reals the database reads only as texts",
       {{{std::nan(""), "real"},
         {std::numeric_limits<double>::infinity(), "real"},
         {-std::numeric_limits<float>::infinity(), "real"}}},
       " ('NaN'::real,'Infinity'::real,'-Infinity'::real)"},
      {"unknown type: only the cast",
       {{{1, "money"}, {2, "int"}}, {{3, "money"}, {4, "int"}}},
       " (::money,2::int),(,4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsValuesSetWithTypedQuotes(c.rows), c.want);
  }
}

TEST(ValuesSetDeathTest, WrongKindsEndTheProcess) {
  // The threadsafe style re-runs the test binary in the child process for each death check, so the
  // child starts fresh instead of as a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    ValuesSetItem item;
    const char* message;
  } cases[] = {
      {{std::string("1"), "int"}, "wrong integer format"},
      {{uint64_t{1}, "bigint"}, "wrong integer format"},
      {{1.5, "int"}, "wrong integer format"},
      {{1, "real"}, "wrong floating point format"},
      {{std::string("1.5"), "real"}, "wrong floating point format"},
      {{1, "bool"}, "want bool, have int32"},
      {{int64_t{1}, "text"}, "want string, have int64"},
      {{ValuesSetItem::Value(), "uuid"}, "want string, have nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A single row makes the item the first row, so AppendValue runs before any cast is written.
    const Rows rows = {{c.item}};
    // EXPECT_DEATH matches the message as a regular expression against the child's standard error;
    // the literal 1 is an int32_t, which is why the bool case reports "have int32".
    EXPECT_DEATH(AsValuesSetWithTypedQuotes(rows), c.message);
  }
}

}  // namespace
}  // namespace rv
