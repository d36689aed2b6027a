// The relation faults a real database cannot be made to show (binding,
// closing, iteration and after-row failures of the loaders), the hooks of
// loaded records and the wrapping of the setters' failures, over
// FakeExecutor.
#include "server/db/relations.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/db/hooks.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/fake_executor.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::FakeExecutor;
using test_tables::Note;
using test_tables::NoteSlice;

constexpr const char* kUsersLoad = R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)";
constexpr const char* kOrgsLoad =
    R"(SELECT * FROM "organizations" WHERE ("organizations"."cr_by_id" IN ($1));)";
constexpr const char* kBoardsLoad =
    R"(SELECT "boards"."id", "boards"."title", "a"."note_id" FROM "boards" INNER JOIN "note_boards" as "a" on "boards"."id" = "a"."board_id" WHERE ("a"."note_id" IN ($1));)";

class DbRelationsFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }

  std::shared_ptr<Organization> Org(std::string id, std::optional<std::string> cr_by) {
    auto o = std::make_shared<Organization>();
    o->ID = std::move(id);
    o->CRByID = std::move(cr_by);
    return o;
  }

  Context ctx_ = Context::Background();
  FakeExecutor ex_;
};

TEST_F(DbRelationsFakeTest, LoaderFailuresCarryTheirShapesTexts) {
  const FakeExecutor::Table user_row = {{"u1", "login"}};
  const FakeExecutor::Table bad_board = {{"x", "t", "n1"}};
  const FakeExecutor::Table board_row = {{"1", "t", "n1"}};
  struct Case {
    const char* name;
    const char* query;
    Result<FakeExecutor::Script> script;
    int shape;  // 0 to-one, 1 to-many, 2 many-to-many
    std::string message;
  };
  auto script = [](FakeExecutor::Table rows, std::vector<std::string> columns) {
    return FakeExecutor::Script{.columns = std::move(columns), .rows = std::move(rows)};
  };
  auto closing = script(user_row, {"id", "login"});
  closing.close_error = Error("close broke");
  auto iterating = script(user_row, {"id", "login"});
  iterating.fail_at = 1;
  iterating.row_error = Error("row broke");
  auto to_many_closing = script({}, {"id"});
  to_many_closing.close_error = Error("close broke");
  auto to_many_iterating = script({{"o1"}}, {"id"});
  to_many_iterating.fail_at = 0;
  to_many_iterating.row_error = Error("row broke");
  auto after_row = script(board_row, {"id", "title", "note_id"});
  after_row.after_row = 0;
  after_row.after_row_error = Error("after broke");
  auto m2m_closing = script(board_row, {"id", "title", "note_id"});
  m2m_closing.close_error = Error("close broke");
  auto m2m_iterating = script(board_row, {"id", "title", "note_id"});
  m2m_iterating.fail_at = 1;
  m2m_iterating.row_error = Error("row broke");

  const std::vector<Case> cases = {
      {"to-one query", kUsersLoad, Fail(Error("down")), 0, "failed to eager load User: down"},
      {"to-one names", kUsersLoad, FakeExecutor::Script{.rows = user_row}, 0,
       "failed to bind eager loaded slice User: sql: the rows do not name their columns"},
      {"to-one bind", kUsersLoad, script({{"u1", "not a number"}}, {"id", "auth_type"}), 0,
       "failed to bind eager loaded slice User: failed to bind pointers to obj: "},
      {"to-one close", kUsersLoad, closing, 0,
       "failed to close results of eager load for users: close broke"},
      {"to-one iteration", kUsersLoad, iterating, 0,
       "error occurred during iteration of eager loaded relations for users: row broke"},
      {"to-many query", kOrgsLoad, Fail(Error("down")), 1,
       "failed to eager load organizations: down"},
      {"to-many bind", kOrgsLoad, script({{"o1", "x"}}, {"id", "create_ts"}), 1,
       "failed to bind eager loaded slice organizations: failed to bind pointers to obj: "},
      {"to-many close", kOrgsLoad, to_many_closing, 1,
       "failed to close results in eager load on organizations: close broke"},
      {"to-many iteration", kOrgsLoad, to_many_iterating, 1,
       "error occurred during iteration of eager loaded relations for organizations: row broke"},
      {"m2m query", kBoardsLoad, Fail(Error("down")), 2, "failed to eager load boards: down"},
      {"m2m scan", kBoardsLoad, script(bad_board, {"id", "title", "note_id"}), 2,
       "failed to scan eager loaded results for boards: "},
      {"m2m after a row", kBoardsLoad, after_row, 2,
       "failed to plebian-bind eager loaded slice boards: after broke"},
      {"m2m close", kBoardsLoad, m2m_closing, 2,
       "failed to close results in eager load on boards: close broke"},
      {"m2m iteration", kBoardsLoad, m2m_iterating, 2,
       "error occurred during iteration of eager loaded relations for boards: row broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) {
      ex_.Answer(c.query, *c.script);
    } else {
      ex_.Answer(c.query, Result<FakeExecutor::Table>(Fail(c.script.error())));
    }
    Result<void> r;
    const void* r_before = nullptr;
    if (c.shape == 0) {
      auto o = Org("o1", "u1");
      r = o->L.LoadCRBy(ctx_, ex_, true, o.get());
      r_before = o->R.get();
      if (o->R) {
        EXPECT_EQ(o->GetCRBy(), nullptr);
      }
    } else if (c.shape == 1) {
      auto u = std::make_shared<User>();
      u->ID = "u1";
      r = u->L.LoadCRByOrganizations(ctx_, ex_, true, u.get());
      r_before = u->R.get();
      if (u->R) {
        EXPECT_TRUE(u->GetCRByOrganizations().empty());
      }
    } else {
      auto n = std::make_shared<Note>();
      n->ID = "n1";
      NoteSlice list = {n};
      r = n->L.LoadBoards(ctx_, ex_, false, &list);
      r_before = n->R.get();
      if (n->R) {
        EXPECT_TRUE(n->GetBoards().empty());
      }
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
    EXPECT_NE(r.error().Cause(), nullptr);
    EXPECT_NE(r_before, nullptr);  // R was made before the statement ran
  }
}

TEST_F(DbRelationsFakeTest, AfterSelectHooksOfLoadedRecordsStopTheAttachUnwrapped) {
  ex_.Answer(kUsersLoad, FakeExecutor::Script{.columns = std::vector<std::string>{"id"},
                                              .rows = {{"u1"}, {"u1"}}});
  int calls = 0;
  AddHook(TableOf<User>(), HookPoint::kAfterSelect,
          [&](const Context&, sql::Executor&, void*) -> Result<void> {
            if (++calls == 2) return Fail(Error("hook says no"));
            return {};
          });
  auto o = Org("o1", "u1");
  auto r = o->L.LoadCRBy(ctx_, ex_, true, o.get());
  TableOf<User>().state->hooks.lists[static_cast<int>(HookPoint::kAfterSelect)].clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hook says no");
  EXPECT_EQ(r.error().Cause(), nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(o->GetCRBy(), nullptr);
}

TEST_F(DbRelationsFakeTest, RemoversWrapOrPassTheUpdateFailure) {
  constexpr const char* kUpdate = R"(UPDATE "organizations" SET "cr_by_id"=$1 WHERE "id"=$2)";
  ex_.Answer(kUpdate, Result<FakeExecutor::Table>(Fail(Error("refused"))));
  auto u = std::make_shared<User>();
  u->ID = "u1";
  auto o = Org("o1", "u1");
  o->R = organizationR::NewStruct();
  o->R->CRBy = Link<User>::Strong(u);

  auto r = o->RemoveCRBy(ctx_, ex_, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to update local table: models: unable to update organizations row: refused");
  EXPECT_EQ(o->CRByID, std::nullopt);  // cleared in memory before the update
  EXPECT_EQ(o->GetCRBy(), u);

  auto o2 = Org("o2", "u1");
  r = u->RemoveCRByOrganizations(ctx_, ex_, {o2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "models: unable to update organizations row: refused");

  // The setters' own statements wrap the executor's failure.
  ex_.Answer(R"(update "organizations" set "cr_by_id" = null where "cr_by_id" = $1)",
             Result<FakeExecutor::Table>(Fail(Error("refused"))));
  r = u->SetCRByOrganizations(ctx_, ex_, false, {o2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to remove relationships before set: refused");
  r = u->AddCRByOrganizations(ctx_, ex_, false, {o2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to update foreign table: refused");
  EXPECT_EQ(u->R, nullptr);  // no list changed
  r = o2->SetCRBy(ctx_, ex_, false, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to update local table: refused");
}

}  // namespace
}  // namespace rv::db
