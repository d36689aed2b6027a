// The relation faults a real database cannot be made to show (binding,
// closing, iteration and after-row failures of the loaders), the hooks of
// loaded records, the wrapping of the setters' failures, and what the
// links between records own and outlive (records on the stack, pairs
// linked from both sides, absent records), over FakeExecutor.
#include "server/db/relations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "server/db/hooks.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/db_rows.h"
#include "support/fake_executor.h"
#include "support/relation_members.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::FakeExecutor;
using test_support::RelationMembers;
using test_tables::Board;
using test_tables::Kit;
using test_tables::Note;
using test_tables::NoteSlice;
using test_tables::Part;

// The statement the to-one loader sends for Organization.CRBy. The fake is given its answers by
// this exact text, so it must match the loader's SQL character for character.
constexpr const char* kUsersLoad = R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)";
// The to-many loader's statement, which selects organizations by their creator key for
// User.CRByOrganizations.
constexpr const char* kOrgsLoad =
    R"(SELECT * FROM "organizations" WHERE ("organizations"."cr_by_id" IN ($1));)";
// The many-to-many loader's statement, which joins through note_boards. Its third column carries
// the note key, so every script answering it has the three columns id, title and note_id.
constexpr const char* kBoardsLoad =
    R"(SELECT "boards"."id", "boards"."title", "a"."note_id" FROM "boards" INNER JOIN "note_boards" as "a" on "boards"."id" = "a"."board_id" WHERE ("a"."note_id" IN ($1));)";

class DbRelationsFakeTest : public ::testing::Test {
 protected:
  // Runs StartUp and prepares each test table's description before any test reaches TableOf, the
  // registered relation members or the records' hooks.
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }

  // Builds an organization held by a shared_ptr with the given key and creator key; a nullopt
  // creator leaves the foreign key unset.
  std::shared_ptr<Organization> Org(std::string id, std::optional<std::string> cr_by) {
    auto o = std::make_shared<Organization>();
    o->ID = std::move(id);
    o->CRByID = std::move(cr_by);
    return o;
  }

  // One background context passed to every call the tests make.
  Context ctx_ = Context::Background();
  // The fake executor. Each test scripts answers for the statement texts it expects, and Calls()
  // reports what was sent.
  FakeExecutor ex_;
};

// Each case scripts one fault for one loader shape. It checks the error's message prefix, that the
// executor's failure is kept as the cause, that R was made, and that the relation field stays
// unset.
TEST_F(DbRelationsFakeTest, LoaderFailuresCarryTheirShapesTexts) {
  const FakeExecutor::Table user_row = {{"u1", "login"}};
  // Differs from board_row only in its id, "x" instead of "1", which the m2m scan case expects the
  // scan to reject.
  const FakeExecutor::Table bad_board = {{"x", "t", "n1"}};
  const FakeExecutor::Table board_row = {{"1", "t", "n1"}};
  struct Case {
    const char* name;
    const char* query;
    Result<FakeExecutor::Script> script;
    int shape;  // 0 to-one, 1 to-many, 2 many-to-many
    std::string message;
  };
  // Builds a Script that answers with the given rows under the given column names.
  auto script = [](FakeExecutor::Table rows, std::vector<std::string> columns) {
    return FakeExecutor::Script{.columns = std::move(columns), .rows = std::move(rows)};
  };
  // Each variant below adds one fault to an otherwise good answer: a failing close, a row error
  // reported at position fail_at, or an error after a given row.
  auto closing = script(user_row, {"id", "login"});
  closing.close_error = Error("close broke");
  auto iterating = script(user_row, {"id", "login"});
  iterating.fail_at = 1;
  iterating.row_error = Error("row broke");
  // A close failure with no rows at all, so the to-many loader reports its close even when nothing
  // was bound.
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

  // Messages are prefixes, since the bind failures end with a cause text not pinned here. "to-one
  // names" gives rows with no column names, and "to-one bind" puts text in auth_type.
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
    // A Script makes the statement return rows. An error becomes a failed Table answer, so the
    // query itself fails.
    if (c.script) {
      ex_.Answer(c.query, *c.script);
    } else {
      ex_.Answer(c.query, Result<FakeExecutor::Table>(Fail(c.script.error())));
    }
    Result<void> r;
    // Read after the call. A non-null value shows that the loader made R even on the paths where
    // the statement failed.
    const void* r_before = nullptr;
    // Shape 0 loads the creator of a single organization whose key is u1, with singular set to
    // true.
    if (c.shape == 0) {
      auto o = Org("o1", "u1");
      r = o->L.LoadCRBy(ctx_, ex_, true, o.get());
      r_before = o->R.get();
      // When R exists, a failed load must leave the to-one field empty rather than half-filled.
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
    // A non-null cause shows the loader wrapped the scripted error instead of replacing it.
    EXPECT_NE(r.error().Cause(), nullptr);
    EXPECT_NE(r_before, nullptr);  // R was made before the statement ran
  }
}

// An error from a loaded record's after-select hook comes back exactly as the hook made it: same
// message, no cause, and no user attached.
TEST_F(DbRelationsFakeTest, AfterSelectHooksOfLoadedRecordsStopTheAttachUnwrapped) {
  // Two rows for the same user, so the hook runs twice and fails on the second call.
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
  // Cleared right after the call and before any ASSERT. An early return would otherwise leave the
  // hook on the User table for the tests that follow.
  TableOf<User>().state->hooks.lists[static_cast<int>(HookPoint::kAfterSelect)].clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hook says no");
  EXPECT_EQ(r.error().Cause(), nullptr);
  EXPECT_EQ(calls, 2);
  // Nothing is attached even though the first row's hook passed, so the attach happens only after
  // every row's hook has passed.
  EXPECT_EQ(o->GetCRBy(), nullptr);
}

// Each remover and setter either wraps the executor's failure or passes it on; the expected text
// shows which.
TEST_F(DbRelationsFakeTest, RemoversWrapOrPassTheUpdateFailure) {
  constexpr const char* kUpdate = R"(UPDATE "organizations" SET "cr_by_id"=$1 WHERE "id"=$2)";
  ex_.Answer(kUpdate, Result<FakeExecutor::Table>(Fail(Error("refused"))));
  auto u = std::make_shared<User>();
  u->ID = "u1";
  auto o = Org("o1", "u1");
  // Links o to u by hand, without a setter, so the only statement sent is the remover's update.
  o->R = organizationR::NewStruct();
  o->R->CRBy = Link<User>::Strong(u);

  // RemoveCRBy adds "failed to update local table" in front of the update's own message.
  auto r = o->RemoveCRBy(ctx_, ex_, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to update local table: models: unable to update organizations row: refused");
  // The key is cleared before the update is tried, while the link to u stays, so after a failed
  // removal the two differ.
  EXPECT_EQ(o->CRByID, std::nullopt);  // cleared in memory before the update
  EXPECT_EQ(o->GetCRBy(), u);

  // o2 is not linked to u; the to-many remover passes the update's message through unchanged.
  auto o2 = Org("o2", "u1");
  r = u->RemoveCRByOrganizations(ctx_, ex_, {o2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "models: unable to update organizations row: refused");

  // The setters' own statements wrap the executor's failure.
  ex_.Answer(R"(update "organizations" set "cr_by_id" = null where "cr_by_id" = $1)",
             Result<FakeExecutor::Table>(Fail(Error("refused"))));
  // With insert false, the to-many setter first nulls the key of every organization u created;
  // that statement fails, and nothing further is sent.
  r = u->SetCRByOrganizations(ctx_, ex_, false, {o2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to remove relationships before set: refused");
  // The adder's own update fails, and its text wraps the executor's error directly.
  r = u->AddCRByOrganizations(ctx_, ex_, false, {o2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to update foreign table: refused");
  // No failed call above made u's R, so none of u's lists was touched.
  EXPECT_EQ(u->R, nullptr);  // no list changed
  r = o2->SetCRBy(ctx_, ex_, false, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to update local table: refused");
}

// The records a relation field or list reaches, by address.
using Ptrs = std::vector<const void*>;
// Addresses of a list's records in order; a null entry gives a null address.
template <typename T>
Ptrs Addresses(const std::vector<std::shared_ptr<T>>& list) {
  Ptrs out;
  for (const auto& r : list) out.push_back(r.get());
  return out;
}
// A to-one field as a list of zero or one address, so both shapes compare the same way.
template <typename T>
Ptrs Addresses(const std::shared_ptr<T>& one) {
  return one ? Ptrs{one.get()} : Ptrs{};
}

// A record that no shared_ptr holds (on the stack, a member of something
// else) can be linked to; once it is gone, no list or field of the records
// it was linked to gives it back, whichever shape and operation linked it.
TEST_F(DbRelationsFakeTest, ARecordNoSharedPtrHoldsIsGoneFromTheOtherSideWithItsScope) {
  // Any statement not scripted here returns no rows, so the setters' updates succeed.
  ex_.AnswerTheRestWithNoRows();
  ex_.Answer(kUsersLoad,
             FakeExecutor::Script{.columns = std::vector<std::string>{"id"}, .rows = {{"u1"}}});
  ex_.Answer(kOrgsLoad, FakeExecutor::Script{.columns = std::vector<std::string>{"id", "cr_by_id"},
                                             .rows = {{"o1", "u1"}}});
  auto user = std::make_shared<User>();
  user->ID = "u1";
  auto org = Org("o1", "u1");
  auto kit = std::make_shared<Kit>();
  auto board = std::make_shared<Board>();
  // Each case links a record of its own scope to a record the test keeps,
  // and returns what the kept record lists; after the scope it is empty.
  struct Case {
    const char* name;
    // Runs the linking inside a scope of its own and returns a reader of the kept record's side,
    // which is called after that scope has ended.
    std::function<std::function<Ptrs()>()> link;
  };
  const std::vector<Case> cases = {
      {"to-one setter",
       [&]() -> std::function<Ptrs()> {
         {
           // An attachment on the stack that no shared_ptr holds.
           Attachment a;
           EXPECT_TRUE(a.SetCRBy(ctx_, ex_, false, user));
           EXPECT_EQ(Addresses(user->GetCRByAttachments()), Ptrs{&a});
         }
         // By reference is enough here: user outlives the loop.
         return [&] { return Addresses(user->GetCRByAttachments()); };
       }},
      {"to-one loader given a pointer",
       [&]() -> std::function<Ptrs()> {
         // Outlives the stack organization, so its back list can be read after the scope.
         std::shared_ptr<User> loaded;
         {
           Organization a;
           a.CRByID = "u1";
           EXPECT_TRUE(a.L.LoadCRBy(ctx_, ex_, true, &a));
           loaded = a.GetCRBy();
           EXPECT_NE(loaded, nullptr);
           if (loaded) {
             EXPECT_EQ(Addresses(loaded->GetCRByOrganizations()), Ptrs{&a});
           }
         }
         // Takes loaded by value, because the lambda runs after this function's locals are gone.
         return [loaded] { return loaded ? Addresses(loaded->GetCRByOrganizations()) : Ptrs{}; };
       }},
      {"not-null to-one setter",
       [&]() -> std::function<Ptrs()> {
         {
           // A part on the stack, linked through the not-null to-one setter.
           Part p;
           EXPECT_TRUE(p.SetPartKit(ctx_, ex_, false, kit));
           EXPECT_EQ(Addresses(kit->GetKitParts()), Ptrs{&p});
         }
         return [&] { return Addresses(kit->GetKitParts()); };
       }},
      {"to-many adder",
       [&]() -> std::function<Ptrs()> {
         {
           // A stack user u2 added as the creator of the kept org; org's to-one field then points
           // back at it.
           User u;
           u.ID = "u2";
           EXPECT_TRUE(u.AddCRByOrganizations(ctx_, ex_, false, {org}));
           EXPECT_EQ(Addresses(org->GetCRBy()), Ptrs{&u});
         }
         return [&] { return Addresses(org->GetCRBy()); };
       }},
      {"to-many loader given a pointer",
       [&]() -> std::function<Ptrs()> {
         // The organization the loader made stays alive here while the stack user it points to
         // goes.
         std::shared_ptr<Organization> loaded;
         {
           User u;
           u.ID = "u1";
           EXPECT_TRUE(u.L.LoadCRByOrganizations(ctx_, ex_, true, &u));
           EXPECT_EQ(u.GetCRByOrganizations().size(), 1u);
           if (!u.GetCRByOrganizations().empty()) loaded = u.GetCRByOrganizations()[0];
           if (loaded) {
             EXPECT_EQ(Addresses(loaded->GetCRBy()), Ptrs{&u});
           }
         }
         return [loaded] { return loaded ? Addresses(loaded->GetCRBy()) : Ptrs{}; };
       }},
      {"many-to-many adder",
       [&]() -> std::function<Ptrs()> {
         {
           // A stack note added to the kept board; the board's notes list then holds it.
           Note n;
           EXPECT_TRUE(n.AddBoards(ctx_, ex_, false, {board}));
           EXPECT_EQ(Addresses(board->GetNotes()), Ptrs{&n});
         }
         return [&] { return Addresses(board->GetNotes()); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // link() runs and ends the case's scope, and listed() reads the kept side afterwards.
    const std::function<Ptrs()> listed = c.link();
    EXPECT_TRUE(listed().empty());
  }
}

// A record that takes a gone record's place in memory is not the gone
// record, and copies, moves and assignments keep to each record's own
// links: a copy is a new record, an assigned record stays the one it was.
TEST_F(DbRelationsFakeTest, LinksFollowTheRecordNotItsAddressOrItsCopies) {
  ex_.AnswerTheRestWithNoRows();
  auto user = std::make_shared<User>();
  user->ID = "u1";
  // An optional holds its value inline, so a new record can be built at the exact address of a
  // destroyed one.
  std::optional<Organization> slot;
  slot.emplace();
  ASSERT_TRUE(slot->SetCRBy(ctx_, ex_, false, user));
  const void* place = &*slot;
  slot.reset();
  slot.emplace();
  // The test depends on the new record landing at the old address; if it does not, the check below
  // proves nothing.
  ASSERT_EQ(&*slot, place);
  // The entry of the destroyed record does not stand for the new record at the same place.
  EXPECT_TRUE(user->GetCRByOrganizations().empty());

  ASSERT_TRUE(slot->SetCRBy(ctx_, ex_, false, user));
  EXPECT_EQ(Addresses(user->GetCRByOrganizations()), Ptrs{place});
  // The remover takes out the live record's entry, not the gone one's.
  ASSERT_TRUE(slot->RemoveCRBy(ctx_, ex_, user));
  EXPECT_TRUE(user->GetCRByOrganizations().empty());

  // Copying, moving and assigning the linked record add no entries to user's list, and destroying
  // the copies removes none.
  ASSERT_TRUE(slot->SetCRBy(ctx_, ex_, false, user));
  {
    Organization copy(*slot);
    Organization moved(std::move(copy));
    Organization assigned;
    assigned = *slot;
    EXPECT_EQ(Addresses(user->GetCRByOrganizations()), Ptrs{place});
  }
  EXPECT_EQ(Addresses(user->GetCRByOrganizations()), Ptrs{place});
  *slot = Organization();
  EXPECT_EQ(Addresses(user->GetCRByOrganizations()), Ptrs{place});
  // Destroying the record removes it from user's list.
  slot.reset();
  EXPECT_TRUE(user->GetCRByOrganizations().empty());
}

// However a pair of records is linked from both sides (every relation's own
// operation first, then its back-reference's, so both orders of every
// pair), the two reach each other while the caller holds them and both are
// freed when it lets go: one direction of the pair does not own.
TEST_F(DbRelationsFakeTest, APairLinkedFromBothSidesIsFreedWithItsHolders) {
  ex_.AnswerTheRestWithNoRows();
  // Every relation of every registered table, each with type-erased operations.
  const auto all = test_support::RegisteredRelationMembers();
  // Links through the to-one setter when the relation has one, otherwise through the adder with a
  // one-record list, without inserting.
  auto link = [&](const RelationMembers& m, const std::shared_ptr<void>& rec,
                  const std::shared_ptr<void>& other) {
    return m.set_one ? m.set_one(ctx_, ex_, rec.get(), false, other)
                     : m.add(ctx_, ex_, rec.get(), false, {other});
  };
  // True when got is not empty and every entry is want, so a duplicate entry still passes.
  auto only = [](const RelationMembers::Records& got, const std::shared_ptr<void>& want) {
    return !got.empty() &&
           std::all_of(got.begin(), got.end(), [&](const auto& r) { return r == want; });
  };
  for (const RelationMembers& m : all) {
    const TableDesc& t = m.table();
    const RelationDesc& rel = t.relations[m.relation];
    SCOPED_TRACE(std::string(t.table) + "." + std::string(rel.name));
    // Each relation must have a back-reference among the registered members.
    const RelationMembers* back = test_support::BackMembers(m, all);
    ASSERT_NE(back, nullptr);
    // Fresh records of both tables, seeded 1 and 2.
    std::shared_ptr<void> a = test_support::NewRow(t, 1);
    std::shared_ptr<void> b = test_support::NewRow(*rel.other, 2);
    ASSERT_TRUE(link(m, a, b));
    ASSERT_TRUE(link(*back, b, a));
    EXPECT_TRUE(only(m.get(a.get()), b));
    EXPECT_TRUE(only(back->get(b.get()), a));
    // If the two records owned each other through strong links, neither weak_ptr would expire.
    const std::weak_ptr<void> wa = a, wb = b;
    a.reset();
    b.reset();
    EXPECT_TRUE(wa.expired());
    EXPECT_TRUE(wb.expired());
  }

  // A record a loader made, linked again from its own side: the loaded
  // user stays owned by the organization, and both go with it.
  ex_.Answer(kUsersLoad,
             FakeExecutor::Script{.columns = std::vector<std::string>{"id"}, .rows = {{"u1"}}});
  // Loads the creator, then adds o to the loaded user's organizations from the user's side.
  auto o = Org("o1", "u1");
  ASSERT_TRUE(o->L.LoadCRBy(ctx_, ex_, true, o.get()));
  const std::weak_ptr<User> u = o->GetCRBy();
  ASSERT_FALSE(u.expired());
  ASSERT_TRUE(u.lock()->AddCRByOrganizations(ctx_, ex_, false, {o}));
  EXPECT_EQ(o->GetCRBy(), u.lock());
  // o appears twice: once from the loader's back-reference and once from the adder, which keeps
  // both entries.
  EXPECT_EQ(Addresses(u.lock()->GetCRByOrganizations()), (Ptrs{o.get(), o.get()}));
  const std::weak_ptr<Organization> wo = o;
  o.reset();
  EXPECT_TRUE(wo.expired());
  // The user's only owner was the organization, so it goes when o does.
  EXPECT_TRUE(u.expired());
}

// A record type that embeds an organization, as a caller's own type would.
struct Listed : Organization {
  int position = 0;
};

// An absent record given to a relation operation (a null related record, a
// null entry of a list, a null loader target or list) fails with the
// family's text, which names the missing record type and the operation,
// before anything is sent and before either side changes.
TEST_F(DbRelationsFakeTest, AnAbsentRecordFailsEveryRelationOperationBeforeAnythingIsSent) {
  // Every relation operation given an absent record fails with an exact message and no cause,
  // sends nothing, and leaves both records and the foreign key as they were.
  ex_.AnswerTheRestWithNoRows();
  struct Case {
    std::string name;
    std::function<Result<void>()> run;
    std::string message;
  };
  // Keys filled, so that a key copied into a foreign key would show.
  auto row = [](const TableDesc& t, int seed) {
    std::shared_ptr<void> rec = test_support::NewRow(t, seed);
    // Fills each key column with text derived from the seed.
    for (int k : t.keys) test_support::FillField(t.field(rec.get(), k), t.columns[k].name, seed);
    return rec;
  };
  // Calls() is never reset between cases, so one case that sent a statement would make every later
  // check fail too.
  auto expect_refused = [&](const std::vector<Case>& cases, std::function<void()> unchanged) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Result<void> r = c.run();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.message);
      EXPECT_EQ(r.error().Cause(), nullptr);
      EXPECT_TRUE(ex_.Calls().empty());
      unchanged();
    }
  };

  const auto all = test_support::RegisteredRelationMembers();
  for (const RelationMembers& m : all) {
    const TableDesc& t = m.table();
    const RelationDesc& rel = t.relations[m.relation];
    const TableDesc& o = *rel.other;
    SCOPED_TRACE(std::string(t.table) + "." + std::string(rel.name));
    auto rec = row(t, 1);
    auto other = row(o, 2);
    const std::string name(rel.name);
    // Loaders name the record's own type and setters name the related type. For Organization.CRBy,
    // own plus "Load" plus the relation name gives "models: no Organization provided for
    // LoadCRBy".
    const std::string own = "models: no " + std::string(t.record) + " provided for ";
    const std::string related = "models: no " + std::string(o.record) + " provided for ";
    std::vector<Case> cases = {
        {"load single", [&] { return m.load_single(ctx_, ex_, nullptr, {}); }, own + "Load" + name},
        {"load list",
         [&] {
           // A good record before the null entry, so the check has to cover the whole list before
           // loading anything.
           return m.load_list(ctx_, ex_, {rec, nullptr}, {});
         },
         own + "Load" + name},
    };
    // Each setter is tried without and with insert; the case name gets " inserting" for the
    // second.
    for (bool insert : {false, true}) {
      const std::string how = insert ? " inserting" : "";
      if (m.set_one) {
        cases.push_back({"set" + how,
                         [&, insert] { return m.set_one(ctx_, ex_, rec.get(), insert, nullptr); },
                         related + "Set" + name});
      }
      if (m.add) {
        cases.push_back({"add" + how,
                         [&, insert] {
                           // The valid record other comes first, so nothing may be sent for it
                           // before the null entry is found.
                           return m.add(ctx_, ex_, rec.get(), insert, {other, nullptr});
                         },
                         related + "Add" + name});
      }
      if (m.set_many) {
        cases.push_back({"set list" + how,
                         [&, insert] {
                           return m.set_many(ctx_, ex_, rec.get(), insert, {other, nullptr});
                         },
                         related + "Set" + name});
      }
    }
    // The remover takes no insert flag, so it is tried once.
    if (m.remove_many) {
      cases.push_back({"remove list",
                       [&] {
                         return m.remove_many(ctx_, ex_, rec.get(), {other, nullptr});
                       },
                       related + "Remove" + name});
    }
    // The foreign key the operation would write, on whichever side holds it.
    const bool to_one =
        rel.shape == RelationShape::kToOneNullable || rel.shape == RelationShape::kToOne;
    const TableDesc& fk_table = to_one ? t : o;
    const void* fk_rec = to_one ? rec.get() : other.get();
    const std::optional<std::string> fk = rel.shape == RelationShape::kManyToMany
                                              ? std::nullopt
                                              : test_support::Text(fk_table, fk_rec, rel.column);
    expect_refused(cases, [&] {
      // kNull gives back R without making one, so a null result shows neither side was loaded.
      EXPECT_EQ(t.loaded(rec.get(), WhenAbsent::kNull), nullptr);
      EXPECT_EQ(o.loaded(other.get(), WhenAbsent::kNull), nullptr);
      if (rel.shape != RelationShape::kManyToMany) {
        EXPECT_EQ(test_support::Text(fk_table, fk_rec, rel.column), fk);
      }
    });
  }

  // The texts themselves, and every form of loader target.
  auto org = Org("o1", "u1");
  auto user = std::make_shared<User>();
  auto note = std::make_shared<Note>();
  const std::string load = "models: no Organization provided for LoadCRBy";
  // A list of an embedding type whose second entry is null.
  const std::vector<std::shared_ptr<Listed>> listed = {std::make_shared<Listed>(), nullptr};
  expect_refused(
      {
          {"to-one setter", [&] { return org->SetCRBy(ctx_, ex_, true, nullptr); },
           "models: no User provided for SetCRBy"},
          {"to-many adder",
           [&] {
             return user->AddCRByOrganizations(ctx_, ex_, true, {org, nullptr});
           },
           "models: no Organization provided for AddCRByOrganizations"},
          {"many-to-many remover", [&] { return note->RemoveBoards(ctx_, ex_, {nullptr}); },
           "models: no Board provided for RemoveBoards"},
          {"null pointer",
           [&] { return org->L.LoadCRBy(ctx_, ex_, true, static_cast<Organization*>(nullptr)); },
           load},
          {"null shared_ptr",
           [&] { return org->L.LoadCRBy(ctx_, ex_, true, std::shared_ptr<Organization>()); }, load},
          {"null list pointer",
           [&] {
             return org->L.LoadCRBy(ctx_, ex_, false,
                                    static_cast<const OrganizationSlice*>(nullptr));
           },
           load},
          {"null embedding pointer",
           [&] { return org->L.LoadCRBy(ctx_, ex_, true, static_cast<Listed*>(nullptr)); }, load},
          {"null embedding shared_ptr",
           [&] { return org->L.LoadCRBy(ctx_, ex_, true, std::shared_ptr<Listed>()); }, load},
          {"embedding list with a null entry",
           [&] { return org->L.LoadCRBy(ctx_, ex_, false, &listed); }, load},
      },
      [&] {
        // None of the refused calls made an R on any record involved.
        EXPECT_EQ(org->R, nullptr);
        EXPECT_EQ(user->R, nullptr);
        EXPECT_EQ(note->R, nullptr);
        EXPECT_EQ(listed[0]->R, nullptr);
      });
}

// Get<Rel> reached every way a caller holds a record: the member of the
// record, and the accessors that take the reference to the record or to its
// R, which give nothing (to-one) or an empty list (to-many) when what they
// are given is absent.
struct Reached {
  Ptrs of_absent_r, of_absent_record, of_r_without_r;  // no R at all
  Ptrs member_unset, of_r_unset, of_record_unset;      // an R, the field unset
  Ptrs member_set, of_r_set, of_record_set;            // the field holds `other`
  const void* other = nullptr;
};
// Reads a relation through its three accessors with no R, with an empty R, and with the field
// holding a fresh record, and keeps each result as addresses.
template <typename Rec, typename Other>
Reached Reach(auto member, auto of_r, auto of_record, auto link) {
  using RRef = decltype(Rec::R);
  Reached out;
  out.of_absent_r = Addresses(of_r(RRef{}));
  out.of_absent_record = Addresses(of_record(std::shared_ptr<Rec>{}));
  auto rec = std::make_shared<Rec>();
  out.of_r_without_r = Addresses(of_r(rec->R));
  // A new R with every relation field unset.
  rec->R = RRef::element_type::NewStruct();
  out.member_unset = Addresses(member(*rec));
  out.of_r_unset = Addresses(of_r(rec->R));
  out.of_record_unset = Addresses(of_record(rec));
  auto other = std::make_shared<Other>();
  // Sets the field directly, without a setter, so only the accessors are under test.
  link(*rec->R, other);
  out.member_set = Addresses(member(*rec));
  out.of_r_set = Addresses(of_r(rec->R));
  out.of_record_set = Addresses(of_record(rec));
  out.other = other.get();
  return out;
}

TEST_F(DbRelationsFakeTest, AccessorsGiveNothingOrAnEmptyListForAnAbsentRecordOrR) {
  using test_tables::kitR;
  using test_tables::noteR;
  using test_tables::partR;
  // One row for each relation shape, each naming its accessors explicitly.
  const std::vector<std::pair<std::string, std::function<Reached()>>> rows = {
      {"to-one, nullable key: Organization.CRBy",
       [] {
         return Reach<Organization, User>(
             [](const Organization& r) { return r.GetCRBy(); },
             [](const auto& r) { return organizationR::GetCRBy(r); },
             [](const auto& r) { return Organization::GetCRBy(r); },
             [](organizationR& r, const auto& o) { r.CRBy = Link<User>::Strong(o); });
       }},
      {"to-many, nullable key: User.CRByOrganizations",
       [] {
         return Reach<User, Organization>(
             [](const User& r) { return r.GetCRByOrganizations(); },
             [](const auto& r) { return userR::GetCRByOrganizations(r); },
             [](const auto& r) { return User::GetCRByOrganizations(r); },
             [](userR& r, const auto& o) {
               r.CRByOrganizations.push_back(Link<Organization>::Strong(o));
             });
       }},
      {"to-one: Part.PartKit",
       [] {
         return Reach<Part, Kit>([](const Part& r) { return r.GetPartKit(); },
                                 [](const auto& r) { return partR::GetPartKit(r); },
                                 [](const auto& r) { return Part::GetPartKit(r); },
                                 [](partR& r, const auto& o) { r.PartKit = Link<Kit>::Strong(o); });
       }},
      {"to-many: Kit.KitParts",
       [] {
         return Reach<Kit, Part>(
             [](const Kit& r) { return r.GetKitParts(); },
             [](const auto& r) { return kitR::GetKitParts(r); },
             [](const auto& r) { return Kit::GetKitParts(r); },
             [](kitR& r, const auto& o) { r.KitParts.push_back(Link<Part>::Strong(o)); });
       }},
      {"many-to-many: Note.Boards",
       [] {
         return Reach<Note, Board>(
             [](const Note& r) { return r.GetBoards(); },
             [](const auto& r) { return noteR::GetBoards(r); },
             [](const auto& r) { return Note::GetBoards(r); },
             [](noteR& r, const auto& o) { r.Boards.push_back(Link<Board>::Strong(o)); });
       }},
  };
  for (const auto& [name, reach] : rows) {
    SCOPED_TRACE(name);
    const Reached got = reach();
    EXPECT_TRUE(got.of_absent_r.empty());
    EXPECT_TRUE(got.of_absent_record.empty());
    EXPECT_TRUE(got.of_r_without_r.empty());
    EXPECT_TRUE(got.member_unset.empty());
    EXPECT_TRUE(got.of_r_unset.empty());
    EXPECT_TRUE(got.of_record_unset.empty());
    const Ptrs other = {got.other};
    EXPECT_EQ(got.member_set, other);
    EXPECT_EQ(got.of_r_set, other);
    EXPECT_EQ(got.of_record_set, other);
  }

  // Every relation of every table has them.
  for (const RelationMembers& m : test_support::RegisteredRelationMembers()) {
    const TableDesc& t = m.table();
    const RelationDesc& rel = t.relations[m.relation];
    SCOPED_TRACE(std::string(t.table) + "." + std::string(rel.name));
    // A new record with no R yet.
    std::shared_ptr<void> rec = t.make();
    EXPECT_TRUE(m.get_of_r(rec.get()).empty());
    EXPECT_TRUE(m.get_of_record(nullptr).empty());
    EXPECT_TRUE(m.get_of_record(rec).empty());
    std::shared_ptr<void> other = rel.other->make();
    // kCreate makes R when missing; slot gives the relation's to-one field or its list.
    RelationSlot slot = t.slot(t.loaded(rec.get(), WhenAbsent::kCreate), m.relation);
    if (slot.one) {
      *slot.one = AnyLink::Strong(other);
    } else {
      slot.many->push_back(AnyLink::Strong(other));
    }
    const RelationMembers::Records want = {other};
    EXPECT_EQ(m.get_of_r(rec.get()), want);
    EXPECT_EQ(m.get_of_record(rec), want);
    // The member accessor agrees with the two free forms.
    EXPECT_EQ(m.get(rec.get()), want);
  }
}

}  // namespace
}  // namespace rv::db
