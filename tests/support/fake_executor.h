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

  // The answer to a query text: rows, or an error.
  void Answer(std::string query, Result<Table> result) { answers_[std::move(query)] = result; }

  Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, std::string_view query,
                                           std::span<const sql::Value> args) override;
  Result<int64_t> Exec(const Context& ctx, std::string_view query,
                       std::span<const sql::Value> args) override;
  Result<void> Commit() override { return {}; }
  Result<void> Rollback() override { return {}; }

  const std::vector<Call>& Calls() const { return calls_; }

 private:
  std::map<std::string, Result<Table>, std::less<>> answers_;
  std::vector<Call> calls_;
};

}  // namespace rv::test_support
