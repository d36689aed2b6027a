// The faults a real database cannot be made to show: rows-affected reads,
// column names, closing and iteration failures, over FakeExecutor.
#include "server/db/ops.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/fake_executor.h"

namespace rv::db {
namespace {

using test_support::FakeExecutor;

template <typename T>
Result<void> Status(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

class DbOpsFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(); }

  std::shared_ptr<Organization> Org(std::string id) {
    auto o = std::make_shared<Organization>();
    o->ID = std::move(id);
    o->Name = "n";
    return o;
  }

  Context ctx_ = Context::Background();
  FakeExecutor ex_;
};

TEST_F(DbOpsFakeTest, RowsAffectedFailuresHaveTheirOwnTexts) {
  struct Case {
    std::string statement;
    std::function<Result<int64_t>()> run;
    std::string message;
  };
  auto o = Org("o1");
  const std::vector<Case> cases = {
      {"UPDATE \"organizations\" SET \"name\"=$1 WHERE \"id\"=$2",
       [&]() -> Result<int64_t> {
         auto u = o->Update(ctx_, ex_, ColumnChoice::Whitelist({"name"}));
         if (!u.ok()) return Fail(*u.error);
         return u.value;
       },
       "models: failed to get rows affected by update for organizations: boom"},
      {"DELETE FROM \"organizations\" WHERE \"id\"=$1", [&] { return o->Delete(ctx_, ex_); },
       "models: failed to get rows affected by delete for organizations: boom"},
      {"UPDATE \"organizations\" SET \"name\" = $1;",
       [&] {
         return Organizations().UpdateAll(ctx_, ex_, {{"name", std::string("x")}});
       },
       "models: unable to retrieve rows affected for organizations: boom"},
      {"DELETE FROM \"organizations\";", [&] { return Organizations().DeleteAll(ctx_, ex_); },
       "models: failed to get rows affected by deleteall for organizations: boom"},
      {"UPDATE \"organizations\" SET \"name\"=$1 WHERE (\"id\"=$2)",
       [&] {
         return UpdateAll(OrganizationSlice{o}, ctx_, ex_, {{"name", std::string("x")}});
       },
       "models: unable to retrieve rows affected all in update all organization: boom"},
      {"DELETE FROM \"organizations\" WHERE (\"id\"=$1)",
       [&] { return DeleteAll(OrganizationSlice{o}, ctx_, ex_); },
       "models: failed to get rows affected by deleteall for organizations: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    ex_.Answer(c.statement, FakeExecutor::Table{});
    ex_.FailRowsAffected(c.statement, Error("boom"));
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Cause()->Message(), "boom");
  }
  // The failed update stored nothing.
  EXPECT_EQ(TableOf<Organization>().state->update_cache.Size(), 0u);
}

TEST_F(DbOpsFakeTest, BindingFailuresCarryTheirTexts) {
  const std::string find = "select * from \"organizations\" where \"id\"=$1";
  const std::vector<std::string> names = {"id", "name", "not_a_field", "create_ts"};
  using Script = FakeExecutor::Script;
  struct Case {
    std::string what;
    Result<Script> answer;
    std::string message;  // empty: the record is found
  };
  const std::vector<Case> cases = {
      {"query fails", std::unexpected(Error("pq: down")),
       "models: unable to select from organizations: bind failed to execute query: pq: down"},
      {"no column names", Script{.rows = {{"o1"}}},
       "models: unable to select from organizations: bind failed to get column names: sql: the "
       "rows do not name their columns"},
      {"a row does not scan", Script{.columns = names, .rows = {{"o1", "n", "x", "garbage"}}},
       "models: unable to select from organizations: failed to bind pointers to obj: sql: Scan "
       "error on column index 3: converting \"garbage\" to time"},
      {"close fails after a read",
       Script{.columns = names,
              .rows = {{"o1", "n", "x", "2024-01-01 00:00:00+00"}},
              .close_error = Error("close boom")},
       "models: unable to select from organizations: failed to clean up rows in bind: close boom"},
      {"iteration fails", Script{.columns = names, .fail_at = 0, .row_error = Error("row boom")},
       "models: unable to select from organizations: error from rows in bind: row boom"},
      {"close fails after no row", Script{.columns = names, .close_error = Error("close boom")},
       "models: unable to select from organizations: error on rows.Close after bind error: close "
       "boom: sql: no rows in result set"},
      {"a column without a field is skipped",
       Script{.columns = names, .rows = {{"o1", "n", "x", "2024-01-01 00:00:00+00"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.answer) {
      ex_.Answer(find, *c.answer);
    } else {
      ex_.Answer(find, Result<FakeExecutor::Table>(std::unexpected(c.answer.error())));
    }
    auto r = FindOrganization(ctx_, ex_, "o1");
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
      EXPECT_EQ(r.value->Name, "n");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Message().starts_with(c.message)) << r.error->Message();
    EXPECT_NE(r.error->Kind(), ErrorKind::kNoRows);
  }

  // A failure after the first of several rows comes from the list binding.
  const std::string all = "SELECT \"organizations\".* FROM \"organizations\";";
  ex_.Answer(all, Script{.columns = std::vector<std::string>{"id"},
                         .rows = {{"o1"}, {"o2"}},
                         .fail_at = 1,
                         .row_error = Error("row boom")});
  auto list = Organizations().All(ctx_, ex_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error->Message(),
            "models: failed to assign all query results to Organization slice: error from rows in "
            "bind: row boom");
  EXPECT_TRUE(list.value.empty());
}

TEST_F(DbOpsFakeTest, AQueryObjectServesOneFinisher) {
  const std::string all = "SELECT \"organizations\".* FROM \"organizations\";";
  ex_.Answer(all, FakeExecutor::Script{.columns = std::vector<std::string>{"id"},
                                       .rows = {{"o1"}, {"o2"}}});
  auto q = Organizations();
  ASSERT_EQ(q.All(ctx_, ex_).value.size(), 2u);
  ASSERT_EQ(q.All(ctx_, ex_).value.size(), 2u);  // the same finisher again
  struct Case {
    std::string what;
    std::function<Result<void>()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one",
       [&]() -> Result<void> {
         auto r = q.One(ctx_, ex_);
         return r.ok() ? Result<void>() : Fail(*r.error);
       },
       "models: failed to execute a one query for organizations"},
      {"count", [&]() -> Result<void> { return Status(q.Count(ctx_, ex_)); },
       "models: failed to count organizations rows"},
      {"exists", [&]() -> Result<void> { return Status(q.Exists(ctx_, ex_)); },
       "models: failed to check if organizations exists"},
      {"update all",
       [&]() -> Result<void> {
         return Status(q.UpdateAll(ctx_, ex_, {{"name", std::string("x")}}));
       },
       "models: unable to update all for organizations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message + ": query object already run");
  }
  EXPECT_EQ(ex_.Calls().size(), 2u);  // nothing sent by the refused finishers
}

}  // namespace
}  // namespace rv::db
