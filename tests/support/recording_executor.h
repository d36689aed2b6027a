// An executor for tests against a real database: records each statement
// and its arguments, then runs it on the executor it wraps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor.h"

namespace rv::test_support {

// Records each statement, its arguments and whether it was sent as a
// statement without rows (Exec), then runs it on the database.
class Recording : public sql::Executor {
 public:
  explicit Recording(sql::Executor& inner) : inner_(inner) {}
  struct Call {
    std::string query;
    std::vector<std::optional<std::string>> args;
    bool exec = false;
  };
  Result<std::unique_ptr<sql::Rows>> Query(const Context& ctx, std::string_view query,
                                           std::span<const sql::Value> args) override {
    Note(query, args, false);
    return inner_.Query(ctx, query, args);
  }
  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view query,
                               std::span<const sql::Value> args) override {
    Note(query, args, true);
    return inner_.Exec(ctx, query, args);
  }
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.query);
    return out;
  }
  std::vector<Call> calls;

 private:
  void Note(std::string_view query, std::span<const sql::Value> args, bool exec) {
    Call c{std::string(query), {}, exec};
    for (const sql::Value& v : args) c.args.push_back(sql::ParamText(v));
    calls.push_back(std::move(c));
  }
  sql::Executor& inner_;
};

}  // namespace rv::test_support
