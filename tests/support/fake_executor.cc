/*
 * Implements the scripted executor: Query records each call with its arguments as parameter text,
 * looks the exact query text up among the answers and hands out a fresh TableRows over a copy of
 * the script, whose Next, Err and TryClose replay the scripted faults. Exec and ExecBatch are
 * built on Query, counting the rows of an answer as the rows affected. FakeDatabase's transactions
 * forward every call to the same executor, so statements, commits and rollbacks from the pool and
 * all its transactions land in one record.
 */
#include "support/fake_executor.h"

#include "base/format.h"

namespace rv::test_support {
namespace {

class TableRows final : public sql::Rows {
 public:
  explicit TableRows(FakeExecutor::Script script)
      : script_(std::move(script)), table_(script_.rows) {}
  Result<bool> Next() override {
    // A closed reader reports the end of the rows, even with rows or faults left.
    if (closed_) return false;
    // Checked before the end of the rows, so fail_at equal to the row count fails the call after
    // the last row instead of reporting the end; with two rows and fail_at 1, the first Next gives
    // true and the second the error.
    if (script_.fail_at && next_ == *script_.fail_at) return Fail(script_.row_error);
    if (next_ >= table_.size()) return false;
    current_ = next_++;
    return true;
  }
  Result<std::vector<std::string>> ColumnNames() const override {
    if (!script_.columns) return sql::Rows::ColumnNames();
    return *script_.columns;
  }
  Result<void> Err() const override {
    // Fails only while next_ sits just past after_row: with two rows and after_row 0, Err fails
    // after the first Next and passes again after the second; with after_row 1 it keeps failing
    // once the rows are used up, since the final Next leaves next_ where it was.
    if (script_.after_row && next_ == *script_.after_row + 1) return Fail(script_.after_row_error);
    return {};
  }
  Result<void> TryClose() override {
    Close();
    if (script_.close_error) return Fail(*script_.close_error);
    return {};
  }
  int ColumnCount() const override {
    if (script_.columns) return static_cast<int>(script_.columns->size());
    // Without scripted names the width of the first row is the count, and a script without rows
    // has none.
    return table_.empty() ? 0 : static_cast<int>(table_.front().size());
  }
  std::optional<std::string_view> Column(int index) const override {
    // Reads the row last returned by Next, or row 0 before any Next; at() throws for a row or
    // column outside the table.
    const auto& cell = table_.at(current_).at(index);
    if (!cell) return std::nullopt;
    return std::string_view(*cell);
  }
  void Close() override { closed_ = true; }

 private:
  FakeExecutor::Script script_;
  const FakeExecutor::Table& table_;
  size_t next_ = 0, current_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<sql::Rows>> FakeExecutor::Query(const Context&, std::string_view query,
                                                       std::span<const sql::Value> args) {
  // The call is recorded before the answer is looked up, so queries that fail are in Calls as
  // well.
  Call call{std::string(query), {}};
  for (const sql::Value& v : args) call.args.push_back(sql::ParamText(v));
  calls_.push_back(std::move(call));
  auto it = answers_.find(query);
  if (it == answers_.end() && rest_) {
    // Each Query gets its own reader over a copy of the script, so one answer can be read any
    // number of times.
    return std::unique_ptr<sql::Rows>(std::make_unique<TableRows>(*rest_));
  }
  if (it == answers_.end()) return Fail(Errorf("fake executor: no answer for %q", query));
  // A scripted error fails the Query itself, before any rows exist.
  if (!it->second) return Fail(it->second.error());
  return std::unique_ptr<sql::Rows>(std::make_unique<TableRows>(*it->second));
}

Result<sql::ExecResult> FakeExecutor::Exec(const Context& ctx, std::string_view query,
                                           std::span<const sql::Value> args) {
  auto rows = RV_TRY(Query(ctx, query, args));
  // Every row is read, so an answer of three rows gives three rows affected; a failing Next ends
  // Exec with that error.
  int64_t n = 0;
  while (RV_TRY(rows->Next())) ++n;
  if (auto it = rows_affected_faults_.find(query); it != rows_affected_faults_.end()) {
    // The statement itself still succeeds; only RowsAffected on the returned result fails.
    return sql::ExecResult(std::unexpected(it->second));
  }
  return sql::ExecResult(n);
}

Result<void> FakeExecutor::Commit() {
  // Checked before counting, so a failed commit leaves Commits unchanged.
  if (commit_fault_) return Fail(*commit_fault_);
  ++commits_;
  return {};
}

Result<void> FakeExecutor::ExecBatch(const Context& ctx, std::span<const sql::Statement> statements,
                                     const sql::BatchCallback& done) {
  for (size_t i = 0; i < statements.size(); ++i) {
    // Statements after one that fails, in Exec, in RowsAffected or in the callback, are never sent
    // and so never recorded.
    const sql::ExecResult result = RV_TRY(Exec(ctx, statements[i].query, statements[i].args));
    const int64_t affected = RV_TRY(result.RowsAffected());
    RV_TRY(done(i, affected));
  }
  return {};
}

namespace {

// A transaction of a FakeDatabase: everything goes to the shared executor.
class ForwardingTransaction final : public sql::Transaction {
 public:
  explicit ForwardingTransaction(FakeExecutor* executor) : executor_(executor) {}
  Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, std::string_view query,
                                           std::span<const sql::Value> args) override {
    return executor_->Query(ctx, query, args);
  }
  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view query,
                               std::span<const sql::Value> args) override {
    return executor_->Exec(ctx, query, args);
  }
  Result<void> Commit() override { return executor_->Commit(); }
  Result<void> Rollback() override { return executor_->Rollback(); }
  Result<void> ExecBatch(const Context& ctx, std::span<const sql::Statement> statements,
                         const sql::BatchCallback& done) override {
    return executor_->ExecBatch(ctx, statements, done);
  }

 private:
  FakeExecutor* executor_;
};

}  // namespace

Result<std::unique_ptr<sql::Transaction>> FakeDatabase::Begin(const Context&,
                                                              const sql::TxOptions& options) {
  // Every transaction begun shares this executor, so its statements, commits and rollbacks count
  // together with the pool's.
  begins_.push_back(options);
  return std::unique_ptr<sql::Transaction>(std::make_unique<ForwardingTransaction>(executor_));
}

}  // namespace rv::test_support
