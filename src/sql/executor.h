// The SQL executor interface: what record code and server modules run
// statements through. The PostgreSQL client implements it over libpq; tests
// use FakeExecutor (tests/support).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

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
  // The names of the result's columns, in column order, for binding rows to
  // records by name. Rows that cannot tell them fail.
  virtual Result<std::vector<std::string>> ColumnNames() const {
    return Fail("sql: the rows do not name their columns");
  }
  // A failure the rows report right after the current row was read, apart
  // from Next (a driver that reads ahead may know one); none by default.
  virtual Result<void> Err() const { return {}; }
  // Close, reporting a failure to release the result.
  virtual Result<void> TryClose() {
    Close();
    return {};
  }
};

// What a statement did. The rows-affected count is read apart from the
// statement: a driver may run the statement and still fail to tell it.
class ExecResult {
 public:
  explicit ExecResult(Result<int64_t> rows_affected = 0)
      : rows_affected_(std::move(rows_affected)) {}
  const Result<int64_t>& RowsAffected() const { return rows_affected_; }

 private:
  Result<int64_t> rows_affected_;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // The rows may be streamed: a failure part way through comes from Next.
  virtual Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                              std::span<const Value> args) = 0;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                  std::span<const Value> args) = 0;
};

// One statement of a batch.
struct Statement {
  std::string query;
  std::vector<Value> args;
};

// Told, in queue order, that statement `index` of a batch succeeded and how
// many rows it affected. A failure it returns ends the batch.
using BatchCallback = std::function<Result<void>(size_t index, int64_t rows_affected)>;

// A database transaction: an executor whose statements commit together.
class Transaction : public Executor {
 public:
  // Fails when the transaction did not commit, also when the server answers
  // a COMMIT with a rollback (an earlier statement had failed).
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;
  // Runs the statements in order (pipelined where the driver can) and calls
  // `done` for each as its result arrives. The first failure, of a statement
  // or of the callback, is returned; no later callback of the batch runs,
  // and the transaction can then only be rolled back.
  virtual Result<void> ExecBatch(const Context& ctx, std::span<const Statement> statements,
                                 const BatchCallback& done) = 0;
};

enum class Isolation { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  Isolation isolation = Isolation::kDefault;
  bool read_only = false;
};

// A connection pool. Its own statements run on a free connection, so that
// queries can go on while a transaction holds another one.
class Database : public Executor {
 public:
  virtual Result<std::unique_ptr<Transaction>> Begin(const Context& ctx,
                                                     const TxOptions& options) = 0;
};

// The message of the no-rows error (kind ErrorKind::kNoRows).
inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";

// Runs the query and advances to its first row: the rows are positioned on
// it for the column readers. No row gives the no-rows error, unwrapped;
// rows left after the first are not read.
Result<std::unique_ptr<Rows>> QueryRow(Executor& ex, const Context& ctx, std::string_view query,
                                       std::span<const Value> args);

// The column readers' error for a value that does not convert, the value
// quoted as an excerpt: "sql: Scan error on column index %d: converting
// "<value>" to <type>".
Error ScanError(int index, std::string_view text, std::string_view type);
// Column readers: "sql: Scan error on column index %d: ..." for values that
// do not convert.
Result<uint64_t> ScanUint64(const Rows& rows, int index);
Result<int64_t> ScanInt64(const Rows& rows, int index);
Result<std::string> ScanText(const Rows& rows, int index);
// "t"/"true" or "f"/"false", as the server writes a boolean.
Result<bool> ScanBool(const Rows& rows, int index);
// NULL is nothing.
Result<std::optional<std::string>> ScanOptionalText(const Rows& rows, int index);
// A timestamp in the session form the client sets up ("2024-03-01
// 10:20:30.123456+00", ISO date style, UTC); NULL is nothing. Infinite,
// BC and five-digit-year values are scan errors.
Result<std::optional<Time>> ScanOptionalTime(const Rows& rows, int index);
// A one-dimensional text array in its text form ({a,"b c",""}); NULL is
// nothing. A NULL element is a scan error.
Result<std::optional<std::vector<std::string>>> ScanTextArray(const Rows& rows, int index);
// The elements of a one-dimensional text array's text form, a NULL element
// (unquoted NULL in any case) as nothing; nothing for any other text.
std::optional<std::vector<std::optional<std::string>>> ParseTextArrayElements(
    std::string_view text);
// The other way: a text array parameter in the server's input form
// (`{"a\"b","c\\d"}`: every element quoted, `"` and `\` escaped), for
// texts and text views alike.
template <typename Texts>
std::string TextArrayParam(const Texts& elements) {
  std::string out = "{";
  for (const auto& element : elements) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    for (const char c : element) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace rv::sql
