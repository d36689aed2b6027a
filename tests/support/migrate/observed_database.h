// Test helper: a pool over another that makes a query's rows fail part way
// through (a server error or a lost connection while streaming), runs an
// action while a query's rows are held open, records the size of every
// statement batch sent through its transactions and what was asked of the
// database.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/executor.h"

namespace rv::migrate {

class ObservedDatabase : public sql::Database {
 public:
  explicit ObservedDatabase(sql::Database* inner) : inner_(inner) {}

  // Next fails with error where it would have yielded row `row` (counted
  // from 0) of the query text, on the pool and in transactions alike.
  void FailRowsAt(std::string query, size_t row, Error error) {
    faults_[std::move(query)] = {row, std::move(error), nullptr};
  }
  // Runs action where Next would yield row `row` of the query text, then
  // goes on reading.
  void RunAtRow(std::string query, size_t row, std::function<void()> action) {
    faults_[std::move(query)] = {row, std::nullopt, std::move(action)};
  }
  // The number of statements of each ExecBatch, in order.
  const std::vector<size_t>& BatchSizes() const { return batch_sizes_; }
  // Every query and statement text sent, in order, with "BEGIN" for each
  // transaction begun.
  const std::vector<std::string>& Sent() const { return sent_; }

  Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, std::string_view query,
                                           std::span<const sql::Value> args) override {
    sent_.emplace_back(query);
    return Wrap(query, inner_->Query(ctx, query, args));
  }
  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view query,
                               std::span<const sql::Value> args) override {
    sent_.emplace_back(query);
    return inner_->Exec(ctx, query, args);
  }
  Result<std::unique_ptr<sql::Transaction>> Begin(const Context& ctx,
                                                  const sql::TxOptions& options) override {
    sent_.emplace_back("BEGIN");
    std::unique_ptr<sql::Transaction> tx = RV_TRY(inner_->Begin(ctx, options));
    return std::unique_ptr<sql::Transaction>(std::make_unique<Tx>(this, std::move(tx)));
  }

 private:
  struct Fault {
    size_t row;
    std::optional<Error> error;
    std::function<void()> action;
  };

  class FailingRows final : public sql::Rows {
   public:
    FailingRows(std::unique_ptr<sql::Rows> inner, Fault fault)
        : inner_(std::move(inner)), fault_(std::move(fault)) {}
    Result<bool> Next() override {
      if (read_ == fault_.row && fault_.error) return Fail(*fault_.error);
      if (read_ == fault_.row && fault_.action) fault_.action();
      ++read_;
      return inner_->Next();
    }
    int ColumnCount() const override { return inner_->ColumnCount(); }
    std::optional<std::string_view> Column(int index) const override {
      return inner_->Column(index);
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<sql::Rows> inner_;
    Fault fault_;
    size_t read_ = 0;
  };

  class Tx final : public sql::Transaction {
   public:
    Tx(ObservedDatabase* db, std::unique_ptr<sql::Transaction> inner)
        : db_(db), inner_(std::move(inner)) {}
    Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, std::string_view query,
                                             std::span<const sql::Value> args) override {
      db_->sent_.emplace_back(query);
      return db_->Wrap(query, inner_->Query(ctx, query, args));
    }
    Result<sql::ExecResult> Exec(const Context& ctx, std::string_view query,
                                 std::span<const sql::Value> args) override {
      db_->sent_.emplace_back(query);
      return inner_->Exec(ctx, query, args);
    }
    Result<void> Commit() override { return inner_->Commit(); }
    Result<void> Rollback() override { return inner_->Rollback(); }
    Result<void> ExecBatch(const Context& ctx, std::span<const sql::Statement> statements,
                           const sql::BatchCallback& done) override {
      db_->batch_sizes_.push_back(statements.size());
      for (const sql::Statement& statement : statements) db_->sent_.push_back(statement.query);
      return inner_->ExecBatch(ctx, statements, done);
    }

   private:
    ObservedDatabase* db_;
    std::unique_ptr<sql::Transaction> inner_;
  };

  Result<std::unique_ptr<sql::Rows>> Wrap(std::string_view query,
                                          Result<std::unique_ptr<sql::Rows>> rows) {
    if (!rows) return rows;
    auto it = faults_.find(query);
    if (it == faults_.end()) return rows;
    return std::unique_ptr<sql::Rows>(std::make_unique<FailingRows>(*std::move(rows), it->second));
  }

  sql::Database* inner_;
  std::map<std::string, Fault, std::less<>> faults_;
  std::vector<size_t> batch_sizes_;
  std::vector<std::string> sent_;
};

}  // namespace rv::migrate
