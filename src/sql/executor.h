// The SQL executor interface: what record code and server modules run
// statements through. The PostgreSQL client implements it over libpq; tests
// use FakeExecutor (tests/support).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rv::sql {

// A statement parameter. Parameters travel in text form; monostate is NULL.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

// The text form of a parameter as the server reads it, or nothing for NULL.
std::optional<std::string> ParamText(const Value& value);

// The rows of a query, read front to back. Column values are in the
// server's text form; nothing means NULL.
class Rows {
 public:
  virtual ~Rows() = default;
  // Advances to the next row: false after the last one. A failure while
  // reading is returned here.
  virtual Result<bool> Next() = 0;
  virtual int ColumnCount() const = 0;
  // Valid until the next call of Next.
  virtual std::optional<std::string_view> Column(int index) const = 0;
  // Releases the result; also done by the destructor.
  virtual void Close() = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                              std::span<const Value> args) = 0;
  // Runs a statement and returns the number of rows it affected.
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view query,
                               std::span<const Value> args) = 0;
};

// A database transaction: an executor whose statements commit together.
class Transaction : public Executor {
 public:
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;
};

// Column readers: "sql: Scan error on column index %d: ..." for values that
// do not convert.
Result<uint64_t> ScanUint64(const Rows& rows, int index);
Result<int64_t> ScanInt64(const Rows& rows, int index);
Result<std::string> ScanText(const Rows& rows, int index);

}  // namespace rv::sql
