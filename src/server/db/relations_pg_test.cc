// The relation algorithms against a real PostgreSQL: organizations and
// users for the two nullable shapes, the test-only tables for the not-null
// shapes and many-to-many. A recording executor shows the statements the
// server got; both sides' records are checked in memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/db_pg_test.h"
#include "support/recording_executor.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_support::Recording;
using test_tables::Board;
using test_tables::BoardSlice;
using test_tables::Kit;
using test_tables::Note;
using test_tables::NoteSlice;
using test_tables::Part;
using test_tables::PartSlice;

using Args = std::vector<std::optional<std::string>>;

// A record type that embeds an organization, as a caller's own type would.
struct Listed : Organization {
  // A field of its own makes Listed a type distinct from Organization yet derived from it, so the
  // loaders reach it through its Organization base in place.
  int position = 0;
};

// Helpers that build organizations and users; the New* ones only make the record in memory, while
// User_ and Org also insert it through db(), so those statements never show up in ex().calls and
// each test sees only what the operation under test sent.
class DbRelationsPgTest : public test_support::DbPgTest {
 protected:
  // Fills every field an insert of a user needs; the login follows the id, so "u1" gets
  // "login-u1", which later checks compare against.
  std::shared_ptr<User> NewUser(std::string id) {
    auto u = std::make_shared<User>();
    u->ID = std::move(id);
    u->Login = "login-" + u->ID;
    u->Password = "secret";
    u->CreateTS = ParseRFC3339("2024-03-01T10:20:30Z").value();
    return u;
  }
  // EXPECT rather than ASSERT, so a failed insert is reported and the record is still returned to
  // the caller.
  std::shared_ptr<User> User_(std::string id) {
    auto u = NewUser(std::move(id));
    EXPECT_TRUE(u->Insert(ctx_, db(), ColumnChoice::Infer()));
    return u;
  }
  // Without cr_by the organization has no CRBy key, which the loaders treat as absent and the
  // remover shapes leave alone.
  std::shared_ptr<Organization> NewOrg(std::string id, std::optional<std::string> cr_by = {}) {
    auto o = std::make_shared<Organization>();
    o->ID = std::move(id);
    o->Name = "name-" + o->ID;
    o->CreatedBy = "admin";
    o->CreateTS = ParseRFC3339("2024-03-01T10:20:30Z").value();
    o->CRByID = std::move(cr_by);
    return o;
  }
  std::shared_ptr<Organization> Org(std::string id, std::optional<std::string> cr_by = {}) {
    auto o = NewOrg(std::move(id), std::move(cr_by));
    EXPECT_TRUE(o->Insert(ctx_, db(), ColumnChoice::Infer()));
    return o;
  }
  // Reads the row back through db(), not ex(), so the check adds no recorded statement; it yields
  // nullopt both for a null column and for a row that is not found.
  std::optional<std::string> StoredCRBy(const std::string& org) {
    auto found = FindOrganization(ctx_, db(), org);
    EXPECT_TRUE(found.ok());
    return found.value ? found.value->CRByID : std::nullopt;
  }
  // The organizations' ids in list order, so order-sensitive checks such as the swap removal can
  // compare whole vectors.
  static std::vector<std::string> Ids(const OrganizationSlice& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(o->ID);
    return out;
  }
};

// The list form dedupes the foreign keys it binds: o1..o5 carry u1, u1, none, ghost, u2, so the
// statement binds three keys, and both o1 and o2 must end up with the same User object.
TEST_F(DbRelationsPgTest, ToOneListLoaderSendsEachKeyOnceAndSharesOneUser) {
  User_("u1");
  User_("u2");
  auto o1 = Org("o1", "u1");
  auto o2 = Org("o2", "u1");
  auto o3 = Org("o3");
  auto o4 = Org("o4", "u2");
  // A key no user has, made in memory: the organization keeps its field.
  auto ghost = NewOrg("o5", "ghost");
  // A user linked by hand before the load; the ghost's key matches no row, so the loader must
  // leave this existing link untouched.
  auto before = NewUser("before");
  ghost->R = organizationR::NewStruct();
  ghost->R->CRBy = Link<User>::Strong(before);
  // Key order in this list decides the bound argument order: u1 first (o1), then ghost, then u2,
  // with o3's absent key skipped.
  OrganizationSlice list = {o1, o2, o3, ghost, o4};

  // The loader is reached through o1 but works on the target given; false selects the list form,
  // so the target is a pointer to the list.
  ASSERT_TRUE(o1->L.LoadCRBy(ctx_, ex(), false, &list));
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(ex().calls[0].query, R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1,$2,$3));)");
  EXPECT_EQ(ex().calls[0].args, (Args{"u1", "ghost", "u2"}));  // first-seen order

  ASSERT_NE(o1->GetCRBy(), nullptr);
  EXPECT_EQ(o1->GetCRBy(), o2->GetCRBy());  // one user object for both
  EXPECT_EQ(o1->GetCRBy()->Login, "login-u1");
  // The user's back-reference list is filled in the order the organizations stand in the loaded
  // list.
  EXPECT_EQ(Ids(o1->GetCRBy()->GetCRByOrganizations()), (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(o4->GetCRBy()->ID, "u2");
  ASSERT_NE(o3->R, nullptr);  // every record gets an R, also without a key
  EXPECT_EQ(o3->GetCRBy(), nullptr);
  EXPECT_EQ(ghost->GetCRBy(), before);
  // The back-reference does not own: the user lives through o1 and o2.
  EXPECT_FALSE(o1->GetCRBy()->R->CRByOrganizations[0].IsStrong());
  // The forward link from the record the load was made for owns the user; the back-reference above
  // does not, so together they form no ownership cycle.
  EXPECT_TRUE(o1->R->CRBy.IsStrong());

  // Only absent keys: no statement, an empty R each.
  auto lone = NewOrg("o6");
  OrganizationSlice absent = {lone};
  ex().calls.clear();
  // A list whose records have no key at all still gets an empty R for each record, but no
  // statement is sent.
  ASSERT_TRUE(lone->L.LoadCRBy(ctx_, ex(), false, &absent));
  EXPECT_TRUE(ex().calls.empty());
  ASSERT_NE(lone->R, nullptr);
  EXPECT_EQ(lone->GetCRBy(), nullptr);
}

// The single form does not match rows to the record by key: whatever row the statement returns
// first becomes the relation, even if it is not the user the key names.
TEST_F(DbRelationsPgTest, ToOneSingleLoaderTakesTheFirstRowAndTheExtraModifier) {
  User_("u1");
  User_("u2");
  auto o1 = Org("o1", "u1");
  // A widening modifier brings u2 too; the single form takes the first
  // row without comparing keys.
  ASSERT_TRUE(
      o1->L.LoadCRBy(ctx_, ex(), true, o1.get(),
                     {qm::Or("users.id = ?", {std::string("u2")}), qm::OrderBy("id desc")}));
  // The relation's IN clause binds o1's key as $1 and the extra Or binds u2 as $2; ordering by id
  // desc puts u2 first, so the single form attaches u2 although o1's key is u1.
  EXPECT_EQ(
      ex().calls.back().query,
      R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1)) OR (users.id = $2) ORDER BY id desc;)");
  EXPECT_EQ(o1->GetCRBy()->ID, "u2");
  // The back-reference of the attached user is set as well, listing o1 once.
  EXPECT_EQ(Ids(o1->GetCRBy()->GetCRByOrganizations()), (std::vector<std::string>{"o1"}));

  // A shared_ptr target and an embedding record are worked on in place.
  auto listed = std::make_shared<Listed>();
  // Only the fields the loaders read are set; the record is never inserted.
  listed->ID = "o1";
  listed->CRByID = "u1";
  // A shared_ptr of a derived type is accepted in the single form and the loaded user is attached
  // to listed itself, not a copy.
  ASSERT_TRUE(o1->L.LoadCRBy(ctx_, ex(), true, listed));
  EXPECT_EQ(listed->GetCRBy()->ID, "u1");
  // The list form accepts a list of shared_ptrs of the derived type too.
  std::vector<std::shared_ptr<Listed>> embedded = {listed};
  ASSERT_TRUE(o1->L.LoadUpdBy(ctx_, ex(), false, &embedded));
  ASSERT_NE(listed->R, nullptr);
}

// Each target here has the wrong shape or type for the form asked, so ResolveTarget fails before
// any R is created or any statement is sent.
TEST_F(DbRelationsPgTest, LoaderTargetsOfOtherTypesAreRefusedWithBothTypeNames) {
  auto o1 = Org("o1", std::nullopt);
  OrganizationSlice list = {o1};
  // A User taken by pointer is a record, but of a type not derived from Organization, so it is
  // refused like any other type.
  User user;
  struct Case {
    const char* name;
    std::function<Result<void>()> load;
    std::string message;
  };
  // The expected texts print the demangled type the loader wanted and the type it got; the list
  // form's wanted type is a pointer to a vector of shared_ptrs, allocator included.
  const std::vector<Case> cases = {
      {"a list in the single form", [&] { return o1->L.LoadCRBy(ctx_, ex(), true, &list); },
       "failed to set rv::db::Organization* from embedded struct "
       "std::vector<std::shared_ptr<rv::db::Organization>, "
       "std::allocator<std::shared_ptr<rv::db::Organization> > >*"},
      {"a record in the list form", [&] { return o1->L.LoadCRBy(ctx_, ex(), false, o1.get()); },
       "failed to set std::vector<std::shared_ptr<rv::db::Organization>, "
       "std::allocator<std::shared_ptr<rv::db::Organization> > >* from embedded struct "
       "rv::db::Organization*"},
      {"another record type", [&] { return o1->L.LoadCRBy(ctx_, ex(), true, &user); },
       "failed to set rv::db::Organization* from embedded struct rv::db::User*"},
      {"a record by value", [&] { return o1->L.LoadCRBy(ctx_, ex(), true, *o1); },
       "failed to set rv::db::Organization* from embedded struct rv::db::Organization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // R staying null shows the refusal happened before the loader gave any record an empty R.
    EXPECT_EQ(o1->R, nullptr);  // nothing changed
  }
  EXPECT_TRUE(ex().calls.empty());
}

// The to-one setter on a nullable key: checks cover the single UPDATE, the stored column, the
// in-memory key and both sides' links.
TEST_F(DbRelationsPgTest, SetCRByWritesTheKeyAndLinksBothSides) {
  auto u1 = User_("u1");
  auto o1 = Org("o1");
  ASSERT_TRUE(o1->SetCRBy(ctx_, ex(), false, u1));
  // Exactly one statement: the setter writes only the key column with its own UPDATE rather than a
  // full Update of the record.
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(ex().calls[0].query, R"(UPDATE "organizations" SET "cr_by_id"=$1 WHERE "id"=$2)");
  // The key value binds first and the record's id second, matching SET then WHERE.
  EXPECT_EQ(ex().calls[0].args, (Args{"u1", "o1"}));
  EXPECT_EQ(StoredCRBy("o1"), "u1");
  EXPECT_EQ(o1->CRByID, "u1");
  EXPECT_EQ(o1->GetCRBy(), u1);
  EXPECT_EQ(Ids(u1->GetCRByOrganizations()), (std::vector<std::string>{"o1"}));
  // Twice: listed twice, the list is not searched.
  ASSERT_TRUE(o1->SetCRBy(ctx_, ex(), false, u1));
  EXPECT_EQ(u1->GetCRByOrganizations().size(), 2u);

  // Moving to a new user inserted first: the old user's list keeps it.
  auto u2 = NewUser("u2");
  // With insert set, the user is inserted before the UPDATE, so the insert is the second-to-last
  // recorded call.
  ASSERT_TRUE(o1->SetCRBy(ctx_, ex(), true, u2));
  EXPECT_EQ(ex().calls.at(ex().calls.size() - 2).query.substr(0, 20), "INSERT INTO \"users\" ");
  EXPECT_EQ(StoredCRBy("o1"), "u2");
  EXPECT_EQ(o1->GetCRBy(), u2);
  // Moving o1 to u2 does not remove it from u1's list; u1 keeps both earlier entries.
  EXPECT_EQ(u1->GetCRByOrganizations().size(), 2u);
  EXPECT_EQ(u2->GetCRByOrganizations().size(), 1u);

  // An insert of a user that exists fails before the UPDATE is sent.
  const size_t sent = ex().calls.size();
  auto again = NewUser("u1");
  auto r = o1->SetCRBy(ctx_, ex(), true, again);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to insert into foreign table: models: unable to insert into users: "))
      << r.error().Message();
  // sent + 1: the INSERT went out and failed, and the UPDATE never followed it.
  EXPECT_EQ(ex().calls.size(), sent + 1);
  EXPECT_EQ(o1->CRByID, "u2");
  // The failed user gets no R, so nothing in memory was linked.
  EXPECT_EQ(again->R, nullptr);

  // The UPDATE failing (a user the key may not name) leaves memory alone.
  auto stranger = NewUser("nobody");
  // The user "nobody" exists nowhere, so the database refuses the UPDATE and the error is wrapped
  // as a local table update failure.
  r = o1->SetCRBy(ctx_, ex(), false, stranger);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to update local table: "))
      << r.error().Message();
  EXPECT_EQ(o1->GetCRBy(), u2);
  EXPECT_EQ(stranger->R, nullptr);
}

// The remover takes the record out of the user's list by swapping the last entry into its slot:
// from [a, b, c], removing a leaves [c, b]; removing b leaves [a, c].
TEST_F(DbRelationsPgTest, RemoveCRBySwapRemovesTheRecordFromTheUsersList) {
  struct Case {
    const char* remove;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"a", {"c", "b"}}, {"b", {"a", "c"}}, {"c", {"a", "b"}}, {"absent", {"a", "b", "c"}}};
  auto u = User_("u1");
  std::map<std::string, std::shared_ptr<Organization>> orgs;
  for (const char* id : {"a", "b", "c", "absent"}) orgs[id] = Org(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    // Dropping the user's R makes each case start from an empty list built by the three SetCRBy
    // calls below.
    u->R.reset();
    // Through db(), so only the remover's own statement is recorded.
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(orgs[id]->SetCRBy(ctx_, db(), false, u));
    ex().calls.clear();
    ASSERT_TRUE(orgs[c.remove]->RemoveCRBy(ctx_, ex(), u));
    ASSERT_EQ(ex().calls.size(), 1u);
    EXPECT_EQ(ex().calls[0].query, R"(UPDATE "organizations" SET "cr_by_id"=$1 WHERE "id"=$2)");
    // A null key binds first, then the removed organization's id.
    EXPECT_EQ(ex().calls[0].args, (Args{std::nullopt, c.remove}));
    EXPECT_EQ(Ids(u->GetCRByOrganizations()), c.left);
    EXPECT_EQ(orgs[c.remove]->CRByID, std::nullopt);
    EXPECT_EQ(StoredCRBy(c.remove), std::nullopt);
  }
  // Without a user: the column is cleared, no list is touched; the remover
  // goes through Update and its cache.
  ASSERT_TRUE(orgs["a"]->SetCRBy(ctx_, db(), false, u));
  const size_t listed = u->GetCRByOrganizations().size();
  ASSERT_TRUE(orgs["a"]->RemoveCRBy(ctx_, ex()));
  EXPECT_EQ(orgs["a"]->GetCRBy(), nullptr);
  EXPECT_EQ(u->GetCRByOrganizations().size(), listed);
  // After the remover ran, the organizations table's update cache holds an entry for the statement
  // Update built.
  EXPECT_NE(TableOf<Organization>().state->update_cache.Lookup("2cr_by_id"), nullptr);
}

// The single form replaces the record's list each time; the list form appends to whatever each
// record already holds.
TEST_F(DbRelationsPgTest, ToManyLoadersReplaceInTheSingleFormAndAppendInTheListForm) {
  auto u1 = User_("u1");
  auto u2 = User_("u2");
  Org("o1", "u1");
  Org("o2", "u1");
  auto o3 = Org("o3", "u2");
  // o3 now names u2 by cr_by_id and u1 by upd_by_id, so widening modifiers below can reach it
  // through either column.
  ASSERT_TRUE(o3->SetUpdBy(ctx_, db(), false, u1));  // o3 is u1's by upd_by_id

  ASSERT_TRUE(u1->L.LoadCRByOrganizations(ctx_, ex(), true, u1.get()));
  EXPECT_EQ(ex().calls.back().query,
            R"(SELECT * FROM "organizations" WHERE ("organizations"."cr_by_id" IN ($1));)");
  // A copy of the list, so the records of the first load can be compared with those of the second.
  const OrganizationSlice first = u1->GetCRByOrganizations();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->GetCRBy(), u1);
  ASSERT_TRUE(u1->L.LoadCRByOrganizations(ctx_, ex(), true, u1.get()));
  EXPECT_EQ(u1->GetCRByOrganizations().size(), 2u);  // replaced
  // The second load made new Organization objects rather than reusing the first ones.
  EXPECT_NE(u1->GetCRByOrganizations()[0], first[0]);

  // List form: two users of one id; the records go to the first, appended.
  auto twin = std::make_shared<User>(*u1);
  twin->R.reset();
  UserSlice users = {u1, twin, u2};
  // Keys u1, u1, u2 bind as u1, u2; each loaded record goes to the first user with its key, so
  // twin gets none.
  ASSERT_TRUE(u1->L.LoadCRByOrganizations(ctx_, ex(), false, &users));
  EXPECT_EQ(ex().calls.back().args, (Args{"u1", "u2"}));
  // Two records already there plus the two just loaded: 4.
  EXPECT_EQ(u1->GetCRByOrganizations().size(), 4u);
  ASSERT_NE(twin->R, nullptr);
  EXPECT_TRUE(twin->GetCRByOrganizations().empty());
  ASSERT_EQ(u2->GetCRByOrganizations().size(), 1u);
  EXPECT_EQ(u2->GetCRByOrganizations()[0]->GetCRBy(), u2);
  // Loading the same list again appends the same two records once more: 6.
  ASSERT_TRUE(u1->L.LoadCRByOrganizations(ctx_, ex(), false, &users));
  EXPECT_EQ(u1->GetCRByOrganizations().size(), 6u);  // doubled

  // A widening modifier: the single form attaches all, the list form drops
  // a record whose key names no user given.
  auto w = std::make_shared<User>(*u2);
  w->R.reset();
  const std::vector<QueryMod> widen = {qm::Or("organizations.upd_by_id = ?", {std::string("u1")})};
  ASSERT_TRUE(w->L.LoadCRByOrganizations(ctx_, ex(), true, w.get(), widen));
  EXPECT_EQ(
      ex().calls.back().query,
      R"(SELECT * FROM "organizations" WHERE ("organizations"."cr_by_id" IN ($1)) OR (organizations.upd_by_id = $2);)");
  EXPECT_EQ(w->GetCRByOrganizations().size(), 1u);  // o3 matches both ways
  auto only = std::make_shared<User>(*u2);
  only->R.reset();
  UserSlice one = {only};
  // This Or brings o1 and o2 (cr_by_id u1) besides o3; the list form matches each row's key
  // against the users given, so only o3, whose key is u2, is attached.
  const std::vector<QueryMod> wider = {qm::Or("organizations.cr_by_id = ?", {std::string("u1")})};
  ASSERT_TRUE(only->L.LoadCRByOrganizations(ctx_, ex(), false, &one, wider));
  EXPECT_EQ(Ids(only->GetCRByOrganizations()), (std::vector<std::string>{"o3"}));
  auto single = std::make_shared<User>(*u2);
  single->R.reset();
  // The single form attaches all three rows, whatever key they carry.
  ASSERT_TRUE(single->L.LoadCRByOrganizations(ctx_, ex(), true, single.get(), wider));
  EXPECT_EQ(single->GetCRByOrganizations().size(), 3u);

  // Columns without the foreign key: the list form attaches nothing.
  auto narrow = std::make_shared<User>(*u1);
  narrow->R.reset();
  UserSlice narrow_list = {narrow};
  ASSERT_TRUE(narrow->L.LoadCRByOrganizations(ctx_, ex(), false, &narrow_list,
                                              {qm::Select({"id", "name"})}));
  EXPECT_EQ(
      ex().calls.back().query,
      R"(SELECT "id", "name" FROM "organizations" WHERE ("organizations"."cr_by_id" IN ($1));)");
  EXPECT_TRUE(narrow->GetCRByOrganizations().empty());
}

// The to-many adder, setter and remover on a nullable key, and how far a failing add gets before
// it stops.
TEST_F(DbRelationsPgTest, AddSetAndRemoveKeepBothSidesAndStopAtTheFailingRecord) {
  auto u = User_("u1");
  // kept names u1 in its row but is never in the user's in-memory list.
  auto kept = Org("kept", "u1");  // refers to u1 in the database only
  auto a = Org("a");
  auto b = NewOrg("b");
  auto c = NewOrg("c");

  // Insert flag: each record gets the key, then is inserted.
  ASSERT_TRUE(u->AddCRByOrganizations(ctx_, ex(), true, {b, c}));
  EXPECT_EQ(StoredCRBy("b"), "u1");
  EXPECT_EQ(Ids(u->GetCRByOrganizations()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(b->GetCRBy(), u);
  // Without: one fresh UPDATE per record.
  ex().calls.clear();
  // Without insert, each record costs one UPDATE of the key column only.
  ASSERT_TRUE(u->AddCRByOrganizations(ctx_, ex(), false, {a}));
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(ex().calls[0].query, R"(UPDATE "organizations" SET "cr_by_id"=$1 WHERE "id"=$2)");
  EXPECT_EQ(ex().calls[0].args, (Args{"u1", "a"}));
  EXPECT_EQ(a->CRByID, "u1");

  // A failure at record 2 of 3 (its id is taken): record 1 stays inserted,
  // record 2 has the key already, no list or back-reference changed.
  auto d = NewOrg("d");
  auto dup = NewOrg("a");
  auto e = NewOrg("e");
  // The second record reuses the id "a", so its insert fails after d was fully inserted and before
  // e is touched.
  auto r = u->AddCRByOrganizations(ctx_, ex(), true, {d, dup, e});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to insert into foreign table: models: unable to insert into organizations: "));
  EXPECT_EQ(StoredCRBy("d"), "u1");
  // dup got the key in memory before its insert failed, and keeps it.
  EXPECT_EQ(dup->CRByID, "u1");
  EXPECT_EQ(e->CRByID, std::nullopt);
  // d is stored with the key but has no R: links are made only after every record succeeded.
  EXPECT_EQ(d->R, nullptr);
  // Still b, c and a from before; none of d, dup or e was appended.
  EXPECT_EQ(u->GetCRByOrganizations().size(), 3u);

  // Set: every row of the user detached, the former list cleaned, then Add.
  ex().calls.clear();
  // Set first detaches every row naming u1 with one UPDATE, then cleans the records of the former
  // list in memory, then adds c.
  ASSERT_TRUE(u->SetCRByOrganizations(ctx_, ex(), false, {c}));
  EXPECT_EQ(ex().calls.at(0).query,
            R"(update "organizations" set "cr_by_id" = null where "cr_by_id" = $1)");
  EXPECT_EQ(ex().calls.at(0).args, (Args{"u1"}));
  // kept and d were never in the list but are detached too, since the first statement works by key
  // in the database.
  EXPECT_EQ(StoredCRBy("kept"), std::nullopt);
  EXPECT_EQ(StoredCRBy("d"), std::nullopt);
  EXPECT_EQ(StoredCRBy("c"), "u1");
  // b was in the former list, so its key and its link back to the user are cleared in memory as
  // well.
  EXPECT_EQ(b->CRByID, std::nullopt);
  EXPECT_EQ(b->GetCRBy(), nullptr);
  EXPECT_EQ(Ids(u->GetCRByOrganizations()), (std::vector<std::string>{"c"}));
  EXPECT_EQ(c->GetCRBy(), u);

  // Remove: through Update; a record not listed is still written.
  ASSERT_TRUE(u->AddCRByOrganizations(ctx_, db(), false, {a, b}));
  ex().calls.clear();
  // One statement per record; removing c swaps b, the last entry, into its slot, and kept, not
  // listed, is still written with a null key.
  ASSERT_TRUE(u->RemoveCRByOrganizations(ctx_, ex(), {c, kept}));
  ASSERT_EQ(ex().calls.size(), 2u);
  EXPECT_EQ(ex().calls[1].args, (Args{std::nullopt, "kept"}));
  EXPECT_EQ(Ids(u->GetCRByOrganizations()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c->GetCRBy(), nullptr);
  EXPECT_EQ(StoredCRBy("c"), std::nullopt);
  ex().calls.clear();
  // An empty list sends nothing.
  ASSERT_TRUE(u->RemoveCRByOrganizations(ctx_, ex(), {}));
  EXPECT_TRUE(ex().calls.empty());

  // Add of nothing still gives a user without R an empty one.
  auto fresh = User_("u2");
  // Even with no records to add, the user is given an empty R.
  ASSERT_TRUE(fresh->AddCRByOrganizations(ctx_, ex(), false, {}));
  ASSERT_NE(fresh->R, nullptr);
}

// Relation queries build a query on the other table from the record's key; they run nothing until
// One, All or Count is called.
TEST_F(DbRelationsPgTest, RelationQueriesRunOnTheOtherTable) {
  auto u = User_("u1");
  auto o1 = Org("o1", "u1");
  ASSERT_TRUE(o1->SetUpdBy(ctx_, db(), false, u));
  Org("o2");

  // The to-one query filters the users table on the organization's key and limits to one row.
  auto one = o1->CRBy().One(ctx_, ex());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(ex().calls.back().query, R"(SELECT "users".* FROM "users" WHERE ("id" = $1) LIMIT 1;)");
  EXPECT_EQ(one.value->ID, "u1");
  // An organization with no key finds no user, and One reports the no-rows kind.
  auto none = NewOrg("x")->CRBy().One(ctx_, ex());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error->Kind(), ErrorKind::kNoRows);

  // The caller's Where comes before the relation's own condition, so "admin" binds as $1 and the
  // user's id as $2.
  auto created =
      u->CRByOrganizations({qm::Where("created_by = ?", {std::string("admin")})}).All(ctx_, ex());
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(
      ex().calls.back().query,
      R"(SELECT "organizations".* FROM "organizations" WHERE (created_by = $1) AND ("organizations"."cr_by_id"=$2);)");
  EXPECT_EQ(ex().calls.back().args, (Args{"admin", "u1"}));
  EXPECT_EQ(Ids(created.value), (std::vector<std::string>{"o1"}));
  // Only o1 names u1 by upd_by_id, so the count is 1.
  auto counted = u->UpdByOrganizations().Count(ctx_, ex());
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 1);
}

// An eager load over more keys than one statement binds is still one
// statement, so the caller's modifiers act on the whole load as they do on
// a small one.
TEST_F(DbRelationsPgTest, EagerLoadsOverMoreKeysThanOneStatementBindsStayOneStatement) {
  // The row count the statements below create; each organization names its own user, so the eager
  // load binds 110000 distinct keys.
  constexpr size_t kRows = 110000;
  // Rows are made inside the database with generate_series so that setup sends no per-row
  // statements; ids run u1..u110000 with logins l1..l110000.
  ASSERT_TRUE(db().Exec(ctx_,
                        "INSERT INTO users (id, login, password, create_ts) SELECT 'u' || g, "
                        "'l' || g, 'p', now() FROM generate_series(1, 110000) g",
                        {}));
  ASSERT_TRUE(db().Exec(ctx_,
                        "INSERT INTO organizations (id, name, created_by, cr_by_id, create_ts) "
                        "SELECT 'o' || g, 'n', 'admin', 'u' || g, now() "
                        "FROM generate_series(1, 110000) g",
                        {}));

  ex().calls.clear();
  // Two statements in all: the organizations, then one user load whose keys travel as a single
  // array parameter through = ANY($1).
  auto orgs = Organizations({qm::Load("CRBy")}).All(ctx_, ex());
  ASSERT_TRUE(orgs.ok()) << orgs.error->Message();
  ASSERT_EQ(orgs.value.size(), kRows);
  ASSERT_EQ(ex().calls.size(), 2u);
  EXPECT_EQ(ex().calls[1].query, R"(SELECT * FROM "users" WHERE ("users"."id" = ANY($1));)");
  for (const auto& o : orgs.value) {
    ASSERT_NE(o->GetCRBy(), nullptr) << o->ID;
    ASSERT_EQ(o->GetCRBy()->ID, o->CRByID);
    // The login of user "uN" is "lN", so stripping the leading "u" of the key gives the expected
    // login, proving each organization got its own user.
    ASSERT_EQ(o->GetCRBy()->Login, "l" + o->CRByID->substr(1));
  }

  ex().calls.clear();
  // The load's modifiers apply to the one statement as a whole: the Where, OrderBy and Limit(3)
  // select three organizations in all, not three per user.
  auto users = Users({qm::Load("CRByOrganizations", {qm::Where("id <> ?", {std::string("o2")}),
                                                     qm::OrderBy("id"), qm::Limit(3)})})
                   .All(ctx_, ex());
  ASSERT_TRUE(users.ok()) << users.error->Message();
  ASSERT_EQ(ex().calls.size(), 2u);
  EXPECT_EQ(
      ex().calls[1].query,
      R"(SELECT * FROM "organizations" WHERE ("organizations"."cr_by_id" = ANY($1)) AND (id <> $2) ORDER BY id LIMIT 3;)");
  std::vector<std::string> loaded;
  for (const auto& u : users.value) {
    for (const std::string& id : Ids(u->GetCRByOrganizations())) loaded.push_back(id);
  }
  // Sorted, since which user each record lands on decides the order they are collected in; by text
  // order of id the first three other than o2 are o1, o10 and o100.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"o1", "o10", "o100"}));
}

TEST_F(DbRelationsPgTest, EagerLoadingFollowsLoadModifiersAfterOneAndAll) {
  auto u1 = User_("u1");
  User_("u2");
  Org("o1", "u1");
  Org("o2", "u1");
  Org("o3", "u2");

  // OrderBy shapes the main query; the load binds the two distinct keys u1, u2 in one statement.
  auto all = Organizations({qm::Load("CRBy"), qm::OrderBy("id")}).All(ctx_, ex());
  ASSERT_TRUE(all.ok()) << all.error->Message();
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(ex().calls.back().query, R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1,$2));)");
  // o1 and o2 share one User object.
  EXPECT_EQ(all.value[0]->GetCRBy(), all.value[1]->GetCRBy());
  EXPECT_EQ(all.value[2]->GetCRBy()->ID, "u2");

  // A path goes on from what the step before loaded, with its modifiers.
  ex().calls.clear();
  // The path has two steps: CRBy on the organization found, then CRByOrganizations on the user
  // that step loaded, with the OrderBy given to the last step only.
  auto one = Organizations({qm::Where("id = ?", {std::string("o1")}),
                            qm::Load("CRBy.CRByOrganizations", {qm::OrderBy("id desc")})})
                 .One(ctx_, ex());
  ASSERT_TRUE(one.ok()) << one.error->Message();
  // Three statements: the organization, its user, then the user's organizations ordered by id
  // desc.
  ASSERT_EQ(ex().calls.size(), 3u);
  EXPECT_EQ(
      ex().calls[2].query,
      R"(SELECT * FROM "organizations" WHERE ("organizations"."cr_by_id" IN ($1)) ORDER BY id desc;)");
  // The first step's back-reference, then the second step's records,
  // appended in their order.
  EXPECT_EQ(Ids(one.value->GetCRBy()->GetCRByOrganizations()),
            (std::vector<std::string>{"o1", "o2", "o1"}));

  struct Case {
    std::vector<QueryMod> mods;
    std::string message;
  };
  // A name with no relation fails whether it stands first or after a dot; a loader's own failure
  // is wrapped with the relation's name.
  const std::vector<Case> cases = {
      {{qm::Load("Nothing")},
       "models: failed to assign all query results to Organization slice: could not find "
       "LoadNothing method for eager loading"},
      {{qm::Load("CRBy.Nothing")},
       "models: failed to assign all query results to Organization slice: could not find "
       "LoadNothing method for eager loading"},
      {{qm::Load("CRBy", {qm::Where("no_such_column = 1")})},
       "models: failed to assign all query results to Organization slice: failed to eager load "
       "CRBy: failed to eager load User: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto failed = Organizations(c.mods).All(ctx_, ex());
    ASSERT_FALSE(failed.ok());
    // On a failed eager load All returns no records at all.
    EXPECT_TRUE(failed.value.empty());
    EXPECT_TRUE(failed.error->Message().starts_with(c.message)) << failed.error->Message();
  }
  auto failed_one = Organizations({qm::Load("Nothing")}).One(ctx_, ex());
  ASSERT_FALSE(failed_one.ok());
  // One wraps the same failure with its own text and the table name.
  EXPECT_EQ(failed_one.error->Message(),
            "models: failed to execute a one query for organizations: could not find LoadNothing "
            "method for eager loading");
}

// Shapes whose foreign key is not nullable: setters and adders still write the key, and nothing
// here clears it.
TEST_F(DbRelationsPgTest, NotNullShapesSetAndAddWithoutClearing) {
  // The empty name is inserted as a real kit, so it acts as a key that rows can name.
  Kit empty{.Name = ""};  // an empty text is a key like any other
  Kit k2{.Name = "k2"};
  ASSERT_TRUE(empty.Insert(ctx_, db(), ColumnChoice::Infer()));
  ASSERT_TRUE(k2.Insert(ctx_, db(), ColumnChoice::Infer()));
  auto p1 = std::make_shared<Part>();
  p1->Kit = "";
  ASSERT_TRUE(p1->Insert(ctx_, db(), ColumnChoice::Infer()));
  // Parts get their id from the database; the first insert reads back 1.
  EXPECT_EQ(p1->ID, 1);  // assigned by the database, read back

  PartSlice parts = {p1};
  // The empty key is bound and matched like any other, not treated as absent.
  ASSERT_TRUE(p1->L.LoadPartKit(ctx_, ex(), false, &parts));
  EXPECT_EQ(ex().calls.back().query, R"(SELECT * FROM "kits" WHERE ("kits"."name" IN ($1));)");
  EXPECT_EQ(ex().calls.back().args, (Args{""}));
  ASSERT_NE(p1->GetPartKit(), nullptr);
  EXPECT_EQ(p1->GetPartKit()->Name, "");

  // A copy of k2 in a shared_ptr, which the setter needs to link it.
  auto kit = std::make_shared<Kit>(k2);
  ASSERT_TRUE(p1->SetPartKit(ctx_, ex(), false, kit));
  EXPECT_EQ(ex().calls.back().query, R"(UPDATE "parts" SET "kit"=$1 WHERE "id"=$2)");
  // The part's id binds as text: "1".
  EXPECT_EQ(ex().calls.back().args, (Args{"k2", "1"}));
  EXPECT_EQ(p1->Kit, "k2");
  EXPECT_EQ(kit->GetKitParts().size(), 1u);

  // The to-many side: Add only; the insert flag reads the new key back.
  auto p2 = std::make_shared<Part>();
  auto p3 = std::make_shared<Part>();
  p3->Kit = "";
  ASSERT_TRUE(p3->Insert(ctx_, db(), ColumnChoice::Infer()));
  // p2 is given the key and then inserted, reading back id 3 since p3 already took 2.
  ASSERT_TRUE(kit->AddKitParts(ctx_, ex(), true, {p2}));
  EXPECT_EQ(p2->ID, 3);
  EXPECT_EQ(p2->Kit, "k2");
  // p3 was stored with kit "", so only its key column is updated to k2.
  ASSERT_TRUE(kit->AddKitParts(ctx_, ex(), false, {p3}));
  EXPECT_EQ(ex().calls.back().query, R"(UPDATE "parts" SET "kit"=$1 WHERE "id"=$2)");
  EXPECT_EQ(ex().calls.back().args, (Args{"k2", "2"}));
  EXPECT_EQ(p3->GetPartKit(), kit);
  // p1 from the set, then p2 and p3 from the two adds: 3.
  EXPECT_EQ(kit->GetKitParts().size(), 3u);

  auto fresh = std::make_shared<Kit>(k2);
  // A fresh copy of k2 loads its three parts from the database in the single form.
  ASSERT_TRUE(fresh->L.LoadKitParts(ctx_, ex(), true, fresh.get()));
  EXPECT_EQ(ex().calls.back().query, R"(SELECT * FROM "parts" WHERE ("parts"."kit" IN ($1));)");
  EXPECT_EQ(fresh->GetKitParts().size(), 3u);
  EXPECT_EQ(fresh->KitParts().Count(ctx_, ex()).value(), 3);
}

// Notes and boards linked through note_boards; notes carry their own text id, boards get theirs
// from the database.
class DbManyToManyPgTest : public DbRelationsPgTest {
 protected:
  // Notes are inserted at once; NewBoard only builds a board, so a test decides whether the adder
  // inserts it.
  std::shared_ptr<Note> NewNote(std::string id) {
    auto n = std::make_shared<Note>();
    n->ID = std::move(id);
    n->Body = "body";
    EXPECT_TRUE(n->Insert(ctx_, db(), ColumnChoice::Infer()));
    return n;
  }
  std::shared_ptr<Board> NewBoard(std::string title) {
    auto b = std::make_shared<Board>();
    b->Title = std::move(title);
    return b;
  }
  static std::vector<int64_t> BoardIds(const BoardSlice& list) {
    std::vector<int64_t> out;
    for (const auto& b : list) out.push_back(b->ID);
    return out;
  }
  // Counts every link row through db(), so it adds no recorded call.
  int64_t Links() {
    auto n = db().Query(ctx_, "select count(*) from note_boards", {});
    EXPECT_TRUE(n);
    EXPECT_TRUE((*n)->Next().value());
    return sql::ScanInt64(**n, 0).value();
  }
};

// Each added record gives one link row, written from whichever side the adder was called on.
TEST_F(DbManyToManyPgTest, AddWritesOneLinkRowPerRecordFromEitherSide) {
  auto a = NewNote("a");
  auto b1 = NewBoard("one");
  auto b2 = NewBoard("two");
  // With insert set, both boards are inserted and their new keys go into the link rows.
  ASSERT_TRUE(a->AddBoards(ctx_, ex(), true, {b1, b2}));
  EXPECT_EQ(b1->ID, 1);  // inserted first, the link row carries the new key
  // The link row for b1 binds the note's id and the board's new id 1, in the note-side column
  // order.
  EXPECT_EQ(ex().calls.at(2).query,
            R"(insert into "note_boards" ("note_id", "board_id") values ($1, $2))");
  EXPECT_EQ(ex().calls.at(2).args, (Args{"a", "1"}));
  EXPECT_EQ(BoardIds(a->GetBoards()), (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(b1->GetNotes().size(), 1u);
  EXPECT_EQ(b1->GetNotes()[0], a);

  auto n2 = NewNote("n2");
  ASSERT_TRUE(b1->AddNotes(ctx_, ex(), false, {n2}));
  EXPECT_EQ(ex().calls.back().query,
            R"(insert into "note_boards" ("board_id", "note_id") values ($1, $2))");
  // From the board's side the columns swap: board_id first, then note_id.
  EXPECT_EQ(ex().calls.back().args, (Args{"1", "n2"}));
  EXPECT_EQ(b1->GetNotes().size(), 2u);
  // Two links from the first add plus one from the second: 3.
  EXPECT_EQ(Links(), 3);

  // The board was never stored, so writing its link row fails and a's list keeps its two boards.
  auto r = a->AddBoards(ctx_, ex(), false, {NewBoard("never stored")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to insert into join table: "))
      << r.error().Message();
  EXPECT_EQ(a->GetBoards().size(), 2u);

  // The relation query joins the link table and filters on the note's id.
  auto counted = a->Boards().All(ctx_, ex());
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(
      ex().calls.back().query,
      R"(SELECT "boards".* FROM "boards" INNER JOIN "note_boards" on "boards"."id" = "note_boards"."board_id" WHERE ("note_boards"."note_id"=$1);)");
  EXPECT_EQ(counted.value.size(), 2u);
}

// The many-to-many loader reads the link column with each row and creates one record per link row,
// matched to its owner by that value.
TEST_F(DbManyToManyPgTest, LoaderReadsOneRecordPerLinkRowByPosition) {
  auto a = NewNote("a");
  auto bn = NewNote("b");
  auto g1 = NewBoard("one");
  auto g2 = NewBoard("two");
  // a links g1 and g2, bn links g1 only.
  ASSERT_TRUE(a->AddBoards(ctx_, db(), true, {g1, g2}));
  ASSERT_TRUE(bn->AddBoards(ctx_, db(), false, {g1}));

  // Copies without R, so the load starts from empty lists; twin shares bn's id.
  auto la = std::make_shared<Note>(*a);
  auto lb = std::make_shared<Note>(*bn);
  auto twin = std::make_shared<Note>(*bn);
  la->R.reset();
  lb->R.reset();
  twin->R.reset();
  NoteSlice notes = {la, lb, twin};
  // Keys a, b, b bind as two; the link column "a"."note_id" is selected so each row can be matched
  // back to its note.
  ASSERT_TRUE(la->L.LoadBoards(ctx_, ex(), false, &notes, {qm::OrderBy("\"boards\".\"id\"")}));
  EXPECT_EQ(
      ex().calls.back().query,
      R"(SELECT "boards"."id", "boards"."title", "a"."note_id" FROM "boards" INNER JOIN "note_boards" as "a" on "boards"."id" = "a"."board_id" WHERE ("a"."note_id" IN ($1,$2)) ORDER BY "boards"."id";)");
  EXPECT_EQ(BoardIds(la->GetBoards()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(BoardIds(lb->GetBoards()), (std::vector<int64_t>{1}));
  // g1 is linked to both notes, so each note gets its own Board object for it.
  EXPECT_NE(la->GetBoards()[0], lb->GetBoards()[0]);  // one record per link row
  // Each loaded board's back-reference names only the note it was loaded for.
  EXPECT_EQ(la->GetBoards()[0]->GetNotes(), (NoteSlice{la}));
  ASSERT_NE(twin->R, nullptr);
  // As with to-many, rows go to the first note with the key, so twin gets an empty list.
  EXPECT_TRUE(twin->GetBoards().empty());
  ASSERT_TRUE(la->L.LoadBoards(ctx_, ex(), false, &notes));
  // The list form appends: two boards more.
  EXPECT_EQ(la->GetBoards().size(), 4u);  // appended again

  // Single form replaces; from the other side too.
  ASSERT_TRUE(la->L.LoadBoards(ctx_, ex(), true, la.get()));
  EXPECT_EQ(la->GetBoards().size(), 2u);
  auto lg = std::make_shared<Board>(*g1);
  lg->R.reset();
  // From the board's side the join goes the other way and selects board_id as the link column.
  ASSERT_TRUE(lg->L.LoadNotes(ctx_, ex(), true, lg.get()));
  EXPECT_EQ(
      ex().calls.back().query,
      R"(SELECT "notes"."id", "notes"."body", "a"."board_id" FROM "notes" INNER JOIN "note_boards" as "a" on "notes"."id" = "a"."note_id" WHERE ("a"."board_id" IN ($1));)");
  EXPECT_EQ(lg->GetNotes().size(), 2u);
  EXPECT_EQ(lg->GetNotes()[0]->GetBoards(), (BoardSlice{lg}));
}

// Set deletes all of the record's link rows before adding; Remove deletes the given ones with one
// statement.
TEST_F(DbManyToManyPgTest, SetAndRemoveDeleteLinksAndCleanBothSides) {
  auto a = NewNote("a");
  auto g1 = NewBoard("one");
  auto g2 = NewBoard("two");
  auto g3 = NewBoard("three");
  ASSERT_TRUE(a->AddBoards(ctx_, db(), true, {g1}));
  ASSERT_TRUE(g2->Insert(ctx_, db(), ColumnChoice::Infer()));
  ASSERT_TRUE(g3->Insert(ctx_, db(), ColumnChoice::Infer()));

  // Set with g2: only its link stays; g1 keeps the note in memory.
  ex().calls.clear();
  // One delete for all of a's links, then the add of g2.
  ASSERT_TRUE(a->SetBoards(ctx_, ex(), false, {g2}));
  EXPECT_EQ(ex().calls.at(0).query, R"(delete from "note_boards" where "note_id" = $1)");
  EXPECT_EQ(Links(), 1);
  EXPECT_EQ(BoardIds(a->GetBoards()), (std::vector<int64_t>{2}));
  EXPECT_EQ(g2->GetNotes().size(), 1u);
  EXPECT_EQ(g1->GetNotes().size(), 1u);
  // Set again with g2: the given record's list is cleaned by key first.
  ASSERT_TRUE(a->SetBoards(ctx_, ex(), false, {g2}));
  EXPECT_EQ(g2->GetNotes().size(), 1u);

  // Through db(); a's list is now g2, g1, g3.
  ASSERT_TRUE(a->AddBoards(ctx_, db(), false, {g1, g3}));  // [g2, g1, g3]
  // Remove by identity on the note's list, by key on the board's; a
  // record given twice stands twice in the statement.
  auto g1_copy = std::make_shared<Board>(*g1);
  g1_copy->R.reset();
  ex().calls.clear();
  // g2 leaves a's list by identity with g3 swapped into its slot; g1_copy is another object, so g1
  // stays, and the second g2 finds nothing left.
  ASSERT_TRUE(a->RemoveBoards(ctx_, ex(), {g2, g1_copy, g2}));
  EXPECT_EQ(ex().calls.at(0).query,
            R"(delete from "note_boards" where "note_id" = $1 and "board_id" in ($2,$3,$4))");
  // Every given record binds its key, duplicates included: a, then 2, 1, 2.
  EXPECT_EQ(ex().calls.at(0).args, (Args{"a", "2", "1", "2"}));
  EXPECT_EQ(Links(), 1);
  EXPECT_EQ(BoardIds(a->GetBoards()), (std::vector<int64_t>{3, 1}));  // g1_copy is not g1
  EXPECT_TRUE(g2->GetNotes().empty());
  // g1_copy's empty list was the one cleaned by key, so g1 keeps both entries for a.
  EXPECT_EQ(g1->GetNotes().size(), 2u);

  ex().calls.clear();
  // An empty remove sends nothing.
  ASSERT_TRUE(a->RemoveBoards(ctx_, ex(), {}));
  EXPECT_TRUE(ex().calls.empty());
  // Set with no records still deletes every link row of a.
  ASSERT_TRUE(a->SetBoards(ctx_, ex(), false, {}));
  EXPECT_EQ(Links(), 0);
  EXPECT_TRUE(a->GetBoards().empty());
}

}  // namespace
}  // namespace rv::db
