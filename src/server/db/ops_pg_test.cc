// The operation family against a real PostgreSQL: the account tables for
// the generic rules, the test-only tables for the value kinds the account
// tables lack. A recording executor shows the statements the server got.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "server/db/context_marks.h"
#include "server/db/hooks.h"
#include "server/db/ops.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "sql/postgres.h"
#include "support/db_pg_test.h"
#include "support/db_rows.h"
#include "support/recording_executor.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

using test_tables::Gadget;

using test_support::Recording;

using test_support::At;
using test_support::NewRow;
using test_support::Text;

class DbOpsPgTest : public test_support::DbPgTest {
 protected:
  // Builds a user with only its required columns set: login and password are derived from the id
  // (for example "u1" becomes "login-u1"), and the create time is a fixed instant. Every other
  // field keeps its default, so an inferred insert sends these four columns plus any defaulted
  // column the test itself sets.
  User NewUser(std::string id) {
    User u;
    u.ID = std::move(id);
    u.Login = "login-" + u.ID;
    u.Password = "secret";
    u.CreateTS = At("2024-03-01T10:20:30Z");
    return u;
  }
  // Builds an organization the same way: the name is derived from the id ("o1" becomes "name-o1"),
  // and the creator and create time are fixed. The optional columns stay absent, so the database
  // fills them and the insert reads them back.
  Organization NewOrg(std::string id) {
    Organization o;
    o.ID = std::move(id);
    o.Name = "name-" + o.ID;
    o.CreatedBy = "admin";
    o.CreateTS = At("2024-03-01T10:20:30Z");
    return o;
  }
};

TEST_F(DbOpsPgTest, InferredInsertsWriteRequiredColumnsAndReadTheDefaultsBack) {
  User u = NewUser("u1");
  u.AuthType = 7;  // not sent: the database's default comes back
  // The statement shows the inferred rule: the required columns are sent, auth_type is sent
  // because it holds a non-zero value, and every defaulted column not sent is named in RETURNING
  // so the record receives the server's values.
  ASSERT_TRUE(u.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // The insert and its read-back are one statement, and the recording executor sees exactly one
  // call.
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(ex().calls[0].query,
            "INSERT INTO \"users\" (\"id\",\"login\",\"password\",\"create_ts\",\"auth_type\") "
            "VALUES ($1,$2,$3,$4,$5) RETURNING \"email\",\"first_name\",\"last_name\","
            "\"middle_name\",\"update_ts\",\"first_login\",\"is_review_master\"");
  // is_review_master was not sent, so the RETURNING clause overwrote it with the table's default.
  // The nullable email came back NULL, which maps to nullopt.
  EXPECT_EQ(u.IsReviewMaster, false);
  EXPECT_EQ(u.Email, std::nullopt);

  // Here the choice is reversed: auth_type is zero and is_review_master is non-zero. The inferred
  // column set therefore swaps which of the two is sent and which is returned.
  User plain = NewUser("u2");
  plain.AuthType = 0;
  plain.IsReviewMaster = true;  // non-zero: written
  ASSERT_TRUE(plain.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(plain.AuthType, 0);  // the DDL's default read back

  Organization o = NewOrg("o1");
  ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(ex().calls.back().query,
            "INSERT INTO \"organizations\" (\"id\",\"name\",\"created_by\",\"create_ts\") VALUES "
            "($1,$2,$3,$4) RETURNING \"short_name\",\"description\",\"cr_by_id\",\"updated_by\","
            "\"upd_by_id\",\"update_ts\"");
  // A second organization with the same field presence gives the same column set. It reuses the
  // entry the first insert stored, so the cache still holds exactly one statement, under key "1".
  Organization second = NewOrg("o2");
  ASSERT_TRUE(second.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_NE(TableOf<Organization>().state->insert_cache.Lookup("1"), nullptr);
  EXPECT_EQ(TableOf<Organization>().state->insert_cache.Size(), 1u);

  // Roles with and without an update time use two statements.
  Role r1{.ID = "r1", .Role = "admin", .CreateTS = At("2024-01-01T00:00:00Z")};
  // r2 also writes update_ts, so nothing is left to read back and its statement has no RETURNING
  // clause. A different column set means a second cache entry, "1.update_ts", beside r1's "1".
  Role r2{.ID = "r2", .Role = "user", .CreateTS = At("2024-01-01T00:00:00Z")};
  r2.UpdateTS = At("2024-01-02T00:00:00Z");
  ASSERT_TRUE(r1.Insert(ctx_, ex(), ColumnChoice::Infer()));
  ASSERT_TRUE(r2.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(ex().calls.back().query,
            "INSERT INTO \"roles\" (\"id\",\"role\",\"create_ts\",\"update_ts\") VALUES "
            "($1,$2,$3,$4)");
  const auto& roles = TableOf<Role>().state->insert_cache;
  EXPECT_EQ(roles.Size(), 2u);
  EXPECT_NE(roles.Lookup("1"), nullptr);
  EXPECT_NE(roles.Lookup("1.update_ts"), nullptr);
}

TEST_F(DbOpsPgTest, DefaultValuesInsertFailsWrappedWithItsSqlStateAndCachesNothing) {
  Organization o = NewOrg("o1");
  // With no columns chosen, the insert becomes DEFAULT VALUES. The server refuses it because the
  // not-null columns get no value.
  auto r = o.Insert(ctx_, ex(), ColumnChoice::None());
  ASSERT_FALSE(r);
  EXPECT_EQ(ex().calls.at(0).query, "INSERT INTO \"organizations\" DEFAULT VALUES");
  // The driver error is wrapped with a prefix naming the table, yet the SQLSTATE is still readable
  // through sql::SqlState. 23502 is PostgreSQL's not-null violation.
  EXPECT_TRUE(r.error().Message().starts_with("models: unable to insert into organizations: "))
      << r.error().Message();
  EXPECT_EQ(sql::SqlState(r.error()), "23502");
  // A statement the server refused is not kept in the insert cache.
  EXPECT_EQ(TableOf<Organization>().state->insert_cache.Size(), 0u);

  // An unknown column is refused before anything is sent.
  auto unknown = o.Insert(ctx_, ex(), ColumnChoice::Whitelist({"id", "nope\""}));
  // The unknown name is reported quoted, with its own quote escaped. Only the DEFAULT VALUES call
  // from above was recorded, so this refusal happened before anything reached the executor.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "models: unable to insert into organizations: unknown column \"nope\\\"\"");
  EXPECT_EQ(ex().calls.size(), 1u);
}

TEST_F(DbOpsPgTest, FindReloadAndOnePassTheNoRowsErrorUnwrapped) {
  // A missing key yields the kNoRows error kind with the driver's own message, not wrapped in a
  // "models:" prefix. Callers can therefore compare the message with sql::kNoRowsMessage.
  auto found = FindOrganization(ctx_, ex(), "missing");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error->Kind(), ErrorKind::kNoRows);
  EXPECT_EQ(found.error->Message(), sql::kNoRowsMessage);
  EXPECT_EQ(ex().calls.at(0).query, "select * from \"organizations\" where \"id\"=$1");

  Organization o = NewOrg("o1");
  o.Description = "kept";
  // Reload fails the same way when the row is gone, and it does not clear or change the in-memory
  // record.
  auto reloaded = o.Reload(ctx_, ex());
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().Kind(), ErrorKind::kNoRows);
  EXPECT_EQ(o.Description, "kept");  // untouched

  // The query form adds LIMIT 1 and rewrites the `?` placeholder to PostgreSQL's $1 numbering.
  auto one = Organizations({qm::Where("id = ?", Args("missing"))}).One(ctx_, ex());
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error->Kind(), ErrorKind::kNoRows);
  EXPECT_EQ(one.error->Message(), sql::kNoRowsMessage);
  EXPECT_EQ(ex().calls.back().query,
            "SELECT \"organizations\".* FROM \"organizations\" WHERE (id = $1) LIMIT 1;");
}

TEST_F(DbOpsPgTest, FindWithColumnsLeavesTheOthersZeroAndReloadReplacesTheRecord) {
  Organization o = NewOrg("o1");
  // An optional holding an empty string is present, not absent. It is therefore written, and later
  // reads return "" rather than NULL.
  o.ShortName = "";
  // The time carries a +02:00 offset and microsecond precision. It must compare equal after the
  // round trip, because only the instant is stored.
  o.UpdateTS = At("2024-05-06T07:08:09.123456+02:00");
  ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));

  // The column list is selected in the order given. Fields outside it are left at their zero
  // values: an empty string, and a time for which IsZero holds.
  auto some = FindOrganization(ctx_, ex(), "o1", {"name", "id"});
  ASSERT_TRUE(some.ok()) << some.error->Message();
  EXPECT_EQ(ex().calls.back().query,
            "select \"name\",\"id\" from \"organizations\" where \"id\"=$1");
  EXPECT_EQ(some.value->Name, "name-o1");
  EXPECT_EQ(some.value->ID, "o1");
  EXPECT_EQ(some.value->CreatedBy, "");
  EXPECT_TRUE(some.value->CreateTS.IsZero());

  Organization local = NewOrg("o1");
  local.Name = "changed in memory";
  // A relation struct is set so the test can show that Reload discards it.
  local.R = organizationR::NewStruct();
  // Reload reads the whole row into the record. In-memory edits such as the changed name are
  // replaced, and R is reset to null so stale loaded relations do not survive.
  ASSERT_TRUE(local.Reload(ctx_, ex()));
  EXPECT_EQ(local.Name, "name-o1");
  EXPECT_EQ(local.ShortName, std::optional<std::string>(""));  // present empty kept
  EXPECT_EQ(local.UpdateTS, o.UpdateTS);
  EXPECT_EQ(local.R, nullptr);
}

TEST_F(DbOpsPgTest, UpdateWritesEveryNonKeyColumnAndCountsRows) {
  Organization o = NewOrg("o1");
  ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));
  o.Name = "renamed";
  // An inferred update writes every non-key column in declared order, and the key binds last as
  // $10. The result is the affected-row count, not a success flag.
  auto n = o.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_TRUE(n.ok()) << n.error->Message();
  EXPECT_EQ(n.value, 1);
  EXPECT_EQ(ex().calls.back().query,
            "UPDATE \"organizations\" SET \"name\"=$1,\"short_name\"=$2,\"description\"=$3,"
            "\"created_by\"=$4,\"cr_by_id\"=$5,\"create_ts\"=$6,\"updated_by\"=$7,"
            "\"upd_by_id\"=$8,\"update_ts\"=$9 WHERE \"id\"=$10");
  EXPECT_EQ(FindOrganization(ctx_, ex(), "o1").value->Name, "renamed");

  Organization missing = NewOrg("nobody");
  // An update matching no row is not an error; it reports zero rows.
  auto zero = missing.Update(ctx_, ex(), ColumnChoice::Whitelist({"name"}));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value, 0);

  const size_t sent = ex().calls.size();
  // An empty column set has nothing to SET. Both forms are refused before anything is sent, with
  // the same message.
  for (const ColumnChoice& c : {ColumnChoice::None(), ColumnChoice::Whitelist({})}) {
    auto refused = o.Update(ctx_, ex(), c);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error->Message(),
              "models: unable to update organizations, could not build whitelist");
  }
  EXPECT_EQ(ex().calls.size(), sent);
  // Only the two successful updates were cached: the inferred one under "1" and the whitelist of
  // name under "2name". The refused calls added nothing.
  const auto& cache = TableOf<Organization>().state->update_cache;
  EXPECT_EQ(cache.Size(), 2u);  // "1" and "2name"
  EXPECT_NE(cache.Lookup("2name"), nullptr);
}

TEST_F(DbOpsPgTest, UpsertUpdatesOrLeavesTheRowAndOptionsGetTheirOwnStatement) {
  Organization o = NewOrg("o1");
  // The flag true means DO UPDATE on conflict. With no conflict names the key columns are the
  // target, the insert columns are inferred as for Insert, and every non-key column is copied from
  // EXCLUDED.
  ASSERT_TRUE(o.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(ex().calls.back().query,
            "INSERT INTO \"organizations\" (\"id\", \"name\", \"created_by\", \"create_ts\") "
            "VALUES ($1,$2,$3,$4) ON CONFLICT (\"id\") DO UPDATE SET \"name\" = "
            "EXCLUDED.\"name\",\"short_name\" = EXCLUDED.\"short_name\",\"description\" = "
            "EXCLUDED.\"description\",\"created_by\" = EXCLUDED.\"created_by\",\"cr_by_id\" = "
            "EXCLUDED.\"cr_by_id\",\"create_ts\" = EXCLUDED.\"create_ts\",\"updated_by\" = "
            "EXCLUDED.\"updated_by\",\"upd_by_id\" = EXCLUDED.\"upd_by_id\",\"update_ts\" = "
            "EXCLUDED.\"update_ts\" RETURNING \"id\", \"short_name\", \"description\", "
            "\"cr_by_id\", \"updated_by\", \"upd_by_id\", \"update_ts\"");
  // The update path.
  o.Name = "second";
  // The row exists now, so this call takes the conflict path and overwrites name.
  ASSERT_TRUE(o.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(FindOrganization(ctx_, ex(), "o1").value->Name, "second");

  // DO NOTHING: no row comes back; the record stays, the after hook runs and
  // the entry is cached.
  int after = 0;
  // AddHook adds a callback to the table's list for one point; the void* is the record being
  // written. This counter shows the after-upsert hook runs even when the server returns no row.
  AddHook(TableOf<Organization>(), HookPoint::kAfterUpsert,
          [&](const Context&, sql::Executor&, void*) -> Result<void> {
            ++after;
            return {};
          });
  Organization again = NewOrg("o1");
  again.Name = "ignored";
  // With the flag false and no conflict names, the statement has an empty target; the double space
  // in the expected text is where the target would be. The existing row stops the insert, so
  // RETURNING yields nothing.
  ASSERT_TRUE(again.Upsert(ctx_, ex(), false, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_TRUE(ex().calls.back().query.find("ON CONFLICT  DO NOTHING RETURNING") !=
              std::string::npos);
  // With no row returned, the record keeps its in-memory values: the name stays "ignored" and
  // short_name stays absent. They are not replaced with the stored row's values.
  EXPECT_EQ(again.Name, "ignored");
  EXPECT_EQ(again.ShortName, std::nullopt);
  EXPECT_EQ(after, 1);
  // The upsert cache key is built from the flag, the conflict names and the two column choices;
  // this one is "f..1.1.". The stored row still has the name from the earlier update.
  EXPECT_NE(TableOf<Organization>().state->upsert_cache.Lookup("f..1.1."), nullptr);
  EXPECT_EQ(FindOrganization(ctx_, ex(), "o1").value->Name, "second");

  // An empty update list with the flag fails after the before-hooks.
  int before = 0;
  AddHook(TableOf<Organization>(), HookPoint::kBeforeUpsert,
          [&](const Context&, sql::Executor&, void*) -> Result<void> {
            ++before;
            return {};
          });
  const size_t sent = ex().calls.size();
  // The before hook has run once, but an update with no columns while the flag is true cannot form
  // DO UPDATE SET. The call fails without sending a statement.
  auto refused = o.Upsert(ctx_, ex(), true, {}, ColumnChoice::None(), ColumnChoice::Infer());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "models: unable to upsert organizations, could not build update column list");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(ex().calls.size(), sent);

  // Options make their own statement, not the cached one of the same call.
  o.Name = "third";
  // UpsertUpdateSet replaces the SET clause with the caller's text. Such a statement is built for
  // this call and not taken from the cache entry stored under the same choices, which would have
  // copied name from EXCLUDED.
  ASSERT_TRUE(o.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer(),
                       {UpsertUpdateSet("\"name\" = 'fixed'")}));
  EXPECT_TRUE(ex().calls.back().query.find("DO UPDATE SET \"name\" = 'fixed' RETURNING") !=
              std::string::npos)
      << ex().calls.back().query;
  EXPECT_EQ(FindOrganization(ctx_, ex(), "o1").value->Name, "fixed");
}

TEST_F(DbOpsPgTest, UpsertConflictNamesAreTheCallersOrTheKey) {
  Organization o = NewOrg("o1");
  // An explicit conflict name makes it the ON CONFLICT target. The update choice None is accepted
  // because DO NOTHING needs no update list, and RETURNING here names every column.
  ASSERT_TRUE(o.Upsert(ctx_, ex(), false, {"id"}, ColumnChoice::None(), ColumnChoice::Infer()));
  EXPECT_EQ(ex().calls.back().query,
            "INSERT INTO \"organizations\" (\"id\", \"name\", \"created_by\", \"create_ts\") "
            "VALUES ($1,$2,$3,$4) ON CONFLICT (\"id\") DO NOTHING RETURNING \"id\", \"name\", "
            "\"short_name\", \"description\", \"created_by\", \"cr_by_id\", \"create_ts\", "
            "\"updated_by\", \"upd_by_id\", \"update_ts\"");
  // The conflict name is part of the cache key, so this statement is stored apart from the keyless
  // one.
  EXPECT_NE(TableOf<Organization>().state->upsert_cache.Lookup("f.id.0.1."), nullptr);

  const size_t sent = ex().calls.size();
  const size_t cached = TableOf<Organization>().state->upsert_cache.Size();
  struct Case {
    std::vector<std::string> conflict;
    ColumnChoice update, insert;
  };
  // Each case names an unknown column in a different list: the conflict names, the update
  // whitelist, or the insert blacklist. All are checked before anything is sent, and each gives
  // the same message.
  const Case cases[] = {
      {{"nope"}, ColumnChoice::Infer(), ColumnChoice::Infer()},
      {{}, ColumnChoice::Whitelist({"nope"}), ColumnChoice::Infer()},
      {{}, ColumnChoice::Infer(), ColumnChoice::Blacklist({"nope"})},
  };
  for (const Case& c : cases) {
    auto r = o.Upsert(ctx_, ex(), true, c.conflict, c.update, c.insert);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "models: unable to upsert organizations: unknown column \"nope\"");
  }
  EXPECT_EQ(ex().calls.size(), sent);
  EXPECT_EQ(TableOf<Organization>().state->upsert_cache.Size(), cached);
}

TEST_F(DbOpsPgTest, DeleteAndExists) {
  Organization o = NewOrg("o1");
  ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // The by-key existence check wraps a LIMIT 1 select in EXISTS, so the server answers with one
  // boolean.
  EXPECT_EQ(OrganizationExists(ctx_, ex(), "o1"), true);
  EXPECT_EQ(ex().calls.back().query,
            "select exists(select 1 from \"organizations\" where \"id\"=$1 limit 1)");
  EXPECT_EQ(o.Exists(ctx_, ex()), true);
  // Delete returns the affected-row count. Deleting the same record again is not an error; it
  // reports 0.
  EXPECT_EQ(o.Delete(ctx_, ex()), 1);
  EXPECT_EQ(ex().calls.back().query, "DELETE FROM \"organizations\" WHERE \"id\"=$1");
  EXPECT_EQ(o.Delete(ctx_, ex()), 0);
  EXPECT_EQ(OrganizationExists(ctx_, ex(), "o1"), false);

  // The generic delete refuses a null record before building a statement, and the message names
  // the record type.
  auto none = DeleteRecord(TableOf<Organization>(), ctx_, ex(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "models: no Organization provided for delete");
}

TEST_F(DbOpsPgTest, ValueKindsRoundTrip) {
  Gadget g;
  g.Label = "g";
  // -32768 is the smallest smallint, and 1 << 40 needs a bigint. A present zero Weight must come
  // back present, not absent.
  g.Size = -32768;
  g.Weight = int16_t{0};
  g.Amount = int64_t{1} << 40;
  g.Spec = Json{"{\"a\": [1, 2]}"};
  g.Extra = Json{""};  // nullable: not validated here, so the server refuses it
  // The tags hold a quote, a backslash, an empty string and a space. Each needs escaping or
  // quoting in the array text, so all of them must survive the round trip unchanged.
  g.Tags = std::vector<std::string>{"a\"b", "c\\d", "", "x y"};
  g.MadeAt = At("2024-02-29T23:59:59.123456789+05:30");
  g.SeenAt = Time{};  // the zero time
  g.Flag = false;
  // This insert fails at the server. The SQLSTATE 22P02 (invalid text representation) stays
  // readable through the wrapping.
  auto bad_extra = g.Insert(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(bad_extra);  // the server refuses the empty document
  EXPECT_EQ(sql::SqlState(bad_extra.error()), "22P02");

  g.Extra = std::nullopt;
  ASSERT_TRUE(g.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // The key is not set in memory; the server assigns it and the insert reads it back into g.ID.
  EXPECT_GT(g.ID, 0);  // the database-assigned key read back
  auto found = test_tables::FindGadget(ctx_, ex(), g.ID);
  ASSERT_TRUE(found.ok()) << found.error->Message();
  const Gadget& f = *found.value;
  EXPECT_EQ(f.Size, -32768);
  EXPECT_EQ(f.Weight, std::optional<int16_t>(0));
  EXPECT_EQ(f.Amount, g.Amount);
  EXPECT_EQ(f.Spec.text, "{\"a\": [1, 2]}");
  EXPECT_EQ(f.Extra, std::nullopt);
  EXPECT_EQ(f.Tags, g.Tags);
  // The server rounds to microseconds; the instant is the same.
  EXPECT_EQ(f.MadeAt, At("2024-02-29T18:29:59.123457Z"));
  ASSERT_TRUE(f.SeenAt.has_value());
  // A zero time held in an optional is stored and read back as present and zero, not as NULL.
  EXPECT_TRUE(f.SeenAt->IsZero());
  EXPECT_EQ(f.Flag, std::optional<bool>(false));

  // An empty list is not the absent one.
  g.Tags = std::vector<std::string>{};
  // Whitelisting only tags writes the empty vector. It is stored as an empty array and read back
  // as a present, empty list.
  ASSERT_TRUE(g.Update(ctx_, ex(), ColumnChoice::Whitelist({"tags"})).ok());
  EXPECT_EQ(test_tables::FindGadget(ctx_, ex(), g.ID).value->Tags,
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));

  // An invalid document fails before it is sent.
  g.Spec = Json{"{nope"};
  // The JSON is checked before sending, so a malformed document fails with a "json:" message and
  // the call count does not grow.
  const size_t sent = ex().calls.size();
  auto invalid = g.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error->Message().starts_with("models: unable to update gadgets row: json:"))
      << invalid.error->Message();
  EXPECT_EQ(ex().calls.size(), sent);

  struct ReadCase {
    SqlFragment select;
    std::string error;  // empty: reads
  };
  // Each select puts an expression where a column would be. A NULL for the non-optional Spec, and
  // a NULL element in the tag array, both fail while binding into the record. A NULL array binds
  // to an absent Tags. An empty error string marks a case that must read successfully.
  const ReadCase reads[] = {
      {"null::json as spec",
       "models: unable to select from gadgets: failed to bind pointers to obj: incompatible type "
       "for json"},
      {"array['a', null]::text[] as tags", "failed to bind pointers to obj"},
      {"null::text[] as tags", ""},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.select.str());
    auto r = test_tables::FindGadget(ctx_, ex(), g.ID, {"id", c.select});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
      EXPECT_EQ(r.value->Tags, std::nullopt);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error->Message().find(c.error), std::string::npos) << r.error->Message();
    }
  }
}

TEST_F(DbOpsPgTest, KeyNotNamedIdAndTableWithoutDefaults) {
  test_tables::Kit k{.Name = "k1"};
  // Kit's key column is name, not id. The inferred insert sends the key and reads the defaulted
  // note back.
  ASSERT_TRUE(k.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(ex().calls.back().query,
            "INSERT INTO \"kits\" (\"name\") VALUES ($1) RETURNING \"note\"");
  k.Note = "n";
  ASSERT_TRUE(k.Update(ctx_, ex(), ColumnChoice::Infer()).ok());
  // The key in the WHERE clause is name, and note is the only column that is not a key.
  EXPECT_EQ(ex().calls.back().query, "UPDATE \"kits\" SET \"note\"=$1 WHERE \"name\"=$2");
  EXPECT_EQ(test_tables::FindKit(ctx_, ex(), "k1").value->Note, "n");

  test_tables::Blob b{.ID = 5};
  ASSERT_TRUE(b.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // Blob has only its key column, so nothing is left for RETURNING.
  EXPECT_EQ(ex().calls.back().query, "INSERT INTO \"blobs\" (\"id\") VALUES ($1)");
  // DO NOTHING still returns the key column, and needs no update list.
  ASSERT_TRUE(b.Upsert(ctx_, ex(), false, {}, ColumnChoice::None(), ColumnChoice::Infer()));
  EXPECT_EQ(ex().calls.back().query,
            "INSERT INTO \"blobs\" (\"id\") VALUES ($1) ON CONFLICT  DO NOTHING RETURNING \"id\"");
  // An inferred update of a table that is all key has no column to set, so it is refused like an
  // empty whitelist.
  auto whitelist = b.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(whitelist.ok());
  EXPECT_EQ(whitelist.error->Message(),
            "models: unable to update blobs, could not build whitelist");
  // Likewise, DO UPDATE has no non-key column to assign, so it is refused. The earlier insert's
  // row is still there.
  auto update_list = b.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer());
  ASSERT_FALSE(update_list);
  EXPECT_EQ(update_list.error().Message(),
            "models: unable to upsert blobs, could not build update column list");
  EXPECT_EQ(test_tables::BlobExists(ctx_, ex(), 5), true);
}

TEST_F(DbOpsPgTest, QueryFinishersAndTheirStatements) {
  // Exists on a query is a COUNT(*) limited to one row, read as true when the count is non-zero.
  EXPECT_EQ(Organizations().Exists(ctx_, ex()), false);
  EXPECT_EQ(ex().calls.back().query, "SELECT COUNT(*) FROM \"organizations\" LIMIT 1;");
  for (const char* id : {"o1", "o2", "o3"}) {
    Organization o = NewOrg(id);
    ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));
  }
  // The order clause passes through, so the highest id comes first.
  auto all = Organizations({qm::OrderBy("id desc")}).All(ctx_, ex());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(all.value[0]->ID, "o3");
  // A query that matches nothing gives an empty list, not the kNoRows error.
  EXPECT_TRUE(Organizations({qm::Where("id = ?", Args("none"))}).All(ctx_, ex()).value.empty());

  // Count clears the select list.
  EXPECT_EQ(Organizations({qm::Select({"name"})}).Count(ctx_, ex()), 3);
  EXPECT_EQ(ex().calls.back().query, "SELECT COUNT(*) FROM \"organizations\";");
  EXPECT_EQ(Organizations().Exists(ctx_, ex()), true);

  auto q = Organizations({qm::Where("id <> ?", Args("o1"))});
  // The map's entries come out sorted by column name: name is $1 and short_name is $2 whatever
  // order they were written in, and the WHERE argument follows as $3. Two rows match id <> 'o1'.
  EXPECT_EQ(q.UpdateAll(ctx_, ex(), {{"short_name", std::string("s")}, {"name", std::string("n")}}),
            2);
  EXPECT_EQ(ex().calls.back().query,
            "UPDATE \"organizations\" SET \"name\" = $1, \"short_name\" = $2 WHERE (id <> $3);");
  // The same finisher again with another map sends that map's statement,
  // and the rows end with its values; another finisher is refused and
  // sends nothing.
  EXPECT_EQ(q.UpdateAll(ctx_, ex(), {{"name", std::string("other")}}), 2);
  EXPECT_EQ(ex().calls.back().query,
            "UPDATE \"organizations\" SET \"name\" = $1 WHERE (id <> $2);");
  // The arguments are only this map's value and the held WHERE argument; the first call's values
  // are gone.
  EXPECT_EQ(ex().calls.back().args, (std::vector<std::optional<std::string>>{"other", "o1"}));
  for (const char* id : {"o2", "o3"}) {
    SCOPED_TRACE(id);
    auto o = FindOrganization(ctx_, ex(), id);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.value->Name, "other");
    EXPECT_EQ(o.value->ShortName, "s");
  }
  const size_t sent = ex().calls.size();
  // The query object records that it was run. A different finisher on it is refused with "query
  // object already run", and nothing is sent.
  auto count = q.Count(ctx_, ex());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(),
            "models: failed to count organizations rows: query object already run");
  auto del = q.DeleteAll(ctx_, ex());
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(),
            "models: unable to delete all from organizations: query object already run");
  EXPECT_EQ(ex().calls.size(), sent);

  struct Refusal {
    M changes;
    std::string error;
  };
  // UpdateAll on a fresh query refuses an empty map and an unknown column before sending anything.
  const Refusal refusals[] = {
      {{}, "models: update all requires at least one column argument"},
      {{{"nope", std::string("x")}},
       "models: unable to update all for organizations: unknown column \"nope\""},
  };
  for (const Refusal& r : refusals) {
    auto got = Organizations().UpdateAll(ctx_, ex(), r.changes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.error);
  }
  EXPECT_EQ(ex().calls.size(), sent);

  EXPECT_EQ(Organizations({qm::Where("id = ?", Args("o1"))}).DeleteAll(ctx_, ex()), 1);
  EXPECT_EQ(ex().calls.back().query, "DELETE FROM \"organizations\" WHERE (id = $1);");
  // A default-constructed query has no table behind it, so DeleteAll refuses it.
  auto empty = organizationQuery().DeleteAll(ctx_, ex());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "models: no organizationQuery provided for delete all");
}

TEST_F(DbOpsPgTest, HeldQueryOperationsRunTheHeldQueryOnTheServer) {
  StoredUser("u1");
  StoredUser("u2");
  for (auto [id, by] : {std::pair{"o1", "u1"}, {"o2", "u1"}, {"o3", "u2"}}) {
    Organization o = NewOrg(id);
    o.CRByID = by;
    ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));
  }
  const std::vector<QueryMod> others = {qm::Where("id <> ?", Args("o1")), qm::OrderBy("id")};
  // Formats each organization as "id:loaded CRBy id", or "id:-" when the relation was not loaded,
  // and joins the entries with commas.
  auto ids = [](const OrganizationSlice& list) {
    std::string out;
    for (const auto& o : list) {
      out += (out.empty() ? "" : ",") + o->ID + ":" + (o->GetCRBy() ? o->GetCRBy()->ID : "-");
    }
    return out;
  };
  // Each case runs a held query a different way: a row cursor, a single row, binding into a record
  // or a list, or an execute. read is the expected text, and exec is the expected exec flag of the
  // first call it sends.
  struct Case {
    std::string what;
    std::vector<QueryMod> mods;
    std::function<Result<std::string>(organizationQuery&)> run;
    std::string read;
    bool exec = false;  // sent as a statement without rows
  };
  const std::vector<Case> cases = {
      {"rows", others,
       [&](organizationQuery& q) -> Result<std::string> {
         auto rows = RV_TRY(q.Query(ctx_, ex()));
         std::string out;
         while (RV_TRY(rows->Next())) out += std::string(rows->Column(0).value_or("NULL")) + ";";
         return out;
       },
       "o2;o3;"},
      {"one row", others,
       [&](organizationQuery& q) -> Result<std::string> {
         auto rows = RV_TRY(q.QueryRow(ctx_, ex()));
         return std::string(rows->Column(0).value_or("NULL"));
       },
       "o2"},
      {"one row of none",
       {qm::Where("id = ?", Args("none"))},
       [&](organizationQuery& q) -> Result<std::string> {
         auto rows = q.QueryRow(ctx_, ex());
         if (rows) return std::string("a row");
         // A single-row query that finds nothing gives the kNoRows error kind, which this case
         // turns into the text "no rows".
         return rows.error().Kind() == ErrorKind::kNoRows ? "no rows" : rows.error().Message();
       },
       "no rows"},
      {"a record, its other fields kept",
       {qm::Select({"id", "name"}), qm::Where("id = ?", Args("o2"))},
       [&](organizationQuery& q) -> Result<std::string> {
         // Bind writes only the selected columns. Description keeps its value, and CRByID, though
         // set to u1 in the table, stays absent because it was not selected.
         Organization o;
         o.Description = "kept";
         RV_TRY(q.Bind(ctx_, ex(), o));
         return o.ID + " " + o.Name + " " + o.Description.value_or("NULL") + " " +
                o.CRByID.value_or("NULL");
       },
       "o2 name-o2 kept NULL"},
      {"a record and its load",
       {qm::Where("id = ?", Args("o3")), qm::Load("CRBy")},
       [&](organizationQuery& q) -> Result<std::string> {
         auto o = std::make_shared<Organization>();
         // The Load modifier fills the CRBy relation after binding, so ids can show the loaded
         // user's id, u2.
         RV_TRY(q.Bind(ctx_, ex(), *o));
         return ids({o});
       },
       "o3:u2"},
      {"a list and its load",
       {qm::Load("CRBy"), qm::OrderBy("id")},
       [&](organizationQuery& q) -> Result<std::string> {
         // Binding into a list replaces its contents: the "gone" record is not in the result, and
         // the three rows follow the ORDER BY.
         OrganizationSlice list = {std::make_shared<Organization>(NewOrg("gone"))};
         RV_TRY(q.Bind(ctx_, ex(), list));
         return ids(list);
       },
       "o1:u1,o2:u1,o3:u2"},
      {"an execute of the held update", others,
       [&](organizationQuery& q) -> Result<std::string> {
         // Setting the held query's update map makes Exec run an UPDATE with the held WHERE. It
         // affects o2 and o3, and the count query confirms both were written.
         q.Object().query()->update = {{"short_name", std::string("x")}};
         const sql::ExecResult done = RV_TRY(q.Exec(ctx_, ex()));
         const int64_t n = RV_TRY(done.RowsAffected());
         return std::to_string(n) + " " +
                std::to_string(RV_TRY(
                    Organizations({qm::Where("short_name = ?", Args("x"))}).Count(ctx_, ex())));
       },
       "2 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = Organizations(c.mods);
    const size_t before = ex().calls.size();
    auto read = c.run(q);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, c.read);
    // Every case must send at least one statement. The first one sent must be an exec exactly when
    // the case says so.
    ASSERT_GT(ex().calls.size(), before);
    EXPECT_EQ(ex().calls[before].exec, c.exec);
  }
}

// A `?` inside a quoted literal, a quoted identifier or a comment is the
// server's text, not a placeholder: each clause holds only when its quoted
// parts reach the server as written and its arguments bind where they
// should (a miscount fails at the server).
TEST_F(DbOpsPgTest, PlaceholdersAreCountedOutsideQuotedPartsOnly) {
  // The only user is u1, so every clause below that holds must count exactly 1. Several clauses
  // compare only constants, so they hold for each row there is.
  User u = NewUser("u1");
  ASSERT_TRUE(u.Insert(ctx_, ex(), ColumnChoice::Infer()));
  struct Case {
    SqlFragment clause;
    std::vector<sql::Value> args;
  } cases[] = {
      {"login = 'who?' OR login = ?", Args("login-u1")},
      {"'who?' = ? AND login = ?", Args("who?", "login-u1")},
      {"'it''s ?' = ?", Args("it's ?")},
      {"'?''' || ? = '?''x'", Args("x")},
      {R"(E'a\'?' = ?)", Args("a'?")},
      {R"(E'back\\' = ? AND ? = 'x')", Args("back\\", "x")},
      {R"(e'\\?''?' = ?)", Args("\\?'?")},
      {"$$?$$ = ?", Args("?")},
      {"$t$ it's $$ ? $t$ = ?", Args(" it's $$ ? ")},
      {"$t_1$?$t_1$ || ? = '?x'", Args("x")},
      {R"(? = (SELECT "a?""b" FROM (SELECT 'v' AS "a?""b") s))", Args("v")},
      {"? = 'x' -- is it ?\n", Args("x")},
      {"? = 'x' -- is it ?\r AND ? = 'y'", Args("x", "y")},
      {"/* ? /* nested ? */ ? */ ? = 'x'", Args("x")},
      {"? = 'x' /* ? */ AND '/* ?' = ?", Args("x", "/* ?")},
      {"'--' = ? AND ? = '/*'", Args("--", "/*")},
  };
  // For example, in "'it''s ?' = ?" the doubled quote keeps the literal open, so the first `?` is
  // text and only the second binds. That one argument then must equal the literal's value, it's ?.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause.str());
    auto n = Users({qm::Where(c.clause, c.args)}).Count(ctx_, ex());
    EXPECT_EQ(n, 1) << (n ? "" : n.error().Message());
  }
  // The IN form finds its keyword and its list outside quoted parts too.
  auto in =
      Users({qm::WhereIn("'in ?' || login in ?", Args("in ?login-u1", "other"))}).Count(ctx_, ex());
  // The first "in ?" sits inside a literal and is left alone. The real IN is found outside it,
  // upper-cased, and its list expanded to ($1,$2). 'in ?' || 'login-u1' matches the first
  // argument.
  EXPECT_EQ(in, 1) << (in ? "" : in.error().Message());
  EXPECT_EQ(ex().calls.back().query,
            "SELECT COUNT(*) FROM \"users\" WHERE ('in ?' || login IN ($1,$2));");
}

// A comment's CR ends its line as the server reads it, so no text of the
// comment can take over or hide the statement that follows.
TEST_F(DbOpsPgTest, CommentLinesEndAtCrAndLf) {
  // The single user makes a count of 1 proof that the WHERE clause after the comment still
  // applied.
  User u = NewUser("u1");
  ASSERT_TRUE(u.Insert(ctx_, ex(), ColumnChoice::Infer()));
  const SqlFragment comments[] = {
      "a\rSELECT 1;", "a\r\nSELECT 1;", "\r\r", "a\n\rb", "x\r/*", "x\r'", "\rWHERE false --",
  };
  for (const SqlFragment& comment : comments) {
    SCOPED_TRACE(comment.str());
    // The comment modifier takes each text as written. The Count must still find the one user.
    auto n =
        Users({qm::Comment(comment), qm::Where("login = ?", Args("login-u1"))}).Count(ctx_, ex());
    EXPECT_EQ(n, 1) << (n ? "" : n.error().Message());
    // No carriage return reaches the server in the statement text, whichever of the comment texts
    // was used.
    EXPECT_EQ(ex().calls.back().query.find('\r'), std::string::npos);
  }
}

TEST_F(DbOpsPgTest, ListOperations) {
  OrganizationSlice list;
  for (const char* id : {"o1", "o2", "o3"}) {
    list.push_back(std::make_shared<Organization>(NewOrg(id)));
    ASSERT_TRUE(list.back()->Insert(ctx_, ex(), ColumnChoice::Infer()));
  }
  const size_t sent = ex().calls.size();
  // Empty lists return at once without sending a statement. The three calls leave the call count
  // unchanged.
  EXPECT_EQ(UpdateAll(OrganizationSlice{}, ctx_, ex(), {}), 0);  // M not looked at
  EXPECT_EQ(DeleteAll(OrganizationSlice{}, ctx_, ex()), 0);
  OrganizationSlice none;
  EXPECT_TRUE(ReloadAll(none, ctx_, ex()));
  EXPECT_EQ(ex().calls.size(), sent);
  // A non-empty list with an empty change map is refused with the same message as the query form.
  auto no_columns = UpdateAll(list, ctx_, ex(), {});
  ASSERT_FALSE(no_columns);
  EXPECT_EQ(no_columns.error().Message(),
            "models: update all requires at least one column argument");

  OrganizationSlice two = {list[0], list[1]};
  // Each record adds its own parenthesised key predicate, joined with OR. A default sql::Value
  // binds as NULL for short_name.
  EXPECT_EQ(UpdateAll(two, ctx_, ex(), {{"name", std::string("x")}, {"short_name", sql::Value()}}),
            2);
  EXPECT_EQ(ex().calls.back().query,
            "UPDATE \"organizations\" SET \"name\"=$1,\"short_name\"=$2 WHERE (\"id\"=$3) OR "
            "(\"id\"=$4)");

  // ReloadAll: a deleted row is gone, a doubled key gives one record.
  ASSERT_TRUE(Organizations({qm::Where("id = ?", Args("o2"))}).DeleteAll(ctx_, ex()));
  // o1 appears twice and o2 was just deleted. The statement still binds one key per entry, three
  // in all, but the list ends holding one fresh record for the one row found.
  OrganizationSlice reload = {list[0], list[1], list[0]};
  const auto before = reload[0];
  ASSERT_TRUE(ReloadAll(reload, ctx_, ex()));
  EXPECT_EQ(ex().calls.back().query,
            "SELECT \"organizations\".* FROM \"organizations\" WHERE (\"id\"=$1) OR (\"id\"=$2) OR "
            "(\"id\"=$3)");
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_EQ(reload[0]->Name, "x");
  // ReloadAll puts new record objects in the list, so the shared pointer differs from the one held
  // before the call.
  EXPECT_NE(reload[0], before);

  // DeleteAll: a before-delete hook failure deletes nothing.
  AddHook(TableOf<Organization>(), HookPoint::kBeforeDelete,
          [](const Context&, sql::Executor&, void* r) -> Result<void> {
            // The hook fails only for o3. DeleteAll stops before sending its statement, so o1 and
            // o3 both remain and the count stays 2.
            if (static_cast<Organization*>(r)->ID == "o3") return Fail("refused o3");
            return {};
          });
  OrganizationSlice rest = {list[0], list[2]};
  auto refused = DeleteAll(rest, ctx_, ex());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refused o3");
  EXPECT_EQ(Organizations().Count(ctx_, ex()), 2);
  OrganizationSlice first = {list[0]};
  EXPECT_EQ(DeleteAll(first, ctx_, ex()), 1);
  EXPECT_EQ(ex().calls.back().query, "DELETE FROM \"organizations\" WHERE (\"id\"=$1)");
}

// Lists of more keys than one statement binds stay one statement, their
// keys one array: each row once, a deleted one gone, in the order a small
// list of the same records gives, and atomic as one statement.
TEST_F(DbOpsPgTest, ListOperationsOverMoreKeysThanOneStatementBinds) {
  // 70000 keys exceed the 65535 parameters one PostgreSQL statement can bind. The list forms must
  // therefore pass the keys as a single array parameter.
  constexpr int kRows = 70000;
  ASSERT_TRUE(
      ex().Exec(ctx_,
                "INSERT INTO filters (id, name, container, create_ts, created_by) "
                "SELECT 'u' || g, 'l' || g, 'c', now(), 'p' FROM generate_series(1, 70000) g",
                {}));
  // u70000 is removed, leaving 69999 rows, so each list operation must report one less than the
  // list's length.
  ASSERT_TRUE(ex().Exec(ctx_, "DELETE FROM filters WHERE id = 'u70000'", {}));
  FilterSlice list;
  for (int i = 1; i <= kRows; ++i) {
    list.push_back(std::make_shared<Filter>());
    list.back()->ID = "u" + std::to_string(i);
  }
  // Checks that exactly one call was sent since from, and that it carried a single argument, the
  // key array.
  auto one_statement = [&](size_t from) {
    ASSERT_EQ(ex().calls.size() - from, 1u);
    EXPECT_EQ(ex().calls.back().args.size(), 1u);
  };

  FilterSlice reload = list;
  // The key given twice is read once, so the list shrinks to 69999 records.
  reload.push_back(list[0]);  // given twice, read once
  size_t sent = ex().calls.size();
  ASSERT_TRUE(ReloadAll(reload, ctx_, ex()));
  one_statement(sent);
  ASSERT_EQ(reload.size(), size_t{kRows - 1});
  std::set<std::string> ids;
  for (const auto& u : reload) {
    ids.insert(u->ID);
    ASSERT_EQ(u->Name, "l" + u->ID.substr(1));
  }
  EXPECT_EQ(ids.size(), size_t{kRows - 1});
  EXPECT_FALSE(ids.contains("u70000"));
  // A small list of some of the records reads them in the big one's order.
  FilterSlice small = {list[41], list[kRows - 1], list[7], list[30000], list[7]};
  // small holds u42, u70000 (deleted), u8, u30001 and u8 again. After the reload it holds the
  // three existing rows once each, in the order the big reload gave them.
  ASSERT_TRUE(ReloadAll(small, ctx_, ex()));
  std::vector<std::string> in_big;
  for (const auto& u : reload) {
    if (u->ID == "u42" || u->ID == "u8" || u->ID == "u30001") in_big.push_back(u->ID);
  }
  std::vector<std::string> in_small;
  for (const auto& u : small) in_small.push_back(u->ID);
  EXPECT_EQ(in_small, in_big);

  sent = ex().calls.size();
  // Two arguments: the new value and the key array.
  EXPECT_EQ(UpdateAll(list, ctx_, ex(), {{"container", std::string("q")}}), kRows - 1);
  ASSERT_EQ(ex().calls.size() - sent, 1u);
  EXPECT_EQ(ex().calls.back().args.size(), 2u);
  EXPECT_EQ(Filters({qm::Where("container = ?", Args("q"))}).Count(ctx_, ex()), kRows - 1);

  // In the caller's transaction the statement goes or stays with it.
  {
    // The list delete runs on the caller's transaction executor. Rolling back restores all 69999
    // rows, which shows it was sent as one statement inside that transaction.
    auto tx = db().Begin(ctx_, {});
    ASSERT_TRUE(tx);
    EXPECT_EQ(DeleteAll(list, ctx_, **tx), kRows - 1);
    EXPECT_EQ(Filters().Count(ctx_, **tx), 0);
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_EQ(Filters().Count(ctx_, ex()), kRows - 1);
  sent = ex().calls.size();
  EXPECT_EQ(DeleteAll(list, ctx_, ex()), kRows - 1);
  one_statement(sent);
  EXPECT_EQ(Filters().Count(ctx_, ex()), 0);
}

// The array form over a key that is no text is cast to the key's type, so
// the server reads the rows through the key's index.
TEST_F(DbOpsPgTest, AnArrayOfIntegerKeysUsesTheKeysIndex) {
  // ANALYZE gives the planner row statistics for the 5000 rows, so its choice of plan reflects the
  // index rather than an empty table.
  ASSERT_TRUE(ex().Exec(ctx_,
                        "INSERT INTO copy_action (id, details, created_by, create_ts) SELECT g, "
                        "'{}', 'c', now() FROM generate_series(1, 5000) g",
                        {}));
  ASSERT_TRUE(ex().Exec(ctx_, "ANALYZE copy_action", {}));
  // The keys go as one text-array literal, with 5 repeated. The statement casts the array to the
  // key's integer type for the comparison.
  const sql::Value keys[] = {std::string(R"({"5","700","5"})")};
  auto plan = ex().Query(
      ctx_, "EXPLAIN " + ReloadAllStatement(TableOf<CopyAction>(), ListKeys::AsArray()), keys);
  ASSERT_TRUE(plan) << plan.error().Message();
  std::string text;
  while (*(*plan)->Next()) text += std::string(*(*plan)->Column(0)) + "\n";
  // The plan text names the primary key index, so the lookup does not scan the whole table.
  EXPECT_NE(text.find("copy_action_pkey"), std::string::npos) << text;
}

TEST_F(DbOpsPgTest, HooksRunWhereTheirOperationsSayInOrderAndStopAtTheFirstFailure) {
  const TableDesc& t = TableOf<Organization>();
  std::vector<std::string> seen;
  const std::pair<HookPoint, const char*> points[] = {
      {HookPoint::kAfterSelect, "after select"}, {HookPoint::kBeforeInsert, "before insert"},
      {HookPoint::kAfterInsert, "after insert"}, {HookPoint::kBeforeUpdate, "before update"},
      {HookPoint::kAfterUpdate, "after update"}, {HookPoint::kBeforeDelete, "before delete"},
      {HookPoint::kAfterDelete, "after delete"}, {HookPoint::kBeforeUpsert, "before upsert"},
      {HookPoint::kAfterUpsert, "after upsert"},
  };
  std::string fail_at;
  for (const auto& [point, name] : points) {
    for (int i = 1; i <= 2; ++i) {
      // Two hooks per point, each recording "point index". The one matching fail_at returns an
      // error instead, so a test can stop the chain at a chosen hook.
      AddHook(
          t, point,
          [&, name = std::string(name), i](const Context&, sql::Executor&, void*) -> Result<void> {
            seen.push_back(name + " " + std::to_string(i));
            if (fail_at == seen.back()) return Fail(Error("hook failed: " + seen.back()));
            return {};
          });
    }
  }
  Organization o = NewOrg("o1");
  struct Case {
    std::string what;
    std::function<Result<void>()> run;
    std::vector<std::string> hooks;
  };
  // The cases run in order on one record: insert, find, update, upsert, then delete. Each expects
  // the before hooks in registration order, followed by the after hooks.
  const std::vector<Case> cases = {
      {"insert",
       [&] { return o.Insert(ctx_, ex(), ColumnChoice::Infer()); },
       {"before insert 1", "before insert 2", "after insert 1", "after insert 2"}},
      {"find",
       [&]() -> Result<void> {
         auto f = FindOrganization(ctx_, ex(), "o1");
         return f.ok() ? Result<void>() : Fail(*f.error);
       },
       {"after select 1", "after select 2"}},
      {"update",
       [&]() -> Result<void> {
         auto u = o.Update(ctx_, ex(), ColumnChoice::Infer());
         return u.ok() ? Result<void>() : Fail(*u.error);
       },
       {"before update 1", "before update 2", "after update 1", "after update 2"}},
      {"upsert",
       [&] { return o.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()); },
       {"before upsert 1", "before upsert 2", "after upsert 1", "after upsert 2"}},
      {"one and all",
       [&]() -> Result<void> {
         auto one = Organizations().One(ctx_, ex());
         if (!one.ok()) return Fail(*one.error);
         auto all = Organizations().All(ctx_, ex());
         if (!all.ok()) return Fail(*all.error);
         return {};
       },
       {"after select 1", "after select 2", "after select 1", "after select 2"}},
      {"exists, count, query update all: none",
       [&]() -> Result<void> {
         // Exists, Count and the query form of UpdateAll run no hooks, so this case expects an
         // empty list.
         static_cast<void>(RV_TRY(o.Exists(ctx_, ex())));
         static_cast<void>(RV_TRY(Organizations().Count(ctx_, ex())));
         static_cast<void>(
             RV_TRY(Organizations().UpdateAll(ctx_, ex(), {{"name", std::string("n")}})));
         return {};
       },
       {}},
      {"delete",
       [&]() -> Result<void> {
         static_cast<void>(RV_TRY(o.Delete(ctx_, ex())));
         return {};
       },
       {"before delete 1", "before delete 2", "after delete 1", "after delete 2"}},
      {"list delete all, query delete all: only the list's",
       [&]() -> Result<void> {
         auto a = std::make_shared<Organization>(NewOrg("a"));
         auto b = std::make_shared<Organization>(NewOrg("b"));
         // The two inserts skip hooks, so only delete hooks are recorded. The list DeleteAll runs
         // them for a, while the query DeleteAll that removes b runs none.
         const Context skip = WithSkipHooks(ctx_, true);
         RV_TRY(a->Insert(skip, ex(), ColumnChoice::Infer()));
         RV_TRY(b->Insert(skip, ex(), ColumnChoice::Infer()));
         static_cast<void>(RV_TRY(DeleteAll(OrganizationSlice{a}, ctx_, ex())));
         static_cast<void>(RV_TRY(Organizations().DeleteAll(ctx_, ex())));
         return {};
       },
       {"before delete 1", "before delete 2", "after delete 1", "after delete 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(seen, c.hooks);
  }

  // The first failure is returned unchanged and stops the list; the update
  // count comes with an after-update failure.
  ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // Clears the hooks recorded by the insert just above, so that seen shows only the failing
  // update.
  seen.clear();
  fail_at = "after update 1";
  auto u = o.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error->Message(), "hook failed: after update 1");
  // The update already ran, so its count of one comes back with the hook's error. The error is
  // returned unwrapped, and the second after-update hook never runs.
  EXPECT_EQ(u.value, 1);
  EXPECT_EQ(seen.back(), "after update 1");

  fail_at = "after select 1";
  auto f = FindOrganization(ctx_, ex(), "o1");
  ASSERT_FALSE(f.ok());
  // When an after-select hook fails, the found record is still returned beside the error.
  ASSERT_NE(f.value, nullptr);  // the record comes with the error
  EXPECT_EQ(f.value->ID, "o1");

  // Skip-hooks: nothing runs.
  seen.clear();
  // With no failing hook set, skip-hooks must leave seen empty for the delete.
  fail_at.clear();
  ASSERT_TRUE(o.Delete(WithSkipHooks(ctx_, true), ex()));
  EXPECT_TRUE(seen.empty());
}

TEST_F(DbOpsPgTest, DebugPrintingShowsEachStatementAndItsArguments) {
  std::vector<std::string> lines;
  // Each statement prints two lines: its text, then its arguments. Several arguments print as a
  // bracketed list with times in RFC 3339, a single argument prints bare, and none prints "[]".
  Context ctx =
      WithDebugOutput(WithDebug(ctx_, true), [&](std::string_view l) { lines.emplace_back(l); });
  Organization o = NewOrg("o1");
  ASSERT_TRUE(o.Insert(ctx, ex(), ColumnChoice::Infer()));
  ASSERT_TRUE(OrganizationExists(ctx, ex(), "o1"));
  ASSERT_TRUE(o.Delete(ctx, ex()));
  ASSERT_TRUE(Organizations().Count(ctx, ex()));
  // The DEFAULT VALUES insert is printed before the server refuses it, so both of its lines
  // appear.
  EXPECT_FALSE(o.Insert(ctx, ex(), ColumnChoice::None()));  // printed, then fails
  const std::vector<std::string> want = {
      ex().calls[0].query,
      "[o1 name-o1 admin 2024-03-01T10:20:30Z]",
      "select exists(select 1 from \"organizations\" where \"id\"=$1 limit 1)",
      "o1",
      "DELETE FROM \"organizations\" WHERE \"id\"=$1",
      "o1",
      "SELECT COUNT(*) FROM \"organizations\";",
      "[]",
      "INSERT INTO \"organizations\" DEFAULT VALUES",
      "[]",
  };
  EXPECT_EQ(lines, want);

  // The context's false overrides the process switch.
  SetProcessDebug(true);
  // The process switch is on, but this context sets debug false, so the Exists call must print
  // nothing. The switch is turned off again before the check.
  lines.clear();
  Context quiet =
      WithDebugOutput(WithDebug(ctx_, false), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(OrganizationExists(quiet, ex(), "o1"));
  SetProcessDebug(false);
  EXPECT_TRUE(lines.empty());
}

// Every registered table through the whole single-record family, from its
// description alone; the account tables' inferred inserts also byte for byte.
TEST_F(DbOpsPgTest, EveryRegisteredTableRoundTrips) {
  // Expected inferred inserts for the rows NewRow builds for these four tables. They can differ
  // from the handwritten records above; the users statement here sends no auth_type, for example.
  const std::map<std::string_view, std::string> inferred_inserts = {
      {"organizations",
       "INSERT INTO \"organizations\" (\"id\",\"name\",\"created_by\",\"create_ts\") VALUES "
       "($1,$2,$3,$4) RETURNING \"short_name\",\"description\",\"cr_by_id\",\"updated_by\","
       "\"upd_by_id\",\"update_ts\""},
      {"project_groups",
       "INSERT INTO \"project_groups\" (\"id\",\"name\",\"created_by\",\"create_ts\") VALUES "
       "($1,$2,$3,$4) RETURNING \"description\",\"cr_by_id\",\"updated_by\",\"upd_by_id\","
       "\"update_ts\",\"is_deleted\""},
      {"roles",
       "INSERT INTO \"roles\" (\"id\",\"role\",\"create_ts\") VALUES ($1,$2,$3) RETURNING "
       "\"update_ts\""},
      {"users",
       "INSERT INTO \"users\" (\"id\",\"login\",\"password\",\"create_ts\") VALUES "
       "($1,$2,$3,$4) RETURNING \"email\",\"first_name\",\"last_name\",\"middle_name\","
       "\"update_ts\",\"first_login\",\"auth_type\",\"is_review_master\""},
  };
  for (const TableDesc* t : RegisteredTables()) {
    SCOPED_TRACE(t->table);
    std::shared_ptr<void> rec = NewRow(*t);
    // A not-null foreign key needs the row it names: one of the other
    // table, made from its description the same way.
    std::vector<std::pair<const TableDesc*, std::shared_ptr<void>>> parents;
    // Each to-one relation gets a parent row inserted first. Its referenced column is copied into
    // the child's foreign-key column, so the child's insert meets the constraint.
    for (const RelationDesc& r : t->relations) {
      if (r.shape != RelationShape::kToOne) continue;
      const TableDesc& o = *r.other;
      std::shared_ptr<void> parent = NewRow(o);
      ASSERT_TRUE(InsertRecord(o, ctx_, ex(), parent.get(), ColumnChoice::Infer()));
      CopyField(o.field(parent.get(), ColumnIndex(o, r.referenced_column).value()),
                t->field(rec.get(), ColumnIndex(*t, r.column).value()));
      parents.emplace_back(&o, parent);
    }
    ASSERT_TRUE(InsertRecord(*t, ctx_, ex(), rec.get(), ColumnChoice::Infer()));
    // The other tables' golden texts are pinned beside their descriptions.
    if (auto golden = inferred_inserts.find(t->table); golden != inferred_inserts.end()) {
      EXPECT_EQ(ex().calls.back().query, golden->second);
    }

    // The first key value is enough to find the row, and every column's text form must match what
    // was inserted.
    const sql::Value key = KeyValues(*t, rec.get()).front();
    Outcome<std::shared_ptr<void>> found = FindRecord(*t, ctx_, ex(), key, {});
    ASSERT_TRUE(found.ok()) << found.error->Message();
    for (int c = 0; c < static_cast<int>(t->columns.size()); ++c) {
      SCOPED_TRACE(t->columns[c].name);
      EXPECT_EQ(Text(*t, found.value.get(), c), Text(*t, rec.get(), c));
    }
    // A table whose columns are all keys has nothing to update, so it upserts with DO NOTHING.
    // Other tables update one row and then upsert with DO UPDATE.
    if (t->columns.size() == t->keys.size()) {
      // Only the key: an inferred update has no column to write.
      Outcome<int64_t> updated = UpdateRecord(*t, ctx_, ex(), rec.get(), ColumnChoice::Infer());
      ASSERT_FALSE(updated.ok());
      EXPECT_EQ(updated.error->Message(),
                Format("models: unable to update %s, could not build whitelist", t->table));
      ASSERT_TRUE(UpsertRecord(*t, ctx_, ex(), rec.get(), false, {}, ColumnChoice::Infer(),
                               ColumnChoice::Infer(), {}));
    } else {
      Outcome<int64_t> updated = UpdateRecord(*t, ctx_, ex(), rec.get(), ColumnChoice::Infer());
      ASSERT_TRUE(updated.ok()) << updated.error->Message();
      EXPECT_EQ(updated.value, 1);
      ASSERT_TRUE(UpsertRecord(*t, ctx_, ex(), rec.get(), true, {}, ColumnChoice::Infer(),
                               ColumnChoice::Infer(), {}));
    }
    EXPECT_EQ(RecordExists(*t, ctx_, ex(), key), true);
    EXPECT_EQ(DeleteRecord(*t, ctx_, ex(), rec.get()), 1);
    EXPECT_EQ(RecordExists(*t, ctx_, ex(), key), false);
    // Parents are deleted after their child, since the child's foreign key would otherwise block
    // them.
    for (const auto& [o, parent] : parents)
      EXPECT_EQ(DeleteRecord(*o, ctx_, ex(), parent.get()), 1);
  }
}

// The server process of the pool's next free connection.
int64_t BackendPid(sql::Executor& ex, const Context& ctx) {
  // The rows object lives until the function returns. The second Next must report the end, so
  // exactly one row was read.
  auto rows = ex.Query(ctx, "select pg_backend_pid()", {});
  EXPECT_TRUE(rows);
  EXPECT_TRUE(*(*rows)->Next());
  const int64_t pid = sql::ScanInt64(**rows, 0).value();
  EXPECT_FALSE(*(*rows)->Next());
  return pid;
}

// Each operation here reads rows, which includes the insert's RETURNING. If one kept its result
// open, its connection would stay busy, the pool would serve the last query from another backend,
// and the pid would differ.
TEST_F(DbOpsPgTest, SingleRowOperationsLeaveThePoolItsConnection) {
  Organization o = NewOrg("o1");
  const int64_t pid = BackendPid(db(), ctx_);
  ASSERT_TRUE(o.Insert(ctx_, db(), ColumnChoice::Infer()));  // RETURNING
  ASSERT_TRUE(FindOrganization(ctx_, db(), "o1").ok());
  ASSERT_TRUE(o.Reload(ctx_, db()));
  ASSERT_TRUE(OrganizationExists(ctx_, db(), "o1"));
  ASSERT_TRUE(Organizations().One(ctx_, db()).ok());
  ASSERT_TRUE(Organizations().Count(ctx_, db()));
  EXPECT_EQ(BackendPid(db(), ctx_), pid);
}

TEST_F(DbOpsPgTest, ConcurrentInsertsWithOneColdKeyStoreOneEntry) {
  auto opened = test_support::PgFixtureDatabase();
  ASSERT_TRUE(opened);
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // All eight users give the same inferred column set, and they insert at once into a cold
    // cache. The atomic counter tallies the inserts that succeed.
    threads.emplace_back([&, i] {
      User u = NewUser("t" + std::to_string(i));
      if (u.Insert(ctx_, db(), ColumnChoice::Infer())) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
  // Eight racing first inserts must still leave exactly one cached statement, and every thread's
  // row must be stored.
  EXPECT_EQ(TableOf<User>().state->insert_cache.Size(), 1u);
  EXPECT_EQ(Users().Count(ctx_, db()), kThreads);
}

}  // namespace
}  // namespace rv::db
