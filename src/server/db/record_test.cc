/*
 * Checks the table descriptions and the record-level helpers built on them. Every description must
 * split its columns into sorted required and defaulted lists, have matching zero-valued fields,
 * and carry five consistent names. The registered account tables must match a fixed list, and a
 * repeated StartUp must leave their key mappings set and their caches and hooks empty. Gadget
 * field values are sent as parameter text and scanned back from rows, and hook runners, debug
 * printing and per-table message texts are each exercised. Each test begins from StartUp plus
 * PrepareTable on the unregistered test-only tables.
 */
#include "server/db/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "server/db/context_marks.h"
#include "server/db/errors.h"
#include "server/db/hooks.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/fake_executor.h"
#include "support/test_tables.h"

namespace rv::db {
namespace {

// Registered tables come first, then the test-only ones, so checks meant for every description
// cover both kinds even though the test-only tables are never registered.
std::vector<const TableDesc*> AllDescriptions() {
  std::vector<const TableDesc*> all;
  for (const TableDesc* t : RegisteredTables()) all.push_back(t);
  for (const TableDesc* t : test_tables::TestTables()) all.push_back(t);
  return all;
}

class RecordTest : public ::testing::Test {
 protected:
  // StartUp does not walk the test-only tables because they are not registered, so each one is
  // prepared here. That gives later reads, such as Kit's key mapping, prepared state. Hooks added
  // by one test are gone before the next because StartUp runs again.
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }
};

// Keeps the order of the given indices, so a list in table order yields names in table order, as
// the users check at the end of the account test needs.
std::vector<std::string_view> Names(const TableDesc& t, std::span<const int> columns) {
  std::vector<std::string_view> out;
  for (int c : columns) out.push_back(t.columns[c].name);
  return out;
}

// Checks every registered and test-only description, so a new table is covered without editing
// this test.
TEST_F(RecordTest, DescriptionsSplitTheirColumnsAndMatchTheirFields) {
  for (const TableDesc* t : AllDescriptions()) {
    SCOPED_TRACE(t->table);
    // Required and defaulted divide the columns, both in table order.
    std::vector<int> merged(t->required.begin(), t->required.end());
    // Concatenating the two lists and sorting must give exactly 0..n-1. A column listed in both
    // shows up twice and a column in neither leaves a gap, so either fails the equality. For
    // example, with 3 columns, required {0,2} and defaulted {1} merge to {0,2,1}, which sorts to
    // {0,1,2} and passes.
    merged.insert(merged.end(), t->defaulted.begin(), t->defaulted.end());
    std::sort(merged.begin(), merged.end());
    std::vector<int> all(t->columns.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    EXPECT_EQ(merged, all);
    // The merged check alone would accept unsorted lists, so these two enforce the table order the
    // comment above states.
    EXPECT_TRUE(std::is_sorted(t->required.begin(), t->required.end()));
    EXPECT_TRUE(std::is_sorted(t->defaulted.begin(), t->defaulted.end()));
    // Key columns are read through keys.front() elsewhere, so an empty key list is rejected here.
    EXPECT_FALSE(t->keys.empty());
    // Every field is of its column's kind, and a new record is all zero.
    std::shared_ptr<void> record = t->make();
    // Fields are addressed by column position through t->field. FieldMatches ties each field's C++
    // type to the column's kind and nullability.
    for (int i = 0; i < static_cast<int>(t->columns.size()); ++i) {
      const ColumnDesc& c = t->columns[i];
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(FieldMatches(t->field(record.get(), i), c.kind, c.nullable));
      EXPECT_TRUE(IsZero(t->field(record.get(), i)));
    }
    // Only the first character may differ, e.g. "Organization" and "organization".
    EXPECT_EQ(t->alias.substr(1), t->record.substr(1));
    // For example, "Organization" gives "OrganizationSlice".
    EXPECT_EQ(t->slice, std::string(t->record) + "Slice");
  }
}

TEST_F(RecordTest, AccountTablesAndStartUp) {
  // One flag covers both the query and the list capability, as the two checks below compare both
  // against it. For every row, required plus defaulted equals columns, which the first test also
  // enforces.
  struct Row {
    std::string_view table, record;
    size_t columns, required, defaulted;
    std::string_view key;
    bool query;
  } want[] = {
      // In byte order of the table names, as start-up walks them.
      {"attachment_blob", "AttachmentBlob", 1, 1, 0, "id", true},
      {"attachments", "Attachment", 12, 6, 6, "id", true},
      {"build_snapshots", "BuildSnapshot", 6, 2, 4, "id", true},
      {"checkers", "Checker", 18, 3, 15, "id", true},
      {"checkers_config", "CheckersConfig", 11, 5, 6, "id", true},
      {"code_comments", "CodeComment", 15, 6, 9, "id", true},
      {"comment_history", "CommentHistory", 7, 4, 3, "id", true},
      {"comments", "Comment", 9, 3, 6, "id", true},
      {"container_props", "ContainerProp", 3, 1, 2, "id", true},
      {"container_sets", "ContainerSet", 9, 4, 5, "id", true},
      {"containers", "Container", 9, 4, 5, "id", true},
      {"copy_action", "CopyAction", 5, 3, 2, "id", true},
      {"copy_action_rule", "CopyActionRule", 4, 3, 1, "id", true},
      {"core_invariant", "CoreInvariant", 3, 3, 0, "id", true},
      {"custom_filters", "CustomFilter", 11, 6, 5, "id", false},
      {"files", "File", 7, 2, 5, "id", true},
      {"filters", "Filter", 9, 4, 5, "id", true},
      {"group_review", "GroupReview", 11, 4, 7, "id", true},
      {"invariant_relations", "InvariantRelation", 4, 3, 1, "id", true},
      {"m_tags", "MTag", 7, 3, 4, "id", true},
      {"marker_decorator", "MarkerDecorator", 12, 5, 7, "id", true},
      {"marker_occurrences", "MarkerOccurrence", 6, 4, 2, "id", true},
      {"marker_occurrences_ann", "MarkerOccurrencesAnn", 2, 1, 1, "id", true},
      {"marker_occurrences_filtered", "MarkerOccurrencesFiltered", 6, 4, 2, "id", true},
      {"marker_occurrences_suppressed", "MarkerOccurrencesSuppressed", 7, 4, 3, "id", true},
      {"markers", "Marker", 12, 1, 11, "id", true},
      {"match_actions", "MatchAction", 13, 8, 5, "id", true},
      {"organizations", "Organization", 10, 4, 6, "id", true},
      {"project_groups", "ProjectGroup", 10, 4, 6, "id", false},
      {"roles", "Role", 4, 3, 1, "id", false},
      {"search_index", "SearchIndex", 4, 2, 2, "id", true},
      {"search_indexed_docs", "SearchIndexedDoc", 2, 2, 0, "id", false},
      {"search_results", "SearchResult", 5, 4, 1, "id", true},
      {"snapshots", "Snapshot", 14, 5, 9, "id", true},
      {"templates", "Template", 7, 3, 4, "name", true},
      {"traces", "Trace", 2, 1, 1, "id", true},
      {"users", "User", 12, 4, 8, "id", true},
      {"vulnerabilities", "Vulnerability", 4, 2, 2, "id", true},
  };
  // The list must have exactly as many rows as there are registered tables, so an added or removed
  // table fails before the per-row comparisons.
  const auto registered = RegisteredTables();
  ASSERT_EQ(registered.size(), std::size(want));
  // Leaves a hook on User and an entry in Role's update cache before calling StartUp again. The
  // later checks that every table has no hooks and three empty caches then show that StartUp
  // clears both.
  AddHook(TableOf<User>(), HookPoint::kAfterSelect,
          [](const Context&, sql::Executor&, void*) -> Result<void> { return {}; });
  TableOf<Role>().state->update_cache.Store("1", std::make_shared<UpdateCacheEntry>());
  StartUp();
  for (size_t i = 0; i < registered.size(); ++i) {
    const TableDesc& t = *registered[i];
    SCOPED_TRACE(t.table);
    // Rows are compared by position, so the order is part of the contract. In byte order '_' sorts
    // before 's', which puts "container_props" and "container_sets" ahead of "containers".
    EXPECT_EQ(t.table, want[i].table);
    EXPECT_EQ(t.record, want[i].record);
    EXPECT_EQ(t.columns.size(), want[i].columns);
    EXPECT_EQ(t.required.size(), want[i].required);
    EXPECT_EQ(t.defaulted.size(), want[i].defaulted);
    EXPECT_EQ(t.capabilities.query, want[i].query);
    EXPECT_EQ(t.capabilities.list, want[i].query);
    // Each registered table maps exactly one key column. Its name is "id" everywhere except
    // templates, which keys on "name".
    ASSERT_EQ(t.state->key_mapping.size(), 1u);
    EXPECT_EQ(t.columns[t.state->key_mapping[0]].name, want[i].key);
    // Each size is unsigned, so a zero sum means the insert, update and upsert caches are all
    // empty.
    EXPECT_EQ(
        t.state->insert_cache.Size() + t.state->update_cache.Size() + t.state->upsert_cache.Size(),
        0u);
    // Walks every HookPoint value from 0 to kHookPointCount-1.
    for (int p = 0; p < kHookPointCount; ++p) {
      EXPECT_FALSE(HasHooks(t, static_cast<HookPoint>(p)));
    }
  }
  // The test-only tables are not registered.
  for (const TableDesc* t : test_tables::TestTables()) {
    // Membership is by pointer identity, comparing each test table's description address with the
    // registered ones.
    EXPECT_EQ(std::find(registered.begin(), registered.end(), t), registered.end()) << t->table;
  }
  // Kit is the test-only table keyed on a column not named id, alongside templates among the
  // registered ones.
  EXPECT_EQ(
      TableOf<test_tables::Kit>().columns[TableOf<test_tables::Kit>().state->key_mapping[0]].name,
      "name");
  const TableDesc& users = TableOf<User>();
  // The defaulted list holds indices in table order, so these names also pin the column order of
  // users.
  EXPECT_EQ(
      Names(users, users.defaulted),
      (std::vector<std::string_view>{"email", "first_name", "last_name", "middle_name", "update_ts",
                                     "first_login", "auth_type", "is_review_master"}));
}

// The streamed message is evaluated only when the expectation fails, so error() is never called on
// a success. A failed conversion returns nullopt, and so does a NULL value, since ParamText gives
// nullopt for it.
std::optional<std::string> ParamOf(FieldRef f) {
  auto v = FieldParam(f);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? sql::ParamText(*v) : std::nullopt;
}

TEST_F(RecordTest, ValuesAsParameters) {
  test_tables::Gadget g;
  const TableDesc& t = TableOf<test_tables::Gadget>();
  // Judging by the values set and checked, column 2 is Size, 3 Weight, 5 Spec, 6 Extra, 7 Tags, 8
  // MadeAt and 9 SeenAt.
  auto field = [&](int i) { return t.field(&g, i); };
  g.Size = -7;
  // Each element is quoted, with its inner quote and backslash escaped, and the empty string keeps
  // a slot: {"a\"b","c\\d",""}.
  g.Tags = std::vector<std::string>{"a\"b", "c\\d", ""};
  // The offset shifts the shown time: 10:20:30.5 UTC plus three hours is 13:20:30.5+03:00.
  // 500000000 ns prints as ".5" because trailing zeros are dropped.
  g.MadeAt = Time{.seconds = 1709288430, .nanos = 500000000, .offset_seconds = 3 * 3600};
  g.Spec = Json{R"({"a": [1, 2]})"};
  g.Extra = Json{"not json"};  // nullable documents are sent as they are
  EXPECT_EQ(ParamOf(field(2)), "-7");
  // Weight was never set, so it is sent as NULL; SeenAt, checked below, is the same.
  EXPECT_EQ(ParamOf(field(3)), std::nullopt);
  EXPECT_EQ(ParamOf(field(5)), R"({"a": [1, 2]})");
  EXPECT_EQ(ParamOf(field(6)), "not json");
  EXPECT_EQ(ParamOf(field(7)), R"({"a\"b","c\\d",""})");
  EXPECT_EQ(ParamOf(field(8)), "2024-03-01T13:20:30.5+03:00");
  EXPECT_EQ(ParamOf(field(9)), std::nullopt);
  g.Tags = std::vector<std::string>{};
  // An empty list is the literal "{}", unlike a reset optional, which is NULL.
  EXPECT_EQ(ParamOf(field(7)), "{}");
  g.Tags.reset();
  EXPECT_EQ(ParamOf(field(7)), std::nullopt);
  // Spec is the non-nullable document, so empty text, an unclosed brace and a trailing comma each
  // make FieldParam fail. The nullable Extra passed "not json" through unchanged.
  for (const char* bad : {"", "{", "[1,]"}) {
    SCOPED_TRACE(bad);
    g.Spec = Json{bad};
    EXPECT_FALSE(FieldParam(field(5)));
  }
  test_tables::Gadget zero;
  // A zero Time is year 1 at UTC.
  EXPECT_EQ(ParamOf(t.field(&zero, 8)), "0001-01-01T00:00:00Z");
  // An offset the text cannot hold (a read row's "+00:19:32") is sent as
  // UTC, the same instant, where to the minute it would be another.
  for (int32_t offset : {19 * 60 + 32, -(4 * 3600 + 56 * 60 + 2), 24 * 3600}) {
    SCOPED_TRACE(offset);
    g.MadeAt = Time{.seconds = 1709288430, .nanos = 500000000, .offset_seconds = offset};
    // SeenAt is the nullable time column and follows the same rule.
    g.SeenAt = g.MadeAt;
    EXPECT_EQ(ParamOf(field(8)), "2024-03-01T10:20:30.5Z");
    EXPECT_EQ(ParamOf(field(9)), "2024-03-01T10:20:30.5Z");
  }
}

TEST_F(RecordTest, ValuesFromRows) {
  test_support::FakeExecutor ex;
  using Row = std::vector<std::optional<std::string>>;
  // Both rows answer the query text "q". The first row holds a valid cell or NULL for every Gadget
  // column; the second holds bad values for the columns tested in cases.
  ex.Answer("q", test_support::FakeExecutor::Table{
                     Row{"5", "lbl", "12", std::nullopt, "-3", "{}", std::nullopt, R"({"a\"b",c})",
                         "2024-03-01 10:20:30.123456+00", std::nullopt, "t"},
                     Row{"6", "l", "70000", "1", std::nullopt, std::nullopt, "x", "{a,NULL}", "x",
                         "y", "maybe"}});
  auto rows = ex.Query(Context::Background(), "q", {});
  ASSERT_TRUE(rows);
  const TableDesc& t = TableOf<test_tables::Gadget>();
  test_tables::Gadget g;
  // Next yields a result wrapping a bool, and true means a row is available.
  ASSERT_TRUE(*(*rows)->Next());
  // Row column i is scanned into field i, so the cells must follow the description's column order.
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    auto r = ScanField(t, &g, i, **rows, i);
    EXPECT_TRUE(r) << i << ": " << r.error().Message();
  }
  EXPECT_EQ(g.ID, 5);
  EXPECT_EQ(g.Size, 12);
  EXPECT_EQ(g.Weight, std::nullopt);
  EXPECT_EQ(g.Amount, -3);
  EXPECT_EQ(g.Spec.text, "{}");
  EXPECT_EQ(g.Extra, std::nullopt);
  // The array literal decodes the quoted element with its escaped quote, plus the bare element c.
  EXPECT_EQ(g.Tags, (std::vector<std::string>{"a\"b", "c"}));
  // "+00" means no offset, so offset_seconds keeps its zero default. ".123456" becomes 123456000
  // nanos.
  EXPECT_EQ(g.MadeAt, (Time{.seconds = 1709288430, .nanos = 123456000}));
  EXPECT_EQ(g.Flag, true);
  ASSERT_TRUE(*(*rows)->Next());
  // 70000 is above the int16 maximum of 32767. Column 5 is NULL for the non-nullable document. The
  // array has a NULL element, "x" and "y" are not times, and "maybe" is not a bool.
  struct Case {
    int column;
    const char* want;
  } cases[] = {
      {2, R"(sql: Scan error on column index 2: converting "70000" to int16)"},
      {5, "incompatible type for json"},
      {7, R"(column "tags" of "gadgets": NULL element in "{a,NULL}")"},
      {8, R"(sql: Scan error on column index 8: converting "x" to time.Time)"},
      {9, R"(sql: Scan error on column index 9: converting "y" to time.Time)"},
      {10, R"(sql: Scan error on column index 10: converting "maybe" to bool)"},
  };
  // Only the listed columns are scanned from the second row, and each one must fail with exactly
  // its text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    auto r = ScanField(t, &g, c.column, **rows, c.column);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A nullable document is read as it is.
  ASSERT_TRUE(ScanField(t, &g, 6, **rows, 6));
  EXPECT_EQ(g.Extra, Json{"x"});
}

TEST_F(RecordTest, HookRunnersRunInOrderStopAtTheFirstFailureAndHonourSkipHooks) {
  const TableDesc& t = TableOf<Organization>();
  std::vector<std::string> calls;
  // Each hook logs "name:ID" of the Organization it receives and fails with "<name> failed" when
  // asked to.
  auto hook = [&](std::string name, bool fail) -> Hook {
    return [&calls, name, fail](const Context&, sql::Executor&, void* record) -> Result<void> {
      calls.push_back(name + ":" + static_cast<Organization*>(record)->ID);
      if (fail) return Fail(Error(name + " failed"));
      return {};
    };
  };
  // Registration order is run order: a, then b, which fails, then c. The after-insert hook is kept
  // separate to show points don't mix.
  AddHook(t, HookPoint::kBeforeInsert, hook("a", false));
  AddHook(t, HookPoint::kBeforeInsert, hook("b", true));
  AddHook(t, HookPoint::kBeforeInsert, hook("c", false));
  AddHook(t, HookPoint::kAfterInsert, hook("after", false));
  test_support::FakeExecutor ex;
  Organization org;
  org.ID = "o1";
  // Runs only the before-insert hooks. They stop at b, so c never runs, and b's error comes back
  // as it was raised.
  auto r = RunHooks(t, HookPoint::kBeforeInsert, Context::Background(), ex, &org);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "b failed");  // unchanged, not wrapped
  EXPECT_EQ(calls, (std::vector<std::string>{"a:o1", "b:o1"}));
  calls.clear();
  // With skip-hooks set, nothing runs and the call succeeds. Set to false, the hooks run again and
  // b fails again.
  EXPECT_TRUE(
      RunHooks(t, HookPoint::kBeforeInsert, WithSkipHooks(Context::Background(), true), ex, &org));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(
      RunHooks(t, HookPoint::kBeforeInsert, WithSkipHooks(Context::Background(), false), ex, &org));
  // A point with no hooks succeeds without calling anything.
  EXPECT_TRUE(RunHooks(t, HookPoint::kBeforeUpdate, Context::Background(), ex, &org));
  EXPECT_TRUE(HasHooks(t, HookPoint::kAfterInsert));
  // Hooks are kept per table, so Organization's after-insert hook gives User none.
  EXPECT_FALSE(HasHooks(TableOf<User>(), HookPoint::kAfterInsert));
}

TEST_F(RecordTest, DebugPrinting) {
  std::vector<std::string> lines;
  // Debug lines go to this vector instead of the default output.
  const Context base =
      WithDebugOutput(Context::Background(), [&](std::string_view l) { lines.emplace_back(l); });
  // The four values print as a, 2, <nil> and true.
  const std::vector<sql::Value> args = {std::string("a"), int64_t{2}, sql::Value{}, true};
  DebugPrint(base, "S1", args, ArgsForm::kList);  // off by default
  EXPECT_TRUE(lines.empty());
  const Context on = WithDebug(base, true);
  // Each call writes two lines: the statement, then its arguments. kList brackets the arguments
  // and kSpaced only separates them, so no arguments give "[]" or an empty line.
  DebugPrint(on, "S1", args, ArgsForm::kList);
  DebugPrint(on, "S2", args, ArgsForm::kSpaced);
  DebugPrint(on, "S3", {}, ArgsForm::kList);
  EXPECT_EQ(lines, (std::vector<std::string>{"S1", "[a 2 <nil> true]", "S2", "a 2 <nil> true", "S3",
                                             "[]"}));
  lines.clear();
  // The process flag turns printing on for a context that sets nothing itself, so S4 prints. A
  // context that sets false still stays silent.
  SetProcessDebug(true);
  DebugPrint(base, "S4", {}, ArgsForm::kSpaced);
  DebugPrint(WithDebug(base, false), "S5", {}, ArgsForm::kSpaced);  // the context wins
  // The flag is process-wide, so it is switched back off before the next test.
  SetProcessDebug(false);
  EXPECT_EQ(lines, (std::vector<std::string>{"S4", ""}));
}

// Each message row for one table whose five names all differ, so a row that
// puts in the wrong name fails; the rows in the order of Msg, every one.
TEST_F(RecordTest, MessagesCarryTheNamesTheirRowsSay) {
  const TableDesc& orgs = TableOf<Organization>();
  struct Case {
    Msg msg;
    const char* want;
  } cases[] = {
      {Msg::kSelect, "models: unable to select from organizations"},
      {Msg::kInsertNoRecord, "models: no organizations provided for insertion"},
      {Msg::kInsert, "models: unable to insert into organizations"},
      {Msg::kUpdateNoWhitelist,
       "models: unable to update organizations, could not build whitelist"},
      {Msg::kUpdateRow, "models: unable to update organizations row"},
      {Msg::kUpdateRowsAffected, "models: failed to get rows affected by update for organizations"},
      {Msg::kUpsertNoRecord, "models: no organizations provided for upsert"},
      {Msg::kUpsertNoUpdateList,
       "models: unable to upsert organizations, could not build update column list"},
      {Msg::kUpsertNoConflictList,
       "models: unable to upsert organizations, could not build conflict column list"},
      {Msg::kUpsert, "models: unable to upsert organizations"},
      {Msg::kDeleteNoRecord, "models: no Organization provided for delete"},
      {Msg::kDelete, "models: unable to delete from organizations"},
      {Msg::kDeleteRowsAffected, "models: failed to get rows affected by delete for organizations"},
      {Msg::kRecExists, "models: unable to check if organizations exists"},
      {Msg::kOne, "models: failed to execute a one query for organizations"},
      {Msg::kAll, "models: failed to assign all query results to Organization slice"},
      {Msg::kCount, "models: failed to count organizations rows"},
      {Msg::kQueryExists, "models: failed to check if organizations exists"},
      {Msg::kQueryUpdateAll, "models: unable to update all for organizations"},
      {Msg::kQueryUpdateAllRowsAffected,
       "models: unable to retrieve rows affected for organizations"},
      {Msg::kQueryDeleteAllNoQuery, "models: no organizationQuery provided for delete all"},
      {Msg::kQueryDeleteAll, "models: unable to delete all from organizations"},
      {Msg::kDeleteAllRowsAffected,
       "models: failed to get rows affected by deleteall for organizations"},
      {Msg::kUpdateAllNoColumns, "models: update all requires at least one column argument"},
      {Msg::kSliceUpdateAll, "models: unable to update all in organization slice"},
      {Msg::kSliceUpdateAllRowsAffected,
       "models: unable to retrieve rows affected all in update all organization"},
      {Msg::kSliceDeleteAll, "models: unable to delete all from organization slice"},
      {Msg::kReloadAll, "models: unable to reload all in OrganizationSlice"},
  };
  // Together with the index check below, this requires one row per Msg value from 0 to kReloadAll,
  // in enum order.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(Msg::kReloadAll) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.want);
    EXPECT_EQ(static_cast<size_t>(c.msg), i);
    // The texts use all five names of Organization: the table, the record, the lower-case alias
    // (as in "organization slice"), the query and the slice.
    EXPECT_EQ(MessageText(orgs, c.msg), c.want);
  }
  const Error cause("pq: boom", ErrorKind::kNoRows);
  // WrapError appends ": " and the cause's message. It keeps the cause reachable and its kind
  // visible through Is.
  const Error wrapped = WrapError(orgs, Msg::kInsert, cause);
  EXPECT_EQ(wrapped.Message(), "models: unable to insert into organizations: pq: boom");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "pq: boom");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNoRows));
  // NewError has no cause, so its message is the bare text.
  EXPECT_EQ(NewError(orgs, Msg::kUpsertNoRecord).Message(),
            "models: no organizations provided for upsert");
}

// The five names each table's messages are made of.
TEST_F(RecordTest, TablesCarryTheNamesTheirMessagesPutIn) {
  struct Case {
    const TableDesc& t;
    const char *table, *record, *alias, *query, *slice;
  } cases[] = {
      {TableOf<Snapshot>(), "snapshots", "Snapshot", "snapshot", "snapshotQuery", "SnapshotSlice"},
      {TableOf<BuildSnapshot>(), "build_snapshots", "BuildSnapshot", "buildSnapshot",
       "buildSnapshotQuery", "BuildSnapshotSlice"},
      {TableOf<Container>(), "containers", "Container", "container", "containerQuery",
       "ContainerSlice"},
      {TableOf<ContainerProp>(), "container_props", "ContainerProp", "containerProp",
       "containerPropQuery", "ContainerPropSlice"},
      {TableOf<ContainerSet>(), "container_sets", "ContainerSet", "containerSet",
       "containerSetQuery", "ContainerSetSlice"},
      {TableOf<Marker>(), "markers", "Marker", "marker", "markerQuery", "MarkerSlice"},
      {TableOf<Trace>(), "traces", "Trace", "trace", "traceQuery", "TraceSlice"},
      {TableOf<File>(), "files", "File", "file", "fileQuery", "FileSlice"},
      {TableOf<MarkerOccurrence>(), "marker_occurrences", "MarkerOccurrence", "markerOccurrence",
       "markerOccurrenceQuery", "MarkerOccurrenceSlice"},
      {TableOf<MarkerOccurrencesAnn>(), "marker_occurrences_ann", "MarkerOccurrencesAnn",
       "markerOccurrencesAnn", "markerOccurrencesAnnQuery", "MarkerOccurrencesAnnSlice"},
      {TableOf<MarkerOccurrencesFiltered>(), "marker_occurrences_filtered",
       "MarkerOccurrencesFiltered", "markerOccurrencesFiltered", "markerOccurrencesFilteredQuery",
       "MarkerOccurrencesFilteredSlice"},
      {TableOf<MarkerOccurrencesSuppressed>(), "marker_occurrences_suppressed",
       "MarkerOccurrencesSuppressed", "markerOccurrencesSuppressed",
       "markerOccurrencesSuppressedQuery", "MarkerOccurrencesSuppressedSlice"},
      {TableOf<CoreInvariant>(), "core_invariant", "CoreInvariant", "coreInvariant",
       "coreInvariantQuery", "CoreInvariantSlice"},
      {TableOf<InvariantRelation>(), "invariant_relations", "InvariantRelation",
       "invariantRelation", "invariantRelationQuery", "InvariantRelationSlice"},
      {TableOf<Vulnerability>(), "vulnerabilities", "Vulnerability", "vulnerability",
       "vulnerabilityQuery", "VulnerabilitySlice"},
      {TableOf<Comment>(), "comments", "Comment", "comment", "commentQuery", "CommentSlice"},
      {TableOf<CommentHistory>(), "comment_history", "CommentHistory", "commentHistory",
       "commentHistoryQuery", "CommentHistorySlice"},
      {TableOf<CodeComment>(), "code_comments", "CodeComment", "codeComment", "codeCommentQuery",
       "CodeCommentSlice"},
      {TableOf<Attachment>(), "attachments", "Attachment", "attachment", "attachmentQuery",
       "AttachmentSlice"},
      {TableOf<AttachmentBlob>(), "attachment_blob", "AttachmentBlob", "attachmentBlob",
       "attachmentBlobQuery", "AttachmentBlobSlice"},
      {TableOf<GroupReview>(), "group_review", "GroupReview", "groupReview", "groupReviewQuery",
       "GroupReviewSlice"},
      {TableOf<MarkerDecorator>(), "marker_decorator", "MarkerDecorator", "markerDecorator",
       "markerDecoratorQuery", "MarkerDecoratorSlice"},
      {TableOf<MTag>(), "m_tags", "MTag", "mTag", "mTagQuery", "MTagSlice"},
      {TableOf<CopyAction>(), "copy_action", "CopyAction", "copyAction", "copyActionQuery",
       "CopyActionSlice"},
      {TableOf<CopyActionRule>(), "copy_action_rule", "CopyActionRule", "copyActionRule",
       "copyActionRuleQuery", "CopyActionRuleSlice"},
      {TableOf<Filter>(), "filters", "Filter", "filter", "filterQuery", "FilterSlice"},
      {TableOf<CustomFilter>(), "custom_filters", "CustomFilter", "customFilter",
       "customFilterQuery", "CustomFilterSlice"},
      {TableOf<MatchAction>(), "match_actions", "MatchAction", "matchAction", "matchActionQuery",
       "MatchActionSlice"},
      {TableOf<SearchResult>(), "search_results", "SearchResult", "searchResult",
       "searchResultQuery", "SearchResultSlice"},
      {TableOf<Template>(), "templates", "Template", "template", "templateQuery", "TemplateSlice"},
      {TableOf<CheckersConfig>(), "checkers_config", "CheckersConfig", "checkersConfig",
       "checkersConfigQuery", "CheckersConfigSlice"},
      {TableOf<Checker>(), "checkers", "Checker", "checker", "checkerQuery", "CheckerSlice"},
      {TableOf<SearchIndexedDoc>(), "search_indexed_docs", "SearchIndexedDoc", "searchIndexedDoc",
       "searchIndexedDocQuery", "SearchIndexedDocSlice"},
      {TableOf<Organization>(), "organizations", "Organization", "organization",
       "organizationQuery", "OrganizationSlice"},
      {TableOf<ProjectGroup>(), "project_groups", "ProjectGroup", "projectGroup",
       "projectGroupQuery", "ProjectGroupSlice"},
      {TableOf<User>(), "users", "User", "user", "userQuery", "UserSlice"},
      {TableOf<test_tables::Kit>(), "kits", "Kit", "kit", "kitQuery", "KitSlice"},
  };
  // Across the rows, alias is the record name with a lower-case first letter, query is alias plus
  // "Query", and slice is the record name plus "Slice". Kit is the test-only case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.t.table, c.table);
    EXPECT_EQ(c.t.record, c.record);
    EXPECT_EQ(c.t.alias, c.alias);
    EXPECT_EQ(c.t.query, c.query);
    EXPECT_EQ(c.t.slice, c.slice);
  }
}

}  // namespace
}  // namespace rv::db
