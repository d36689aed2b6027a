// The texts that reach SQL verbatim: what converts to a SqlFragment, what
// does not, and that the converted forms keep the statements byte for
// byte.
#include "server/db/sql_fragment.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/db/columns.h"
#include "server/db/query.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/fake_executor.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::FakeExecutor;

// Runtime texts never become fragments or column names, by construction or
// by conversion; literals, description columns and UnsafeRaw do.
static_assert(!std::is_constructible_v<SqlFragment, std::string>);
// A named string variable, passed by const reference, is refused as well as a temporary.
static_assert(!std::is_constructible_v<SqlFragment, const std::string&>);
// A string_view is refused even when it views a literal, because its contents are only known at
// run time.
static_assert(!std::is_constructible_v<SqlFragment, std::string_view>);
static_assert(!std::is_convertible_v<std::string, SqlFragment>);
static_assert(!std::is_convertible_v<std::string_view, SqlFragment>);
static_assert(!std::is_constructible_v<ColumnName, std::string>);
// Rejected on two counts: the explicit constructor rules out the implicit conversion, and
// consteval rules out a runtime pointer.
static_assert(!std::is_convertible_v<const char*, ColumnName>);  // explicit, and consteval
// The constexpr constructor from ColumnName is implicit, so description columns pass wherever a
// fragment is taken.
static_assert(std::is_convertible_v<ColumnName, SqlFragment>);
// UnsafeRaw is the only route shown from a std::string to a fragment.
static_assert(std::is_same_v<decltype(UnsafeRaw(std::string())), SqlFragment>);
// The generated constant holds the bare name. Quoting is left to the place that writes it.
static_assert(Organization::col::cr_by_id.name() == "cr_by_id");
// ColumnName equality compares the names' characters.
static_assert(test_tables::Kit::col::name == ColumnName("name"));

// What each entry point accepts as its text.
template <typename T>
concept WhereText = requires(T t) { qm::Where(t); };
template <typename T>
concept SelectList = requires(T t) { qm::Select(t); };
template <typename T>
concept ConflictText = requires(T t) { UpsertConflictTarget(t); };
template <typename T>
concept UpdateSetText = requires(T t) { UpsertUpdateSet(t); };
// The key "o1" is a literal in every check, so only the type of the column list decides the
// result.
template <typename T>
concept FinderColumns =
    requires(T t, const Context& ctx, sql::Executor& ex) { FindOrganization(ctx, ex, "o1", t); };

static_assert(!WhereText<std::string>);
static_assert(!WhereText<const std::string&>);
static_assert(!WhereText<std::string_view>);
static_assert(WhereText<SqlFragment>);
static_assert(WhereText<ColumnName>);
// A vector of strings is refused even though a vector of fragments is accepted, because each
// element must already be a fragment.
static_assert(!SelectList<std::vector<std::string>>);
static_assert(SelectList<std::vector<SqlFragment>>);
static_assert(!ConflictText<std::string>);
static_assert(!UpdateSetText<std::string>);
static_assert(ConflictText<SqlFragment>);
static_assert(!FinderColumns<std::vector<std::string>>);
static_assert(FinderColumns<std::vector<SqlFragment>>);
// Every modifier that takes a clause takes a fragment and refuses a
// runtime string.
template <typename T>
concept SomeModifierTakes =
    requires(T t) { qm::Or(t); } || requires(T t) { qm::WhereIn(t, {}); } ||
    requires(T t) { qm::WhereNotIn(t, {}); } || requires(T t) { qm::OrIn(t, {}); } ||
    requires(T t) { qm::OrNotIn(t, {}); } || requires(T t) { qm::InnerJoin(t); } ||
    requires(T t) { qm::Having(t); } || requires(T t) { qm::OrderBy(t); } ||
    requires(T t) { qm::GroupBy(t); } || requires(T t) { qm::For(t); } ||
    requires(T t) { qm::Comment(t); } || requires(T t) { qm::With(t); } ||
    requires(T t) { qm::Distinct(t); } || requires(T t) { qm::From(t); };
// SomeModifierTakes is a disjunction, so its negation at the next assertion means none of the
// fourteen modifiers accepts the type. This conjunction means all of them do.
template <typename T>
concept EveryModifierTakes =
    requires(T t) { qm::Or(t); } && requires(T t) { qm::WhereIn(t, {}); } &&
    requires(T t) { qm::WhereNotIn(t, {}); } && requires(T t) { qm::OrIn(t, {}); } &&
    requires(T t) { qm::OrNotIn(t, {}); } && requires(T t) { qm::InnerJoin(t); } &&
    requires(T t) { qm::Having(t); } && requires(T t) { qm::OrderBy(t); } &&
    requires(T t) { qm::GroupBy(t); } && requires(T t) { qm::For(t); } &&
    requires(T t) { qm::Comment(t); } && requires(T t) { qm::With(t); } &&
    requires(T t) { qm::Distinct(t); } && requires(T t) { qm::From(t); };
static_assert(!SomeModifierTakes<std::string>);
static_assert(!SomeModifierTakes<std::string_view>);
static_assert(EveryModifierTakes<SqlFragment>);
static_assert(EveryModifierTakes<ColumnName>);

// StartUp runs first, then each test table is prepared, so the queries and finders below can
// resolve Organization, User and Kit.
class SqlFragmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }
  Context ctx_ = Context::Background();
  // Scripted replies are keyed by statement text, and every statement sent is recorded for
  // Calls().
  test_support::FakeExecutor ex_;
};

TEST_F(SqlFragmentTest, UnsafeRawOwnsItsTextAcrossCopies) {
  // Built at run time, so only UnsafeRaw accepts it.
  std::string built = std::string("\"organizations\".") + "\"name\" = ?";
  SqlFragment copy = UnsafeRaw(built);
  {
    SqlFragment raw = UnsafeRaw(built);
    // UnsafeRaw took its own copy of the string, so overwriting the source does not touch either
    // fragment.
    built.assign(64, 'x');  // the source changes and goes: the fragment does not
    // Copying shares the owned string, so copy's text stays valid after raw leaves its scope.
    copy = raw;
  }
  EXPECT_EQ(copy.text(), R"("organizations"."name" = ?)");
  const SqlFragment literal = "id = ?";
  EXPECT_EQ(literal.str(), "id = ?");
  // A column converts to its bare, unquoted name.
  EXPECT_EQ(SqlFragment(User::col::login).text(), "login");
}

// Description columns, literals and UnsafeRaw texts give the statements the
// plain literals gave: the quoting rule of each place applies unchanged.
TEST_F(SqlFragmentTest, EveryFormWritesTheSameStatement) {
  // Already quoted as a table-and-column path; Where writes it as given.
  const std::string owner = "\"organizations\".\"cr_by_id\"";
  struct Case {
    const char* name;
    std::vector<QueryMod> mods;
    std::string want;
  };
  // Each place applies its own rule. The select list quotes bare columns but leaves count(*) as it
  // is. " in ?" becomes IN ($1,$2) for the two arguments. OrderBy and GroupBy write the column
  // unquoted.
  const std::vector<Case> cases = {
      {"columns in the select list",
       {qm::Select({Organization::col::name, Organization::col::id, "count(*)"})},
       R"(SELECT "name", "id", count(*) FROM "organizations";)"},
      {"a column as a condition's left side of IN",
       {qm::WhereIn(UnsafeRaw(std::string(Organization::col::id.name()) + " in ?"),
                    Args("a", "b"))},
       R"(SELECT "organizations".* FROM "organizations" WHERE ("id" IN ($1,$2));)"},
      {"a built condition",
       {qm::Where(UnsafeRaw(owner + " = ?"), Args("u1")), qm::OrderBy(Organization::col::name)},
       R"(SELECT "organizations".* FROM "organizations" WHERE ("organizations"."cr_by_id" = $1) ORDER BY name;)"},
      {"group by a column",
       {qm::Select({Organization::col::created_by, "count(*)"}),
        qm::GroupBy(Organization::col::created_by)},
       R"(SELECT "created_by", count(*) FROM "organizations" GROUP BY created_by;)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // BuildQuery ends every statement with a semicolon, and the comparison is exact.
    EXPECT_EQ(BuildQuery(TableQuery(TableOf<Organization>(), c.mods)).text, c.want);
  }
  // Both upsert option texts are stored verbatim, whether built with UnsafeRaw or given as a
  // literal.
  UpsertOptions o = ApplyUpsertOptions(std::vector<UpsertOptionFunc>{
      UpsertConflictTarget(UnsafeRaw("(" + std::string("\"name\"") + ")")),
      UpsertUpdateSet("\"name\" = EXCLUDED.\"name\"")});
  EXPECT_EQ(o.conflict_target, R"(("name"))");
  EXPECT_EQ(o.update_set, R"("name" = EXCLUDED."name")");
}

TEST_F(SqlFragmentTest, FindersTakeDescriptionColumnsAndExpressions) {
  struct Case {
    std::vector<SqlFragment> columns;
    const char* want;
  };
  // An empty list selects *. A bare column is quoted, a dotted one like users.email is quoted part
  // by part, and an expression or UnsafeRaw text goes in as it is.
  const Case cases[] = {
      {{}, R"(select * from "users" where "id"=$1)"},
      {{User::col::login, User::col::email},
       R"(select "login","email" from "users" where "id"=$1)"},
      {{User::col::login, "count(*)", "users.email"},
       R"(select "login",count(*),"users"."email" from "users" where "id"=$1)"},
      {{UnsafeRaw("lower(" + std::string(User::col::login.name()) + ") as login")},
       R"(select lower(login) as login from "users" where "id"=$1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The reply is scripted for the expected text with one row whose id is u1.
    ex_.Answer(c.want,
               FakeExecutor::Script{.columns = std::vector<std::string>{"id"}, .rows = {{"u1"}}});
    auto found = FindUser(ctx_, ex_, "u1", c.columns);
    ASSERT_TRUE(found.ok()) << found.error->Message();
    EXPECT_EQ(found.value->ID, "u1");
    // back() is the last statement sent, that is, the finder's own.
    EXPECT_EQ(ex_.Calls().back().query, c.want);
  }
  // A key not named id and an int64 key take their own constants.
  ex_.Answer(R"(select "note" from "kits" where "name"=$1)",
             FakeExecutor::Script{.columns = std::vector<std::string>{"note"}});
  // Kits are keyed by name, so the condition reads "name"=$1.
  auto kit = test_tables::FindKit(ctx_, ex_, "k", {test_tables::Kit::col::note});
  EXPECT_EQ(ex_.Calls().back().query, R"(select "note" from "kits" where "name"=$1)");
  // The script for this statement has columns but no rows, so the finder fails with kNoRows rather
  // than returning an empty record.
  ASSERT_FALSE(kit.ok());
  EXPECT_EQ(kit.error->Kind(), ErrorKind::kNoRows);
}

}  // namespace
}  // namespace rv::db
