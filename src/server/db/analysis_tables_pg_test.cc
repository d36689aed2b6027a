// The analysis-result tables against a real PostgreSQL: what their
// particular columns make of the single-record family (defaults read back,
// database-assigned integer keys, a table without defaulted columns, a
// second unique index, documents kept byte for byte) and the creator
// relations of snapshots and containers from both ends. A recording
// executor shows the statements the server got and how each was sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/format.h"
#include "server/db/errors.h"
#include "server/db/ops.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "sql/postgres.h"
#include "support/db_pg_test.h"
#include "support/db_rows.h"
#include "support/recording_executor.h"
#include "support/relation_members.h"

namespace rv::db {
namespace {

using test_support::Recording;
using test_support::RelationMembers;
using Records = RelationMembers::Records;
using Args = std::vector<std::optional<std::string>>;

using test_support::At;

// Container ids and snapshots.container are uuid in the fixture.
std::string Uuid(int n) { return Format("00000000-0000-4000-8000-%012d", n); }

// The fixture's default of containers.created_by.
constexpr const char* kCreatedByDefault = "system";

// Fixture on the PostgreSQL base. It adds two builders, so each case sets only the fields it
// checks; ctx_, ex(), Last() and StoredUser come from the base.
class DbAnalysisTablesPgTest : public test_support::DbPgTest {
 protected:
  // Builds a snapshot holding only what the insert needs. The name is derived from the key, so
  // NewSnapshot("s1") gets Name "name-s1". The container is Uuid(2), which formats as
  // "00000000-0000-4000-8000-000000000002", and the creator is "ann". CreateTS is left at its
  // default zero time.
  static Snapshot NewSnapshot(std::string id) {
    Snapshot s;
    s.ID = std::move(id);
    s.Name = "name-" + s.ID;
    s.Container = Uuid(2);
    s.CreatedBy = "ann";
    return s;
  }
  // Builds an occurrence whose marker, snapshot and invariant are fixed texts, while LocalID and
  // TraceID stay absent. The insert at the start of OccurrenceTablesRoundTrip therefore reads both
  // back, and its Update shows the absent LocalID being sent as NULL.
  static MarkerOccurrence NewOccurrence(std::string id) {
    MarkerOccurrence o;
    o.ID = std::move(id);
    o.MarkerID = "m1";
    o.SnapshotID = "s1";
    o.Invariant = "inv";
    return o;
  }
};

TEST_F(DbAnalysisTablesPgTest, SnapshotsReadTheirDefaultsBackAndKeepTheZeroTime) {
  StoredUser("u1");
  Snapshot s = NewSnapshot("s1");  // CreateTS is the zero time: sent as it is
  // Infer sends create_ts although it holds the zero time and reads back through RETURNING every
  // defaulted or nullable column left unset. Because the statement returns rows, it goes out as a
  // query rather than an exec, which is what Last().exec false shows.
  ASSERT_TRUE(s.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "snapshots" ("id","name","container","create_ts","created_by") VALUES ($1,$2,$3,$4,$5) RETURNING "serial_id","build_object","results_object","details","update_ts","cr_by_id","import_time","analysis_start_time","analysis_total_time")");
  EXPECT_FALSE(Last().exec);
  // serial_id was not sent, so its positive value can only have come from the RETURNING row.
  EXPECT_GT(s.SerialID, 0);  // numbered by the database
  EXPECT_EQ(s.Details, std::nullopt);

  // Same shape as s1, but with a creation time and a creator key set. Comparing the two inserts
  // shows which columns Infer moves from RETURNING into the column list.
  Snapshot by = NewSnapshot("s2");
  by.CreateTS = At("2024-05-06T07:08:09.5+02:00");
  by.CRByID = "u1";
  // cr_by_id is now present, so it joins the column list as $6 and drops out of RETURNING. The
  // creator u1 was stored first, so the key has a user row to point at.
  ASSERT_TRUE(by.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "snapshots" ("id","name","container","create_ts","created_by","cr_by_id") VALUES ($1,$2,$3,$4,$5,$6) RETURNING "serial_id","build_object","results_object","details","update_ts","import_time","analysis_start_time","analysis_total_time")");
  EXPECT_GT(by.SerialID, 0);
  // Two inserts get two distinct database numbers.
  EXPECT_NE(by.SerialID, s.SerialID);

  // The row read back must keep the zero time rather than a database default, and it carries the
  // same serial number and container that the insert used.
  auto found = FindSnapshot(ctx_, ex(), "s1");
  ASSERT_TRUE(found.ok()) << found.error->Message();
  EXPECT_TRUE(found.value->CreateTS.IsZero());
  EXPECT_EQ(found.value->SerialID, s.SerialID);
  EXPECT_EQ(found.value->Container, Uuid(2));

  // Update writes the thirteen non-key columns, serial_id among them.
  s.Details = Json{R"({"b": 1,  "a" : [ ]})"};
  // A present zero, which must come back as optional 0 and not as absent.
  s.AnalysisTotalTime = 0;
  s.ImportTime = At("2024-01-02T03:04:05Z");
  // Update returns the count of rows it changed, 1 here. Its SET list covers all thirteen non-key
  // columns in table order, with the key bound last as $14.
  auto n = s.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_TRUE(n.ok()) << n.error->Message();
  EXPECT_EQ(n.value, 1);
  EXPECT_EQ(
      Last().query,
      R"(UPDATE "snapshots" SET "serial_id"=$1,"name"=$2,"container"=$3,"build_object"=$4,"results_object"=$5,"details"=$6,"create_ts"=$7,"update_ts"=$8,"created_by"=$9,"cr_by_id"=$10,"import_time"=$11,"analysis_start_time"=$12,"analysis_total_time"=$13 WHERE "id"=$14)");
  found = FindSnapshot(ctx_, ex(), "s1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value->Details, s.Details);  // json, byte for byte
  EXPECT_EQ(found.value->AnalysisTotalTime, std::optional<int64_t>(0));
  EXPECT_EQ(found.value->ImportTime, s.ImportTime);

  // The list reload and delete of two records.
  SnapshotSlice list = {std::make_shared<Snapshot>(s), std::make_shared<Snapshot>(by)};
  // ReloadAll fetches both records in one SELECT, OR-ing one key condition per record; the list
  // keeps its two entries.
  ASSERT_TRUE(ReloadAll(list, ctx_, ex()));
  EXPECT_EQ(Last().query, R"(SELECT "snapshots".* FROM "snapshots" WHERE ("id"=$1) OR ("id"=$2))");
  EXPECT_EQ(list.size(), 2u);
  // DeleteAll uses the same OR-of-keys shape and returns the number of rows removed.
  EXPECT_EQ(DeleteAll(list, ctx_, ex()), 2);
  EXPECT_EQ(Last().query, R"(DELETE FROM "snapshots" WHERE ("id"=$1) OR ("id"=$2))");
  // Nothing is left in the table, so the two deletes above hit both rows.
  EXPECT_EQ(Snapshots().Count(ctx_, ex()), 0);

  // Only id and create_ts are sent; the four other columns are nullable or defaulted and come back
  // through RETURNING.
  BuildSnapshot b{.ID = "b1", .CreateTS = At("2024-03-01T00:00:00Z")};
  ASSERT_TRUE(b.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "build_snapshots" ("id","create_ts") VALUES ($1,$2) RETURNING "base_object","path_prefix","details","update_ts")");
  b.PathPrefix = "src/";
  // true lets a conflict update the row. The empty list leaves the conflict target to the key, as
  // the Upsert statements further on show with ON CONFLICT ("id"). Both column selections are
  // inferred.
  ASSERT_TRUE(b.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  // The upsert overwrote the existing row's path_prefix, so it took the update branch rather than
  // inserting.
  EXPECT_EQ(FindBuildSnapshot(ctx_, ex(), "b1").value->PathPrefix, "src/");
}

// Containers leave an empty created_by to its database default, while container sets send theirs.
// Container props get an integer key from the database. Deleting a container removes only its own
// row.
TEST_F(DbAnalysisTablesPgTest, ContainersPropsAndSetsWithTheirDatabaseDefaultsAndIntegerKeys) {
  // No parent and an empty CreatedBy, so both are left out of the column list and read back.
  Container project{.ID = Uuid(1), .Name = "p", .Type = 1, .CreateTS = At("2024-01-01T00:00:00Z")};
  ASSERT_TRUE(project.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // created_by is left out while empty, so the database fills it, and it is read back among the
  // five returned columns.
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "containers" ("id","name","type","create_ts") VALUES ($1,$2,$3,$4) RETURNING "parent","snapshot_id","update_ts","created_by","cr_by_id")");
  EXPECT_EQ(project.CreatedBy, kCreatedByDefault);  // the empty text left to the default
  EXPECT_EQ(project.Parent, std::nullopt);

  // A child of the project. Its parent and creator are both present, so both are sent and neither
  // is read back.
  Container branch{.ID = Uuid(2), .Name = "b", .Type = 2, .CreateTS = At("2024-01-01T00:00:00Z")};
  branch.Parent = Uuid(1);
  branch.CreatedBy = "ann";
  ASSERT_TRUE(branch.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "containers" ("id","name","type","parent","create_ts","created_by") VALUES ($1,$2,$3,$4,$5,$6) RETURNING "snapshot_id","update_ts","cr_by_id")");
  // The finder is keyed by the uuid text and returns the stored type, parent and creator.
  auto found = FindContainer(ctx_, ex(), Uuid(2));
  ASSERT_TRUE(found.ok()) << found.error->Message();
  EXPECT_EQ(found.value->Type, 2);
  EXPECT_EQ(found.value->Parent, Uuid(1));
  EXPECT_EQ(found.value->CreatedBy, "ann");

  // The key is assigned by the database and the flag left to its default
  // while false; the finder and existence test bind the integer.
  ContainerProp prop{.ContainerID = Uuid(1)};
  // ID is still 0 and the flag is false, so only container_id is sent; the database supplies both
  // of the other columns.
  ASSERT_TRUE(prop.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "container_props" ("container_id") VALUES ($1) RETURNING "id","review_with_comment")");
  // The key comes from RETURNING, so a positive value proves the database assigned it.
  EXPECT_GT(prop.ID, 0);
  EXPECT_FALSE(prop.ReviewWithComment);
  // A true flag counts as present and is sent; only the key is left to read back.
  ContainerProp flagged{.ContainerID = Uuid(2), .ReviewWithComment = true};
  ASSERT_TRUE(flagged.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "container_props" ("container_id","review_with_comment") VALUES ($1,$2) RETURNING "id")");
  EXPECT_NE(flagged.ID, prop.ID);
  // The integer key is bound as its decimal text, as the args check on the next lines shows.
  auto flag = FindContainerProp(ctx_, ex(), flagged.ID);
  ASSERT_TRUE(flag.ok()) << flag.error->Message();
  EXPECT_EQ(Last().query, R"(select * from "container_props" where "id"=$1)");
  EXPECT_EQ(Last().args, (Args{std::to_string(flagged.ID)}));
  EXPECT_TRUE(flag.value->ReviewWithComment);
  EXPECT_EQ(ContainerPropExists(ctx_, ex(), prop.ID), true);
  // Keys are positive, so the sum plus 100 exceeds both stored keys. With keys 1 and 2 it would be
  // 103, which no row in the table carries.
  const int64_t nobody = flagged.ID + prop.ID + 100;
  EXPECT_EQ(ContainerPropExists(ctx_, ex(), nobody), false);
  // A missing integer key gives the no-rows error kind from the finder.
  auto missing = FindContainerProp(ctx_, ex(), nobody);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Kind(), ErrorKind::kNoRows);
  // Update writes a false flag.
  flagged.ReviewWithComment = false;
  // Update sends both non-key columns, even the false flag, with the key bound last as $3.
  ASSERT_TRUE(flagged.Update(ctx_, ex(), ColumnChoice::Infer()).ok());
  EXPECT_EQ(
      Last().query,
      R"(UPDATE "container_props" SET "container_id"=$1,"review_with_comment"=$2 WHERE "id"=$3)");
  // The stored flag is now false, so the update really wrote the value rather than skipping it.
  EXPECT_FALSE(FindContainerProp(ctx_, ex(), flagged.ID).value->ReviewWithComment);

  // Required texts are sent even when empty, nullable ones only when set.
  ContainerSet set{.ID = "cs1", .CreateTS = At("2024-01-01T00:00:00Z")};
  // Name and created_by are required texts: both go out as empty strings. The nullable columns and
  // update_ts are read back.
  ASSERT_TRUE(set.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "container_sets" ("id","name","created_by","create_ts") VALUES ($1,$2,$3,$4) RETURNING "description","cr_by_id","updated_by","upd_by_id","update_ts")");
  // The second argument is the empty name.
  EXPECT_EQ(Last().args.at(1), "");
  ContainerSet described{.ID = "cs2", .Name = "n", .CreateTS = At("2024-01-01T00:00:00Z")};
  described.Description = "";
  described.UpdByID = "nobody";  // no foreign key
  // An empty Description is present and is sent as "", unlike an empty created_by on containers.
  // upd_by_id is stored although no user has that key.
  ASSERT_TRUE(described.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "container_sets" ("id","name","description","created_by","create_ts","upd_by_id") VALUES ($1,$2,$3,$4,$5,$6) RETURNING "cr_by_id","updated_by","update_ts")");
  // The present empty description is read back as "", not as absent.
  EXPECT_EQ(FindContainerSet(ctx_, ex(), "cs2").value->Description, "");

  // Deleting a project deletes its row only: its branch, its properties
  // and the snapshots filed under the branch stay.
  Snapshot s = NewSnapshot("s1");
  // This snapshot is filed under the branch Uuid(2) through NewSnapshot, so the branch has a
  // dependent row when its parent is deleted.
  ASSERT_TRUE(s.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // Delete returns the count of rows removed, 1 here.
  EXPECT_EQ(project.Delete(ctx_, ex()), 1);
  EXPECT_EQ(ContainerExists(ctx_, ex(), Uuid(1)), false);
  EXPECT_EQ(ContainerExists(ctx_, ex(), Uuid(2)), true);
  EXPECT_EQ(ContainerPropExists(ctx_, ex(), prop.ID), true);
  EXPECT_EQ(SnapshotExists(ctx_, ex(), "s1"), true);
}

// Each of the eleven nullable marker columns is sent only when present and read back otherwise.
// Traces and files follow the same rule, and JSON documents round-trip byte for byte.
TEST_F(DbAnalysisTablesPgTest, MarkersTracesAndFilesSendPresentValuesAndReadTheRestBack) {
  Marker bare{.ID = "m1"};
  // Only the key is sent, and all eleven nullable columns return through RETURNING, so the
  // statement goes out as a query.
  ASSERT_TRUE(bare.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "markers" ("id") VALUES ($1) RETURNING "file","function","line","lang","tool","warnclass","mtid","msg","details","flags","optionals")");
  EXPECT_FALSE(Last().exec);
  // Update writes the eleven values read back.
  ASSERT_TRUE(bare.Update(ctx_, ex(), ColumnChoice::Infer()).ok());
  // Eleven NULL arguments for the SET list, then the key "m1" for the WHERE clause: twelve in all.
  Args eleven_nulls(11, std::nullopt);
  eleven_nulls.push_back("m1");
  EXPECT_EQ(Last().args, eleven_nulls);

  // A present 0 is sent and cached apart from the absent line.
  Marker zero{.ID = "m2"};
  zero.Line = 0;
  ASSERT_TRUE(zero.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "markers" ("id","line") VALUES ($1,$2) RETURNING "file","function","lang","tool","warnclass","mtid","msg","details","flags","optionals")");
  // The table's shared insert cache is read directly; after the two inserts, both lookups must
  // find an entry.
  const auto& cache = TableOf<Marker>().state->insert_cache;
  EXPECT_NE(cache.Lookup("1"), nullptr);
  EXPECT_NE(cache.Lookup("1.line"), nullptr);
  // The stored line is optional 0, not NULL.
  EXPECT_EQ(FindMarker(ctx_, ex(), "m2").value->Line, std::optional<int64_t>(0));

  // Every field present: all twelve columns, nothing to read back.
  Marker full{.ID = "m3"};
  // Chained assignment: all five texts become "x".
  full.File = full.Function = full.Lang = full.Tool = full.Warnclass = "x";
  full.Mtid = full.MSG = full.Details = "y";
  // Line and Flags are both present as -1.
  full.Line = full.Flags = -1;
  full.Optionals = Json{R"({"z":1, "a" :[true]})"};
  // All twelve columns are present, so nothing is returned and the statement goes out through
  // exec.
  ASSERT_TRUE(full.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_TRUE(Last().exec);
  // The document with its odd spacing comes back exactly as it was sent.
  EXPECT_EQ(FindMarker(ctx_, ex(), "m3").value->Optionals, full.Optionals);

  // Upsert of the bare record against that row: the eleven other columns
  // take the values the insert would have given them, and all twelve are
  // read back.
  Marker again{.ID = "m3"};
  // The insert half sends only the key, so EXCLUDED holds the column defaults. The update copies
  // them over the full row and returns all twelve columns.
  ASSERT_TRUE(again.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "markers" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "file" = EXCLUDED."file","function" = EXCLUDED."function","line" = EXCLUDED."line","lang" = EXCLUDED."lang","tool" = EXCLUDED."tool","warnclass" = EXCLUDED."warnclass","mtid" = EXCLUDED."mtid","msg" = EXCLUDED."msg","details" = EXCLUDED."details","flags" = EXCLUDED."flags","optionals" = EXCLUDED."optionals" RETURNING "id", "file", "function", "line", "lang", "tool", "warnclass", "mtid", "msg", "details", "flags", "optionals")");
  auto cleared = FindMarker(ctx_, ex(), "m3");
  ASSERT_TRUE(cleared.ok());
  // File, Flags and Optionals that the full insert stored are now NULL.
  EXPECT_EQ(cleared.value->File, std::nullopt);
  EXPECT_EQ(cleared.value->Flags, std::nullopt);
  EXPECT_EQ(cleared.value->Optionals, std::nullopt);
  // The key returned is the one sent, so the record keeps "m3".
  EXPECT_EQ(again.ID, "m3");

  // A present document goes through exec and comes back byte for byte.
  Trace doc{.ID = "t1"};
  // Irregular spacing, kept in order to check that the stored text is not normalised.
  doc.Trace = Json{R"([ {"step":1},   {"step" :2} ])"};
  ASSERT_TRUE(doc.Insert(ctx_, ex(), ColumnChoice::Infer()));
  // The only other column is present, so there is no RETURNING clause and the statement goes out
  // through exec.
  EXPECT_EQ(Last().query, R"(INSERT INTO "traces" ("id","trace") VALUES ($1,$2))");
  EXPECT_TRUE(Last().exec);
  EXPECT_EQ(FindTrace(ctx_, ex(), "t1").value->Trace, doc.Trace);
  doc.Trace = Json{"null"};  // the JSON null, not SQL NULL
  // The JSON text "null" is a present value, so it is sent and replaces the stored document; only
  // the key comes back.
  ASSERT_TRUE(doc.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "traces" ("id", "trace") VALUES ($1,$2) ON CONFLICT ("id") DO UPDATE SET "trace" = EXCLUDED."trace" RETURNING "id")");
  // The row holds the text "null", not SQL NULL.
  EXPECT_EQ(FindTrace(ctx_, ex(), "t1").value->Trace, Json{"null"});
  Trace empty{.ID = "t2"};
  // An absent trace is left out and read back, and the column holds NULL, so the record's Trace
  // stays absent.
  ASSERT_TRUE(empty.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(Last().query, R"(INSERT INTO "traces" ("id") VALUES ($1) RETURNING "trace")");
  EXPECT_FALSE(Last().exec);
  EXPECT_EQ(empty.Trace, std::nullopt);

  // A required empty name is sent and read back empty.
  File f{.ID = "f1"};
  // The required name goes out as "", next to the key.
  ASSERT_TRUE(f.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(Last().args, (Args{"f1", ""}));
  auto file = FindFile(ctx_, ex(), "f1");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value->Name, "");
  EXPECT_EQ(file.value->FullName, std::nullopt);
  // Chained assignment sets all five optional texts to "k".
  f.FullName = f.BuildObject = f.ContentKey = f.LinesKey = f.TokensKey = "k";
  // A copy of f under a new key, so every column is present on insert.
  File f2 = f;
  f2.ID = "f2";
  ASSERT_TRUE(f2.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "files" ("id","name","full_name","build_object","content_key","lines_key","tokens_key") VALUES ($1,$2,$3,$4,$5,$6,$7))");
  // Nothing is left to read back, so exec is used.
  EXPECT_TRUE(Last().exec);
  EXPECT_EQ(FindFile(ctx_, ex(), "f2").value->TokensKey, "k");
}

// Occurrence tables send present integers even when zero. Update writes absent values as NULL, and
// Reload drops loaded relations. The annotation and suppression tables keep their JSON exactly.
TEST_F(DbAnalysisTablesPgTest, OccurrenceTablesRoundTrip) {
  MarkerOccurrence o = NewOccurrence("o1");
  // LocalID and TraceID are absent, so both are read back, and the column holds NULL.
  ASSERT_TRUE(o.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "marker_occurrences" ("id","marker_id","snapshot_id","invariant") VALUES ($1,$2,$3,$4) RETURNING "local_id","trace_id")");
  EXPECT_EQ(o.LocalID, std::nullopt);
  MarkerOccurrence local = NewOccurrence("o2");
  // A present zero, sent as local_id.
  local.LocalID = 0;
  ASSERT_TRUE(local.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "marker_occurrences" ("id","local_id","marker_id","snapshot_id","invariant") VALUES ($1,$2,$3,$4,$5) RETURNING "trace_id")");
  EXPECT_EQ(FindMarkerOccurrence(ctx_, ex(), "o2").value->LocalID, std::optional<int64_t>(0));

  o.TraceID = "t1";
  // Update binds every non-key column in table order, with the absent LocalID as NULL and the new
  // trace id in third place, then the key "o1" last.
  auto n = o.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 1);
  EXPECT_EQ(Last().args, (Args{std::nullopt, "m1", "t1", "s1", "inv", "o1"}));

  // Reload replaces the whole record, its loaded relations too.
  MarkerOccurrence stale = NewOccurrence("o1");
  // A non-null relation struct stands in for loaded relations, so the reload can be seen to drop
  // it.
  stale.R = markerOccurrenceR::NewStruct();
  // Reload re-reads the row by key. It picks up the TraceID stored by the update and clears R.
  ASSERT_TRUE(stale.Reload(ctx_, ex()));
  EXPECT_EQ(stale.TraceID, "t1");
  EXPECT_EQ(stale.R, nullptr);

  // A row already gone: no row affected, no error.
  EXPECT_EQ(o.Delete(ctx_, ex()), 1);
  // The row is already gone: Delete reports 0 rows and does not fail.
  EXPECT_EQ(o.Delete(ctx_, ex()), 0);

  // The annotation: a null one is left out and read back; the upsert of
  // that record over a stored annotation sets it to the column's default.
  MarkerOccurrencesAnn noted{.ID = "o2"};
  noted.Annotation = Json{R"({"by":  "ann"})"};
  // The first record stores a non-null annotation for o2.
  ASSERT_TRUE(noted.Insert(ctx_, ex(), ColumnChoice::Infer()));
  MarkerOccurrencesAnn bare{.ID = "o2"};
  // The insert half leaves annotation out, so EXCLUDED carries its default. The update writes that
  // default over the stored document, and the returned value is NULL.
  ASSERT_TRUE(bare.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "marker_occurrences_ann" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "annotation" = EXCLUDED."annotation" RETURNING "id", "annotation")");
  EXPECT_EQ(FindMarkerOccurrencesAnn(ctx_, ex(), "o2").value->Annotation, std::nullopt);
  MarkerOccurrencesAnn fresh{.ID = "o3"};
  // A null annotation is left out of the insert and read back.
  ASSERT_TRUE(fresh.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(Last().query,
            R"(INSERT INTO "marker_occurrences_ann" ("id") VALUES ($1) RETURNING "annotation")");

  // The side sets: the same six columns, one more for the suppressed.
  MarkerOccurrencesFiltered filtered{
      .ID = "o2", .MarkerID = "m", .SnapshotID = "s", .Invariant = "i"};
  // Filtered occurrences share the column rules of marker_occurrences: LocalID and TraceID are
  // read back.
  ASSERT_TRUE(filtered.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "marker_occurrences_filtered" ("id","marker_id","snapshot_id","invariant") VALUES ($1,$2,$3,$4) RETURNING "local_id","trace_id")");
  MarkerOccurrencesSuppressed suppressed{
      .ID = "o2", .MarkerID = "m", .SnapshotID = "s", .Invariant = "i"};
  suppressed.SuppressionRule = Json{R"({"rule" : "x"})"};
  // The present suppression rule is sent as a fifth column.
  ASSERT_TRUE(suppressed.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "marker_occurrences_suppressed" ("id","marker_id","snapshot_id","invariant","suppression_rule") VALUES ($1,$2,$3,$4,$5) RETURNING "local_id","trace_id")");
  // The suppression rule document keeps its spacing.
  EXPECT_EQ(FindMarkerOccurrencesSuppressed(ctx_, ex(), "o2").value->SuppressionRule,
            suppressed.SuppressionRule);
  // o2 exists in the filtered table on its own, separate from the suppressed table's row with the
  // same id.
  EXPECT_EQ(MarkerOccurrencesFilteredExists(ctx_, ex(), "o2"), true);
}

// Core invariants have no defaulted columns, and branch is a second unique column. Upsert may
// target either unique column, or do nothing on conflict.
TEST_F(DbAnalysisTablesPgTest, CoreInvariantSendsEveryColumnAndUpsertsOnEitherUniqueColumn) {
  CoreInvariant empty{.ID = "c1"};  // empty texts: still sent, nothing read back
  ASSERT_TRUE(empty.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(Last().query,
            R"(INSERT INTO "core_invariant" ("id","branch","core_invariant") VALUES ($1,$2,$3))");
  EXPECT_TRUE(Last().exec);
  // Key, branch and text all go out, the two empty texts included.
  EXPECT_EQ(Last().args, (Args{"c1", "", ""}));
  empty.Branch = "b1";
  // The row now holds branch "b1", which the branch-targeted upsert below conflicts with.
  ASSERT_TRUE(empty.Update(ctx_, ex(), ColumnChoice::Infer()).ok());

  // Switch cleared against the existing id: no row comes back, the call
  // succeeds and neither the record nor the row changes.
  CoreInvariant ignored{.ID = "c1", .Branch = "b2", .CoreInvariant = "changed"};
  // With false, the statement has no conflict target and does nothing on conflict. No row comes
  // back, so the record keeps its new values while the row keeps its old ones.
  ASSERT_TRUE(ignored.Upsert(ctx_, ex(), false, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT  DO NOTHING RETURNING "id")");
  EXPECT_EQ(ignored.Branch, "b2");
  EXPECT_EQ(ignored.CoreInvariant, "changed");
  // The stored text is still the empty one from the first insert.
  EXPECT_EQ(FindCoreInvariant(ctx_, ex(), "c1").value->CoreInvariant, "");

  // Conflict on the branch: the row of that branch is updated and its id,
  // returned, replaces the record's.
  CoreInvariant by_branch{.ID = "c2", .Branch = "b1", .CoreInvariant = "new"};
  // Targeting branch "b1" hits c1's row. Its branch and text are overwritten, but id is not in the
  // SET list, and the returned "c1" replaces the record's "c2".
  ASSERT_TRUE(
      by_branch.Upsert(ctx_, ex(), true, {"branch"}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT ("branch") DO UPDATE SET "branch" = EXCLUDED."branch","core_invariant" = EXCLUDED."core_invariant" RETURNING "id")");
  EXPECT_EQ(by_branch.ID, "c1");
  EXPECT_EQ(FindCoreInvariant(ctx_, ex(), "c1").value->CoreInvariant, "new");
  // No row was inserted under c2.
  EXPECT_EQ(CoreInvariantExists(ctx_, ex(), "c2"), false);

  // Conflict target the key while the branch is another row's: the
  // database refuses, wrapped.
  CoreInvariant other{.ID = "c3", .Branch = "b3", .CoreInvariant = "x"};
  // Stored first with its own branch "b3".
  ASSERT_TRUE(other.Insert(ctx_, ex(), ColumnChoice::Infer()));
  other.Branch = "b1";
  // Keyed on "c3", the conflict updates c3's row to branch "b1", which c1 already holds.
  // PostgreSQL rejects this with unique violation 23505.
  auto clash = other.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer());
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Message().starts_with("models: unable to upsert core_invariant: "))
      << clash.error().Message();
  // SqlState reaches the driver's code through the wrapping message.
  EXPECT_EQ(sql::SqlState(clash.error()), "23505");
}

// Invariant relations take a zero key as unset and have the database assign one. A non-zero key is
// sent as it is, so inserting the same record twice is refused.
TEST_F(DbAnalysisTablesPgTest, InvariantRelationsKeyIsReadBackThenSentAndRefusedTwice) {
  InvariantRelation r{.ContainerID = Uuid(2), .Prime = "p", .Secondary = "s"};
  // ID is 0, so the key is omitted and returned; the statement is a query.
  ASSERT_TRUE(r.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "invariant_relations" ("container_id","prime","secondary") VALUES ($1,$2,$3) RETURNING "id")");
  EXPECT_FALSE(Last().exec);
  ASSERT_GT(r.ID, 0);

  // The same record again: the key is sent now and the database refuses it.
  auto twice = r.Insert(ctx_, ex(), ColumnChoice::Infer());
  // ID now holds the assigned key, so Infer sends it. With nothing left to read back, the
  // statement goes through exec, and the duplicate key fails.
  ASSERT_FALSE(twice);
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "invariant_relations" ("id","container_id","prime","secondary") VALUES ($1,$2,$3,$4))");
  EXPECT_TRUE(Last().exec);
  EXPECT_TRUE(
      twice.error().Message().starts_with("models: unable to insert into invariant_relations: "))
      << twice.error().Message();
  EXPECT_EQ(sql::SqlState(twice.error()), "23505");
  // The failed insert added nothing.
  EXPECT_EQ(InvariantRelations().Count(ctx_, ex()), 1);

  // A caller's key is taken as it is.
  InvariantRelation keyed{
      .ID = r.ID + 1000, .ContainerID = Uuid(2), .Prime = "q", .Secondary = "t"};
  // r.ID + 1000 is sent unchanged rather than replaced by a database number.
  ASSERT_TRUE(keyed.Insert(ctx_, ex(), ColumnChoice::Infer()));

  // The finder and the existence test take the integer key.
  auto found = FindInvariantRelation(ctx_, ex(), keyed.ID);
  ASSERT_TRUE(found.ok()) << found.error->Message();
  // The integer key is bound as its decimal text.
  EXPECT_EQ(Last().args, (Args{std::to_string(keyed.ID)}));
  EXPECT_EQ(found.value->Prime, "q");
  EXPECT_EQ(InvariantRelationExists(ctx_, ex(), r.ID), true);
  // The only stored keys are r.ID and r.ID + 1000, so keyed.ID + 1 matches nothing.
  auto missing = FindInvariantRelation(ctx_, ex(), keyed.ID + 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Kind(), ErrorKind::kNoRows);
  // The finder passes the driver's no-rows message through without wrapping it.
  EXPECT_EQ(missing.error->Message(), sql::kNoRowsMessage);
  EXPECT_EQ(InvariantRelationExists(ctx_, ex(), keyed.ID + 1), false);

  keyed.Secondary = "u";
  // With the key present, the conflict updates the three non-key columns and returns only the key.
  ASSERT_TRUE(keyed.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "invariant_relations" ("id", "container_id", "prime", "secondary") VALUES ($1,$2,$3,$4) ON CONFLICT ("id") DO UPDATE SET "container_id" = EXCLUDED."container_id","prime" = EXCLUDED."prime","secondary" = EXCLUDED."secondary" RETURNING "id")");
  EXPECT_EQ(FindInvariantRelation(ctx_, ex(), keyed.ID).value->Secondary, "u");
  // Delete binds the integer key and reports one row.
  EXPECT_EQ(keyed.Delete(ctx_, ex()), 1);
  EXPECT_EQ(Last().query, R"(DELETE FROM "invariant_relations" WHERE "id"=$1)");
}

// Vulnerabilities read back the nullable kind and description when they are absent.
TEST_F(DbAnalysisTablesPgTest, VulnerabilitiesReadBackWhatTheyLeaveOut) {
  // Kind and Description are absent: they are read back, and both columns hold NULL.
  Vulnerability bare{.ID = "v1", .Name = "n"};
  ASSERT_TRUE(bare.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "vulnerabilities" ("id","name") VALUES ($1,$2) RETURNING "kind","description")");
  EXPECT_EQ(bare.Kind, std::nullopt);
  Vulnerability kind{.ID = "v2", .Name = "n"};
  kind.Kind = "cwe";
  // kind is present, so it is sent, and only description is read back.
  ASSERT_TRUE(kind.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "vulnerabilities" ("id","kind","name") VALUES ($1,$2,$3) RETURNING "description")");
  kind.Description = "stored";
  // The stored row now has kind "cwe" and description "stored", which the upsert below overwrites.
  ASSERT_TRUE(kind.Update(ctx_, ex(), ColumnChoice::Infer()).ok());

  // Both selections inferred over the stored row: the absent kind and
  // description take their defaults, and the returned values are read in.
  Vulnerability over{.ID = "v2", .Name = "renamed"};
  // The insert half sends only id and name. The update half sets kind and description from
  // EXCLUDED, which holds their NULL defaults, and all three non-name columns are returned.
  ASSERT_TRUE(over.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(
      Last().query,
      R"(INSERT INTO "vulnerabilities" ("id", "name") VALUES ($1,$2) ON CONFLICT ("id") DO UPDATE SET "kind" = EXCLUDED."kind","name" = EXCLUDED."name","description" = EXCLUDED."description" RETURNING "id", "kind", "description")");
  auto stored = FindVulnerability(ctx_, ex(), "v2");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value->Name, "renamed");
  EXPECT_EQ(stored.value->Kind, std::nullopt);
  EXPECT_EQ(stored.value->Description, std::nullopt);
  // The returned NULL kind was read into the upserting record as well.
  EXPECT_EQ(over.Kind, std::nullopt);
}

// For every analysis-result table: a key no row has gives the driver's
// no-rows error from the finder, unwrapped, and false from the existence
// test; an absent record is refused with the table's text (the delete text
// naming the record type) before anything is sent.
TEST_F(DbAnalysisTablesPgTest, MissingKeysAndAbsentRecords) {
  // The fifteen analysis-result table descriptors covered by the loop.
  const TableDesc* tables[] = {&TableOf<Snapshot>(),
                               &TableOf<BuildSnapshot>(),
                               &TableOf<Container>(),
                               &TableOf<ContainerProp>(),
                               &TableOf<ContainerSet>(),
                               &TableOf<Marker>(),
                               &TableOf<Trace>(),
                               &TableOf<File>(),
                               &TableOf<MarkerOccurrence>(),
                               &TableOf<MarkerOccurrencesAnn>(),
                               &TableOf<MarkerOccurrencesFiltered>(),
                               &TableOf<MarkerOccurrencesSuppressed>(),
                               &TableOf<CoreInvariant>(),
                               &TableOf<InvariantRelation>(),
                               &TableOf<Vulnerability>()};
  for (const TableDesc* t : tables) {
    // Labels each failure with the table being checked.
    SCOPED_TRACE(t->table);
    // The first key column's kind decides whether the probe key is an integer or a text.
    const bool integer = t->columns[t->keys.front()].kind == ValueKind::kInt64;
    // 42 for integer keys, otherwise "00000000-0000-4000-8000-000000000042"; no row in these
    // tables carries either.
    const sql::Value key = integer ? sql::Value(int64_t{42}) : sql::Value(Uuid(42));
    auto found = FindRecord(*t, ctx_, ex(), key, {});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error->Kind(), ErrorKind::kNoRows);
    EXPECT_EQ(found.error->Message(), sql::kNoRowsMessage);
    // The finder's statement uses lower-case keywords and always names the key column "id".
    EXPECT_EQ(Last().query, Format("select * from \"%s\" where \"id\"=$1", t->table));
    EXPECT_EQ(RecordExists(*t, ctx_, ex(), key), false);

    // The call count before the null-record checks, so the comparison at the end proves that none
    // of them reached the server.
    const size_t sent = ex().calls.size();
    // A null record is refused with a message naming the table.
    auto inserted = InsertRecord(*t, ctx_, ex(), nullptr, ColumnChoice::Infer());
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().Message(), Format("models: no %s provided for insertion", t->table));
    auto upserted = UpsertRecord(*t, ctx_, ex(), nullptr, true, {}, ColumnChoice::Infer(),
                                 ColumnChoice::Infer(), {});
    ASSERT_FALSE(upserted);
    EXPECT_EQ(upserted.error().Message(), Format("models: no %s provided for upsert", t->table));
    auto deleted = DeleteRecord(*t, ctx_, ex(), nullptr);
    ASSERT_FALSE(deleted);
    // The delete text comes from the table's own message set, not from the table name.
    EXPECT_EQ(deleted.error().Message(), MessageText(*t, Msg::kDeleteNoRecord));
    EXPECT_EQ(ex().calls.size(), sent);
  }
  // For these two tables, the delete text names the record type rather than the table.
  EXPECT_EQ(DeleteRecord(TableOf<File>(), ctx_, ex(), nullptr).error().Message(),
            "models: no File provided for delete");
  EXPECT_EQ(DeleteRecord(TableOf<Vulnerability>(), ctx_, ex(), nullptr).error().Message(),
            "models: no Vulnerability provided for delete");
}

// The creator relation of snapshots and of containers from both ends: the
// record's to-one CRBy and the user's to-many list of them, each end
// reached through its generated members (support/relation_members.h).
struct CreatorCase {
  // Name of the table that owns the CRBy relation under test.
  const char* table;           // its relation CRBy points at the creator
  // Expected name of the matching relation on users, checked in SetUp.
  const char* users_relation;  // the user's end of it
};

// Runs once for each creator case. SetUp finds both ends of the relation among the registered
// members, so each case reaches the records only through their descriptors.
class DbCreatorRelationPgTest : public DbAnalysisTablesPgTest,
                                public ::testing::WithParamInterface<CreatorCase> {
 protected:
  // Finds the record's CRBy member for the parameter's table, then its back end on users, and
  // fails the case if either is missing or wrongly named.
  void SetUp() override {
    DbAnalysisTablesPgTest::SetUp();
    // When the base setup skipped the case, there is nothing to look up.
    if (IsSkipped()) return;
    const auto all = test_support::RegisteredRelationMembers();
    for (const RelationMembers& m : all) {
      // Matches on both table name and relation name; if several match, the last one found is
      // kept.
      if (m.table().table == GetParam().table && m.table().relations[m.relation].name == "CRBy") {
        cr_by_ = &m;
      }
    }
    ASSERT_NE(cr_by_, nullptr);
    // BackMembers pairs the to-one end with its to-many counterpart among all registered members.
    users_ = test_support::BackMembers(*cr_by_, all);
    ASSERT_NE(users_, nullptr);
    ASSERT_EQ(users_->table().relations[users_->relation].name, GetParam().users_relation);
  }
  const TableDesc& T() const { return cr_by_->table(); }

  // A record numbered n with its required columns filled and the creator's
  // key given; Stored also inserts it.
  std::shared_ptr<void> New(int n, std::optional<std::string> cr_by = {}) {
    // NewRow fills the required columns for number n. The cr_by_id field is then reached through
    // the descriptor, and std::get throws if that field is not an optional text.
    std::shared_ptr<void> r = test_support::NewRow(T(), n);
    *std::get<std::optional<std::string>*>(T().field(r.get(), *ColumnIndex(T(), "cr_by_id"))) =
        std::move(cr_by);
    return r;
  }
  // Inserts and finds in these helpers go through db() rather than ex(). The cases that count
  // ex()'s calls, for example expecting one call after three Stored records, see only the
  // operation under test.
  std::shared_ptr<void> Stored(int n, std::optional<std::string> cr_by = {}) {
    std::shared_ptr<void> r = New(n, std::move(cr_by));
    EXPECT_TRUE(InsertRecord(T(), ctx_, db(), r.get(), ColumnChoice::Infer()));
    return r;
  }
  std::optional<std::string> Key(const std::shared_ptr<void>& r) const {
    return test_support::Text(T(), r.get(), "id");
  }
  // The creator's key as the record holds it, and as its row does.
  std::optional<std::string> CRBy(const std::shared_ptr<void>& r) const {
    return test_support::Text(T(), r.get(), "cr_by_id");
  }
  std::optional<std::string> StoredCRBy(const std::shared_ptr<void>& r) {
    // Looks the record up again by its first key value, so the check reads the row and not the
    // cached record; absent if no row was found.
    auto found = FindRecord(T(), ctx_, db(), KeyValues(T(), r.get()).front(), {});
    EXPECT_TRUE(found.ok());
    return found.value ? CRBy(found.value) : std::nullopt;
  }
  // The keys of a list in its own order, for comparing with Args.
  Args Ids(const Records& list) const {
    Args out;
    for (const auto& r : list) out.push_back(Key(r));
    return out;
  }
  // The text with each @ replaced by the table's name.
  std::string Named(std::string_view text) const {
    // For the snapshots case, Named(R"(UPDATE "@" SET ...)") gives UPDATE "snapshots" SET ....
    std::string out;
    for (char c : text) {
      if (c == '@') {
        out += T().table;
      } else {
        out += c;
      }
    }
    return out;
  }

  const RelationMembers* cr_by_ = nullptr;  // the record's end
  const RelationMembers* users_ = nullptr;  // the user's end
};

// One instance per creator table, named after it, for example
// Creators/DbCreatorRelationPgTest.ToOneLoadSetAndRemove/snapshots.
INSTANTIATE_TEST_SUITE_P(Creators, DbCreatorRelationPgTest,
                         ::testing::Values(CreatorCase{"snapshots", "CRBySnapshots"},
                                           CreatorCase{"containers", "CRByContainers"}),
                         [](const auto& param) { return std::string(param.param.table); });

// The to-one end: a batch load, a direct query, then set and remove on a record with no creator,
// and finally eager loading by name.
TEST_P(DbCreatorRelationPgTest, ToOneLoadSetAndRemove) {
  std::shared_ptr<void> u1 = StoredUser("u1");
  std::shared_ptr<void> u2 = StoredUser("u2");
  auto a = Stored(1, "u1");
  auto b = Stored(2, "u1");
  // Has no creator key, so the batch load has nothing to fetch for it.
  auto c = Stored(3);  // no creator

  // Three records, but only one distinct creator key: the load issues a single users SELECT with
  // one IN argument.
  ASSERT_TRUE(cr_by_->load_list(ctx_, ex(), {a, b, c}, {}));
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(Last().query, R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)");
  EXPECT_EQ(Last().args, (Args{"u1"}));
  const Records creator = cr_by_->get(a.get());
  ASSERT_EQ(creator.size(), 1u);
  // b resolves to the same creator list as a.
  EXPECT_EQ(cr_by_->get(b.get()), creator);
  EXPECT_EQ(static_cast<const User*>(creator[0].get())->Login, "login-u1");
  // Loading the to-one end also fills the user's to-many list with a and b.
  EXPECT_EQ(Ids(users_->get(creator[0].get())), (Args{Key(a), Key(b)}));
  // c gets a loaded-relations struct even though it has no creator, and its list is empty.
  ASSERT_NE(T().loaded(c.get(), WhenAbsent::kNull), nullptr);
  EXPECT_TRUE(cr_by_->get(c.get()).empty());

  // The direct query selects the creator by key with LIMIT 1.
  auto one = cr_by_->query(a.get(), {}).One(ctx_, ex());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(Last().query, R"(SELECT "users".* FROM "users" WHERE ("id" = $1) LIMIT 1;)");
  EXPECT_EQ(static_cast<const User*>(one.value.get())->ID, "u1");

  // false: c already has a row, so it is pointed at u2 by an UPDATE of cr_by_id instead of being
  // inserted. Both in-memory ends are updated.
  ASSERT_TRUE(cr_by_->set_one(ctx_, ex(), c.get(), false, u2));
  EXPECT_EQ(Last().query, Named(R"(UPDATE "@" SET "cr_by_id"=$1 WHERE "id"=$2)"));
  EXPECT_EQ(Last().args, (Args{"u2", Key(c)}));
  EXPECT_EQ(StoredCRBy(c), "u2");
  EXPECT_EQ(cr_by_->get(c.get()), (Records{u2}));
  EXPECT_EQ(Ids(users_->get(u2.get())), (Args{Key(c)}));

  // Binds NULL for cr_by_id and clears c's key, c's relation and u2's list of c.
  ASSERT_TRUE(cr_by_->remove_one(ctx_, ex(), c.get(), u2));
  EXPECT_EQ(Last().query, Named(R"(UPDATE "@" SET "cr_by_id"=$1 WHERE "id"=$2)"));
  EXPECT_EQ(Last().args, (Args{std::nullopt, Key(c)}));
  EXPECT_EQ(StoredCRBy(c), std::nullopt);
  EXPECT_EQ(CRBy(c), std::nullopt);
  EXPECT_TRUE(cr_by_->get(c.get()).empty());
  EXPECT_TRUE(users_->get(u2.get()).empty());

  // Eager loading by name after All.
  const std::vector<QueryMod> mods = {qm::Load("CRBy"), qm::OrderBy("id")};
  // All runs the main SELECT and then one users SELECT for the single distinct creator. Ordered by
  // id, the first two rows share u1 and the third has none.
  auto all = QueryObject(T(), TableQuery(T(), mods)).All(ctx_, ex());
  ASSERT_TRUE(all.ok()) << all.error->Message();
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(Last().query, R"(SELECT * FROM "users" WHERE ("users"."id" IN ($1));)");
  EXPECT_EQ(cr_by_->get(all.value[0].get()).size(), 1u);
  EXPECT_EQ(cr_by_->get(all.value[0].get()), cr_by_->get(all.value[1].get()));
  EXPECT_TRUE(cr_by_->get(all.value[2].get()).empty());
}

// The to-many end from the user's side: load, query, add by insert or update, set, remove, and
// eager loading after One.
TEST_P(DbCreatorRelationPgTest, ToManyLoadAddSetAndRemove) {
  std::shared_ptr<void> u = StoredUser("u1");
  StoredUser("u2");
  auto a = Stored(1, "u1");
  auto b = Stored(2, "u1");
  // Belongs to u2, so none of the u1 operations below may touch it.
  auto other = Stored(3, "u2");

  // One SELECT over the table for rows whose cr_by_id is in the user's key list.
  ASSERT_TRUE(users_->load_single(ctx_, ex(), u, {}));
  EXPECT_EQ(Last().query, Named(R"(SELECT * FROM "@" WHERE ("@"."cr_by_id" IN ($1));)"));
  EXPECT_EQ(Last().args, (Args{"u1"}));
  const Records loaded = users_->get(u.get());
  ASSERT_EQ(loaded.size(), 2u);
  // Each loaded record points back at the same user object.
  EXPECT_EQ(cr_by_->get(loaded[0].get()), (Records{u}));
  EXPECT_EQ(cr_by_->get(loaded[1].get()), (Records{u}));

  // The query filters on the user's key with = rather than IN.
  auto related = users_->query(u.get(), {}).All(ctx_, ex());
  ASSERT_TRUE(related.ok());
  EXPECT_EQ(Last().query, Named(R"(SELECT "@".* FROM "@" WHERE ("@"."cr_by_id"=$1);)"));
  EXPECT_EQ(related.value.size(), 2u);

  // Add: inserted with the key set, or pointed at the user by an UPDATE.
  auto inserted = New(4);
  // true: the new record is inserted with its cr_by_id already set to u1.
  ASSERT_TRUE(users_->add(ctx_, ex(), u.get(), true, {inserted}));
  // rfind at position 0 returning 0 means the statement starts with the INSERT prefix.
  EXPECT_EQ(Last().query.rfind(Named(R"(INSERT INTO "@" )"), 0), 0u);
  EXPECT_EQ(StoredCRBy(inserted), "u1");
  auto stray = Stored(5);
  // false: the stored record is pointed at u1 by an UPDATE of its key.
  ASSERT_TRUE(users_->add(ctx_, ex(), u.get(), false, {stray}));
  EXPECT_EQ(Last().query, Named(R"(UPDATE "@" SET "cr_by_id"=$1 WHERE "id"=$2)"));
  EXPECT_EQ(Last().args, (Args{"u1", Key(stray)}));
  EXPECT_EQ(cr_by_->get(stray.get()), (Records{u}));
  // Two loaded records plus the inserted one and stray make four.
  EXPECT_EQ(users_->get(u.get()).size(), 4u);

  // Set: the user's rows detached first, then the given one added.
  ex().calls.clear();
  // A bulk UPDATE first clears cr_by_id on every row pointing at u1; then stray is re-added.
  // other, under u2, is left alone.
  ASSERT_TRUE(users_->set_many(ctx_, ex(), u.get(), false, {stray}));
  EXPECT_EQ(ex().calls.at(0).query,
            Named(R"(update "@" set "cr_by_id" = null where "cr_by_id" = $1)"));
  EXPECT_EQ(ex().calls.at(0).args, (Args{"u1"}));
  EXPECT_EQ(StoredCRBy(a), std::nullopt);
  EXPECT_EQ(StoredCRBy(inserted), std::nullopt);
  EXPECT_EQ(StoredCRBy(stray), "u1");
  EXPECT_EQ(StoredCRBy(other), "u2");
  EXPECT_EQ(Ids(users_->get(u.get())), (Args{Key(stray)}));
  // The detach also reaches the earlier loaded records in memory, not just the rows.
  EXPECT_TRUE(cr_by_->get(loaded[0].get()).empty());
  EXPECT_EQ(CRBy(loaded[0]), std::nullopt);

  // Remove: the key cleared through Update.
  ex().calls.clear();
  // One UPDATE per removed record, binding NULL and the record's key.
  ASSERT_TRUE(users_->remove_many(ctx_, ex(), u.get(), {stray}));
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(Last().query, Named(R"(UPDATE "@" SET "cr_by_id"=$1 WHERE "id"=$2)"));
  EXPECT_EQ(Last().args, (Args{std::nullopt, Key(stray)}));
  EXPECT_EQ(StoredCRBy(stray), std::nullopt);
  EXPECT_TRUE(users_->get(u.get()).empty());
  EXPECT_TRUE(cr_by_->get(stray.get()).empty());

  // The user-side eager load after One.
  auto with = Users({qm::Where("id = ?", {std::string("u2")}), qm::Load(GetParam().users_relation)})
                  .One(ctx_, ex());
  // Loading the relation by name after One fills u2's list with its single record.
  ASSERT_TRUE(with.ok()) << with.error->Message();
  EXPECT_EQ(Ids(users_->get(with.value.get())), (Args{Key(other)}));
}

}  // namespace
}  // namespace rv::db
