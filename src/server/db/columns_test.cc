/*
 * Tests how the column module chooses columns, using table descriptions prepared before each test.
 * It covers which defaulted fields count as non-zero, and which columns an insert writes and reads
 * back for each choice kind. It also covers which columns an update writes and an upsert reads
 * back, how unknown names are refused, and how choices and upsert options become cache keys. The
 * functions return column index lists, and the Names helper turns them into names so each
 * expectation reads as column names in the order the function gave them.
 */
#include "server/db/columns.h"

#include <gtest/gtest.h>

#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

class ColumnsTest : public ::testing::Test {
 protected:
  // Runs StartUp, then PrepareTable on every test table, before each test, so the cases can use
  // the Gadget and Blob test tables as well as the registered ones.
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }
};

// Keeps the order of the index list, so a Whitelist's caller order still shows in the names
// compared below.
std::vector<std::string> Names(const TableDesc& t, const std::vector<int>& set) {
  return ColumnNames(t, set);
}

using Names_ = std::vector<std::string>;

// A defaulted optional field counts as soon as it is present, whatever it holds: an empty text, a
// false flag, a zero amount and an empty list all count, while absent optionals give no column.
TEST_F(ColumnsTest, NonZeroDefaultedColumnsFollowTheFieldsNotTheirValues) {
  const TableDesc& orgs = TableOf<Organization>();
  const TableDesc& groups = TableOf<ProjectGroup>();
  const TableDesc& gadgets = TableOf<test_tables::Gadget>();
  Organization bare;
  bare.ID = "o1", bare.Name = "n";
  Organization empty_texts = bare;
  empty_texts.ShortName = "";    // present and empty: not zero
  empty_texts.Description = "";  //
  ProjectGroup deleted;
  deleted.IsDeleted = true;
  User user;
  user.AuthType = 3;
  user.FirstLogin = false;  // present false: not zero
  test_tables::Gadget gadget;
  gadget.Tags = std::vector<std::string>{};  // an empty list is a list
  gadget.Amount = 0;
  // The record is passed untyped because NonZeroDefaulted takes a void pointer. want follows the
  // order NonZeroDefaulted returns, not the order the fields were set above: first_login comes
  // before auth_type although AuthType was set first.
  struct Case {
    const char* name;
    const TableDesc& t;
    const void* record;
    Names_ want;
  } cases[] = {
      {"all optionals absent", orgs, &bare, {}},
      {"present empty texts", orgs, &empty_texts, {"short_name", "description"}},
      {"flag with a default set", groups, &deleted, {"is_deleted"}},
      {"int64 default and a present false", TableOf<User>(), &user, {"first_login", "auth_type"}},
      {"empty text array and a present zero", gadgets, &gadget, {"amount", "tags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(c.t, NonZeroDefaulted(c.t, c.record)), c.want);
  }
}

// Traced from the cases: Infer inserts the columns without a default plus the non-zero defaulted
// ones. Update excludes the key id. Whitelist uses the caller's list as given, key included.
// Greylist adds listed names to the inferred set in table order. Blacklist removes them from both
// the insert and the update.
TEST_F(ColumnsTest, InsertUpdateAndUpsertSetsPerChoiceKind) {
  const TableDesc& orgs = TableOf<Organization>();
  const std::vector<int> none;
  const std::vector<int> short_desc = {2, 3};  // short_name, description
  // The Organization columns that carry a database default, in table order; an insert that writes
  // none of them reads all of them back.
  const Names_ all_defaulted = {"short_name", "description", "cr_by_id",
                                "updated_by", "upd_by_id",   "update_ts"};
  struct Case {
    const char* name;
    ColumnChoice choice;
    std::vector<int> non_zero;
    Names_ insert, returned, update;
  } cases[] = {
      {"none", ColumnChoice::None(), short_desc, {}, {}, {}},
      {"inferred",
       ColumnChoice::Infer(),
       none,
       {"id", "name", "created_by", "create_ts"},
       all_defaulted,
       {"name", "short_name", "description", "created_by", "cr_by_id", "create_ts", "updated_by",
        "upd_by_id", "update_ts"}},
      {"inferred with non-zero defaulted",
       ColumnChoice::Infer(),
       short_desc,
       {"id", "name", "short_name", "description", "created_by", "create_ts"},
       {"cr_by_id", "updated_by", "upd_by_id", "update_ts"},
       {"name", "short_name", "description", "created_by", "cr_by_id", "create_ts", "updated_by",
        "upd_by_id", "update_ts"}},
      {"listed, caller's order, keys allowed",
       ColumnChoice::Whitelist({"update_ts", "id", "name"}),
       short_desc,
       {"update_ts", "id", "name"},
       {"short_name", "description", "cr_by_id", "updated_by", "upd_by_id"},
       {"update_ts", "id", "name"}},
      {"empty listed", ColumnChoice::Whitelist({}), none, {}, all_defaulted, {}},
      {"inferred plus listed, each once, table order",
       ColumnChoice::Greylist({"upd_by_id", "id", "name"}),
       short_desc,
       {"id", "name", "short_name", "description", "created_by", "create_ts", "upd_by_id"},
       {"cr_by_id", "updated_by", "update_ts"},
       {"id", "name", "short_name", "description", "created_by", "cr_by_id", "create_ts",
        "updated_by", "upd_by_id", "update_ts"}},
      {"inferred minus listed",
       ColumnChoice::Blacklist({"name", "short_name", "cr_by_id"}),
       short_desc,
       {"id", "description", "created_by", "create_ts"},
       {"short_name", "cr_by_id", "updated_by", "upd_by_id", "update_ts"},
       {"description", "created_by", "create_ts", "updated_by", "upd_by_id", "update_ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every choice in the table names only real columns, so CheckChoice must pass before the sets
    // are computed.
    ASSERT_TRUE(CheckChoice(orgs, c.choice));
    // returned holds the defaulted columns the insert did not write. For example, Whitelist
    // {update_ts, id, name} reads back the five other defaulted columns. None is the exception and
    // returns nothing, unlike an empty Whitelist, which reads back all six.
    const InsertSets sets = InsertColumns(orgs, c.choice, c.non_zero);
    EXPECT_EQ(Names(orgs, sets.insert), c.insert);
    EXPECT_EQ(Names(orgs, sets.returned), c.returned);
    EXPECT_EQ(Names(orgs, UpdateColumns(orgs, c.choice)), c.update);
  }
}

// With the inferred sets, every column is read back except name, created_by and create_ts. Those
// three have no default and are written by both the insert and the conflict update.
TEST_F(ColumnsTest, UpsertReturnsWhatTheConflictUpdateDoesNotWrite) {
  const TableDesc& orgs = TableOf<Organization>();
  const InsertSets insert = InsertColumns(orgs, ColumnChoice::Infer(), {});
  const std::vector<int> update = UpdateColumns(orgs, ColumnChoice::Infer());
  EXPECT_EQ(Names(orgs, UpsertReturnColumns(orgs, insert.insert, update)),
            (Names_{"id", "short_name", "description", "cr_by_id", "updated_by", "upd_by_id",
                    "update_ts"}));
  // Without update columns everything is read back.
  EXPECT_EQ(UpsertReturnColumns(orgs, insert.insert, {}).size(), orgs.columns.size());
  // A table whose only column is its key: nothing to update, the key comes back.
  const TableDesc& blobs = TableOf<test_tables::Blob>();
  EXPECT_TRUE(UpdateColumns(blobs, ColumnChoice::Infer()).empty());
  const InsertSets blob_insert = InsertColumns(blobs, ColumnChoice::Infer(), {});
  EXPECT_EQ(Names(blobs, blob_insert.insert), Names_{"id"});
  // After a plain insert nothing is read back, since id is written and has no default; only the
  // upsert returns it.
  EXPECT_TRUE(blob_insert.returned.empty());
  EXPECT_EQ(Names(blobs, UpsertReturnColumns(blobs, blob_insert.insert, {})), Names_{"id"});
}

// CheckChoice checks the listed names for every kind, even None and Infer, and names the unknown
// one in quotes.
TEST_F(ColumnsTest, UnknownColumnsAreRefusedWhateverTheKind) {
  const TableDesc& orgs = TableOf<Organization>();
  for (ChoiceKind kind : {ChoiceKind::kNone, ChoiceKind::kInfer, ChoiceKind::kWhitelist,
                          ChoiceKind::kGreylist, ChoiceKind::kBlacklist}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto r = CheckChoice(orgs, ColumnChoice{kind, {"name", "nmae"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown column \"nmae\"");
  }
  // Two names that concatenate to a real one are still two unknown names.
  EXPECT_FALSE(CheckChoice(orgs, ColumnChoice::Whitelist({"cr_by", "_id"})));
  // Names are matched exactly, so a name already quoted for SQL is not a column.
  EXPECT_FALSE(CheckColumns(orgs, std::vector<std::string>{"\"name\""}));
  EXPECT_TRUE(CheckColumns(orgs, std::vector<std::string>{"name", "cr_by_id"}));
}

// A choice key is the kind's number (0 None, 1 Infer, 2 Whitelist) followed by its listed names
// run together. If non-zero defaulted names are given, a dot and those names run together follow;
// with none, no dot is added. An upsert key is t or f, then the dot-separated conflict names, the
// two choice keys and the last name list.
TEST_F(ColumnsTest, CacheKeys) {
  const std::vector<std::string> none;
  const std::vector<std::string> sd = {"short_name", "description"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {MakeCacheKey(ColumnChoice::Infer(), none), "1"},
      {MakeCacheKey(ColumnChoice::Infer(), sd), "1.short_namedescription"},
      {MakeCacheKey(ColumnChoice::Whitelist({"name", "short_name"}), sd),
       "2nameshort_name.short_namedescription"},
      {MakeCacheKey(ColumnChoice::Whitelist({"name", "short_name"}), none), "2nameshort_name"},
      {MakeCacheKey(ColumnChoice::Whitelist({"cr_by_id"}), none), "2cr_by_id"},
      {MakeCacheKey(ColumnChoice::None(), none), "0"},
      {MakeCacheKey(ColumnChoice::None(), sd), "0.short_namedescription"},
      // Listed names enter the key even for kinds 0 and 1.
      {MakeCacheKey(ColumnChoice{ChoiceKind::kInfer, {"name"}}, none), "1name"},
      {UpsertCacheKey(true, none, ColumnChoice::Infer(), ColumnChoice::Infer(), none, {}),
       "t..1.1."},
      {UpsertCacheKey(false, std::vector<std::string>{"name"}, ColumnChoice::None(),
                      ColumnChoice::Infer(), none, {}),
       "f.name.0.1."},
      {UpsertCacheKey(true, std::vector<std::string>{"branch"},
                      ColumnChoice::Whitelist({"branch", "core_invariant"}), ColumnChoice::Infer(),
                      none, {}),
       "t.branch.2branchcore_invariant.1."},
      {UpsertCacheKey(true, none, ColumnChoice::Infer(), ColumnChoice::Infer(),
                      std::vector<std::string>{"id"}, {}),
       "t..1.1.id"},
      {UpsertCacheKey(false, none, ColumnChoice::None(), ColumnChoice::None(), none, {}),
       "f..0.0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);  // each key is a row's own
    EXPECT_EQ(c.got, c.want);
  }
}

// Options are applied in order by ApplyUpsertOptions and extend the plain upsert key after its
// last part. The same text used as a conflict target or as an update set, or split differently
// between the two, gives a different key.
TEST_F(ColumnsTest, UpsertOptionsGiveTheirOwnKeys) {
  const std::vector<std::string> none;
  // Fixes every other key input so that only the options vary between the keys compared below.
  auto key = [&](std::vector<UpsertOptionFunc> funcs) {
    return UpsertCacheKey(true, none, ColumnChoice::Infer(), ColumnChoice::Infer(), none,
                          ApplyUpsertOptions(funcs));
  };
  const std::string plain = key({});
  const std::string target = key({UpsertConflictTarget("ON CONSTRAINT x")});
  const std::string set = key({UpsertUpdateSet("ON CONSTRAINT x")});
  const std::string both = key({UpsertConflictTarget("a"), UpsertUpdateSet("b")});
  // The same text moved from one option to the other, or split
  // differently, must not meet another call's key.
  const std::string shifted = key({UpsertConflictTarget("a1:b"), UpsertUpdateSet("")});
  EXPECT_EQ(plain, "t..1.1.");
  EXPECT_EQ(target.substr(0, plain.size()), plain);
  const std::vector<std::string> keys = {plain, target, set, both, shifted};
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  }
  // A later option function overrides an earlier one.
  EXPECT_EQ(ApplyUpsertOptions(
                std::vector<UpsertOptionFunc>{UpsertConflictTarget("a"), UpsertConflictTarget("b")})
                .conflict_target,
            "b");
}

}  // namespace
}  // namespace rv::db
