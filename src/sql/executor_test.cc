/*
 * Exercises parameter texts, the column readers, QueryRow and the fake's fault hooks, with
 * FakeExecutor answering primed queries and OneCell feeding one column text to each reader. Most
 * tests are tables of input text against the value read or the failure expected, and several check
 * the exact scan error message. FakeExecutor keeps each call's parameters in text form, and a
 * query it was never given an answer for fails.
 */
#include "sql/executor.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/fake_executor.h"

namespace rv::sql {
namespace {

using test_support::FakeExecutor;

TEST(SqlExecutorTest, ParamsAndScans) {
  // NULL has no text, and a quote passes through untouched because parameters travel apart from
  // the statement text.
  EXPECT_EQ(ParamText(Value{}), std::nullopt);
  EXPECT_EQ(*ParamText(Value{int64_t{-2}}), "-2");
  EXPECT_EQ(*ParamText(Value{true}), "true");
  EXPECT_EQ(*ParamText(Value{std::string("a'b")}), "a'b");

  FakeExecutor db;
  // Three columns: a number, a NULL and a non-number, so column 1 tests NULL conversion and column
  // 2 is text that ScanInt64 rejects but ScanText accepts.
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
  // The int64 argument 1 was recorded as the text "1".
  EXPECT_EQ(db.Calls()[0].args[0], "1");
  // "other" was never answered, so the fake fails it.
  EXPECT_FALSE(db.Query(Context::Background(), "other", {}));
}

// A value the server gave is quoted as an excerpt, however long.
TEST(SqlExecutorTest, ScanErrorsQuoteTheValueAsAnExcerpt) {
  FakeExecutor db;
  // 1<<20 sevens plus "x" makes 1048577 bytes; the message keeps the first 120, an ellipsis and
  // the total size.
  const std::string big(1 << 20, '7');
  db.Answer("select n", FakeExecutor::Table{{big + "x", std::string("yes\n")}});
  auto rows = db.Query(Context::Background(), "select n", {});
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*(*rows)->Next());
  EXPECT_EQ(ScanInt64(**rows, 0).error().Message(),
            "sql: Scan error on column index 0: converting \"" + big.substr(0, 120) +
                "\u2026 (1048577 bytes in all)\" to int64");
  // The newline inside the value is escaped in the quoted excerpt.
  EXPECT_EQ(ScanBool(**rows, 1).error().Message(),
            "sql: Scan error on column index 1: converting \"yes\\n\" to bool");
}

// One row of one column, for the scan tables.
class OneCell : public Rows {
 public:
  // Next always succeeds and Column ignores its index, so readers see the cell at index 0 without
  // advancing.
  explicit OneCell(std::optional<std::string> cell) : cell_(std::move(cell)) {}
  Result<bool> Next() override { return true; }
  int ColumnCount() const override { return 1; }
  std::optional<std::string_view> Column(int) const override {
    if (!cell_) return std::nullopt;
    return std::string_view(*cell_);
  }
  void Close() override {}

 private:
  std::optional<std::string> cell_;
};

TEST(SqlExecutorTest, ScanOptionalTime) {
  struct Case {
    std::optional<std::string> text;
    bool ok;
    std::optional<std::string> rfc3339;  // the time read, in UTC
  };
  // Offsets are folded into UTC: 05:30 at +05:30 is midnight, 1890 at +05:53:28 shows an offset
  // with seconds, and -03 adds three hours. Infinities, BC, five-digit years, a missing offset,
  // the T/Z form, month 13, a bare dot and other date styles all fail.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"2024-03-01 10:20:30+00", true, "2024-03-01T10:20:30Z"},
      {"2024-03-01 10:20:30.5+00", true, "2024-03-01T10:20:30.5Z"},
      {"2024-03-01 10:20:30.123456+00", true, "2024-03-01T10:20:30.123456Z"},
      {"2024-03-01 05:30:00+05:30", true, "2024-03-01T00:00:00Z"},
      {"1890-01-01 00:00:00+05:53:28", true, "1889-12-31T18:06:32Z"},
      {"2024-03-01 10:20:30-03", true, "2024-03-01T13:20:30Z"},
      {"infinity", false, std::nullopt},
      {"-infinity", false, std::nullopt},
      {"0044-03-15 00:00:00+00 BC", false, std::nullopt},
      {"12024-03-01 10:20:30+00", false, std::nullopt},
      {"2024-03-01 10:20:30", false, std::nullopt},
      {"2024-03-01T10:20:30Z", false, std::nullopt},
      {"2024-13-01 10:20:30+00", false, std::nullopt},
      {"2024-03-01 10:20:30.+00", false, std::nullopt},
      {"01/03/2024 10:20:30 UTC", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("NULL"));
    const OneCell row(c.text);
    auto t = ScanOptionalTime(row, 0);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      // A failure quotes the whole input and names the type time.Time.
      EXPECT_EQ(t.error().Message(), Format("sql: Scan error on column index 0: converting %q to "
                                            "time.Time",
                                            *c.text));
      continue;
    }
    ASSERT_EQ(t->has_value(), c.rfc3339.has_value());
    if (!c.rfc3339) continue;
    Time utc = **t;
    // Zeroing the offset makes the formatted text end in Z, as the expected strings do.
    utc.offset_seconds = 0;
    EXPECT_EQ(*FormatRFC3339(utc, Fraction::kTrimmed), *c.rfc3339);
  }
}

TEST(SqlExecutorTest, ScanTextArray) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string> text;
    bool ok;
    std::optional<List> elements;
  };
  // Quoted elements keep commas, escaped quotes, backslashes, the word NULL, empty text, a leading
  // space and braces. An unquoted NULL in any case, an empty element, an open quote, text after a
  // closing quote, nesting, explicit bounds and missing braces fail.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"{}", true, List{}},
      {"{a}", true, List{"a"}},
      {R"({"a,b","q\"x","back\\slash","NULL",""," sp","{br}",ф})", true,
       List{"a,b", "q\"x", "back\\slash", "NULL", "", " sp", "{br}", "ф"}},
      {"{a,NULL}", false, std::nullopt},
      {"{a,null}", false, std::nullopt},
      {"{a,}", false, std::nullopt},
      {R"({"a)", false, std::nullopt},
      {R"({"a"b})", false, std::nullopt},
      {"{{a},{b}}", false, std::nullopt},
      {"[0:1]={a,b}", false, std::nullopt},
      {"a,b", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("NULL"));
    const OneCell row(c.text);
    auto list = ScanTextArray(row, 0);
    ASSERT_EQ(list.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*list, c.elements);
    }
  }
  // NULL and empty text stay apart.
  EXPECT_EQ(*ScanOptionalText(OneCell(std::nullopt), 0), std::nullopt);
  EXPECT_EQ(*ScanOptionalText(OneCell(""), 0), "");
}

// The elements with their NULLs: an unquoted NULL in any case is absent, a
// quoted one is the text; what is no one-dimensional array reads as nothing.
TEST(SqlExecutorTest, TextArrayElementsKeepNullElementsApart) {
  using Elements = std::vector<std::optional<std::string>>;
  struct Case {
    std::string text;
    std::optional<Elements> elements;
  };
  // "{NULLS}" is an ordinary element, because only the exact word, in any case, reads as NULL. A
  // trailing comma or nesting gives nothing.
  const Case cases[] = {
      {"{}", Elements{}},
      {"{NULL}", Elements{std::nullopt}},
      {"{a,NULL,nUlL}", Elements{"a", std::nullopt, std::nullopt}},
      {R"({"NULL",NULL,"null",""})", Elements{"NULL", std::nullopt, "null", ""}},
      {"{NULLS}", Elements{"NULLS"}},
      {"{NULL,}", std::nullopt},
      {"{{NULL}}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTextArrayElements(c.text), c.elements);
  }
}

TEST(SqlExecutorTest, FakeFaultsAndBatches) {
  FakeExecutor db;
  db.Answer("insert", FakeExecutor::Table{{std::string("1")}});
  // The statement itself succeeds; only its rows-affected count is made to fail.
  db.FailRowsAffected("insert", Error("no count"));
  auto exec = db.Exec(Context::Background(), "insert", {});
  ASSERT_TRUE(exec);
  // Exec still succeeds, and the failure appears only through RowsAffected.
  EXPECT_EQ(exec->RowsAffected().error().Message(), "no count");

  db.Answer("one", FakeExecutor::Table{{std::string("x")}});
  // Statement 1 was never answered, so the batch stops there: the callback sees index 0 with one
  // affected row and never index 2.
  const Statement batch[] = {{"one", {}}, {"missing", {}}, {"one", {}}};
  std::vector<size_t> seen;
  auto run = db.ExecBatch(Context::Background(), batch, [&](size_t i, int64_t n) -> Result<void> {
    EXPECT_EQ(n, 1);
    seen.push_back(i);
    return {};
  });
  EXPECT_FALSE(run);
  EXPECT_EQ(seen, std::vector<size_t>{0});
}

TEST(SqlExecutorTest, ScanBool) {
  struct Case {
    std::optional<std::string> text;
    std::optional<bool> value;  // nothing: a scan error
  };
  // Only t/true/f/false convert; "1" and NULL are scan errors.
  const Case cases[] = {
      {"t", true},      {"true", true},      {"f", false},
      {"false", false}, {"1", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("NULL"));
    const OneCell row(c.text);
    auto v = ScanBool(row, 0);
    if (c.value) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().Message().starts_with("sql: Scan error on column index 0: "));
    }
  }
}

TEST(SqlExecutorTest, QueryRowGivesTheFirstRowOrTheNoRowsError) {
  FakeExecutor db;
  db.Answer("two", FakeExecutor::Table{{std::string("a")}, {std::string("b")}});
  db.Answer("none", FakeExecutor::Table{});
  db.Answer("fails", Result<FakeExecutor::Table>(std::unexpected(Error("pq: down"))));
  // The rows are positioned on the first row, "a"; the second row is never read.
  auto row = QueryRow(db, Context::Background(), "two", {});
  ASSERT_TRUE(row);
  EXPECT_EQ(*ScanText(**row, 0), "a");

  auto none = QueryRow(db, Context::Background(), "none", {});
  ASSERT_FALSE(none);
  // An empty result gives the no-rows kind with its exact message and no cause, so the error is
  // not wrapped.
  EXPECT_EQ(none.error().Kind(), ErrorKind::kNoRows);
  EXPECT_EQ(none.error().Message(), kNoRowsMessage);
  EXPECT_EQ(none.error().Cause(), nullptr);

  auto fails = QueryRow(db, Context::Background(), "fails", {});
  ASSERT_FALSE(fails);
  // A failing query keeps its own message and kind and is not turned into no-rows.
  EXPECT_EQ(fails.error().Message(), "pq: down");
  EXPECT_EQ(fails.error().Kind(), ErrorKind::kOther);
}

}  // namespace
}  // namespace rv::sql
