// The analysis-result tables as their descriptions give them: the column
// lists, the fixed statements and the relation texts the core writes over
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/columns.h"
#include "server/db/ops.h"
#include "server/db/query.h"
#include "server/db/record.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "support/db_statements.h"
#include "support/fake_executor.h"

namespace rv::db {
namespace {

using test_support::AllColumns;
using test_support::InferredInsert;
using test_support::InferredUpdate;
using test_support::Joined;
using test_support::SentUpsert;

// Each test of this fixture runs only after StartUp() has returned, and every description the
// tests read is reached through TableOf.
class AnalysisTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

// For each of the fifteen tables, compares the space-joined names of all columns, of the required,
// defaulted and key lists, and the plural name. In every row the required and defaulted lists
// together hold each column exactly once, in table order, and the key sits in one of them.
// Snapshots lists id as required, while ContainerProps and InvariantRelations list it as
// defaulted, which is why their inserts in FixedStatements can leave id out and read it back.
TEST_F(AnalysisTablesTest, ColumnListsAndNames) {
  // t binds to the description TableOf returns, so the loop checks the descriptions themselves;
  // the char members are the expected space-separated name lists.
  struct Case {
    const TableDesc& t;
    const char* plural;
    const char *columns, *required, *defaulted, *key;
  } cases[] = {
      {TableOf<Snapshot>(), "Snapshots",
       "id serial_id name container build_object results_object details create_ts update_ts "
       "created_by cr_by_id import_time analysis_start_time analysis_total_time",
       "id name container create_ts created_by",
       "serial_id build_object results_object details update_ts cr_by_id import_time "
       "analysis_start_time analysis_total_time",
       "id"},
      {TableOf<BuildSnapshot>(), "BuildSnapshots",
       "id base_object path_prefix details create_ts update_ts", "id create_ts",
       "base_object path_prefix details update_ts", "id"},
      {TableOf<Container>(), "Containers",
       "id name type parent snapshot_id create_ts update_ts created_by cr_by_id",
       "id name type create_ts", "parent snapshot_id update_ts created_by cr_by_id", "id"},
      {TableOf<ContainerProp>(), "ContainerProps", "id container_id review_with_comment",
       "container_id", "id review_with_comment", "id"},
      {TableOf<ContainerSet>(), "ContainerSets",
       "id name description created_by cr_by_id create_ts updated_by upd_by_id update_ts",
       "id name created_by create_ts", "description cr_by_id updated_by upd_by_id update_ts", "id"},
      {TableOf<Marker>(), "Markers",
       "id file function line lang tool warnclass mtid msg details flags optionals", "id",
       "file function line lang tool warnclass mtid msg details flags optionals", "id"},
      {TableOf<Trace>(), "Traces", "id trace", "id", "trace", "id"},
      {TableOf<File>(), "Files", "id name full_name build_object content_key lines_key tokens_key",
       "id name", "full_name build_object content_key lines_key tokens_key", "id"},
      {TableOf<MarkerOccurrence>(), "MarkerOccurrences",
       "id local_id marker_id trace_id snapshot_id invariant", "id marker_id snapshot_id invariant",
       "local_id trace_id", "id"},
      {TableOf<MarkerOccurrencesAnn>(), "MarkerOccurrencesAnns", "id annotation", "id",
       "annotation", "id"},
      {TableOf<MarkerOccurrencesFiltered>(), "MarkerOccurrencesFiltereds",
       "id local_id marker_id trace_id snapshot_id invariant", "id marker_id snapshot_id invariant",
       "local_id trace_id", "id"},
      {TableOf<MarkerOccurrencesSuppressed>(), "MarkerOccurrencesSuppresseds",
       "id local_id marker_id trace_id snapshot_id invariant suppression_rule",
       "id marker_id snapshot_id invariant", "local_id trace_id suppression_rule", "id"},
      {TableOf<CoreInvariant>(), "CoreInvariants", "id branch core_invariant",
       "id branch core_invariant", "", "id"},
      {TableOf<InvariantRelation>(), "InvariantRelations", "id container_id prime secondary",
       "container_id prime secondary", "id", "id"},
      {TableOf<Vulnerability>(), "Vulnerabilities", "id kind name description", "id name",
       "kind description", "id"},
  };
  for (const Case& c : cases) {
    // The loop body is shared by all fifteen rows, so the trace tags any failure with the table's
    // name.
    SCOPED_TRACE(c.t.table);
    // AllColumns gives every column, so this string also fixes the table order in which the
    // inferred statements of FixedStatements list their columns.
    EXPECT_EQ(Joined(c.t, AllColumns(c.t)), c.columns);
    EXPECT_EQ(Joined(c.t, c.t.required), c.required);
    EXPECT_EQ(Joined(c.t, c.t.defaulted), c.defaulted);
    EXPECT_EQ(Joined(c.t, c.t.keys), c.key);
    EXPECT_EQ(c.t.plural, c.plural);
    // Every table has the query starter, query object and list type.
    EXPECT_TRUE(c.t.capabilities.query);
    EXPECT_TRUE(c.t.capabilities.list);
  }
  // The key kinds the finders and existence tests bind.
  EXPECT_EQ(TableOf<ContainerProp>().columns[0].kind, ValueKind::kInt64);
  // Column 0 is id in both tables, as their column lists above give, and these are the two tables
  // whose id is a defaulted column.
  EXPECT_EQ(TableOf<InvariantRelation>().columns[0].kind, ValueKind::kInt64);
  // Index 2 of Containers is type, the third name in its column list, and type is one of its
  // required columns.
  EXPECT_EQ(TableOf<Container>().columns[2].kind, ValueKind::kInt16);
}

// The statements that differ by the record's fields, and the literal rows
// of the snapshots' statements (every_table_test.cc carries their
// templates to every table).
TEST_F(AnalysisTablesTest, FixedStatements) {
  // Default-constructed, so no defaulted field is present: the insert writes the five required
  // columns and reads back all nine defaulted ones.
  Snapshot snapshot;
  Snapshot snapshot_by;
  // Setting CRByID makes cr_by_id a non-zero defaulted column, so it moves from RETURNING into the
  // insert as $6 and the RETURNING list drops to eight names.
  snapshot_by.CRByID = "u1";
  ContainerProp prop_flagged;
  // The flag is written and so is the required container_id, while id, defaulted and still zero in
  // this record, comes back through RETURNING.
  prop_flagged.ReviewWithComment = true;
  // Used only by the upsert: with nothing set the insert holds id alone and the update list holds
  // the eleven non-key columns, so the two share no column and all twelve come back.
  Marker marker;
  Marker marker_located;
  // File and Line join id in the insert; the nine defaulted columns left unset are returned.
  marker_located.File = "a.c";
  marker_located.Line = 0;  // present, so sent though it is 0
  Marker marker_full;
  // Every defaulted field of Marker is assigned across these four lines, so all twelve columns are
  // written and the statement carries no RETURNING clause.
  marker_full.File = marker_full.Function = marker_full.Lang = marker_full.Tool = "";
  marker_full.Warnclass = marker_full.Mtid = marker_full.MSG = marker_full.Details = "";
  marker_full.Line = marker_full.Flags = 1;
  marker_full.Optionals = Json{"{}"};
  // With Trace unset, the upsert inserts id alone and returns both columns, whether it updates on
  // conflict or does nothing.
  Trace trace;
  Trace trace_doc;
  // With the document present, trace is in both the insert and the update list, so the upsert
  // returns only id; the plain insert writes both and returns nothing.
  trace_doc.Trace = Json{"[]"};
  File file_full;
  // All five defaulted columns of Files are assigned, so the insert lists all seven columns and
  // has no RETURNING.
  file_full.FullName = file_full.BuildObject = file_full.ContentKey = "";
  file_full.LinesKey = file_full.TokensKey = "";
  MarkerOccurrence occurrence_local;
  // LocalID is assigned, so local_id is written although it holds 0; trace_id, the other defaulted
  // column, is returned.
  occurrence_local.LocalID = 0;
  // CoreInvariants has no defaulted columns, so its upserts insert all three columns whatever the
  // record holds; branch and core_invariant are also updated, which leaves id as the only column
  // returned.
  CoreInvariant invariant;
  // Its id is zero: the insert omits the defaulted key and returns it, and the upsert leaves id
  // out of its insert list while still naming ("id") as conflict target and returning id.
  InvariantRelation relation;
  InvariantRelation relation_keyed;
  // A non-zero ID makes id a present defaulted column: it is written as $1 and nothing is left to
  // return.
  relation_keyed.ID = 7;
  Vulnerability vulnerability_kind;
  // Kind set: kind joins the required id and name, and description alone is returned.
  vulnerability_kind.Kind = "cwe";
  // Each case pairs a built statement with its expected text. The snapshots update sets the
  // thirteen non-key columns as $1 to $13 and binds the key last as $14. Passing 2 to the reload
  // and delete-all builders gives two ORed key conditions, $1 and $2.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      // snapshots: the literal rows of each template
      {"snapshots insert", InferredInsert(TableOf<Snapshot>(), &snapshot),
       R"(INSERT INTO "snapshots" ("id","name","container","create_ts","created_by") VALUES ($1,$2,$3,$4,$5) RETURNING "serial_id","build_object","results_object","details","update_ts","cr_by_id","import_time","analysis_start_time","analysis_total_time")"},
      {"snapshots insert with a creator", InferredInsert(TableOf<Snapshot>(), &snapshot_by),
       R"(INSERT INTO "snapshots" ("id","name","container","create_ts","created_by","cr_by_id") VALUES ($1,$2,$3,$4,$5,$6) RETURNING "serial_id","build_object","results_object","details","update_ts","import_time","analysis_start_time","analysis_total_time")"},
      {"snapshots update", InferredUpdate(TableOf<Snapshot>()),
       R"(UPDATE "snapshots" SET "serial_id"=$1,"name"=$2,"container"=$3,"build_object"=$4,"results_object"=$5,"details"=$6,"create_ts"=$7,"update_ts"=$8,"created_by"=$9,"cr_by_id"=$10,"import_time"=$11,"analysis_start_time"=$12,"analysis_total_time"=$13 WHERE "id"=$14)"},
      {"snapshots find", FindStatement(TableOf<Snapshot>(), {}),
       R"(select * from "snapshots" where "id"=$1)"},
      {"snapshots exists", ExistsStatement(TableOf<Snapshot>()),
       R"(select exists(select 1 from "snapshots" where "id"=$1 limit 1))"},
      {"snapshots delete", DeleteStatement(TableOf<Snapshot>()),
       R"(DELETE FROM "snapshots" WHERE "id"=$1)"},
      {"snapshots reload all", ReloadAllStatement(TableOf<Snapshot>(), 2),
       R"(SELECT "snapshots".* FROM "snapshots" WHERE ("id"=$1) OR ("id"=$2))"},
      {"snapshots delete all", SliceDeleteAllStatement(TableOf<Snapshot>(), 2),
       R"(DELETE FROM "snapshots" WHERE ("id"=$1) OR ("id"=$2))"},
      // present defaulted fields are written, whatever they hold
      {"container_props insert, flag set", InferredInsert(TableOf<ContainerProp>(), &prop_flagged),
       R"(INSERT INTO "container_props" ("container_id","review_with_comment") VALUES ($1,$2) RETURNING "id")"},
      {"markers insert, located", InferredInsert(TableOf<Marker>(), &marker_located),
       R"(INSERT INTO "markers" ("id","file","line") VALUES ($1,$2,$3) RETURNING "function","lang","tool","warnclass","mtid","msg","details","flags","optionals")"},
      {"markers insert, every field", InferredInsert(TableOf<Marker>(), &marker_full),
       R"(INSERT INTO "markers" ("id","file","function","line","lang","tool","warnclass","mtid","msg","details","flags","optionals") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12))"},
      {"markers upsert", SentUpsert(TableOf<Marker>(), &marker, true),
       R"(INSERT INTO "markers" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "file" = EXCLUDED."file","function" = EXCLUDED."function","line" = EXCLUDED."line","lang" = EXCLUDED."lang","tool" = EXCLUDED."tool","warnclass" = EXCLUDED."warnclass","mtid" = EXCLUDED."mtid","msg" = EXCLUDED."msg","details" = EXCLUDED."details","flags" = EXCLUDED."flags","optionals" = EXCLUDED."optionals" RETURNING "id", "file", "function", "line", "lang", "tool", "warnclass", "mtid", "msg", "details", "flags", "optionals")"},
      {"traces insert, document set", InferredInsert(TableOf<Trace>(), &trace_doc),
       R"(INSERT INTO "traces" ("id","trace") VALUES ($1,$2))"},
      {"traces upsert", SentUpsert(TableOf<Trace>(), &trace, true),
       R"(INSERT INTO "traces" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "trace" = EXCLUDED."trace" RETURNING "id", "trace")"},
      {"traces upsert, document set", SentUpsert(TableOf<Trace>(), &trace_doc, true),
       R"(INSERT INTO "traces" ("id", "trace") VALUES ($1,$2) ON CONFLICT ("id") DO UPDATE SET "trace" = EXCLUDED."trace" RETURNING "id")"},
      {"traces upsert, do nothing", SentUpsert(TableOf<Trace>(), &trace, false),
       R"(INSERT INTO "traces" ("id") VALUES ($1) ON CONFLICT  DO NOTHING RETURNING "id", "trace")"},
      {"files insert, every field", InferredInsert(TableOf<File>(), &file_full),
       R"(INSERT INTO "files" ("id","name","full_name","build_object","content_key","lines_key","tokens_key") VALUES ($1,$2,$3,$4,$5,$6,$7))"},
      {"marker_occurrences insert, local id",
       InferredInsert(TableOf<MarkerOccurrence>(), &occurrence_local),
       R"(INSERT INTO "marker_occurrences" ("id","local_id","marker_id","snapshot_id","invariant") VALUES ($1,$2,$3,$4,$5) RETURNING "trace_id")"},
      // core_invariant: named columns and a conflict target of the caller's
      {"core_invariant find, named columns",
       FindStatement(TableOf<CoreInvariant>(), std::vector<std::string>{"branch", "id"}),
       R"(select "branch","id" from "core_invariant" where "id"=$1)"},
      {"core_invariant upsert", SentUpsert(TableOf<CoreInvariant>(), &invariant, true),
       R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT ("id") DO UPDATE SET "branch" = EXCLUDED."branch","core_invariant" = EXCLUDED."core_invariant" RETURNING "id")"},
      {"core_invariant upsert, do nothing", SentUpsert(TableOf<CoreInvariant>(), &invariant, false),
       R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT  DO NOTHING RETURNING "id")"},
      {"core_invariant upsert on branch",
       SentUpsert(TableOf<CoreInvariant>(), &invariant, true, {"branch"}), R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT ("branch") DO UPDATE SET "branch" = EXCLUDED."branch","core_invariant" = EXCLUDED."core_invariant" RETURNING "id")"},
      // invariant_relations: a database-assigned key, zero or given
      {"invariant_relations insert", InferredInsert(TableOf<InvariantRelation>(), &relation),
       R"(INSERT INTO "invariant_relations" ("container_id","prime","secondary") VALUES ($1,$2,$3) RETURNING "id")"},
      {"invariant_relations insert, key given",
       InferredInsert(TableOf<InvariantRelation>(), &relation_keyed),
       R"(INSERT INTO "invariant_relations" ("id","container_id","prime","secondary") VALUES ($1,$2,$3,$4))"},
      {"invariant_relations upsert", SentUpsert(TableOf<InvariantRelation>(), &relation, true),
       R"(INSERT INTO "invariant_relations" ("container_id", "prime", "secondary") VALUES ($1,$2,$3) ON CONFLICT ("id") DO UPDATE SET "container_id" = EXCLUDED."container_id","prime" = EXCLUDED."prime","secondary" = EXCLUDED."secondary" RETURNING "id")"},
      {"invariant_relations upsert, key given",
       SentUpsert(TableOf<InvariantRelation>(), &relation_keyed, true),
       R"(INSERT INTO "invariant_relations" ("id", "container_id", "prime", "secondary") VALUES ($1,$2,$3,$4) ON CONFLICT ("id") DO UPDATE SET "container_id" = EXCLUDED."container_id","prime" = EXCLUDED."prime","secondary" = EXCLUDED."secondary" RETURNING "id")"},
      {"vulnerabilities insert, kind set",
       InferredInsert(TableOf<Vulnerability>(), &vulnerability_kind),
       R"(INSERT INTO "vulnerabilities" ("id","kind","name") VALUES ($1,$2,$3) RETURNING "description")"},
  };
  // EXPECT_EQ does not stop the test, so every case is checked and each mismatch is reported under
  // its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so spacing counts: the upsert texts separate names with a comma
    // and a space, the inserts with a comma alone, and the DO NOTHING forms keep two spaces after
    // ON CONFLICT.
    EXPECT_EQ(c.got, c.want);
  }
}

// Linear search of t.relations by name; returns the first match as a pointer into t.relations, or
// nullptr when no relation has that name.
const RelationDesc* RelationNamed(const TableDesc& t, std::string_view name) {
  auto it = std::find_if(t.relations.begin(), t.relations.end(),
                         [&](const RelationDesc& r) { return r.name == name; });
  return it == t.relations.end() ? nullptr : &*it;
}

// The creator relations of snapshots and containers with their users-side
// members, and nothing else: the other links of these tables have no
// foreign key.
TEST_F(AnalysisTablesTest, CreatorRelationsFromBothEnds) {
  // The users side, where the to-many relation that each creator relation names as its back
  // reference is looked up.
  const TableDesc& users = TableOf<User>();
  // back is the name of the users' to-many relation; the four texts are the to-one query, the
  // to-many query, the statement that sets the creator column and the one that detaches every row
  // from a user.
  struct Case {
    const TableDesc& t;
    const char* back;
    const char *to_one_query, *to_many_query, *set, *detach;
  } cases[] = {
      {TableOf<Snapshot>(), "CRBySnapshots", R"(SELECT "users".* FROM "users" WHERE ("id" = $1);)",
       R"(SELECT "snapshots".* FROM "snapshots" WHERE ("snapshots"."cr_by_id"=$1);)",
       R"(UPDATE "snapshots" SET "cr_by_id"=$1 WHERE "id"=$2)",
       R"(update "snapshots" set "cr_by_id" = null where "cr_by_id" = $1)"},
      {TableOf<Container>(), "CRByContainers",
       R"(SELECT "users".* FROM "users" WHERE ("id" = $1);)",
       R"(SELECT "containers".* FROM "containers" WHERE ("containers"."cr_by_id"=$1);)",
       R"(UPDATE "containers" SET "cr_by_id"=$1 WHERE "id"=$2)",
       R"(update "containers" set "cr_by_id" = null where "cr_by_id" = $1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.table);
    // The creator comes first; the owners' to-many relations follow.
    ASSERT_GE(c.t.relations.size(), 1u);
    // Only index 0 is checked as the creator relation; any later relations of the two tables are
    // not inspected here.
    const RelationDesc& cr_by = c.t.relations[0];
    EXPECT_EQ(cr_by.name, "CRBy");
    EXPECT_EQ(cr_by.shape, RelationShape::kToOneNullable);
    EXPECT_EQ(cr_by.back_reference, c.back);
    // The back reference has to resolve on the users side; ASSERT_NE ends the test before the
    // pointer is dereferenced below.
    const RelationDesc* many = RelationNamed(users, c.back);
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->shape, RelationShape::kToManyNullable);
    // The two ends agree: the users relation points back at this table and names CRBy as its own
    // back reference.
    EXPECT_EQ(many->other_table, c.t.table);
    EXPECT_EQ(many->back_reference, "CRBy");
    // The bound user key shows in the text only as $1, and for both tables the to-one side selects
    // from users.
    EXPECT_EQ(BuildQuery(ToOneRelationQuery(users, cr_by, Arg("u1"), {})).text, c.to_one_query);
    EXPECT_EQ(BuildQuery(ToManyRelationQuery(c.t, *many, Arg("u1"), {})).text, c.to_many_query);
    // The creator column is bound as $1 and the row key as $2.
    EXPECT_EQ(SetColumnStatement(c.t, cr_by.column), c.set);
    // Built from the users-side relation's table and column, so it clears cr_by_id on every row
    // that points at the user bound as $1.
    EXPECT_EQ(DetachAllStatement(many->other_table, many->column), c.detach);
  }
  // userR keeps the order of its relations: the containers' before the
  // organizations', the snapshots' after them (the other tables' relations
  // stand between).
  std::vector<std::string_view> names;
  // Filters users.relations in its own order; ends_with takes every name ending in Organizations,
  // so any further such relation would change the expected list.
  for (const RelationDesc& r : users.relations) {
    if (r.name == "CRByContainers" || r.name.ends_with("Organizations") ||
        r.name == "CRBySnapshots") {
      names.push_back(r.name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"CRByContainers", "CRByOrganizations",
                                                  "UpdByOrganizations", "CRBySnapshots"}));
  // Twelve tables whose descriptions must carry no relation at all; together with Snapshots and
  // Containers above, this covers every table of the first test except MarkerOccurrences.
  for (const TableDesc* t :
       {&TableOf<BuildSnapshot>(), &TableOf<ContainerProp>(), &TableOf<ContainerSet>(),
        &TableOf<Marker>(), &TableOf<Trace>(), &TableOf<File>(), &TableOf<MarkerOccurrencesAnn>(),
        &TableOf<MarkerOccurrencesFiltered>(), &TableOf<MarkerOccurrencesSuppressed>(),
        &TableOf<CoreInvariant>(), &TableOf<InvariantRelation>(), &TableOf<Vulnerability>()}) {
    // The streamed table name labels a failure, since the loop shares one check.
    EXPECT_TRUE(t->relations.empty()) << t->table;
  }
}

}  // namespace
}  // namespace rv::db
