// The faults a real database cannot be made to show: rows-affected reads,
// column names, closing and iteration failures, over FakeExecutor.
#include "server/db/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/call_stack.h"
#include "server/db/hooks.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "support/fake_executor.h"

namespace rv::db {
namespace {

using test_support::FakeExecutor;

// Drops a result's value and keeps only its error, so finishers of different result types fit one
// `Result<void>` case signature.
template <typename T>
Result<void> Status(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// `SetUp` runs `StartUp()` before each test. Each test gets a fresh fixture, so `ex_` starts with
// no scripted answers and no recorded calls.
class DbOpsFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(); }

  // A shared organization with the given id and the name "n". The shared pointer is what lists and
  // the record operations take.
  std::shared_ptr<Organization> Org(std::string id) {
    auto o = std::make_shared<Organization>();
    o->ID = std::move(id);
    o->Name = "n";
    return o;
  }

  Context ctx_ = Context::Background();
  FakeExecutor ex_;
};

// Each operation's rows-affected failure is wrapped in its own message, and the executor's error
// stays reachable as the cause.
TEST_F(DbOpsFakeTest, RowsAffectedFailuresHaveTheirOwnTexts) {
  struct Case {
    std::string statement;
    std::function<Result<int64_t>()> run;
    std::string message;
  };
  auto o = Org("o1");
  // The expected statement texts differ in spacing, parentheses and the trailing semicolon,
  // because each operation builds its own SQL. The fake is scripted per exact text.
  const std::vector<Case> cases = {
      {"UPDATE \"organizations\" SET \"name\"=$1 WHERE \"id\"=$2",
       [&]() -> Result<int64_t> {
         // `Update` reports through `ok()`, `error` and `value` rather than a `Result`, so it is
         // converted here to fit the case signature.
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
    // The statement needs an answer for the query itself to succeed. The failure injected next
    // only hits the later rows-affected read.
    ex_.Answer(c.statement, FakeExecutor::Table{});
    ex_.FailRowsAffected(c.statement, Error("boom"));
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // The "boom" text is both the tail of the message and the message of the held cause. This
    // checks wrapping rather than string concatenation.
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Cause()->Message(), "boom");
  }
  // The failed update stored nothing.
  EXPECT_EQ(TableOf<Organization>().state->update_cache.Size(), 0u);
}

// `FindOrganization`'s binding has a distinct message for each fault: the query, the column names,
// a scan, closing the rows, and iteration. A result column with no matching field is not a fault.
TEST_F(DbOpsFakeTest, BindingFailuresCarryTheirTexts) {
  const std::string find = "select * from \"organizations\" where \"id\"=$1";
  // "not_a_field" has no record field. The fourth column, `create_ts`, is index 3, which is the
  // index the scan-error case names.
  const std::vector<std::string> names = {"id", "name", "not_a_field", "create_ts"};
  using Script = FakeExecutor::Script;
  struct Case {
    std::string what;
    Result<Script> answer;
    // A prefix of the error is compared rather than the whole message, since later text (such as
    // the time type's name) is not pinned here.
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
    // `Answer` takes either a script or a table result. A failed table result makes the query
    // itself fail, which is the "query fails" case.
    if (c.answer) {
      ex_.Answer(find, *c.answer);
    } else {
      ex_.Answer(find, Result<FakeExecutor::Table>(std::unexpected(c.answer.error())));
    }
    auto r = FindOrganization(ctx_, ex_, "o1");
    // An empty expected message marks the success case. The name "n" comes from the scripted row,
    // not from any earlier record.
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
      EXPECT_EQ(r.value->Name, "n");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Message().starts_with(c.message)) << r.error->Message();
    // Even "close fails after no row", whose text ends with the no-rows message, must not report
    // `kNoRows`. The close failure takes precedence, so callers do not treat it as a plain miss.
    EXPECT_NE(r.error->Kind(), ErrorKind::kNoRows);
  }

  // A failure after the first of several rows comes from the list binding.
  const std::string all = "SELECT \"organizations\".* FROM \"organizations\";";
  // Two rows with iteration failing at index 1: the first row is read before the failure.
  ex_.Answer(all, Script{.columns = std::vector<std::string>{"id"},
                         .rows = {{"o1"}, {"o2"}},
                         .fail_at = 1,
                         .row_error = Error("row boom")});
  auto list = Organizations().All(ctx_, ex_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error->Message(),
            "models: failed to assign all query results to Organization slice: error from rows in "
            "bind: row boom");
  // Although one row was read, `All` returns no partial list with its error.
  EXPECT_TRUE(list.value.empty());
}

// A query object serves one kind of finisher. Repeating the finisher it already ran is allowed,
// and every other finisher is refused before sending anything.
TEST_F(DbOpsFakeTest, AQueryObjectServesOneFinisher) {
  const std::string all = "SELECT \"organizations\".* FROM \"organizations\";";
  ex_.Answer(all, FakeExecutor::Script{.columns = std::vector<std::string>{"id"},
                                       .rows = {{"o1"}, {"o2"}}});
  auto q = Organizations();
  ASSERT_EQ(q.All(ctx_, ex_).value.size(), 2u);
  // A second `All` on the same object still sends and reads both rows.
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
         // `One` reports through `ok()` and `error` like `Update`, so it is converted to
         // `Result<void>` by hand instead of through `Status`.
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
    // Each refusal keeps its finisher's own wrap and appends the same cause text.
    EXPECT_EQ(r.error().Message(), c.message + ": query object already run");
  }
  // The two calls are the two `All` runs, so none of the four refused finishers reached the
  // executor.
  EXPECT_EQ(ex_.Calls().size(), 2u);  // nothing sent by the refused finishers
}

// The rows a scripted answer gives, read from the held query's own rows.
Result<std::string> FirstColumns(sql::Rows& rows, bool positioned) {
  std::string out;
  // `more` starts as `positioned`, so rows already on their first row (as from `QueryRow`) are
  // read before any `Next`. After the first pass `more` is false and each further row needs
  // `Next`. Unpositioned rows "o1","o2" give "o1,o2".
  for (bool more = positioned;; more = false) {
    // `RV_TRY` returns `Next`'s error from this helper. A false `Next` ends the loop.
    if (!more && !RV_TRY(rows.Next())) break;
    // A null first column is shown as "NULL", and entries after the first are preceded by a comma.
    out += (out.empty() ? "" : ",") + std::string(rows.Column(0).value_or("NULL"));
  }
  return out;
}

TEST_F(DbOpsFakeTest, HeldQueryOperationsRunTheQueryAsItStands) {
  // The finishers' changes (One's LIMIT 1, Count's select list) are not
  // made: the statement is the held query's.
  const std::string statement =
      "SELECT \"organizations\".* FROM \"organizations\" WHERE (name = $1) LIMIT 5;";
  using Script = FakeExecutor::Script;
  ex_.Answer(statement, Script{.columns = std::vector<std::string>{"id", "name"},
                               .rows = {{"o1", "n"}, {"o2", "n"}}});
  struct Case {
    std::string what;
    std::function<Result<std::string>(organizationQuery&)> run;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"query",
       [&](organizationQuery& q) -> Result<std::string> {
         // `Query` hands back rows before the first row, whereas `QueryRow` below hands back rows
         // already on it. That is why only the first is read through `FirstColumns`.
         auto rows = RV_TRY(q.Query(ctx_, ex_));
         return FirstColumns(*rows, false);
       },
       "o1,o2"},
      {"query row",
       [&](organizationQuery& q) -> Result<std::string> {
         auto rows = RV_TRY(q.QueryRow(ctx_, ex_));
         return std::string(rows->Column(0).value_or("NULL"));
       },
       "o1"},
      {"exec",
       [&](organizationQuery& q) -> Result<std::string> {
         const sql::ExecResult done = RV_TRY(q.Exec(ctx_, ex_));
         // The expected "2" equals the scripted row count: the rows-affected read reports the two
         // scripted rows.
         return std::to_string(RV_TRY(done.RowsAffected()));
       },
       "2"},
      {"bind a record",
       [&](organizationQuery& q) -> Result<std::string> {
         Organization o;
         // `Description` is not among the result columns, so binding leaves its value alone, as
         // the expected "kept" shows.
         o.Description = "kept";  // no result column: keeps its value
         RV_TRY(q.Bind(ctx_, ex_, o));
         return o.ID + " " + o.Name + " " + o.Description.value_or("NULL");
       },
       "o1 n kept"},
      {"bind a list",
       [&](organizationQuery& q) -> Result<std::string> {
         // The list starts with an "old" record. The expected "o1,o2" shows binding replaces the
         // list's contents instead of appending.
         OrganizationSlice list = {Org("old")};
         RV_TRY(q.Bind(ctx_, ex_, list));
         std::string ids;
         for (const auto& o : list) ids += (ids.empty() ? "" : ",") + o->ID;
         return ids;
       },
       "o1,o2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = ex_.Calls().size();
    // The `?` placeholder becomes `$1` with the argument "n". Each case gets a fresh object but
    // runs it twice, so held operations, unlike finishers, may repeat on one object.
    auto q = Organizations({qm::Where("name = ?", Args("n")), qm::Limit(5)});
    auto read = c.run(q);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, c.read);
    // Run again, the held statement is sent again.
    ASSERT_TRUE(c.run(q));
    // Both runs are counted and both sent the same held statement and arguments.
    ASSERT_EQ(ex_.Calls().size(), before + 2);
    for (size_t i = before; i < before + 2; ++i) {
      EXPECT_EQ(ex_.Calls()[i].query, statement);
      EXPECT_EQ(ex_.Calls()[i].args, (std::vector<std::optional<std::string>>{"n"}));
    }
  }
}

// `All`, `Bind` and `Exec` share `All`'s statement, so after `All` the other two still run.
// Finishers that would change the statement are refused once the object has run.
TEST_F(DbOpsFakeTest, HeldQueryOperationsShareAllsStatementAndRefuseOtherFinishers) {
  const std::string all = "SELECT \"organizations\".* FROM \"organizations\";";
  ex_.Answer(all,
             FakeExecutor::Script{.columns = std::vector<std::string>{"id"}, .rows = {{"o1"}}});
  auto q = Organizations();
  ASSERT_TRUE(q.All(ctx_, ex_).ok());
  OrganizationSlice list;
  // The list binding is allowed after `All` and fills `list` from the same one-row script.
  ASSERT_TRUE(q.Bind(ctx_, ex_, list));
  ASSERT_TRUE(q.Exec(ctx_, ex_));
  EXPECT_EQ(list.size(), 1u);
  for (const auto& call : ex_.Calls()) EXPECT_EQ(call.query, all);

  // Run as held first, the query has no LIMIT 1 for One nor a count.
  auto held = Organizations();
  ASSERT_TRUE(held.Query(ctx_, ex_));
  // `sent` marks the count after the held `Query`. Everything refused later must leave it
  // unchanged.
  const size_t sent = ex_.Calls().size();
  auto one = held.One(ctx_, ex_);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error->Message(),
            "models: failed to execute a one query for organizations: query object already run");
  auto count = held.Count(ctx_, ex_);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(),
            "models: failed to count organizations rows: query object already run");
  // And after another finisher the held operations are refused alike.
  auto counted = Organizations();
  // Only `counted.Count` sends, which is the one call over `sent` checked below.
  ex_.Answer("SELECT COUNT(*) FROM \"organizations\";", FakeExecutor::Table{{"1"}});
  ASSERT_TRUE(counted.Count(ctx_, ex_));
  Organization o;
  auto bound = counted.Bind(ctx_, ex_, o);
  ASSERT_FALSE(bound);
  // Unlike the finishers' refusals, a held operation's refusal has no operation wrap.
  EXPECT_EQ(bound.error().Message(), "query object already run");
  EXPECT_EQ(ex_.Calls().size(), sent + 1);

  // A query type that holds no query sends nothing.
  organizationQuery none;
  auto rows = none.Query(ctx_, ex_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "no query");
  EXPECT_EQ(ex_.Calls().size(), sent + 1);
}

// When binding fails, the caller's record keeps its prior values and the caller's list keeps its
// prior entries.
TEST_F(DbOpsFakeTest, BindingIntoACallersRecordOrListLeavesItAsItWasOnFailure) {
  const std::string statement = "SELECT \"organizations\".* FROM \"organizations\";";
  using Script = FakeExecutor::Script;
  const std::vector<std::string> names = {"id", "create_ts"};
  struct Case {
    std::string what;
    Script answer;
    std::string message;
    bool no_rows = false;
  };
  const std::vector<Case> cases = {
      {"no row", Script{.columns = names}, "sql: no rows in result set", true},
      {"a row does not scan", Script{.columns = names, .rows = {{"o9", "garbage"}}},
       "failed to bind pointers to obj: sql: Scan error on column index 1: converting "
       "\"garbage\" to time.Time"},
      {"the second row fails",
       Script{.columns = names,
              .rows = {{"o9", "2024-01-01 00:00:00+00"}},
              .fail_at = 1,
              .row_error = Error("row boom")},
       "error from rows in bind: row boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex_.Answer(statement, c.answer);
    // The record starts with id "o1" and a default creation time. Both must survive the failed
    // bind, including a scan that fails on the second column after the id was read.
    Organization o = *Org("o1");
    auto bound = Organizations().Bind(ctx_, ex_, o);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().Message(), c.message);
    // Only the empty result is tagged `kNoRows`. A scan or iteration failure is not.
    EXPECT_EQ(bound.error().Kind() == ErrorKind::kNoRows, c.no_rows);
    EXPECT_EQ(o.ID, "o1");
    EXPECT_EQ(o.CreateTS, Time());
    // An empty result binds a list as empty without error, so only the failing scripts are checked
    // for lists.
    if (c.no_rows) continue;  // no rows is no failure for a list
    OrganizationSlice list = {Org("o1")};
    const auto held = list[0];
    ASSERT_FALSE(Organizations().Bind(ctx_, ex_, list));
    ASSERT_EQ(list.size(), 1u);
    // Pointer equality: the very same shared record is kept, not a copy with equal fields.
    EXPECT_EQ(list[0], held);
  }
}

// A held `UpdateAll` rebuilds its statement and arguments from each map it is given. No earlier
// map's columns or values leak into a later call.
TEST_F(DbOpsFakeTest, UpdateAllAgainWithAnotherMapSendsThatMapsValues) {
  struct Case {
    std::string what;
    M first, second;
    std::string second_statement;
    std::vector<std::optional<std::string>> second_args;
  };
  const std::vector<Case> cases = {
      {"the same map: the first statement again",
       {{"name", std::string("a")}},
       {{"name", std::string("a")}},
       "UPDATE \"organizations\" SET \"name\" = $1 WHERE (id <> $2);",
       {"a", "o1"}},
      {"other values",
       {{"name", std::string("a")}},
       {{"name", std::string("b")}},
       "UPDATE \"organizations\" SET \"name\" = $1 WHERE (id <> $2);",
       {"b", "o1"}},
      {"other columns",
       {{"name", std::string("a")}, {"short_name", std::string("s")}},
       {{"description", sql::Value()}},
       "UPDATE \"organizations\" SET \"description\" = $1 WHERE (id <> $2);",
       {std::nullopt, "o1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All three possible statement texts are answered, since the cases vary which columns the maps
    // set.
    for (const char* text :
         {"UPDATE \"organizations\" SET \"name\" = $1 WHERE (id <> $2);",
          "UPDATE \"organizations\" SET \"name\" = $1, \"short_name\" = $2 "
          "WHERE (id <> $3);",
          "UPDATE \"organizations\" SET \"description\" = $1 WHERE (id <> $2);"}) {
      ex_.Answer(text, FakeExecutor::Table{});
    }
    // The WHERE argument "o1" follows the SET values in the arguments, so its placeholder number
    // is the SET column count plus one.
    auto q = Organizations({qm::Where("id <> ?", Args("o1"))});
    ASSERT_TRUE(q.UpdateAll(ctx_, ex_, c.first));
    const auto first = ex_.Calls().back();
    ASSERT_TRUE(q.UpdateAll(ctx_, ex_, c.second));
    EXPECT_EQ(ex_.Calls().back().query, c.second_statement);
    EXPECT_EQ(ex_.Calls().back().args, c.second_args);
    // The first map once more: its own values, not the second's.
    ASSERT_TRUE(q.UpdateAll(ctx_, ex_, c.first));
    EXPECT_EQ(ex_.Calls().back().query, first.query);
    EXPECT_EQ(ex_.Calls().back().args, first.args);
  }
}

// Records of a table keyed 0..n-1 (texts "k0"... for a text key), with the
// pointers the list operations take.
struct KeyedRecords {
  // `t.make()` builds each record type-erased, and `t.field` yields a pointer to the key field
  // inside the record. String keys become "k0", "k1" and so on, int64 keys become 0, 1 and so on,
  // and other field types are left unset.
  KeyedRecords(const TableDesc& t, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      owned.push_back(t.make());
      for (int k : t.keys) {
        std::visit(
            [&](auto* f) {
              using V = std::remove_cvref_t<decltype(*f)>;
              if constexpr (std::is_same_v<V, std::string>) *f = "k" + std::to_string(i);
              if constexpr (std::is_same_v<V, int64_t>) *f = static_cast<int64_t>(i);
            },
            t.field(owned.back().get(), k));
      }
      // `owned` keeps the records alive. `pointers` are the raw handles the slice operations take,
      // valid only while `owned` holds them.
      pointers.push_back(owned.back().get());
    }
  }
  std::vector<std::shared_ptr<void>> owned;
  std::vector<void*> pointers;
};

// The list operations keep one key condition per record up to the last
// size whose parameters (keys and changes) fit one statement; one more
// record sends one statement whose keys are one array parameter, cast to
// the key's array type where the key is no text.
TEST_F(DbOpsFakeTest, ListsPastTheParameterLimitBindTheirKeysAsOneArray) {
  // Statements not scripted explicitly are answered with no rows, so the tens of thousands of
  // generated statements need no scripting each.
  ex_.AnswerTheRestWithNoRows();
  using Op = std::function<Result<void>(const TableDesc&, std::span<void* const>)>;
  const M one = {{"name", std::string("x")}};
  const M two = {{"name", std::string("x")}, {"short_name", std::string("y")}};
  const Op reload = [&](const TableDesc& t, std::span<void* const> r) {
    return Status(SliceReloadAll(t, ctx_, ex_, r));
  };
  const Op del = [&](const TableDesc& t, std::span<void* const> r) {
    return Status(SliceDeleteAll(t, ctx_, ex_, r));
  };
  auto update = [&](const M& m) -> Op {
    // `m` is captured by value, so each returned operation carries its own map.
    return [&, m](const TableDesc& t, std::span<void* const> r) {
      return Status(SliceUpdateAll(t, ctx_, ex_, r, m));
    };
  };
  const TableDesc& orgs = TableOf<Organization>();
  const TableDesc& actions = TableOf<CopyAction>();
  struct Case {
    const char* name;
    const TableDesc* t;
    Op op;
    size_t fixed;  // the parameters besides the keys
    // The statement with its keys as one array.
    const char* as_array;
  };
  const Case cases[] = {
      {"reload", &orgs, reload, 0,
       R"(SELECT "organizations".* FROM "organizations" WHERE "id" = ANY($1))"},
      {"delete", &orgs, del, 0, R"(DELETE FROM "organizations" WHERE "id" = ANY($1))"},
      {"update one", &orgs, update(one), 1,
       R"(UPDATE "organizations" SET "name"=$1 WHERE "id" = ANY($2))"},
      {"update two", &orgs, update(two), 2,
       R"(UPDATE "organizations" SET "name"=$1,"short_name"=$2 WHERE "id" = ANY($3))"},
      {"int64 key", &actions, del, 0,
       R"(DELETE FROM "copy_action" WHERE "id" = ANY($1::bigint[]))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `last` records plus the `fixed` change parameters fill exactly `kMaxStatementParams`. For
    // "update two" that is two SET values and `kMaxStatementParams - 2` keys.
    const size_t last = kMaxStatementParams - c.fixed;
    KeyedRecords records(*c.t, last + 1);
    std::span<void* const> all = records.pointers;
    const FakeExecutor::Script no_rows{.columns = std::vector<std::string>{"id"}};
    // Reload reads rows back, so both its statement shapes need a scripted answer with an id
    // column.
    ex_.Answer(ReloadAllStatement(*c.t, last), no_rows);
    ex_.Answer(ReloadAllStatement(*c.t, ListKeys::AsArray()), no_rows);

    // Exactly at the limit, each record keeps its own key condition. The final placeholder,
    // `$65535`, therefore shows `kMaxStatementParams` is 65535.
    ASSERT_TRUE(c.op(*c.t, all.first(last)));
    const FakeExecutor::Call& chained = ex_.Calls().back();
    EXPECT_EQ(chained.args.size(), kMaxStatementParams);
    // The last record is index `last - 1`, and its key text depends on whether the table's key is
    // text or int64.
    const std::string last_key =
        c.t == &orgs ? "k" + std::to_string(last - 1) : std::to_string(last - 1);
    EXPECT_EQ(chained.args.back(), last_key);
    EXPECT_TRUE(chained.query.ends_with(" OR (\"id\"=$65535)")) << chained.query.substr(0, 80);

    const size_t before = ex_.Calls().size();
    // One more record than fits switches to a single statement rather than pieces. Its arguments
    // are the change values plus one array of all keys in list order.
    ASSERT_TRUE(c.op(*c.t, all));
    ASSERT_EQ(ex_.Calls().size(), before + 1);
    const FakeExecutor::Call& array = ex_.Calls().back();
    EXPECT_EQ(array.query, c.as_array);
    ASSERT_EQ(array.args.size(), c.fixed + 1);
    std::vector<std::string> keys;
    for (void* r : all) keys.push_back(*sql::ParamText(KeyValues(*c.t, r).front()));
    EXPECT_EQ(array.args.back(), sql::TextArrayParam(keys));
  }
}

// A table of two key columns splits a list past the limit into statements
// of at most the limit's parameters, each key once over all of them and in
// list order, with the rows affected summed and the hooks run once around
// all pieces.
TEST_F(DbOpsFakeTest, ListsOfTwoKeyColumnsPastTheLimitGoInPieces) {
  // Organizations keyed by their id and name: the statements' shape is all
  // that is looked at.
  TableDesc pairs = TableOf<Organization>();
  // A copy of the organizations descriptor with its own state, so changing its keys and hooks
  // leaves the shared table untouched.
  TableState state;
  static const int kTwoKeys[] = {0, 1};
  pairs.keys = kTwoKeys;
  pairs.state = &state;
  // The copy is prepared again after its keys change.
  PrepareTable(pairs);
  // Two parameters per record: 65535 / 2 rounds down to 32767 records per statement. Ten extra
  // records make a second piece of 10.
  const size_t per = kMaxStatementParams / 2;  // 32767 records a statement
  const size_t n = per + 10;
  KeyedRecords records(pairs, n);
  std::vector<void*> list = records.pointers;
  // The repeated record is not among the expected keys in `want`, which is built from
  // `records.pointers` only.
  list.push_back(list[3]);  // given twice, sent once
  std::vector<std::string> want;
  for (void* r : records.pointers) {
    for (const sql::Value& v : KeyValues(pairs, r)) want.push_back(*sql::ParamText(v));
  }

  std::vector<std::string> deleted;
  AddHook(pairs, HookPoint::kBeforeDelete, [&](const Context&, sql::Executor&, void*) {
    deleted.push_back("before");
    return Result<void>{};
  });
  AddHook(pairs, HookPoint::kAfterDelete, [&](const Context&, sql::Executor&, void*) {
    deleted.push_back("after");
    return Result<void>{};
  });

  // Each piece answers one row, so the sum shows every piece counted.
  const std::string first_delete = SliceDeleteAllStatement(pairs, per);
  const std::string second_delete = SliceDeleteAllStatement(pairs, n - per);
  ex_.Answer(first_delete, FakeExecutor::Table{{"1"}});
  // Affected counts come from row counts, 1 and then 2, so a delete summing both pieces reports 3.
  ex_.Answer(second_delete, FakeExecutor::Table{{"1"}, {"1"}});
  const FakeExecutor::Script no_rows{.columns = std::vector<std::string>{"id"}};
  ex_.Answer(ReloadAllStatement(pairs, per), no_rows);
  ex_.Answer(ReloadAllStatement(pairs, n - per), no_rows);
  ex_.AnswerTheRestWithNoRows();

  using Sent = std::function<Result<int64_t>()>;
  struct Case {
    const char* name;
    Sent run;
    size_t fixed;
    std::optional<int64_t> affected;
  };
  const Case cases[] = {
      {"reload",
       [&] {
         auto r = SliceReloadAll(pairs, ctx_, ex_, list);
         if (!r) return Result<int64_t>(std::unexpected(r.error()));
         return Result<int64_t>(static_cast<int64_t>(r->size()));
       },
       0, std::nullopt},
      {"update",
       [&] {
         return SliceUpdateAll(pairs, ctx_, ex_, list, {{"short_name", std::string("s")}});
       },
       1, std::nullopt},
      {"delete", [&] { return SliceDeleteAll(pairs, ctx_, ex_, list); }, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ex_.Calls().size();
    auto done = c.run();
    ASSERT_TRUE(done) << done.error().Message();
    if (c.affected) {
      EXPECT_EQ(*done, *c.affected);
    }
    // Each operation sends exactly two statements: a piece of `per` records and a piece of ten.
    ASSERT_EQ(ex_.Calls().size(), before + 2);
    std::vector<std::string> sent;
    for (size_t i = before; i < ex_.Calls().size(); ++i) {
      const auto& args = ex_.Calls()[i].args;
      EXPECT_LE(args.size(), kMaxStatementParams);
      // The change values in front of the keys are skipped. The remaining arguments, across both
      // pieces, must equal every key once and in order.
      for (size_t a = c.fixed; a < args.size(); ++a) sent.push_back(*args[a]);
    }
    EXPECT_EQ(sent, want);
  }
  // The last two calls belong to the delete case, first piece then second.
  EXPECT_EQ(ex_.Calls()[ex_.Calls().size() - 2].query, first_delete);
  EXPECT_EQ(ex_.Calls().back().query, second_delete);
  // Every record's hook before the first statement and after the last.
  ASSERT_EQ(deleted.size(), 2 * list.size());
  EXPECT_EQ(std::count(deleted.begin(), deleted.begin() + list.size(), "before"),
            static_cast<long>(list.size()));
}

// The frame of the stack that names `function` (its qualified name followed
// by its parameters), or nullptr.
const std::string* FrameOf(const std::vector<std::string>& stack, std::string_view function) {
  // The opening parenthesis keeps a name from matching a longer name it prefixes. The returned
  // pointer points into `stack` and is valid only while it lives.
  const std::string call = std::string(function) + "(";
  for (const std::string& frame : stack)
    if (frame.find(call) != std::string::npos) return &frame;
  return nullptr;
}

// Errors made or wrapped by the record layer record the stack where they
// were made, named on demand and never printed; the no-rows error of a miss
// is passed on as the driver's, with none.
TEST_F(DbOpsFakeTest, MadeErrorsRecordTheStackWhereTheyWereMade) {
  // An executor error on the find gives an error chain: the operation's wrap over the binding's
  // wrap.
  const std::string find = "select * from \"organizations\" where \"id\"=$1";
  ex_.Answer(find, Result<FakeExecutor::Table>(std::unexpected(Error("pq: down"))));
  const auto found = FindOrganization(ctx_, ex_, "o1");
  ASSERT_FALSE(found.ok());
  // A query object built from the table alone holds no query, so its `Count` fails with a "no
  // query" cause made inside `Statement`.
  QueryObject no_query(TableOf<Organization>());
  struct Case {
    std::string what;
    Error error;
    std::string message;
    std::string maker;  // the function that made the error
  };
  const std::vector<Case> cases = {
      {"wrapped by the operation", *found.error,
       "models: unable to select from organizations: bind failed to execute query: pq: down",
       "rv::db::FindRecord"},
      {"its cause, wrapped by the binding", *found.error->Cause(),
       "bind failed to execute query: pq: down", "rv::db::BindRecords"},
      {"new, of an operation",
       InsertRecord(TableOf<Organization>(), ctx_, ex_, nullptr, ColumnChoice::Infer()).error(),
       "models: no organizations provided for insertion", "rv::db::InsertRecord"},
      {"new, of a query object, under the count's wrap", *no_query.Count(ctx_, ex_).error().Cause(),
       "no query", "rv::db::QueryObject::Statement"},
  };
  // Frames carry their source line only where the build has line tables:
  // this test's own frame tells.
  const std::string own = CallStack::Capture().Symbolize().front();
  ASSERT_NE(own.find("MadeErrorsRecordTheStackWhereTheyWereMade"), std::string::npos) << own;
  const bool has_lines = own.find("ops_test.cc:") != std::string::npos;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.Message(), c.message);
    ASSERT_TRUE(c.error.HasStack());
    const std::vector<std::string> stack = c.error.Stack();
    // Each error's stack names the function expected to have made it, such as `BindRecords` for
    // the inner wrap and `FindRecord` for the outer one.
    const std::string* frame = FrameOf(stack, c.maker);
    ASSERT_NE(frame, nullptr) << testing::PrintToString(stack);
    // Read from the debug information: the frame has its source line.
    if (has_lines) {
      EXPECT_NE(frame->find("ops.cc:"), std::string::npos) << *frame;
    }
    // The stack starts at the maker's side, not in the recording itself,
    // and reaches this test.
    EXPECT_EQ(FrameOf(stack, "rv::Error::WithStack"), nullptr) << testing::PrintToString(stack);
    EXPECT_EQ(FrameOf(stack, "rv::CallStack::Capture"), nullptr);
    // Besides the maker's frame, the stack must reach down to this test, matched by file and line
    // where line tables exist and by test name otherwise.
    EXPECT_TRUE(std::ranges::any_of(stack, [&](const std::string& f) {
      return f.find(has_lines ? "ops_test.cc:" : "MadeErrorsRecordTheStackWhereTheyWereMade") !=
             std::string::npos;
    })) << testing::PrintToString(stack);
  }

  // A miss gives the driver's no-rows error itself, with no stack.
  ex_.Answer(find, FakeExecutor::Script{.columns = std::vector<std::string>{"id"}});
  // A find that matches no row gives `kNoRows`, passed on without a stack even though other
  // failures of the same operation carry one.
  const auto missing = FindOrganization(ctx_, ex_, "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Kind(), ErrorKind::kNoRows);
  EXPECT_FALSE(missing.error->HasStack());
  EXPECT_TRUE(missing.error->Stack().empty());
  // An error made outside the record layer records none either.
  EXPECT_FALSE(Error("pq: down").HasStack());
}

}  // namespace
}  // namespace rv::db
