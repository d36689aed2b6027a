#include "sql/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sql/lease.h"

namespace rv::sql {
namespace {

// How many virtual-machine steps pass between two looks at the context.
constexpr int kProgressSteps = 1000;
// A statement that finds the file locked by another connection retries for
// this long, in steps of kBusyWait, before failing with SQLITE_BUSY.
constexpr auto kBusyTimeout = std::chrono::seconds(5);
constexpr auto kBusyWait = std::chrono::milliseconds(5);

// One connection, and the context of the call running on it (for the
// progress and busy handlers, which SQLite calls in the middle of a step).
struct Conn {
  sqlite3* db = nullptr;
  const Context* ctx = nullptr;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { sqlite3_close_v2(db); }
};
using ConnPtr = std::unique_ptr<Conn>;

// Makes `ctx` the connection's running context for one call.
class Running {
 public:
  Running(Conn& conn, const Context& ctx) : conn_(conn) { conn_.ctx = &ctx; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { conn_.ctx = nullptr; }

 private:
  Conn& conn_;
};

int OnProgress(void* data) {
  const Conn* conn = static_cast<const Conn*>(data);
  return conn->ctx != nullptr && conn->ctx->Done() ? 1 : 0;
}

int OnBusy(void* data, int tries) {
  const Conn* conn = static_cast<const Conn*>(data);
  if (conn->ctx != nullptr && conn->ctx->Done()) return 0;
  if (tries * kBusyWait >= kBusyTimeout) return 0;
  std::this_thread::sleep_for(kBusyWait);
  return 1;
}

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// SQLite's failure on `db`: its message, its extended result code as code.
Error SqliteError(sqlite3* db) {
  Error e(sqlite3_errmsg(db));
  e.WithCode(std::to_string(sqlite3_extended_errcode(db)));
  return e;
}

// The failure of a step or prepare that returned `rc`: the context's error
// when the context ended it (an interrupt, or a lock wait given up).
Error CallError(const Conn& conn, const Context& ctx, int rc) {
  const int primary = rc & 0xff;
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx.Done()) return *ctx.Err();
  return SqliteError(conn.db);
}

Error TxDone() { return Error("sql: transaction has already been committed or rolled back"); }

// Binds `args` to the statement's placeholders: `?` and `?N` by their
// index, `$N` by N.
Result<void> Bind(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> args) {
  const int count = sqlite3_bind_parameter_count(stmt);
  std::vector<size_t> numbers;
  size_t needed = 0;
  for (int slot = 1; slot <= count; ++slot) {
    size_t number = static_cast<size_t>(slot);
    if (const char* name = sqlite3_bind_parameter_name(stmt, slot); name && name[0] != '?') {
      const std::string_view n(name);
      const std::string_view digits = n.substr(1);
      const bool numbered =
          n[0] == '$' && !digits.empty() && digits.size() < 10 && digits[0] != '0' &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!numbered) {
        return Fail(Errorf("sql: placeholder %q is not supported (use ?, ?N or $N)", n));
      }
      number = std::stoul(std::string(digits));
    }
    numbers.push_back(number);
    needed = std::max(needed, number);
  }
  if (needed != args.size()) {
    return Fail(Errorf("sql: expected %d arguments, got %d", needed, args.size()));
  }
  for (int slot = 1; slot <= count; ++slot) {
    const std::optional<std::string> text = ParamText(args[numbers[slot - 1] - 1]);
    const int rc = text ? sqlite3_bind_text64(stmt, slot, text->data(), text->size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8)
                        : sqlite3_bind_null(stmt, slot);
    if (rc != SQLITE_OK) return Fail(SqliteError(db));
  }
  return {};
}

// Compiles the one statement of `query` and binds its arguments.
Result<StmtPtr> Prepare(Conn& conn, const Context& ctx, std::string_view query,
                        std::span<const Value> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (query.find('\0') != std::string_view::npos) {
    return Fail("sql: the statement text holds a NUL byte");
  }
  if (query.size() > static_cast<size_t>(INT_MAX)) return Fail("sql: the statement is too long");
  Running running(conn, ctx);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.db, query.data(), static_cast<int>(query.size()), &raw, &tail);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return Fail(CallError(conn, ctx, rc));
  if (!stmt) return Fail("sql: the statement text holds no statement");
  // What follows the statement may be blanks and comments only.
  const std::string_view rest(tail, query.data() + query.size() - tail);
  sqlite3_stmt* next = nullptr;
  rc = sqlite3_prepare_v2(conn.db, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
  StmtPtr second(next);
  if (rc != SQLITE_OK || second)
    return Fail("sql: the statement text holds more than one statement");
  RV_TRY(Bind(conn.db, stmt.get(), args));
  return stmt;
}

// Steps the statement once: true on a row, false when it is done.
Result<bool> Step(Conn& conn, const Context& ctx, sqlite3_stmt* stmt) {
  Running running(conn, ctx);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(CallError(conn, ctx, rc));
}

// Runs one statement to its end, rows discarded, and gives the rows it
// changed itself: sqlite3_changes keeps the count of the last statement
// that changed rows, so a statement that changed none reads 0.
Result<int64_t> RunToEnd(Conn& conn, const Context& ctx, std::string_view query,
                         std::span<const Value> args) {
  StmtPtr stmt = RV_TRY(Prepare(conn, ctx, query, args));
  const int64_t before = sqlite3_total_changes64(conn.db);
  while (RV_TRY(Step(conn, ctx, stmt.get()))) {
  }
  return sqlite3_total_changes64(conn.db) == before ? 0 : sqlite3_changes64(conn.db);
}

// The connections of one database that are not lent out.
class Pool {
 public:
  explicit Pool(std::string dsn) : dsn_(std::move(dsn)) {}

  // Opens the first connection and learns whether the database has a file.
  Result<ConnPtr> OpenFirst() {
    ConnPtr conn = RV_TRY(Connect());
    const char* file = sqlite3_db_filename(conn->db, "main");
    single_ = file == nullptr || *file == '\0';
    return conn;
  }

  // An idle connection, else a new one; a database without a file has only
  // its first.
  Result<ConnPtr> Acquire(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        ConnPtr conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      if (single_) {
        return Fail(
            "sql: the database has no file, and its one connection is in use by a transaction "
            "or by rows still open");
      }
    }
    return Connect();
  }

  // Takes a connection back, rolling back a transaction left open on it;
  // closes it when that fails.
  void Release(ConnPtr conn) {
    if (!sqlite3_get_autocommit(conn->db)) {
      (void)RunToEnd(*conn, Context::Background(), "ROLLBACK", {});
    }
    if (!sqlite3_get_autocommit(conn->db)) return;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }

 private:
  Result<ConnPtr> Connect() {
    auto conn = std::make_unique<Conn>();
    const int rc = sqlite3_open_v2(
        dsn_.c_str(), &conn->db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      Error cause = conn->db ? SqliteError(conn->db) : Error(sqlite3_errstr(rc));
      return Fail(Errorf("sqlite3: failed to open %q: %w", dsn_, cause));
    }
    sqlite3_extended_result_codes(conn->db, 1);
    sqlite3_progress_handler(conn->db, kProgressSteps, &OnProgress, conn.get());
    sqlite3_busy_handler(conn->db, &OnBusy, conn.get());
    return conn;
  }

  const std::string dsn_;
  std::mutex mu_;
  std::vector<ConnPtr> idle_;
  bool single_ = false;  // set before the pool is shared
};

using Lease = sql::Lease<Pool, ConnPtr>;

// Rows stepped one at a time. The first step is taken by the query, so that
// a failing statement fails there; `finish` runs once, after the statement
// is released.
class SqliteRows final : public Rows {
 public:
  SqliteRows(Conn& conn, Context ctx, StmtPtr stmt, bool first_row, std::function<void()> finish)
      : conn_(conn),
        ctx_(std::move(ctx)),
        stmt_(std::move(stmt)),
        first_row_(first_row),
        finish_(std::move(finish)) {}
  ~SqliteRows() override { Close(); }

  Result<bool> Next() override {
    on_row_ = false;
    if (!stmt_ || done_) return false;
    if (first_) {
      first_ = false;
      on_row_ = first_row_;
      done_ = !first_row_;
      return on_row_;
    }
    auto row = Step(conn_, ctx_, stmt_.get());
    done_ = !row || !*row;
    on_row_ = row && *row;
    return row;
  }

  int ColumnCount() const override { return stmt_ ? sqlite3_column_count(stmt_.get()) : 0; }

  std::optional<std::string_view> Column(int index) const override {
    if (!on_row_ || index < 0 || index >= ColumnCount()) return std::nullopt;
    if (sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
    const int size = sqlite3_column_bytes(stmt_.get(), index);
    return std::string_view(text ? text : "", static_cast<size_t>(size));
  }

  Result<std::vector<std::string>> ColumnNames() const override {
    if (!stmt_) return Fail("sql: Rows are closed");
    std::vector<std::string> names;
    for (int i = 0; i < ColumnCount(); ++i) names.emplace_back(sqlite3_column_name(stmt_.get(), i));
    return names;
  }

  void Close() override {
    if (!stmt_) return;
    on_row_ = false;
    stmt_.reset();
    finish_();
  }

 private:
  Conn& conn_;
  const Context ctx_;
  StmtPtr stmt_;
  const bool first_row_;
  std::function<void()> finish_;
  bool first_ = true, done_ = false, on_row_ = false;
};

// Prepares the query and takes its first step.
Result<std::pair<StmtPtr, bool>> StartQuery(Conn& conn, const Context& ctx, std::string_view query,
                                            std::span<const Value> args) {
  StmtPtr stmt = RV_TRY(Prepare(conn, ctx, query, args));
  const bool row = RV_TRY(Step(conn, ctx, stmt.get()));
  return std::pair{std::move(stmt), row};
}

struct TxState {
  explicit TxState(std::unique_ptr<Lease> l, bool ro) : lease(std::move(l)), read_only(ro) {}
  std::unique_ptr<Lease> lease;
  const bool read_only;
  bool done = false, rows_open = false, failed_batch = false;

  // Gives the connection back with the read-only switch off; the pool rolls
  // back what was not committed.
  void Finish() {
    if (read_only) {
      (void)RunToEnd(*lease->get(), Context::Background(), "PRAGMA query_only = OFF", {});
    }
    lease->Return();
  }
};

class SqliteTransaction final : public Transaction {
 public:
  explicit SqliteTransaction(std::shared_ptr<TxState> state) : state_(std::move(state)) {}

  ~SqliteTransaction() override {
    if (state_->done) return;
    state_->done = true;
    // Rows still open hold the statement: they end the transaction.
    if (!state_->rows_open) state_->Finish();
  }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                      std::span<const Value> args) override {
    RV_TRY(Usable());
    Conn& conn = *state_->lease->get();
    auto [stmt, row] = RV_TRY(StartQuery(conn, ctx, query, args));
    state_->rows_open = true;
    return std::unique_ptr<Rows>(
        std::make_unique<SqliteRows>(conn, ctx, std::move(stmt), row, [state = state_] {
          state->rows_open = false;
          if (state->done) state->Finish();  // the transaction was dropped
        }));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                          std::span<const Value> args) override {
    RV_TRY(Usable());
    return ExecResult(RV_TRY(RunToEnd(*state_->lease->get(), ctx, query, args)));
  }

  Result<void> Commit() override {
    RV_TRY(Open());
    if (state_->failed_batch) {
      End();
      return Fail("commit unexpectedly resulted in rollback");
    }
    auto result = RunToEnd(*state_->lease->get(), Context::Background(), "COMMIT", {});
    End();  // a COMMIT that failed leaves the transaction open: it is rolled back
    if (!result) return Fail(result.error());
    return {};
  }

  Result<void> Rollback() override {
    RV_TRY(Open());
    auto result = RunToEnd(*state_->lease->get(), Context::Background(), "ROLLBACK", {});
    End();
    if (!result) return Fail(result.error());
    return {};
  }

  Result<void> ExecBatch(const Context& ctx, std::span<const Statement> statements,
                         const BatchCallback& done) override {
    RV_TRY(Usable());
    for (size_t i = 0; i < statements.size(); ++i) {
      auto changed = RunToEnd(*state_->lease->get(), ctx, statements[i].query, statements[i].args);
      Result<void> told = changed ? done(i, *changed) : Fail(changed.error());
      if (!told) {
        state_->failed_batch = true;
        return told;
      }
    }
    return {};
  }

 private:
  Result<void> Open() const {
    if (state_->done) return Fail(TxDone());
    if (state_->rows_open) {
      return Fail("sql: the rows of an earlier query of the transaction are still open");
    }
    return {};
  }

  Result<void> Usable() const {
    RV_TRY(Open());
    if (state_->failed_batch) {
      return Fail("sql: a statement batch of the transaction failed: it can only be rolled back");
    }
    return {};
  }

  void End() {
    state_->done = true;
    state_->Finish();
  }

  std::shared_ptr<TxState> state_;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                      std::span<const Value> args) override {
    std::shared_ptr<Lease> lease = RV_TRY(Lend(ctx));
    Conn& conn = *lease->get();
    auto [stmt, row] = RV_TRY(StartQuery(conn, ctx, query, args));
    return std::unique_ptr<Rows>(std::make_unique<SqliteRows>(
        conn, ctx, std::move(stmt), row, [lease = std::move(lease)] { lease->Return(); }));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                          std::span<const Value> args) override {
    auto lease = RV_TRY(Lend(ctx));
    return ExecResult(RV_TRY(RunToEnd(*lease->get(), ctx, query, args)));
  }

  // SQLite's transactions are serializable, which meets every isolation
  // level; read-only is the connection's query_only switch, on until the
  // transaction ends.
  Result<std::unique_ptr<Transaction>> Begin(const Context& ctx,
                                             const TxOptions& options) override {
    auto lease = RV_TRY(Lend(ctx));
    static_cast<void>(RV_TRY(RunToEnd(*lease->get(), ctx, "BEGIN", {})));
    if (options.read_only)
      static_cast<void>(RV_TRY(RunToEnd(*lease->get(), ctx, "PRAGMA query_only = ON", {})));
    return std::unique_ptr<Transaction>(std::make_unique<SqliteTransaction>(
        std::make_shared<TxState>(std::move(lease), options.read_only)));
  }

 private:
  Result<std::unique_ptr<Lease>> Lend(const Context& ctx) {
    ConnPtr conn = RV_TRY(pool_->Acquire(ctx));
    return std::make_unique<Lease>(pool_, std::move(conn));
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

Result<std::unique_ptr<Database>> OpenSqlite(const Context& ctx, std::string_view dsn) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (dsn.find('\0') != std::string_view::npos) {
    return Fail(Errorf("sqlite3: failed to open %q: %w", dsn,
                       Error("the data-source text holds a NUL byte")));
  }
  auto pool = std::make_shared<Pool>(std::string(dsn));
  ConnPtr first = RV_TRY(pool->OpenFirst());
  pool->Release(std::move(first));
  return std::unique_ptr<Database>(std::make_unique<SqliteDatabase>(std::move(pool)));
}

}  // namespace rv::sql
