// An in-memory executor for tests: answers queries from scripted results
// and records every statement it was given.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "sql/executor.h"

namespace rv::test_support {

class FakeExecutor : public sql::Transaction {
 public:
  using Table = std::vector<std::vector<std::optional<std::string>>>;
  struct Call {
    std::string query;
    std::vector<std::optional<std::string>> args;
  };

  // A scripted answer: named rows and the faults a driver can show while
  // they are read.
  struct Script {
    std::optional<std::vector<std::string>> columns;  // none: ColumnNames fails
    Table rows;
    std::optional<Error> close_error;  // TryClose fails with it
    // Next fails with row_error when asked for row fail_at (0-based).
    std::optional<size_t> fail_at;
    Error row_error;
    // Err fails with after_row_error once row after_row (0-based) is read.
    std::optional<size_t> after_row;
    Error after_row_error;
  };

  // The answer to a query text: rows, or an error.
  void Answer(std::string query, Result<Table> result) {
    if (!result) {
      answers_[std::move(query)] = std::unexpected(result.error());
      return;
    }
    answers_[std::move(query)] = Script{.rows = std::move(*result)};
  }
  void Answer(std::string query, Script script) { answers_[std::move(query)] = std::move(script); }
  // From now on a query without an answer gets no rows instead of failing,
  // for tests that look at what was sent, not at what came back.
  void AnswerTheRestWithNoRows() { rest_ = Script{}; }

  Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, std::string_view query,
                                           std::span<const sql::Value> args) override;
  // The rows-affected read of Exec fails with `error` for the query text
  // (the statement itself is answered as usual).
  void FailRowsAffected(std::string query, Error error) {
    rows_affected_faults_.emplace(std::move(query), std::move(error));
  }
  // Commit fails with `error` from now on.
  void FailCommit(Error error) { commit_fault_ = std::move(error); }

  // Counts the rows of the answer as the rows affected.
  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view query,
                               std::span<const sql::Value> args) override;
  Result<void> Commit() override;
  Result<void> Rollback() override {
    ++rollbacks_;
    return {};
  }
  // Exec of each statement in order, stopping at the first failure.
  Result<void> ExecBatch(const Context& ctx, std::span<const sql::Statement> statements,
                         const sql::BatchCallback& done) override;

  const std::vector<Call>& Calls() const { return calls_; }
  int Commits() const { return commits_; }
  int Rollbacks() const { return rollbacks_; }

 private:
  std::map<std::string, Result<Script>, std::less<>> answers_;
  std::map<std::string, Error, std::less<>> rows_affected_faults_;
  std::optional<Error> commit_fault_;
  std::optional<Script> rest_;  // the answer to unscripted queries, if any
  std::vector<Call> calls_;
  int commits_ = 0;
  int rollbacks_ = 0;
};

// A pool over one FakeExecutor: its own statements and those of every
// transaction it begins are answered and recorded there.
class FakeDatabase : public sql::Database {
 public:
  explicit FakeDatabase(FakeExecutor* executor) : executor_(executor) {}

  Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, std::string_view query,
                                           std::span<const sql::Value> args) override {
    return executor_->Query(ctx, query, args);
  }
  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view query,
                               std::span<const sql::Value> args) override {
    return executor_->Exec(ctx, query, args);
  }
  Result<std::unique_ptr<sql::Transaction>> Begin(const Context& ctx,
                                                  const sql::TxOptions& options) override;
  // The options of every Begin, in order.
  const std::vector<sql::TxOptions>& Begins() const { return begins_; }

 private:
  FakeExecutor* executor_;  // not owned
  std::vector<sql::TxOptions> begins_;
};

}  // namespace rv::test_support
