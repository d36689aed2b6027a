/*
 * Carries out single-record, query-object and list operations on a table described by a TableDesc.
 * Each operation builds or reuses statement text, turns record fields into parameters, runs the
 * statement on the executor, reads any returned columns back into the record, and wraps failures
 * with the table's message. Insert, update and upsert statements are cached per table under keys
 * made from everything that shapes them. A cache entry is stored only after its statement ran
 * without error. Before- and after-hooks surround each single-record write and follow reads. A
 * QueryObject builds its statement once, for its first finisher. List operations split their keys
 * into statements that fit the parameter limit.
 */
#include "server/db/ops.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "base/format.h"
#include "server/db/context_marks.h"
#include "server/db/errors.h"
#include "server/db/hooks.h"
#include "server/db/relations.h"
#include "server/db/statements.h"

namespace rv::db {
namespace {

// The parameters of the record's fields at `columns`, in that order; a
// field that cannot be sent (an invalid JSON document) fails.
Result<std::vector<sql::Value>> FieldValues(const TableDesc& t, const void* record,
                                            std::span<const int> columns) {
  std::vector<sql::Value> out;
  out.reserve(columns.size());
  // RV_TRY returns the first field's failure at once, so a partly filled vector is never returned.
  for (int c : columns) out.push_back(RV_TRY(FieldParam(ReadField(t, record, c))));
  return out;
}

// Reads the current row's columns, in order, into the fields at `columns`.
Result<void> ScanInto(const TableDesc& t, void* record, const sql::Rows& rows,
                      std::span<const int> columns) {
  // Row column i goes to field columns[i], so the statement must return its columns in the
  // mapping's order.
  for (size_t i = 0; i < columns.size(); ++i) {
    RV_TRY(ScanField(t, record, columns[i], rows, static_cast<int>(i)));
  }
  return {};
}

// Reads what is left of rows whose first row was used, then closes them.
// Single-row statements have nothing left; reading to the end lets a pool
// keep the connection, which it drops for rows closed part way.
Result<void> FinishRows(sql::Rows& rows) {
  // Next gives an error, false at the end, or true for another row.
  while (true) {
    auto next = rows.Next();
    if (!next) {
      // On a read error the rows are still closed, but the read error is what comes back, not any
      // close error.
      rows.Close();
      return Fail(next.error());
    }
    if (!*next) break;
  }
  return rows.TryClose();
}

// Runs a statement whose one row is read into the fields at `columns`.
Result<void> QueryInto(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                       std::string_view query, std::span<const sql::Value> args, void* record,
                       std::span<const int> columns) {
  // The scan reads the current row straight away; a scan failure returns at once, without draining
  // the rows.
  std::unique_ptr<sql::Rows> rows = RV_TRY(sql::QueryRow(ex, ctx, query, args));
  RV_TRY(ScanInto(t, record, *rows, columns));
  return FinishRows(*rows);
}

// Gives the map's keys in its iteration order. SliceUpdateAll sends the values by iterating the
// same map, so the names and values line up.
std::vector<std::string> MapNames(const M& m) {
  std::vector<std::string> names;
  names.reserve(m.size());
  for (const auto& [name, value] : m) names.push_back(name);
  return names;
}

}  // namespace

// Maps each result column name to the table's field index, or nullopt for a column the table
// lacks, and BindRow skips those positions. For example, names {"id", "extra"} give {index of id,
// nullopt}.
std::vector<std::optional<int>> ResultFields(const TableDesc& t,
                                             std::span<const std::string> names) {
  std::vector<std::optional<int>> fields;
  fields.reserve(names.size());
  for (const std::string& name : names) fields.push_back(ColumnIndex(t, name));
  return fields;
}

// Makes a fresh record, copies `base` into it when one is given, so fields the row lacks keep
// base's values, then scans each known column from its position. A scan failure is wrapped, and no
// record is returned.
Result<std::shared_ptr<void>> BindRow(const TableDesc& t, const sql::Rows& rows,
                                      std::span<const std::optional<int>> fields,
                                      const void* base) {
  std::shared_ptr<void> rec = t.make();
  if (base) t.assign(rec.get(), base);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]) continue;
    auto scanned = ScanField(t, rec.get(), *fields[i], rows, static_cast<int>(i));
    if (!scanned) return Fail(WrapText("failed to bind pointers to obj", scanned.error()));
  }
  return rec;
}

// Runs the query and binds its rows: every row for kAll, only the first for kFirst, where no row
// at all gives the no-rows error. Once the query has run, the rows are closed on every path before
// returning.
Result<std::vector<std::shared_ptr<void>>> BindRecords(const TableDesc& t, const Context& ctx,
                                                       sql::Executor& ex, std::string_view query,
                                                       std::span<const sql::Value> args,
                                                       BoundRows bound, const void* base) {
  DebugPrint(ctx, query, args, ArgsForm::kList);
  auto queried = ex.Query(ctx, query, args);
  if (!queried) return Fail(WrapText("bind failed to execute query", queried.error()));
  sql::Rows& rows = **queried;

  // What the reading gives: records, a binding failure (no-rows included)
  // or a failure of the rows themselves while they were read.
  const bool first_only = bound == BoundRows::kFirst;
  std::vector<std::shared_ptr<void>> records;
  std::optional<Error> bind_error;
  std::optional<Error> rows_error;
  // Without column names no row is read; that failure is reported only after the rows are closed.
  auto names = rows.ColumnNames();
  if (!names) {
    bind_error = WrapText("bind failed to get column names", names.error());
  } else {
    // Field positions are worked out once from the column names and reused for every row.
    const std::vector<std::optional<int>> fields = ResultFields(t, *names);
    while (true) {
      auto next = rows.Next();
      if (!next) {
        rows_error = next.error();
        break;
      }
      if (!*next) break;
      // A single record takes the first row; the rest are read past so
      // that the rows end where their statement does.
      if (first_only && !records.empty()) continue;
      // Only a kFirst record starts from `base`; with kAll every record starts from a new default
      // record.
      auto rec = BindRow(t, rows, fields, first_only ? base : nullptr);
      if (!rec) {
        bind_error = rec.error();
        break;
      }
      records.push_back(std::move(*rec));
    }
    if (first_only && records.empty() && !bind_error && !rows_error) {
      // The driver's no-rows error, which callers test for: not one of
      // ours, so it records no stack and a miss costs no unwind.
      bind_error = Error(std::string(sql::kNoRowsMessage), ErrorKind::kNoRows);
    }
  }

  // Close is tried on every path. The checks below decide which error wins: first a bind error,
  // with any close error put in front of it, then a close error, then a read error.
  auto closed = rows.TryClose();
  if (bind_error) {
    if (!closed) {
      return Fail(
          Errorf("error on rows.Close after bind error: %+v: %w", closed.error(), *bind_error)
              .WithStack());
    }
    return Fail(*bind_error);
  }
  if (!closed) return Fail(WrapText("failed to clean up rows in bind", closed.error()));
  if (rows_error) return Fail(WrapText("error from rows in bind", *rows_error));
  return records;
}

// One parameter per key column, in key_mapping order; an empty key mapping gives an empty vector.
std::vector<sql::Value> KeyValues(const TableDesc& t, const void* record) {
  std::vector<sql::Value> out;
  for (int k : t.state->key_mapping) {
    // Key columns are never JSON, so their parameters cannot fail.
    out.push_back(FieldParam(ReadField(t, record, k)).value());
  }
  return out;
}

// Selects the given columns of the row whose key is `key`. A no-rows error comes back unwrapped so
// that callers can test its kind. When an after-select hook fails, the loaded record is still
// returned along with the error.
Outcome<std::shared_ptr<void>> FindRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                                          const sql::Value& key,
                                          std::span<const SqlFragment> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const SqlFragment& c : columns) names.push_back(c.str());
  const std::string query = FindStatement(t, names);
  const sql::Value args[] = {key};
  auto bound = BindRecords(t, ctx, ex, query, args, BoundRows::kFirst);
  if (!bound) {
    if (bound.error().Kind() == ErrorKind::kNoRows) return {nullptr, bound.error()};
    return {nullptr, WrapError(t, Msg::kSelect, bound.error())};
  }
  // A kFirst bind succeeds only with at least one record, so front() exists.
  std::shared_ptr<void> rec = std::move(bound->front());
  if (auto hooked = RunHooks(t, HookPoint::kAfterSelect, ctx, ex, rec.get()); !hooked) {
    return {std::move(rec), hooked.error()};
  }
  return {std::move(rec), std::nullopt};
}

// Inserts the record and reads the columns the statement returns back into it. The checks and the
// before-insert hook come first, so a refused choice or a failing hook sends nothing.
Result<void> InsertRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex, void* record,
                          const ColumnChoice& columns) {
  if (!record) return Fail(NewError(t, Msg::kInsertNoRecord));
  if (auto checked = CheckChoice(t, columns); !checked) {
    return Fail(WrapError(t, Msg::kInsert, checked.error()));
  }
  RV_TRY(RunHooks(t, HookPoint::kBeforeInsert, ctx, ex, record));

  // The key also takes the names of the columns NonZeroDefaulted picks for this record, because
  // InsertColumns depends on them. Records that differ there therefore do not share a statement.
  const std::vector<int> non_zero = NonZeroDefaulted(t, record);
  std::string key = MakeCacheKey(columns, ColumnNames(t, non_zero));
  std::shared_ptr<const InsertCacheEntry> entry = t.state->insert_cache.Lookup(key);
  const bool miss = entry == nullptr;
  // On a miss the entry is built locally and stored only after its statement ran, so a statement
  // that failed is built again on the next call.
  if (miss) {
    InsertSets sets = InsertColumns(t, columns, non_zero);
    auto made = std::make_shared<InsertCacheEntry>();
    made->query = InsertStatement(t, sets.insert, sets.returned);
    made->value_mapping = std::move(sets.insert);
    made->ret_mapping = std::move(sets.returned);
    entry = std::move(made);
  }

  auto args = FieldValues(t, record, entry->value_mapping);
  if (!args) return Fail(WrapError(t, Msg::kInsert, args.error()));
  DebugPrint(ctx, entry->query, *args, ArgsForm::kList);
  // With returned columns, the insert is read as a query whose one row fills them; without any, it
  // is only executed.
  if (!entry->ret_mapping.empty()) {
    if (auto done = QueryInto(t, ctx, ex, entry->query, *args, record, entry->ret_mapping); !done) {
      return Fail(WrapError(t, Msg::kInsert, done.error()));
    }
  } else if (auto done = ex.Exec(ctx, entry->query, *args); !done) {
    return Fail(WrapError(t, Msg::kInsert, done.error()));
  }
  if (miss) t.state->insert_cache.Store(std::move(key), entry);
  // The after-insert hook sees the record already filled with its returned columns.
  return RunHooks(t, HookPoint::kAfterInsert, ctx, ex, record);
}

// Updates the row with the record's key and returns the affected row count in the Outcome. When
// only the after-update hook fails, the count is kept alongside the error.
Outcome<int64_t> UpdateRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                              void* record, const ColumnChoice& columns) {
  if (auto checked = CheckChoice(t, columns); !checked) {
    return {0, WrapError(t, Msg::kUpdateRow, checked.error())};
  }
  if (auto hooked = RunHooks(t, HookPoint::kBeforeUpdate, ctx, ex, record); !hooked) {
    return {0, hooked.error()};
  }
  // Only the column choice makes the key; nothing of the record changes the statement.
  std::string key = MakeCacheKey(columns, {});
  std::shared_ptr<const UpdateCacheEntry> entry = t.state->update_cache.Lookup(key);
  const bool miss = entry == nullptr;
  if (miss) {
    std::vector<int> set = UpdateColumns(t, columns);
    // An empty set list is refused before anything is cached or sent.
    if (set.empty()) return {0, NewError(t, Msg::kUpdateNoWhitelist)};
    auto made = std::make_shared<UpdateCacheEntry>();
    made->query = UpdateStatement(t, set);
    made->value_mapping = std::move(set);
    const auto& keys = t.state->key_mapping;
    // The parameters are the SET values first, then the key values, so the statement must take
    // them in that order.
    made->value_mapping.insert(made->value_mapping.end(), keys.begin(), keys.end());
    entry = std::move(made);
  }

  auto args = FieldValues(t, record, entry->value_mapping);
  if (!args) return {0, WrapError(t, Msg::kUpdateRow, args.error())};
  DebugPrint(ctx, entry->query, *args, ArgsForm::kList);
  auto done = ex.Exec(ctx, entry->query, *args);
  if (!done) return {0, WrapError(t, Msg::kUpdateRow, done.error())};
  // Even a successful run can fail to report its count, which then fails the update with its own
  // message.
  const Result<int64_t>& affected = done->RowsAffected();
  if (!affected) return {0, WrapError(t, Msg::kUpdateRowsAffected, affected.error())};
  if (miss) t.state->update_cache.Store(std::move(key), entry);
  if (auto hooked = RunHooks(t, HookPoint::kAfterUpdate, ctx, ex, record); !hooked) {
    return {*affected, hooked.error()};
  }
  return {*affected, std::nullopt};
}

// Inserts the record or, on a conflict, updates the `update` columns or leaves the row alone. The
// conflict target is `conflict`, or the key columns when it is empty and updating. Returned
// columns are read back into the record.
Result<void> UpsertRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex, void* record,
                          bool update_on_conflict, std::span<const std::string> conflict,
                          const ColumnChoice& update, const ColumnChoice& insert,
                          std::span<const UpsertOptionFunc> options) {
  if (!record) return Fail(NewError(t, Msg::kUpsertNoRecord));
  // All three checks are computed first; the loop returns the first one that failed, before any
  // hook runs.
  for (auto checked : {CheckColumns(t, conflict), CheckChoice(t, update), CheckChoice(t, insert)}) {
    if (!checked) return Fail(WrapError(t, Msg::kUpsert, checked.error()));
  }
  RV_TRY(RunHooks(t, HookPoint::kBeforeUpsert, ctx, ex, record));

  const std::vector<int> non_zero = NonZeroDefaulted(t, record);
  const UpsertOptions opts = ApplyUpsertOptions(options);
  // The key covers every input that shapes the statement: the mode, the conflict target, both
  // choices, the non-default column names and the options.
  std::string key =
      UpsertCacheKey(update_on_conflict, conflict, update, insert, ColumnNames(t, non_zero), opts);
  std::shared_ptr<const InsertCacheEntry> entry = t.state->upsert_cache.Lookup(key);
  const bool miss = entry == nullptr;
  if (miss) {
    std::vector<int> ins = InsertColumns(t, insert, non_zero).insert;
    std::vector<int> upd = UpdateColumns(t, update);
    // Updating on conflict with nothing to update is refused; without update_on_conflict an empty
    // list is allowed.
    if (update_on_conflict && upd.empty()) return Fail(NewError(t, Msg::kUpsertNoUpdateList));
    std::vector<int> ret = UpsertReturnColumns(t, ins, upd);
    std::vector<std::string> target(conflict.begin(), conflict.end());
    // Updating on conflict needs a target: with none given, the key columns serve, and a table
    // without keys is refused. When not updating, the target may stay empty.
    if (target.empty() && update_on_conflict) {
      if (t.keys.empty()) return Fail(NewError(t, Msg::kUpsertNoConflictList));
      target = ColumnNames(t, t.keys);
    }
    auto made = std::make_shared<InsertCacheEntry>();
    made->query =
        BuildUpsertQueryPostgres(QuoteName(t.table), update_on_conflict, ColumnNames(t, ret),
                                 ColumnNames(t, upd), target, ColumnNames(t, ins), opts);
    // The statement takes parameters only for the inserted columns, in the order of `ins`.
    made->value_mapping = std::move(ins);
    made->ret_mapping = std::move(ret);
    entry = std::move(made);
  }

  auto args = FieldValues(t, record, entry->value_mapping);
  if (!args) return Fail(WrapError(t, Msg::kUpsert, args.error()));
  DebugPrint(ctx, entry->query, *args, ArgsForm::kList);
  if (!entry->ret_mapping.empty()) {
    // A conflict left alone (DO NOTHING) returns no row: the record stays.
    auto done = QueryInto(t, ctx, ex, entry->query, *args, record, entry->ret_mapping);
    // Only a no-rows result is tolerated here; any other failure is wrapped and returned.
    if (!done && done.error().Kind() != ErrorKind::kNoRows) {
      return Fail(WrapError(t, Msg::kUpsert, done.error()));
    }
  } else if (auto done = ex.Exec(ctx, entry->query, *args); !done) {
    return Fail(WrapError(t, Msg::kUpsert, done.error()));
  }
  if (miss) t.state->upsert_cache.Store(std::move(key), entry);
  return RunHooks(t, HookPoint::kAfterUpsert, ctx, ex, record);
}

// Deletes the row with the record's key and returns the affected count; the record itself is left
// as it is. The before-hook can stop the delete, and a failing after-hook replaces the count with
// its error.
Result<int64_t> DeleteRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                             void* record) {
  if (!record) return Fail(NewError(t, Msg::kDeleteNoRecord));
  RV_TRY(RunHooks(t, HookPoint::kBeforeDelete, ctx, ex, record));
  const std::vector<sql::Value> args = KeyValues(t, record);
  const std::string query = DeleteStatement(t);
  DebugPrint(ctx, query, args, ArgsForm::kSpaced);
  auto done = ex.Exec(ctx, query, args);
  if (!done) return Fail(WrapError(t, Msg::kDelete, done.error()));
  const Result<int64_t>& affected = done->RowsAffected();
  if (!affected) return Fail(WrapError(t, Msg::kDeleteRowsAffected, affected.error()));
  RV_TRY(RunHooks(t, HookPoint::kAfterDelete, ctx, ex, record));
  return *affected;
}

// Fetches the row by the record's first key value, passing no column list, and assigns the found
// values over the record; assignment keeps the record's identity. Any FindRecord error, including
// no-rows or an after-select hook failure, returns before the assignment, so the record is
// unchanged.
Result<void> ReloadRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex, void* record) {
  const std::vector<sql::Value> key = KeyValues(t, record);
  Outcome<std::shared_ptr<void>> found = FindRecord(t, ctx, ex, key.front(), {});
  if (!found.ok()) return Fail(*found.error);
  t.assign(record, found.value.get());
  return {};
}

// Runs the exists statement for one key and reads one boolean from its row; a failure in any step
// is wrapped once with the table's message.
Result<bool> RecordExists(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                          const sql::Value& key) {
  const std::string query = ExistsStatement(t);
  const sql::Value args[] = {key};
  DebugPrint(ctx, query, args, ArgsForm::kSpaced);
  // The lambda lets RV_TRY leave at the first failing step while the wrapping is done once, below.
  auto exists = [&]() -> Result<bool> {
    std::unique_ptr<sql::Rows> rows = RV_TRY(sql::QueryRow(ex, ctx, query, args));
    const bool v = RV_TRY(sql::ScanBool(*rows, 0));
    RV_TRY(FinishRows(*rows));
    return v;
  }();
  if (!exists) return Fail(WrapError(t, Msg::kRecExists, exists.error()));
  return *exists;
}

// Query objects.

Result<BuiltQuery> QueryObject::Statement(Finisher f) {
  // Without a query every finisher fails. The statement is built once, for the first finisher:
  // later calls with the same finisher get it again, and any other finisher gets an error.
  if (!q_) return Fail(Error("no query").WithStack());
  if (ran_) {
    if (*ran_ != f) return Fail(Error("query object already run").WithStack());
    return built_;
  }
  // ran_ is set before building, so a failed build is also kept and returned again on repeat calls
  // with the same finisher.
  ran_ = f;
  built_ = BuildQuery(*q_);
  return built_;
}

Outcome<std::shared_ptr<void>> QueryObject::One(const Context& ctx, sql::Executor& ex) {
  // The row limit is set only before the first build; after that the statement is fixed.
  if (q_ && !ran_) q_->limit = 1;
  auto statement = Statement(Finisher::kOne);
  if (!statement) return {nullptr, WrapError(*t_, Msg::kOne, statement.error())};
  auto bound = BindRecords(*t_, ctx, ex, statement->text, statement->args, BoundRows::kFirst);
  if (!bound) {
    if (bound.error().Kind() == ErrorKind::kNoRows) return {nullptr, bound.error()};
    return {nullptr, WrapError(*t_, Msg::kOne, bound.error())};
  }
  std::shared_ptr<void> rec = std::move(bound->front());
  // Eager loading gets the one record; the record is returned only if loading succeeded.
  if (!q_->loads.empty()) {
    void* const records[] = {rec.get()};
    if (auto loaded = EagerLoad(*t_, ctx, ex, q_->loads, BoundRows::kFirst, records); !loaded) {
      return {nullptr, WrapError(*t_, Msg::kOne, loaded.error())};
    }
  }
  if (auto hooked = RunHooks(*t_, HookPoint::kAfterSelect, ctx, ex, rec.get()); !hooked) {
    return {std::move(rec), hooked.error()};
  }
  return {std::move(rec), std::nullopt};
}

Outcome<std::vector<std::shared_ptr<void>>> QueryObject::All(const Context& ctx,
                                                             sql::Executor& ex) {
  // All shares the kHeld finisher with PrintedHeld, Bind and BindAll, so these can reuse one built
  // statement. One, Count, Exists, UpdateAll and DeleteAll each need a statement of their own.
  auto statement = Statement(Finisher::kHeld);
  if (!statement) return {{}, WrapError(*t_, Msg::kAll, statement.error())};
  auto bound = BindRecords(*t_, ctx, ex, statement->text, statement->args, BoundRows::kAll);
  if (!bound) return {{}, WrapError(*t_, Msg::kAll, bound.error())};
  if (!q_->loads.empty()) {
    if (auto loaded = EagerLoad(*t_, ctx, ex, q_->loads, BoundRows::kAll, Pointers(*bound));
        !loaded) {
      return {{}, WrapError(*t_, Msg::kAll, loaded.error())};
    }
  }
  // Hooks run only when the table has any, which skips a pass over the records. The first failing
  // hook ends the pass, and the records come back with its error.
  if (HasHooks(*t_, HookPoint::kAfterSelect)) {
    for (const auto& rec : *bound) {
      if (auto hooked = RunHooks(*t_, HookPoint::kAfterSelect, ctx, ex, rec.get()); !hooked) {
        return {std::move(*bound), hooked.error()};
      }
    }
  }
  return {std::move(*bound), std::nullopt};
}

namespace {

// The one 64-bit integer of a count statement.
Result<int64_t> QueryCount(const Context& ctx, sql::Executor& ex, const BuiltQuery& q) {
  DebugPrint(ctx, q.text, q.args, ArgsForm::kList);
  std::unique_ptr<sql::Rows> rows = RV_TRY(sql::QueryRow(ex, ctx, q.text, q.args));
  const int64_t n = RV_TRY(sql::ScanInt64(*rows, 0));
  RV_TRY(FinishRows(*rows));
  return n;
}

}  // namespace

// Before the first build, turns the query into a count by clearing its select list. A query
// already built for another finisher fails in Statement.
Result<int64_t> QueryObject::Count(const Context& ctx, sql::Executor& ex) {
  if (q_ && !ran_) {
    q_->select.clear();
    q_->count = true;
  }
  auto counted = [&]() -> Result<int64_t> {
    return QueryCount(ctx, ex, RV_TRY(Statement(Finisher::kCount)));
  }();
  if (!counted) return Fail(WrapError(*t_, Msg::kCount, counted.error()));
  return *counted;
}

// Before the first build, clears the select list and sets count and a limit of 1. The answer is
// whether the counted number is above zero.
Result<bool> QueryObject::Exists(const Context& ctx, sql::Executor& ex) {
  if (q_ && !ran_) {
    q_->select.clear();
    q_->count = true;
    q_->limit = 1;
  }
  auto counted = [&]() -> Result<int64_t> {
    return QueryCount(ctx, ex, RV_TRY(Statement(Finisher::kExists)));
  }();
  if (!counted) return Fail(WrapError(*t_, Msg::kQueryExists, counted.error()));
  return *counted > 0;
}

// Sets the columns of `changes` on every row the query selects and returns the affected count. An
// empty or unknown column set is refused before any statement is built.
Result<int64_t> QueryObject::UpdateAll(const Context& ctx, sql::Executor& ex, const M& changes) {
  if (changes.empty()) return Fail(NewError(*t_, Msg::kUpdateAllNoColumns));
  if (auto checked = CheckColumns(*t_, MapNames(changes)); !checked) {
    return Fail(WrapError(*t_, Msg::kQueryUpdateAll, checked.error()));
  }
  // The statement holds the map's values: another map than the first
  // run's is built again rather than sending the first one's.
  if (q_ && ran_ == Finisher::kUpdateAll && q_->update != changes) ran_.reset();
  if (q_ && !ran_) q_->update = changes;
  auto statement = Statement(Finisher::kUpdateAll);
  if (!statement) return Fail(WrapError(*t_, Msg::kQueryUpdateAll, statement.error()));
  DebugPrint(ctx, statement->text, statement->args, ArgsForm::kList);
  auto done = ex.Exec(ctx, statement->text, statement->args);
  if (!done) return Fail(WrapError(*t_, Msg::kQueryUpdateAll, done.error()));
  const Result<int64_t>& affected = done->RowsAffected();
  if (!affected) return Fail(WrapError(*t_, Msg::kQueryUpdateAllRowsAffected, affected.error()));
  return *affected;
}

Result<int64_t> QueryObject::DeleteAll(const Context& ctx, sql::Executor& ex) {
  // An object without a query is refused here with the table's own message instead of Statement's
  // generic one.
  if (!q_) return Fail(NewError(*t_, Msg::kQueryDeleteAllNoQuery));
  if (q_ && !ran_) q_->del = true;
  auto statement = Statement(Finisher::kDeleteAll);
  if (!statement) return Fail(WrapError(*t_, Msg::kQueryDeleteAll, statement.error()));
  DebugPrint(ctx, statement->text, statement->args, ArgsForm::kList);
  auto done = ex.Exec(ctx, statement->text, statement->args);
  if (!done) return Fail(WrapError(*t_, Msg::kQueryDeleteAll, done.error()));
  const Result<int64_t>& affected = done->RowsAffected();
  if (!affected) return Fail(WrapError(*t_, Msg::kDeleteAllRowsAffected, affected.error()));
  return *affected;
}

// Builds or reuses the kHeld statement and prints it for debugging; Query, QueryRow and Exec below
// share it.
Result<BuiltQuery> QueryObject::PrintedHeld(const Context& ctx) {
  BuiltQuery statement = RV_TRY(Statement(Finisher::kHeld));
  DebugPrint(ctx, statement.text, statement.args, ArgsForm::kList);
  return statement;
}

// Hands back the rows unread; the caller owns them.
Result<std::unique_ptr<sql::Rows>> QueryObject::Query(const Context& ctx, sql::Executor& ex) {
  const BuiltQuery statement = RV_TRY(PrintedHeld(ctx));
  return ex.Query(ctx, statement.text, statement.args);
}

Result<std::unique_ptr<sql::Rows>> QueryObject::QueryRow(const Context& ctx, sql::Executor& ex) {
  const BuiltQuery statement = RV_TRY(PrintedHeld(ctx));
  return sql::QueryRow(ex, ctx, statement.text, statement.args);
}

Result<sql::ExecResult> QueryObject::Exec(const Context& ctx, sql::Executor& ex) {
  const BuiltQuery statement = RV_TRY(PrintedHeld(ctx));
  return ex.Exec(ctx, statement.text, statement.args);
}

// Binds the first row into the caller's record. The row is read onto a copy of `record`, so fields
// missing from the result keep their values, then assigned back, which keeps the record's identity
// and the links to it. No after-select hook runs here.
Result<void> QueryObject::Bind(const Context& ctx, sql::Executor& ex, void* record) {
  const BuiltQuery statement = RV_TRY(Statement(Finisher::kHeld));
  auto bound =
      RV_TRY(BindRecords(*t_, ctx, ex, statement.text, statement.args, BoundRows::kFirst, record));
  t_->assign(record, bound.front().get());
  if (q_->loads.empty()) return {};
  void* const records[] = {record};
  return EagerLoad(*t_, ctx, ex, q_->loads, BoundRows::kFirst, records);
}

// Binds every row as a new record and eager-loads them together; unlike All, it runs no
// after-select hooks.
Result<std::vector<std::shared_ptr<void>>> QueryObject::BindAll(const Context& ctx,
                                                                sql::Executor& ex) {
  const BuiltQuery statement = RV_TRY(Statement(Finisher::kHeld));
  auto bound = RV_TRY(BindRecords(*t_, ctx, ex, statement.text, statement.args, BoundRows::kAll));
  if (!q_->loads.empty())
    RV_TRY(EagerLoad(*t_, ctx, ex, q_->loads, BoundRows::kAll, Pointers(bound)));
  return bound;
}

// List operations.

namespace {

// Flattens all key values record by record; two records with keys (a, 1) and (b, 2) give a, 1, b,
// 2.
std::vector<sql::Value> KeysOf(const TableDesc& t, std::span<void* const> records) {
  std::vector<sql::Value> out;
  for (const void* r : records) {
    for (sql::Value& v : KeyValues(t, r)) out.push_back(std::move(v));
  }
  return out;
}

// The records, each key once, in the order of first appearance.
std::vector<void*> DistinctKeys(const TableDesc& t, std::span<void* const> records) {
  // Keys are compared by their parameter text, so two records whose key values give the same text
  // count as one.
  std::vector<void*> out;
  std::set<std::vector<std::optional<std::string>>> seen;
  for (void* r : records) {
    std::vector<std::optional<std::string>> key;
    for (const sql::Value& v : KeyValues(t, r)) key.push_back(sql::ParamText(v));
    // insert(...).second is false for a key already seen, so only the first record with each key
    // is kept.
    if (seen.insert(std::move(key)).second) out.push_back(r);
  }
  return out;
}

// How a list operation sends its records. When the keys and the `fixed`
// other parameters fit in one statement: that one statement, one key
// condition per record. Past the limit, a table of one key column still
// sends one statement, its keys as one array parameter, so the result and
// its atomicity are the one statement's. A table of several key columns
// sends pieces within the limit, each key once over all of them (so that a
// key given twice is read, updated or counted once, as one statement
// does); their results are joined in order, and they are as atomic as the
// executor makes them: in a caller's transaction they commit together.
struct ListPlan {
  // Set only when a single-key table is past the limit; the piece's keys then go as one text
  // array.
  bool as_array = false;
  // Owns the deduplicated pointers that `pieces` view when split, so the plan must outlive any use
  // of its pieces.
  std::vector<void*> distinct;  // the records the pieces view, when split
  std::vector<std::span<void* const>> pieces;
};

// A plan has one piece when fixed + records × keys stays within kMaxStatementParams. Otherwise, a
// table with several key columns is cut into pieces of (limit − fixed) / keys records; with 2 key
// columns and fixed = 3, each piece holds (limit − 3) / 2 records.
ListPlan PlanList(const TableDesc& t, std::span<void* const> records, size_t fixed) {
  ListPlan plan;
  // A table without key columns still counts one parameter per record.
  const size_t keys = std::max<size_t>(t.keys.size(), 1);
  if (fixed + records.size() * keys <= kMaxStatementParams) {
    plan.pieces.push_back(records);
    return plan;
  }
  if (t.keys.size() == 1) {
    plan.as_array = true;
    plan.pieces.push_back(records);
    return plan;
  }
  // Pieces are cut from the deduplicated records, so a key given twice is sent only once across
  // all pieces.
  plan.distinct = DistinctKeys(t, records);
  const std::span<void* const> all = plan.distinct;
  // When fixed alone reaches the limit, room is 0, which keeps the unsigned subtraction from
  // wrapping.
  const size_t room = fixed < kMaxStatementParams ? (kMaxStatementParams - fixed) / keys : 0;
  // A record whose keys alone do not fit goes in one statement, refused by
  // the server as it would be.
  const size_t per = std::max<size_t>(room, 1);
  // The last piece holds the remainder: 7 records with per = 3 give pieces of 3, 3 and 1.
  for (size_t at = 0; at < all.size(); at += per) {
    plan.pieces.push_back(all.subspan(at, std::min(per, all.size() - at)));
  }
  return plan;
}

// The parameters that name the records of one statement of the plan, and
// the form its statement writes them in.
std::vector<sql::Value> PieceKeys(const TableDesc& t, const ListPlan& plan,
                                  std::span<void* const> piece) {
  // A key-condition plan sends every key value of every record in the piece, in record order.
  if (!plan.as_array) return KeysOf(t, piece);
  // An array plan has one key column, so each record gives one text value.
  std::vector<std::string> texts;
  texts.reserve(piece.size());
  // Key columns are never NULL.
  for (const void* r : piece) texts.push_back(sql::ParamText(KeyValues(t, r).front()).value_or(""));
  // The whole piece becomes one parameter, however many records it holds.
  return {sql::Value(sql::TextArrayParam(texts))};
}
// The statement form matches what PieceKeys sent: an array condition, or key conditions for
// piece.size() records.
ListKeys PieceForm(const ListPlan& plan, std::span<void* const> piece) {
  return plan.as_array ? ListKeys::AsArray() : ListKeys(piece.size());
}

}  // namespace

// Sets the columns of `changes` on the given records' rows and returns the summed affected count;
// no hooks run. Empty records give 0 before the changes are checked. The change values count as
// the plan's fixed parameters. A failing piece ends the loop with its error, and pieces already
// run are not undone here.
Result<int64_t> SliceUpdateAll(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                               std::span<void* const> records, const M& changes) {
  if (records.empty()) return 0;
  if (changes.empty()) return Fail(NewError(t, Msg::kUpdateAllNoColumns));
  const std::vector<std::string> names = MapNames(changes);
  if (auto checked = CheckColumns(t, names); !checked) {
    return Fail(WrapError(t, Msg::kSliceUpdateAll, checked.error()));
  }
  const ListPlan plan = PlanList(t, records, changes.size());
  int64_t total = 0;
  for (std::span<void* const> piece : plan.pieces) {
    std::vector<sql::Value> args;
    // Each piece's parameters start with the change values, in the same map order MapNames gave
    // the names, then the piece's keys.
    for (const auto& [name, value] : changes) args.push_back(value);
    for (sql::Value& v : PieceKeys(t, plan, piece)) args.push_back(std::move(v));
    const std::string query = SliceUpdateAllStatement(t, names, PieceForm(plan, piece));
    DebugPrint(ctx, query, args, ArgsForm::kSpaced);
    auto done = ex.Exec(ctx, query, args);
    if (!done) return Fail(WrapError(t, Msg::kSliceUpdateAll, done.error()));
    const Result<int64_t>& affected = done->RowsAffected();
    if (!affected) return Fail(WrapError(t, Msg::kSliceUpdateAllRowsAffected, affected.error()));
    total += *affected;
  }
  return total;
}

// Runs every before-delete hook before any row is deleted, and the after-delete hooks only once
// all pieces succeeded. Both hook passes go over the records as given, duplicates included.
Result<int64_t> SliceDeleteAll(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                               std::span<void* const> records) {
  if (records.empty()) return 0;
  if (HasHooks(t, HookPoint::kBeforeDelete)) {
    for (void* r : records) RV_TRY(RunHooks(t, HookPoint::kBeforeDelete, ctx, ex, r));
  }
  const ListPlan plan = PlanList(t, records, 0);
  int64_t total = 0;
  for (std::span<void* const> piece : plan.pieces) {
    const std::vector<sql::Value> args = PieceKeys(t, plan, piece);
    const std::string query = SliceDeleteAllStatement(t, PieceForm(plan, piece));
    DebugPrint(ctx, query, args, ArgsForm::kList);
    auto done = ex.Exec(ctx, query, args);
    if (!done) return Fail(WrapError(t, Msg::kSliceDeleteAll, done.error()));
    const Result<int64_t>& affected = done->RowsAffected();
    if (!affected) return Fail(WrapError(t, Msg::kDeleteAllRowsAffected, affected.error()));
    total += *affected;
  }
  if (HasHooks(t, HookPoint::kAfterDelete)) {
    for (void* r : records) RV_TRY(RunHooks(t, HookPoint::kAfterDelete, ctx, ex, r));
  }
  return total;
}

// Reads the given records' rows back as new records and leaves the given records unchanged; no
// hooks run. Results are joined piece after piece, each in the order its statement returns, and a
// row that no longer exists is simply absent.
Result<std::vector<std::shared_ptr<void>>> SliceReloadAll(const TableDesc& t, const Context& ctx,
                                                          sql::Executor& ex,
                                                          std::span<void* const> records) {
  if (records.empty()) return std::vector<std::shared_ptr<void>>{};
  const ListPlan plan = PlanList(t, records, 0);
  std::vector<std::shared_ptr<void>> out;
  for (std::span<void* const> piece : plan.pieces) {
    const std::vector<sql::Value> args = PieceKeys(t, plan, piece);
    auto bound = BindRecords(t, ctx, ex, ReloadAllStatement(t, PieceForm(plan, piece)), args,
                             BoundRows::kAll);
    if (!bound) return Fail(WrapError(t, Msg::kReloadAll, bound.error()));
    // The first piece's vector is taken whole; later pieces are appended to it.
    if (out.empty()) {
      out = std::move(*bound);
    } else {
      std::move(bound->begin(), bound->end(), std::back_inserter(out));
    }
  }
  return out;
}

}  // namespace rv::db
