#include "sql/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sql/connection_text.h"
#include "sql/lease.h"

namespace rv::sql {
namespace {

// How long one wait on a socket lasts before the context is looked at again.
constexpr int kPollMillis = 100;

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

using Settings = std::vector<std::pair<std::string, std::string>>;

// The keywords of libpq's `options` that hold a value, with their values;
// frees `options` (none: nothing).
Settings TakeSettings(PQconninfoOption* options) {
  Settings taken;
  for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (o->val && *o->val) taken.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return taken;
}

// libpq's defaults that its environment and service file set, keyword and
// value.
Settings LibpqDefaults() { return TakeSettings(PQconndefaults()); }

// A libpq message without its final line feed.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Error ConnError(PGconn* conn) { return Error(Trimmed(PQerrorMessage(conn))); }

// A failed statement's error: libpq's message, with the SQLSTATE when the
// server sent one.
Error ResultError(const PGresult* result) {
  Error e(Trimmed(PQresultErrorMessage(result)));
  if (e.Message().empty())
    e = Error(Format("sql: unexpected result %s", PQresStatus(PQresultStatus(result))));
  if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) e.WithCode(state);
  return e;
}

Error TxDone() { return Error("sql: transaction has already been committed or rolled back"); }

// Waits up to one poll interval for the connection's socket.
Result<void> PollSocket(PGconn* conn, short events) {
  const int fd = PQsocket(conn);
  if (fd < 0) return Fail("sql: the connection is closed");
  pollfd p{.fd = fd, .events = events, .revents = 0};
  if (poll(&p, 1, kPollMillis) < 0 && errno != EINTR) {
    return Fail(Errorf("sql: waiting for the server: %s", std::strerror(errno)));
  }
  return {};
}

void SendCancel(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  char message[256];
  PQcancel(cancel, message, sizeof message);
  PQfreeCancel(cancel);
}

// A statement's progress on one connection. Waits are cut into poll
// intervals so that a cancelled context is seen: the server is then asked,
// once, to cancel the statement, whose result reports it.
class Conversation {
 public:
  Conversation(PGconn* conn, Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  // Waits until the next result can be taken without blocking. Input is
  // read only while what is buffered holds no result: reading on would move
  // the buffer's rest for every row. A lost connection returns here too: what
  // the server sent before it is still read, the loss is the last result.
  Result<void> AwaitResult() {
    while (PQisBusy(conn_)) {
      if (!PQconsumeInput(conn_)) return {};
      if (!PQisBusy(conn_)) return {};
      CancelIfDone();
      RV_TRY(PollSocket(conn_, POLLIN));
    }
    return {};
  }

  // The next result, or nullptr at the end of the statement's results.
  Result<ResultPtr> NextResult() {
    RV_TRY(AwaitResult());
    if (PQstatus(conn_) != CONNECTION_BAD) return ResultPtr(PQgetResult(conn_));
    // A lost connection still gives what libpq had read. Past that, libpq
    // makes its message a result after a wait on the closed socket that adds
    // a line saying so: the loss is told as it was before that wait.
    std::string lost = Trimmed(PQerrorMessage(conn_));
    ResultPtr result(PQgetResult(conn_));
    if (result && PQresultStatus(result.get()) == PGRES_FATAL_ERROR && !lost.empty() &&
        !PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)) {
      return Fail(Error(std::move(lost)));
    }
    return result;
  }

  // Reads and drops what is left of the statement's results.
  void Drain() {
    while (PQstatus(conn_) == CONNECTION_OK) {
      auto r = NextResult();
      if (!r || !*r) return;
    }
  }

  void CancelIfDone() {
    if (ctx_.Done() && !cancel_sent_) {
      cancel_sent_ = true;
      SendCancel(conn_);
    }
  }
  bool Cancelled() const { return ctx_.Done(); }
  // The context's error when it ended, else `e`, marked as a lost
  // connection when the connection is gone.
  Error Why(Error e) const {
    if (auto err = ctx_.Err()) return *err;
    if (PQstatus(conn_) == CONNECTION_BAD && e.Kind() == ErrorKind::kOther) {
      e.WithKind(ErrorKind::kConnectionLost);
    }
    return e;
  }

  PGconn* conn() const { return conn_; }

 private:
  PGconn* conn_;
  Context ctx_;
  bool cancel_sent_ = false;
};

// The parameter texts of a statement as libpq takes them: NUL-terminated
// texts, a null pointer for NULL.
class Params {
 public:
  static Result<Params> Of(std::span<const Value> args) {
    Params p;
    p.texts_.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      p.texts_.push_back(ParamText(args[i]));
      if (p.texts_.back() && p.texts_.back()->find('\0') != std::string::npos) {
        return Fail(Errorf("sql: parameter $%d holds a NUL byte", static_cast<int>(i + 1)));
      }
    }
    for (const auto& t : p.texts_) p.pointers_.push_back(t ? t->c_str() : nullptr);
    return p;
  }
  int size() const { return static_cast<int>(pointers_.size()); }
  const char* const* values() const { return pointers_.data(); }

 private:
  std::vector<std::optional<std::string>> texts_;
  std::vector<const char*> pointers_;
};

Result<std::string> QueryText(std::string_view query) {
  if (query.find('\0') != std::string_view::npos) {
    return Fail("sql: the statement text holds a NUL byte");
  }
  return std::string(query);
}

// Queues one statement; its parameters are texts of unspecified types.
Result<void> Send(PGconn* conn, const Context& ctx, std::string_view query,
                  std::span<const Value> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  const std::string text = RV_TRY(QueryText(query));
  const Params params = RV_TRY(Params::Of(args));
  if (!PQsendQueryParams(conn, text.c_str(), params.size(), nullptr, params.values(), nullptr,
                         nullptr, 0)) {
    return Fail(ConnError(conn));
  }
  return {};
}

// Runs one statement to its end: its (last) result, or its error.
Result<ResultPtr> RunToEnd(PGconn* conn, const Context& ctx, std::string_view query,
                           std::span<const Value> args) {
  Conversation talk(conn, ctx);
  if (auto sent = Send(conn, ctx, query, args); !sent) return Fail(talk.Why(sent.error()));
  ResultPtr last;
  std::optional<Error> failure;
  while (true) {
    auto next = talk.NextResult();
    if (!next) return Fail(talk.Why(next.error()));
    if (!*next) break;
    const ExecStatusType status = PQresultStatus(next->get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      last = std::move(*next);
    } else if (!failure) {
      failure = ResultError(next->get());
    }
  }
  if (failure) return Fail(talk.Why(*failure));
  if (!last) return Fail("sql: the statement gave no result");
  return last;
}

Result<int64_t> RowsAffectedOf(const PGresult* result) {
  const std::string_view text = PQcmdTuples(const_cast<PGresult*>(result));
  int64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Fail(Errorf("sql: no rows-affected count in the command status %s",
                       QuotedExcerpt(PQcmdStatus(const_cast<PGresult*>(result)))));
  }
  return n;
}

ExecResult ExecResultOf(const PGresult* result) {
  auto affected = RowsAffectedOf(result);
  if (!affected) return ExecResult(Fail(std::move(affected).error()));
  return ExecResult(*affected);
}

// The pool's shared state: the parsed connection settings and the idle
// connections. Lent connections keep it alive.
class Pool {
 public:
  Pool(std::vector<std::pair<std::string, std::string>> settings,
       std::vector<SessionSetting> session, std::vector<std::string> passwords)
      : settings_(std::move(settings)),
        session_(std::move(session)),
        passwords_(std::move(passwords)) {}

  // A new connection, set up for the session.
  Result<ConnPtr> Connect(const Context& ctx) {
    ConnPtr conn;
    if (auto opened = Open(ctx, &conn); !opened) {
      // The password libpq took from its password or service file is
      // known only to the connection, which the failure closes.
      std::vector<std::string> passwords = passwords_;
      // What the run sends: the connection text's settings, and what the
      // environment and a service file set. Where libpq failed before it
      // took them (a service it cannot find), its defaults still hold what
      // the environment sets, the service's name among them.
      Settings sent = settings_;
      for (auto& setting : LibpqDefaults()) sent.push_back(std::move(setting));
      if (conn) {
        for (auto& setting : TakeSettings(PQconninfo(conn.get()))) {
          sent.push_back(std::move(setting));
        }
        if (const char* pass = PQpass(conn.get())) sent.emplace_back("password", pass);
      }
      for (std::string& p : PasswordsIn({}, sent)) passwords.push_back(std::move(p));
      return Fail(Error(Redacted(opened.error().Message(), MaskedTexts(sent, passwords))));
    }
    return conn;
  }

  // An idle connection, else a new one ("failed to connect: %w").
  Result<ConnPtr> Acquire(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        ConnPtr conn = std::move(idle_.back());
        idle_.pop_back();
        if (PQstatus(conn.get()) == CONNECTION_OK) return conn;
      }
    }
    auto conn = Connect(ctx);
    if (!conn) return Fail(Errorf("failed to connect: %w", conn.error()));
    return conn;
  }

  // Takes a connection back when it is healthy and outside any transaction;
  // closes it otherwise.
  void Release(ConnPtr conn) {
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK ||
        PQtransactionStatus(conn.get()) != PQTRANS_IDLE) {
      return;
    }
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }

 private:
  // The connect_timeout setting in seconds (libpq's rule: at least 2), or 0.
  int ConnectTimeout() const {
    for (const auto& [keyword, v] : settings_) {
      if (keyword != "connect_timeout") continue;
      int seconds = 0;
      std::from_chars(v.data(), v.data() + v.size(), seconds);
      return seconds <= 0 ? 0 : std::max(seconds, 2);
    }
    return 0;
  }

  // Opens `*opened` and sets up its session; a failure leaves in `*opened` what
  // was opened.
  Result<void> Open(const Context& ctx, ConnPtr* opened) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::vector<const char*> keys, values;
    for (const auto& [keyword, value] : settings_) {
      keys.push_back(keyword.c_str());
      values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnPtr& conn = *opened;
    conn.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn) return Fail("sql: out of memory");
    if (PQstatus(conn.get()) == CONNECTION_BAD) return Fail(ConnError(conn.get()));
    // The non-blocking connect leaves the timeout to its caller.
    const int timeout = ConnectTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
      if (state == PGRES_POLLING_FAILED) return Fail(ConnError(conn.get()));
      const int fd = PQsocket(conn.get());
      if (fd < 0) return Fail(ConnError(conn.get()));
      pollfd p{.fd = fd,
               .events = static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
               .revents = 0};
      while (true) {
        if (auto err = ctx.Err()) return Fail(*err);
        if (timeout && std::chrono::steady_clock::now() >= deadline) {
          return Fail(Errorf("timeout expired connecting to host %q, port %s", PQhost(conn.get()),
                             PQport(conn.get())));
        }
        const int ready = poll(&p, 1, kPollMillis);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) {
          return Fail(Errorf("sql: waiting for the server: %s", std::strerror(errno)));
        }
      }
      state = PQconnectPoll(conn.get());
    }
    return SetUpSession(conn.get(), ctx);
  }

  // Sets the session's parameters in one statement, their names and values
  // as statement parameters. Timestamps are scanned in the ISO form in UTC,
  // texts as UTF-8; a database or role default of another form is
  // overridden here.
  Result<void> SetUpSession(PGconn* conn, const Context& ctx) const {
    static const SessionSetting kScanSettings[] = {
        {"DateStyle", "ISO"}, {"TimeZone", "UTC"}, {"client_encoding", "UTF8"}};
    std::string query = "SELECT ";
    std::vector<Value> args;
    auto add = [&](const SessionSetting& s) {
      if (!args.empty()) query += ", ";
      query += Format("set_config($%d, $%d, false)", static_cast<int>(args.size() + 1),
                      static_cast<int>(args.size() + 2));
      args.emplace_back(s.name);
      args.emplace_back(s.value);
    };
    for (const SessionSetting& s : kScanSettings) add(s);
    for (const SessionSetting& s : session_) add(s);
    RV_TRY(RunToEnd(conn, ctx, query, args));
    return {};
  }

  const std::vector<std::pair<std::string, std::string>> settings_;
  const std::vector<SessionSetting> session_;
  const std::vector<std::string> passwords_;
  std::mutex mu_;
  std::vector<ConnPtr> idle_;
};

using Lease = sql::Lease<Pool, ConnPtr>;

// Streamed rows: one result per row (single-row mode). `finish` is told
// once whether the statement's results were read to their end, so that the
// connection's owner knows whether it can be used again.
class PgRows final : public Rows {
 public:
  using Finish = std::function<void(bool read_to_end)>;

  PgRows(PGconn* conn, Context ctx, ResultPtr first, Finish finish)
      : talk_(conn, std::move(ctx)),
        pending_(std::move(first)),
        columns_(PQnfields(pending_.get())),
        finish_(std::move(finish)) {
    for (int i = 0; i < columns_; ++i) names_.emplace_back(PQfname(pending_.get(), i));
  }
  ~PgRows() override { Close(); }

  Result<bool> Next() override {
    if (!finish_) return false;
    current_.reset();
    if (talk_.Cancelled()) {
      talk_.CancelIfDone();
      End(false);
      return Fail(talk_.Why(Error()));
    }
    ResultPtr result = std::move(pending_);
    if (!result) {
      auto next = talk_.NextResult();
      if (!next) {
        End(false);
        return Fail(talk_.Why(next.error()));
      }
      result = std::move(*next);
    }
    if (!result) {
      End(true);
      return false;
    }
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE: current_ = std::move(result); return true;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        talk_.Drain();
        End(true);
        return false;
      default: {
        Error e = ResultError(result.get());
        talk_.Drain();
        End(true);
        return Fail(talk_.Why(std::move(e)));
      }
    }
  }

  int ColumnCount() const override { return columns_; }
  Result<std::vector<std::string>> ColumnNames() const override { return names_; }

  std::optional<std::string_view> Column(int index) const override {
    if (!current_ || index < 0 || index >= columns_ || PQgetisnull(current_.get(), 0, index)) {
      return std::nullopt;
    }
    return std::string_view(PQgetvalue(current_.get(), 0, index),
                            static_cast<size_t>(PQgetlength(current_.get(), 0, index)));
  }

  void Close() override {
    current_.reset();
    pending_.reset();
    End(false);
  }

 private:
  void End(bool read_to_end) {
    if (!finish_) return;
    Finish finish = std::move(finish_);
    finish_ = nullptr;
    finish(read_to_end);
  }

  Conversation talk_;
  ResultPtr pending_;  // the first result, taken by Query
  ResultPtr current_;
  int columns_;
  std::vector<std::string> names_;
  Finish finish_;
};

// Sends a query in single-row mode and waits for its first result, so that a
// statement the server refuses fails here rather than at the first Next.
// The first result is returned for the rows.
Result<ResultPtr> StartQuery(PGconn* conn, const Context& ctx, std::string_view query,
                             std::span<const Value> args) {
  Conversation talk(conn, ctx);
  if (auto sent = Send(conn, ctx, query, args); !sent) return Fail(talk.Why(sent.error()));
  if (!PQsetSingleRowMode(conn)) {
    talk.Drain();
    return Fail("sql: cannot stream the rows of the query");
  }
  auto first = talk.NextResult();
  if (!first) return Fail(talk.Why(first.error()));
  if (!*first) return Fail("sql: the query gave no result");
  const ExecStatusType status = PQresultStatus(first->get());
  if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    Error e = ResultError(first->get());
    talk.Drain();
    return Fail(talk.Why(std::move(e)));
  }
  return first;
}

// What a transaction shares with the rows it streams.
struct TxState {
  explicit TxState(std::unique_ptr<Lease> l) : lease(std::move(l)) {}
  std::unique_ptr<Lease> lease;
  bool rows_open = false;
  bool done = false;
};

// Runs a batch in pipeline mode on a connection inside a transaction: the
// statements are queued as fast as the socket takes them while results are
// read in queue order, so neither side waits on the other.
class Pipeline {
 public:
  Pipeline(PGconn* conn, const Context& ctx, std::span<const Statement> statements,
           const BatchCallback& done)
      : conn_(conn), ctx_(ctx), talk_(conn, ctx), statements_(statements), done_(done) {}

  Result<void> Run() {
    if (!PQenterPipelineMode(conn_)) return Fail(ConnError(conn_));
    if (PQsetnonblocking(conn_, 1) != 0) {
      PQexitPipelineMode(conn_);
      return Fail(ConnError(conn_));
    }
    auto lost = Loop();
    PQsetnonblocking(conn_, 0);
    if (!lost) return Fail(talk_.Why(lost.error()));  // the connection is unusable
    if (!PQexitPipelineMode(conn_)) return Fail(ConnError(conn_));
    if (failure_) return Fail(talk_.Why(*failure_));
    if (talk_.Cancelled()) return Fail(talk_.Why(Error()));
    return {};
  }

 private:
  // Sends, syncs and reads until the sync point has come back. An error
  // returned here means the connection failed; statement and callback
  // failures are kept in failure_ while the pipeline drains.
  Result<void> Loop() {
    while (!sync_seen_) {
      if (talk_.Cancelled() && !failure_) {
        talk_.CancelIfDone();
        failure_ = Error("context canceled");
      }
      bool backlog = false;
      while (!synced_ && !failure_ && sent_ < statements_.size()) {
        const Statement& s = statements_[sent_];
        if (auto r = Send(conn_, ctx_, s.query, s.args); !r) {
          failure_ = r.error();
          break;
        }
        ++sent_;
        const int flushed = PQflush(conn_);
        if (flushed < 0) return Fail(ConnError(conn_));
        if (flushed == 1) {
          backlog = true;
          break;
        }
      }
      if (!synced_ && (failure_ || sent_ == statements_.size())) {
        if (!PQpipelineSync(conn_)) return Fail(ConnError(conn_));
        synced_ = true;
      }
      const int flushed = PQflush(conn_);
      if (flushed < 0) return Fail(ConnError(conn_));
      backlog = backlog || flushed == 1;
      if (!PQconsumeInput(conn_)) return Fail(ConnError(conn_));
      bool progress = false;
      while (!sync_seen_ && !PQisBusy(conn_)) {
        ResultPtr result(PQgetResult(conn_));
        if (!result) {
          if (!in_statement_) break;  // nothing queued has answered yet
          in_statement_ = false;
          ++received_;
          progress = true;
          continue;
        }
        progress = true;
        Take(result.get());
      }
      if (sync_seen_) break;
      // Send more at once when the socket took everything; else wait for it.
      if (!backlog && !synced_ && !failure_) continue;
      if (!progress) RV_TRY(PollSocket(conn_, backlog ? POLLIN | POLLOUT : POLLIN));
    }
    return {};
  }

  void Take(PGresult* result) {
    switch (PQresultStatus(result)) {
      case PGRES_PIPELINE_SYNC: sync_seen_ = true; return;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK: {
        in_statement_ = true;
        if (failure_) return;
        auto affected = RowsAffectedOf(result);
        if (!affected) {
          failure_ = affected.error();
          return;
        }
        if (auto r = done_(received_, *affected); !r) failure_ = r.error();
        return;
      }
      case PGRES_PIPELINE_ABORTED:
        in_statement_ = true;
        if (!failure_) failure_ = Error("sql: statement not run: the pipeline was aborted");
        return;
      default:
        in_statement_ = true;
        if (!failure_) failure_ = ResultError(result);
        return;
    }
  }

  PGconn* conn_;
  const Context& ctx_;
  Conversation talk_;
  std::span<const Statement> statements_;
  const BatchCallback& done_;
  size_t sent_ = 0, received_ = 0;
  bool synced_ = false, sync_seen_ = false, in_statement_ = false;
  std::optional<Error> failure_;
};

class PgTransaction final : public Transaction {
 public:
  explicit PgTransaction(std::unique_ptr<Lease> lease)
      : state_(std::make_shared<TxState>(std::move(lease))) {}

  ~PgTransaction() override {
    if (state_->done) return;
    state_->done = true;
    // Rows still open hold the connection mid-statement: they close it when
    // they end, which ends the transaction on the server.
    if (state_->rows_open) return;
    if (!RunToEnd(state_->lease->get(), Context::Background(), "ROLLBACK", {})) {
      state_->lease->Close();
    }
    state_->lease->Return();
  }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                      std::span<const Value> args) override {
    RV_TRY(Usable());
    PGconn* conn = state_->lease->get();
    ResultPtr first = RV_TRY(StartQuery(conn, ctx, query, args));
    state_->rows_open = true;
    auto state = state_;
    return std::unique_ptr<Rows>(
        std::make_unique<PgRows>(conn, ctx, std::move(first), [state, conn, ctx](bool read_to_end) {
          // The transaction goes on: what is left of the rows is read.
          if (!read_to_end) Conversation(conn, ctx).Drain();
          state->rows_open = false;
          if (state->done) state->lease->Close();  // the transaction was dropped
        }));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                          std::span<const Value> args) override {
    RV_TRY(Usable());
    ResultPtr result = RV_TRY(RunToEnd(state_->lease->get(), ctx, query, args));
    return ExecResultOf(result.get());
  }

  Result<void> Commit() override {
    RV_TRY(Usable());
    auto result = RunToEnd(state_->lease->get(), Context::Background(), "COMMIT", {});
    End();
    if (!result) return Fail(result.error());
    // A transaction that an earlier failed statement aborted answers COMMIT
    // with a rollback, as a success.
    if (std::string_view(PQcmdStatus(result->get())) == "ROLLBACK") {
      return Fail("commit unexpectedly resulted in rollback");
    }
    return {};
  }

  Result<void> Rollback() override {
    RV_TRY(Usable());
    auto result = RunToEnd(state_->lease->get(), Context::Background(), "ROLLBACK", {});
    End();
    if (!result) return Fail(result.error());
    return {};
  }

  Result<void> ExecBatch(const Context& ctx, std::span<const Statement> statements,
                         const BatchCallback& done) override {
    RV_TRY(Usable());
    if (statements.empty()) return {};
    if (auto err = ctx.Err()) return Fail(*err);
    return Pipeline(state_->lease->get(), ctx, statements, done).Run();
  }

 private:
  Result<void> Usable() const {
    if (state_->done) return Fail(TxDone());
    if (state_->rows_open) {
      return Fail("sql: the rows of an earlier query of the transaction are still open");
    }
    return {};
  }

  void End() {
    state_->done = true;
    state_->lease->Return();
  }

  std::shared_ptr<TxState> state_;
};

class PgDatabase final : public Database {
 public:
  explicit PgDatabase(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view query,
                                      std::span<const Value> args) override {
    auto lease = RV_TRY(Lend(ctx));
    ResultPtr first = RV_TRY(StartQuery(lease->get(), ctx, query, args));
    PGconn* conn = lease->get();
    std::shared_ptr<Lease> held = std::move(lease);
    return std::unique_ptr<Rows>(
        std::make_unique<PgRows>(conn, ctx, std::move(first), [held](bool read_to_end) {
          // Rows left unread would have to be read first; a new connection
          // is cheaper than reading a large result to its end.
          if (!read_to_end) held->Close();
          held->Return();
        }));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                          std::span<const Value> args) override {
    auto lease = RV_TRY(Lend(ctx));
    ResultPtr result = RV_TRY(RunToEnd(lease->get(), ctx, query, args));
    return ExecResultOf(result.get());
  }

  Result<std::unique_ptr<Transaction>> Begin(const Context& ctx,
                                             const TxOptions& options) override {
    auto lease = RV_TRY(Lend(ctx));
    std::string begin = "BEGIN";
    switch (options.isolation) {
      case Isolation::kDefault: break;
      case Isolation::kReadCommitted: begin += " ISOLATION LEVEL READ COMMITTED"; break;
      case Isolation::kRepeatableRead: begin += " ISOLATION LEVEL REPEATABLE READ"; break;
      case Isolation::kSerializable: begin += " ISOLATION LEVEL SERIALIZABLE"; break;
    }
    if (options.read_only) begin += " READ ONLY";
    RV_TRY(RunToEnd(lease->get(), ctx, begin, {}));
    return std::unique_ptr<Transaction>(std::make_unique<PgTransaction>(std::move(lease)));
  }

 private:
  Result<std::unique_ptr<Lease>> Lend(const Context& ctx) {
    ConnPtr conn = RV_TRY(pool_->Acquire(ctx));
    return std::make_unique<Lease>(pool_, std::move(conn));
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

namespace {

// What libpq reads from `url`, or the reason it cannot read it, holding no
// part of `url`; sets `passwords` to those that url holds, with the
// password of libpq's environment (PGPASSWORD), which libpq may quote too.
Result<Settings> ParsedSettings(std::string_view url, std::vector<std::string>* passwords) {
  const Settings defaults = LibpqDefaults();
  Settings masked;
  for (const auto& setting : defaults) {
    if (setting.first == "password") masked.push_back(setting);
  }
  *passwords = PasswordsIn(url, masked);
  auto parse_error = [](std::string reason) {
    return Errorf("failed to parse connection config: %w", Error(std::move(reason)));
  };
  if (url.find('\0') != std::string_view::npos) {
    return Fail(parse_error("the connection URL holds a NUL byte"));
  }
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &message);
  if (!options) {
    std::string text = message ? Trimmed(message) : "out of memory";
    PQfreemem(message);
    return Fail(parse_error(ParseReason(text, *passwords)));
  }
  Settings settings = TakeSettings(options);
  bool timeout_given = std::ranges::any_of(
      settings, [](const auto& setting) { return setting.first == "connect_timeout"; });
  masked.insert(masked.end(), settings.begin(), settings.end());
  *passwords = PasswordsIn(url, masked);
  if (!timeout_given) {
    // libpq's defaults hold what its environment sets.
    for (const auto& setting : defaults) {
      if (setting.first == "connect_timeout") {
        timeout_given = true;
        settings.push_back(setting);
      }
    }
  }
  if (!timeout_given) settings.emplace_back("connect_timeout", "30");
  return settings;
}

}  // namespace

Result<Settings> ConnectionSettings(std::string_view url) {
  std::vector<std::string> passwords;
  return ParsedSettings(url, &passwords);
}

Result<std::unique_ptr<Database>> OpenPostgres(const Context& ctx, std::string_view url,
                                               std::span<const SessionSetting> session) {
  std::vector<std::string> passwords;
  Settings settings = RV_TRY(ParsedSettings(url, &passwords));
  auto pool = std::make_shared<Pool>(std::move(settings),
                                     std::vector<SessionSetting>(session.begin(), session.end()),
                                     std::move(passwords));
  auto first = pool->Connect(ctx);
  if (!first) return Fail(Errorf("failed to connect: %w", first.error()));
  pool->Release(std::move(*first));
  return std::unique_ptr<Database>(std::make_unique<PgDatabase>(std::move(pool)));
}

Result<std::unique_ptr<Database>> OpenPostgres(const Context& ctx, std::string_view url) {
  return OpenPostgres(ctx, url, {});
}

std::string SqlState(const Error& error) {
  if (!error.Code().empty()) return error.Code();
  if (const Error* cause = error.Cause()) {
    if (std::string state = SqlState(*cause); !state.empty()) return state;
  }
  for (const Error& part : error.Parts()) {
    if (std::string state = SqlState(part); !state.empty()) return state;
  }
  return {};
}

}  // namespace rv::sql
