// The operation family written once over table descriptions: binding rows
// to records, the single-record operations, query objects and the list
// operations. Records are reached as `void*` of the table's record type;
// the generated members of each table are one-line forwards to these
// functions that cast at the edge.
//
// Every operation runs its statements on the executor it is given, with
// the request context, and opens no transaction. Statement caches are
// looked up under their read lock, and an entry is stored under the write
// lock only after its statement succeeded; no lock is held while the
// database is called.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/db/columns.h"
#include "server/db/query.h"
#include "server/db/record.h"
#include "sql/executor.h"

namespace rv::db {

// A result that an operation returns together with an error: a record
// whose after-select hook failed, the rows an update changed before its
// after-update hook failed.
template <typename T>
struct Outcome {
  T value{};
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Sends the statement as a query (printed when debugging is on) and reads
// its rows into new records of the table, matching result columns to
// fields by name; result columns without a field are skipped and fields
// without a column keep their zero. With BoundRows::kFirst only the first
// row is bound (the rest are read past) and no row gives the no-rows error,
// unwrapped; with `base` too, that row is read into a copy of the record at `base`,
// whose fields without a column keep its values. Failures carry the
// binding texts ("bind failed to execute query", "bind failed to get
// column names", "failed to bind pointers to obj", "failed to clean up rows
// in bind", "error from rows in bind", "error on rows.Close after bind
// error: ...").
Result<std::vector<std::shared_ptr<void>>> BindRecords(const TableDesc& t, const Context& ctx,
                                                       sql::Executor& ex, std::string_view query,
                                                       std::span<const sql::Value> args,
                                                       BoundRows bound, const void* base = nullptr);

// The field index bound to each result column by name; nothing for a
// column without a field.
std::vector<std::optional<int>> ResultFields(const TableDesc& t,
                                             std::span<const std::string> names);
// The current row read into a new record of the table through those
// fields (a copy of the record at `base` when given); a value that does not
// fit fails with "failed to bind pointers to obj".
Result<std::shared_ptr<void>> BindRow(const TableDesc& t, const sql::Rows& rows,
                                      std::span<const std::optional<int>> fields,
                                      const void* base = nullptr);

// The statement parameters of the record's key columns, in keyColumns
// order.
std::vector<sql::Value> KeyValues(const TableDesc& t, const void* record);

// The record with `key`; `columns` empty selects every column, else the
// given ones (other fields stay zero): description columns (`Rec::col::*`)
// or, by the identifier-path rule, literal or UnsafeRaw expressions. No
// row: the no-rows error itself. An after-select hook failure comes with
// the record.
Outcome<std::shared_ptr<void>> FindRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                                          const sql::Value& key,
                                          std::span<const SqlFragment> columns);
// Inserts the record and reads the columns the database filled back into
// it. `record` may be null (refused with the table's message).
Result<void> InsertRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex, void* record,
                          const ColumnChoice& columns);
// Updates the record's row by its key; the rows affected come with an
// after-update hook failure.
Outcome<int64_t> UpdateRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                              void* record, const ColumnChoice& columns);
// Inserts the record or, on a conflict, updates it (update_on_conflict) or
// leaves the row as it is.
Result<void> UpsertRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex, void* record,
                          bool update_on_conflict, std::span<const std::string> conflict,
                          const ColumnChoice& update, const ColumnChoice& insert,
                          std::span<const UpsertOptionFunc> options);
Result<int64_t> DeleteRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                             void* record);
// Replaces the whole record (its loaded relations too) by its row; any
// failure is FindRecord's, unchanged, and leaves the record as it was.
Result<void> ReloadRecord(const TableDesc& t, const Context& ctx, sql::Executor& ex, void* record);
Result<bool> RecordExists(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                          const sql::Value& key);

// A query object: one query on one table, run by one finisher. A second
// run of the same finisher sends the statement of the first run again
// (UpdateAll with another change map builds its statement again, as the
// statement holds the map's values); a different finisher fails with its
// message wrapping "query object already run" and sends nothing.
class QueryObject {
 public:
  explicit QueryObject(const TableDesc& t) : t_(&t) {}  // holds no query
  QueryObject(const TableDesc& t, db::Query q) : t_(&t), q_(std::move(q)) {}

  // Limit 1, the first row bound; no row gives the no-rows error itself;
  // an after-select hook failure comes with the record.
  Outcome<std::shared_ptr<void>> One(const Context& ctx, sql::Executor& ex);
  // Every row; the first after-select hook failure comes with the list.
  Outcome<std::vector<std::shared_ptr<void>>> All(const Context& ctx, sql::Executor& ex);
  Result<int64_t> Count(const Context& ctx, sql::Executor& ex);
  Result<bool> Exists(const Context& ctx, sql::Executor& ex);
  // Sets the columns of M on every row the query selects; an empty M and
  // unknown columns are refused before anything is sent. No hook runs.
  Result<int64_t> UpdateAll(const Context& ctx, sql::Executor& ex, const M& changes);
  Result<int64_t> DeleteAll(const Context& ctx, sql::Executor& ex);

  // The held query's own operations: its statement as the query stands,
  // printed when debugging is on, with the database's failures as they
  // come and no hook run. They count as one finisher with All, which also
  // runs the query unchanged.
  Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, sql::Executor& ex);
  // Positioned on the first row; no row gives the no-rows error itself.
  Result<std::unique_ptr<sql::Rows>> QueryRow(const Context& ctx, sql::Executor& ex);
  Result<sql::ExecResult> Exec(const Context& ctx, sql::Executor& ex);
  // The first row read into the caller's record: fields without a result
  // column keep their values, and a binding failure (no row included)
  // leaves the record as it was. The query's load modifiers then load
  // their relations for it; a load failure comes after the fields were
  // read.
  Result<void> Bind(const Context& ctx, sql::Executor& ex, void* record);
  // Every row, as new records in row order, the load modifiers' relations
  // loaded; the typed front end puts them in the caller's list.
  Result<std::vector<std::shared_ptr<void>>> BindAll(const Context& ctx, sql::Executor& ex);

  // The query, for callers that add to it before a finisher runs; nullptr
  // when there is none.
  db::Query* query() { return q_ ? &*q_ : nullptr; }

 private:
  // What a finisher does to the query before it is built; All and the
  // held query's own operations leave it as it is.
  enum class Finisher { kOne, kHeld, kCount, kExists, kUpdateAll, kDeleteAll };
  // The statement of this run: built from the query on the first run, the
  // first run's again for the same finisher, refused for another one.
  Result<BuiltQuery> Statement(Finisher f);
  // The held query's statement, printed when debugging is on, for the
  // operations that send it straight to the executor.
  Result<BuiltQuery> PrintedHeld(const Context& ctx);

  const TableDesc* t_ = nullptr;
  std::optional<db::Query> q_;
  std::optional<Finisher> ran_;
  BuiltQuery built_;
};

// The list operations, over the records of a list in order.
Result<int64_t> SliceUpdateAll(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                               std::span<void* const> records, const M& changes);
Result<int64_t> SliceDeleteAll(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                               std::span<void* const> records);
// The rows of the records' keys, in the order the database returns them
// (a key given twice gives one record, a deleted row none). Nothing is sent
// for an empty list, which gives an empty result.
Result<std::vector<std::shared_ptr<void>>> SliceReloadAll(const TableDesc& t, const Context& ctx,
                                                          sql::Executor& ex,
                                                          std::span<void* const> records);

// Helpers of the typed members.
template <typename Rec>
Outcome<std::shared_ptr<Rec>> Typed(Outcome<std::shared_ptr<void>> o) {
  return {std::static_pointer_cast<Rec>(std::move(o.value)), std::move(o.error)};
}
template <typename Rec>
std::vector<std::shared_ptr<Rec>> TypedList(std::vector<std::shared_ptr<void>> list) {
  std::vector<std::shared_ptr<Rec>> out;
  out.reserve(list.size());
  for (auto& p : list) out.push_back(std::static_pointer_cast<Rec>(std::move(p)));
  return out;
}
template <typename Rec>
Outcome<std::vector<std::shared_ptr<Rec>>> Typed(Outcome<std::vector<std::shared_ptr<void>>> o) {
  return {TypedList<Rec>(std::move(o.value)), std::move(o.error)};
}
// Puts bound records in the caller's list, which a failure leaves as it
// was.
template <typename Rec>
Result<void> AssignList(Result<std::vector<std::shared_ptr<void>>> found,
                        std::vector<std::shared_ptr<Rec>>& list) {
  if (!found) return Fail(found.error());
  list = TypedList<Rec>(std::move(*found));
  return {};
}
template <typename Rec>
std::vector<void*> Pointers(const std::vector<std::shared_ptr<Rec>>& list) {
  std::vector<void*> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(p.get());
  return out;
}

}  // namespace rv::db
