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

class AnalysisTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

TEST_F(AnalysisTablesTest, ColumnListsAndNames) {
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
    SCOPED_TRACE(c.t.table);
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
  EXPECT_EQ(TableOf<InvariantRelation>().columns[0].kind, ValueKind::kInt64);
  EXPECT_EQ(TableOf<Container>().columns[2].kind, ValueKind::kInt16);
}

TEST_F(AnalysisTablesTest, FixedStatements) {
  Snapshot snapshot;
  Snapshot snapshot_by;
  snapshot_by.CRByID = "u1";
  BuildSnapshot build;
  Container container;
  ContainerProp prop;
  ContainerProp prop_flagged;
  prop_flagged.ReviewWithComment = true;
  ContainerSet set;
  Marker marker;
  Marker marker_located;
  marker_located.File = "a.c";
  marker_located.Line = 0;  // present, so sent though it is 0
  Marker marker_full;
  marker_full.File = marker_full.Function = marker_full.Lang = marker_full.Tool = "";
  marker_full.Warnclass = marker_full.Mtid = marker_full.MSG = marker_full.Details = "";
  marker_full.Line = marker_full.Flags = 1;
  marker_full.Optionals = Json{"{}"};
  Trace trace;
  Trace trace_doc;
  trace_doc.Trace = Json{"[]"};
  File file;
  File file_full;
  file_full.FullName = file_full.BuildObject = file_full.ContentKey = "";
  file_full.LinesKey = file_full.TokensKey = "";
  MarkerOccurrence occurrence;
  MarkerOccurrence occurrence_local;
  occurrence_local.LocalID = 0;
  MarkerOccurrencesAnn ann;
  CoreInvariant invariant;
  InvariantRelation relation;
  InvariantRelation relation_keyed;
  relation_keyed.ID = 7;
  Vulnerability vulnerability;
  Vulnerability vulnerability_kind;
  vulnerability_kind.Kind = "cwe";
  struct Case {
    std::string got, want;
  } cases
      [] =
          {
              // snapshots and build_snapshots
              {InferredInsert(TableOf<Snapshot>(), &snapshot),
               R"(INSERT INTO "snapshots" ("id","name","container","create_ts","created_by") VALUES ($1,$2,$3,$4,$5) RETURNING "serial_id","build_object","results_object","details","update_ts","cr_by_id","import_time","analysis_start_time","analysis_total_time")"},
              {InferredInsert(TableOf<Snapshot>(), &snapshot_by),
               R"(INSERT INTO "snapshots" ("id","name","container","create_ts","created_by","cr_by_id") VALUES ($1,$2,$3,$4,$5,$6) RETURNING "serial_id","build_object","results_object","details","update_ts","import_time","analysis_start_time","analysis_total_time")"},
              {InferredUpdate(TableOf<Snapshot>()),
               R"(UPDATE "snapshots" SET "serial_id"=$1,"name"=$2,"container"=$3,"build_object"=$4,"results_object"=$5,"details"=$6,"create_ts"=$7,"update_ts"=$8,"created_by"=$9,"cr_by_id"=$10,"import_time"=$11,"analysis_start_time"=$12,"analysis_total_time"=$13 WHERE "id"=$14)"},
              {FindStatement(TableOf<Snapshot>(), {}),
               R"(select * from "snapshots" where "id"=$1)"},
              {ExistsStatement(TableOf<Snapshot>()),
               R"(select exists(select 1 from "snapshots" where "id"=$1 limit 1))"},
              {DeleteStatement(TableOf<Snapshot>()), R"(DELETE FROM "snapshots" WHERE "id"=$1)"},
              {ReloadAllStatement(TableOf<Snapshot>(), 2),
               R"(SELECT "snapshots".* FROM "snapshots" WHERE ("id"=$1) OR ("id"=$2))"},
              {SliceDeleteAllStatement(TableOf<Snapshot>(), 2),
               R"(DELETE FROM "snapshots" WHERE ("id"=$1) OR ("id"=$2))"},
              {InferredInsert(TableOf<BuildSnapshot>(), &build),
               R"(INSERT INTO "build_snapshots" ("id","create_ts") VALUES ($1,$2) RETURNING "base_object","path_prefix","details","update_ts")"},
              {FindStatement(TableOf<BuildSnapshot>(), {}),
               R"(select * from "build_snapshots" where "id"=$1)"},
              {ExistsStatement(TableOf<BuildSnapshot>()),
               R"(select exists(select 1 from "build_snapshots" where "id"=$1 limit 1))"},
              {DeleteStatement(TableOf<BuildSnapshot>()),
               R"(DELETE FROM "build_snapshots" WHERE "id"=$1)"},
              // containers, container_props, container_sets
              {InferredInsert(TableOf<Container>(), &container),
               R"(INSERT INTO "containers" ("id","name","type","create_ts") VALUES ($1,$2,$3,$4) RETURNING "parent","snapshot_id","update_ts","created_by","cr_by_id")"},
              {InferredInsert(TableOf<ContainerProp>(), &prop),
               R"(INSERT INTO "container_props" ("container_id") VALUES ($1) RETURNING "id","review_with_comment")"},
              {InferredInsert(TableOf<ContainerProp>(), &prop_flagged),
               R"(INSERT INTO "container_props" ("container_id","review_with_comment") VALUES ($1,$2) RETURNING "id")"},
              {InferredInsert(TableOf<ContainerSet>(), &set),
               R"(INSERT INTO "container_sets" ("id","name","created_by","create_ts") VALUES ($1,$2,$3,$4) RETURNING "description","cr_by_id","updated_by","upd_by_id","update_ts")"},
              // markers, traces, files
              {FindStatement(TableOf<Marker>(), {}), R"(select * from "markers" where "id"=$1)"},
              {InferredInsert(TableOf<Marker>(), &marker),
               R"(INSERT INTO "markers" ("id") VALUES ($1) RETURNING "file","function","line","lang","tool","warnclass","mtid","msg","details","flags","optionals")"},
              {InferredInsert(TableOf<Marker>(), &marker_located),
               R"(INSERT INTO "markers" ("id","file","line") VALUES ($1,$2,$3) RETURNING "function","lang","tool","warnclass","mtid","msg","details","flags","optionals")"},
              {InferredInsert(TableOf<Marker>(), &marker_full),
               R"(INSERT INTO "markers" ("id","file","function","line","lang","tool","warnclass","mtid","msg","details","flags","optionals") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12))"},
              {InferredUpdate(TableOf<Marker>()),
               R"(UPDATE "markers" SET "file"=$1,"function"=$2,"line"=$3,"lang"=$4,"tool"=$5,"warnclass"=$6,"mtid"=$7,"msg"=$8,"details"=$9,"flags"=$10,"optionals"=$11 WHERE "id"=$12)"},
              {SentUpsert(TableOf<Marker>(), &marker, true),
               R"(INSERT INTO "markers" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "file" = EXCLUDED."file","function" = EXCLUDED."function","line" = EXCLUDED."line","lang" = EXCLUDED."lang","tool" = EXCLUDED."tool","warnclass" = EXCLUDED."warnclass","mtid" = EXCLUDED."mtid","msg" = EXCLUDED."msg","details" = EXCLUDED."details","flags" = EXCLUDED."flags","optionals" = EXCLUDED."optionals" RETURNING "id", "file", "function", "line", "lang", "tool", "warnclass", "mtid", "msg", "details", "flags", "optionals")"},
              {DeleteStatement(TableOf<Marker>()), R"(DELETE FROM "markers" WHERE "id"=$1)"},
              {ExistsStatement(TableOf<Marker>()),
               R"(select exists(select 1 from "markers" where "id"=$1 limit 1))"},
              {FindStatement(TableOf<Trace>(), {}), R"(select * from "traces" where "id"=$1)"},
              {InferredInsert(TableOf<Trace>(), &trace),
               R"(INSERT INTO "traces" ("id") VALUES ($1) RETURNING "trace")"},
              {InferredInsert(TableOf<Trace>(), &trace_doc),
               R"(INSERT INTO "traces" ("id","trace") VALUES ($1,$2))"},
              {InferredUpdate(TableOf<Trace>()), R"(UPDATE "traces" SET "trace"=$1 WHERE "id"=$2)"},
              {SentUpsert(TableOf<Trace>(), &trace, true),
               R"(INSERT INTO "traces" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "trace" = EXCLUDED."trace" RETURNING "id", "trace")"},
              {SentUpsert(TableOf<Trace>(), &trace_doc, true),
               R"(INSERT INTO "traces" ("id", "trace") VALUES ($1,$2) ON CONFLICT ("id") DO UPDATE SET "trace" = EXCLUDED."trace" RETURNING "id")"},
              {SentUpsert(TableOf<Trace>(), &trace, false),
               R"(INSERT INTO "traces" ("id") VALUES ($1) ON CONFLICT  DO NOTHING RETURNING "id", "trace")"},
              {DeleteStatement(TableOf<Trace>()), R"(DELETE FROM "traces" WHERE "id"=$1)"},
              {ExistsStatement(TableOf<Trace>()),
               R"(select exists(select 1 from "traces" where "id"=$1 limit 1))"},
              {FindStatement(TableOf<File>(), {}), R"(select * from "files" where "id"=$1)"},
              {InferredInsert(TableOf<File>(), &file),
               R"(INSERT INTO "files" ("id","name") VALUES ($1,$2) RETURNING "full_name","build_object","content_key","lines_key","tokens_key")"},
              {InferredInsert(TableOf<File>(), &file_full),
               R"(INSERT INTO "files" ("id","name","full_name","build_object","content_key","lines_key","tokens_key") VALUES ($1,$2,$3,$4,$5,$6,$7))"},
              {InferredUpdate(TableOf<File>()),
               R"(UPDATE "files" SET "name"=$1,"full_name"=$2,"build_object"=$3,"content_key"=$4,"lines_key"=$5,"tokens_key"=$6 WHERE "id"=$7)"},
              {SentUpsert(TableOf<File>(), &file, true),
               R"(INSERT INTO "files" ("id", "name") VALUES ($1,$2) ON CONFLICT ("id") DO UPDATE SET "name" = EXCLUDED."name","full_name" = EXCLUDED."full_name","build_object" = EXCLUDED."build_object","content_key" = EXCLUDED."content_key","lines_key" = EXCLUDED."lines_key","tokens_key" = EXCLUDED."tokens_key" RETURNING "id", "full_name", "build_object", "content_key", "lines_key", "tokens_key")"},
              {DeleteStatement(TableOf<File>()), R"(DELETE FROM "files" WHERE "id"=$1)"},
              {ExistsStatement(TableOf<File>()),
               R"(select exists(select 1 from "files" where "id"=$1 limit 1))"},
              // the occurrence tables
              {InferredInsert(TableOf<MarkerOccurrence>(), &occurrence),
               R"(INSERT INTO "marker_occurrences" ("id","marker_id","snapshot_id","invariant") VALUES ($1,$2,$3,$4) RETURNING "local_id","trace_id")"},
              {InferredInsert(TableOf<MarkerOccurrence>(), &occurrence_local),
               R"(INSERT INTO "marker_occurrences" ("id","local_id","marker_id","snapshot_id","invariant") VALUES ($1,$2,$3,$4,$5) RETURNING "trace_id")"},
              {InferredUpdate(TableOf<MarkerOccurrence>()),
               R"(UPDATE "marker_occurrences" SET "local_id"=$1,"marker_id"=$2,"trace_id"=$3,"snapshot_id"=$4,"invariant"=$5 WHERE "id"=$6)"},
              {FindStatement(TableOf<MarkerOccurrence>(), {}),
               R"(select * from "marker_occurrences" where "id"=$1)"},
              {DeleteStatement(TableOf<MarkerOccurrence>()),
               R"(DELETE FROM "marker_occurrences" WHERE "id"=$1)"},
              {ExistsStatement(TableOf<MarkerOccurrence>()),
               R"(select exists(select 1 from "marker_occurrences" where "id"=$1 limit 1))"},
              {ReloadAllStatement(TableOf<MarkerOccurrence>(), 1),
               R"(SELECT "marker_occurrences".* FROM "marker_occurrences" WHERE ("id"=$1))"},
              {InferredInsert(TableOf<MarkerOccurrencesAnn>(), &ann),
               R"(INSERT INTO "marker_occurrences_ann" ("id") VALUES ($1) RETURNING "annotation")"},
              {InferredUpdate(TableOf<MarkerOccurrencesAnn>()),
               R"(UPDATE "marker_occurrences_ann" SET "annotation"=$1 WHERE "id"=$2)"},
              {SentUpsert(TableOf<MarkerOccurrencesAnn>(), &ann, true),
               R"(INSERT INTO "marker_occurrences_ann" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "annotation" = EXCLUDED."annotation" RETURNING "id", "annotation")"},
              {DeleteStatement(TableOf<MarkerOccurrencesFiltered>()),
               R"(DELETE FROM "marker_occurrences_filtered" WHERE "id"=$1)"},
              {InferredUpdate(TableOf<MarkerOccurrencesSuppressed>()),
               R"(UPDATE "marker_occurrences_suppressed" SET "local_id"=$1,"marker_id"=$2,"trace_id"=$3,"snapshot_id"=$4,"invariant"=$5,"suppression_rule"=$6 WHERE "id"=$7)"},
              // core_invariant, invariant_relations, vulnerabilities
              {FindStatement(TableOf<CoreInvariant>(), {}),
               R"(select * from "core_invariant" where "id"=$1)"},
              {FindStatement(TableOf<CoreInvariant>(), std::vector<std::string>{"branch", "id"}),
               R"(select "branch","id" from "core_invariant" where "id"=$1)"},
              {InferredInsert(TableOf<CoreInvariant>(), &invariant),
               R"(INSERT INTO "core_invariant" ("id","branch","core_invariant") VALUES ($1,$2,$3))"},
              {InferredUpdate(TableOf<CoreInvariant>()),
               R"(UPDATE "core_invariant" SET "branch"=$1,"core_invariant"=$2 WHERE "id"=$3)"},
              {SentUpsert(TableOf<CoreInvariant>(), &invariant, true),
               R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT ("id") DO UPDATE SET "branch" = EXCLUDED."branch","core_invariant" = EXCLUDED."core_invariant" RETURNING "id")"},
              {SentUpsert(TableOf<CoreInvariant>(), &invariant, false),
               R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT  DO NOTHING RETURNING "id")"},
              {SentUpsert(TableOf<CoreInvariant>(), &invariant, true, {"branch"}),
               R"(INSERT INTO "core_invariant" ("id", "branch", "core_invariant") VALUES ($1,$2,$3) ON CONFLICT ("branch") DO UPDATE SET "branch" = EXCLUDED."branch","core_invariant" = EXCLUDED."core_invariant" RETURNING "id")"},
              {DeleteStatement(TableOf<CoreInvariant>()),
               R"(DELETE FROM "core_invariant" WHERE "id"=$1)"},
              {ExistsStatement(TableOf<CoreInvariant>()),
               R"(select exists(select 1 from "core_invariant" where "id"=$1 limit 1))"},
              {FindStatement(TableOf<InvariantRelation>(), {}),
               R"(select * from "invariant_relations" where "id"=$1)"},
              {InferredInsert(TableOf<InvariantRelation>(), &relation),
               R"(INSERT INTO "invariant_relations" ("container_id","prime","secondary") VALUES ($1,$2,$3) RETURNING "id")"},
              {InferredInsert(TableOf<InvariantRelation>(), &relation_keyed),
               R"(INSERT INTO "invariant_relations" ("id","container_id","prime","secondary") VALUES ($1,$2,$3,$4))"},
              {InferredUpdate(TableOf<InvariantRelation>()),
               R"(UPDATE "invariant_relations" SET "container_id"=$1,"prime"=$2,"secondary"=$3 WHERE "id"=$4)"},
              {SentUpsert(TableOf<InvariantRelation>(), &relation, true), R"(INSERT INTO "invariant_relations" ("container_id", "prime", "secondary") VALUES ($1,$2,$3) ON CONFLICT ("id") DO UPDATE SET "container_id" = EXCLUDED."container_id","prime" = EXCLUDED."prime","secondary" = EXCLUDED."secondary" RETURNING "id")"},
              {SentUpsert(TableOf<InvariantRelation>(), &relation_keyed, true),
               R"(INSERT INTO "invariant_relations" ("id", "container_id", "prime", "secondary") VALUES ($1,$2,$3,$4) ON CONFLICT ("id") DO UPDATE SET "container_id" = EXCLUDED."container_id","prime" = EXCLUDED."prime","secondary" = EXCLUDED."secondary" RETURNING "id")"},
              {DeleteStatement(TableOf<InvariantRelation>()),
               R"(DELETE FROM "invariant_relations" WHERE "id"=$1)"},
              {ExistsStatement(TableOf<InvariantRelation>()),
               R"(select exists(select 1 from "invariant_relations" where "id"=$1 limit 1))"},
              {FindStatement(TableOf<Vulnerability>(), {}),
               R"(select * from "vulnerabilities" where "id"=$1)"},
              {InferredInsert(TableOf<Vulnerability>(), &vulnerability),
               R"(INSERT INTO "vulnerabilities" ("id","name") VALUES ($1,$2) RETURNING "kind","description")"},
              {InferredInsert(TableOf<Vulnerability>(), &vulnerability_kind),
               R"(INSERT INTO "vulnerabilities" ("id","kind","name") VALUES ($1,$2,$3) RETURNING "description")"},
              {InferredUpdate(TableOf<Vulnerability>()),
               R"(UPDATE "vulnerabilities" SET "kind"=$1,"name"=$2,"description"=$3 WHERE "id"=$4)"},
              {SentUpsert(TableOf<Vulnerability>(), &vulnerability, true),
               R"(INSERT INTO "vulnerabilities" ("id", "name") VALUES ($1,$2) ON CONFLICT ("id") DO UPDATE SET "kind" = EXCLUDED."kind","name" = EXCLUDED."name","description" = EXCLUDED."description" RETURNING "id", "kind", "description")"},
              {DeleteStatement(TableOf<Vulnerability>()),
               R"(DELETE FROM "vulnerabilities" WHERE "id"=$1)"},
              {ExistsStatement(TableOf<Vulnerability>()),
               R"(select exists(select 1 from "vulnerabilities" where "id"=$1 limit 1))"},
          };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

const RelationDesc* RelationNamed(const TableDesc& t, std::string_view name) {
  auto it = std::find_if(t.relations.begin(), t.relations.end(),
                         [&](const RelationDesc& r) { return r.name == name; });
  return it == t.relations.end() ? nullptr : &*it;
}

// The creator relations of snapshots and containers with their users-side
// members, and nothing else: the other links of these tables have no
// foreign key.
TEST_F(AnalysisTablesTest, CreatorRelationsFromBothEnds) {
  const TableDesc& users = TableOf<User>();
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
    const RelationDesc& cr_by = c.t.relations[0];
    EXPECT_EQ(cr_by.name, "CRBy");
    EXPECT_EQ(cr_by.shape, RelationShape::kToOneNullable);
    EXPECT_EQ(cr_by.back_reference, c.back);
    const RelationDesc* many = RelationNamed(users, c.back);
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->shape, RelationShape::kToManyNullable);
    EXPECT_EQ(many->other_table, c.t.table);
    EXPECT_EQ(many->back_reference, "CRBy");
    EXPECT_EQ(BuildQuery(ToOneRelationQuery(users, cr_by, Arg("u1"), {})).text, c.to_one_query);
    EXPECT_EQ(BuildQuery(ToManyRelationQuery(c.t, *many, Arg("u1"), {})).text, c.to_many_query);
    EXPECT_EQ(SetColumnStatement(c.t, cr_by.column), c.set);
    EXPECT_EQ(DetachAllStatement(many->other_table, many->column), c.detach);
  }
  // userR keeps the order of its relations: the containers' before the
  // organizations', the snapshots' after them (the other tables' relations
  // stand between).
  std::vector<std::string_view> names;
  for (const RelationDesc& r : users.relations) {
    if (r.name == "CRByContainers" || r.name.ends_with("Organizations") ||
        r.name == "CRBySnapshots") {
      names.push_back(r.name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"CRByContainers", "CRByOrganizations",
                                                  "UpdByOrganizations", "CRBySnapshots"}));
  for (const TableDesc* t :
       {&TableOf<BuildSnapshot>(), &TableOf<ContainerProp>(), &TableOf<ContainerSet>(),
        &TableOf<Marker>(), &TableOf<Trace>(), &TableOf<File>(), &TableOf<MarkerOccurrencesAnn>(),
        &TableOf<MarkerOccurrencesFiltered>(), &TableOf<MarkerOccurrencesSuppressed>(),
        &TableOf<CoreInvariant>(), &TableOf<InvariantRelation>(), &TableOf<Vulnerability>()}) {
    EXPECT_TRUE(t->relations.empty()) << t->table;
  }
}

}  // namespace
}  // namespace rv::db
