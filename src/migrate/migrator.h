// The review-store migration: Save keeps the reviews and comments of the
// server's PostgreSQL database in a store folder before a database
// migration, RestoreMissing writes back afterwards what the migration lost.
//
// Save only reads the database, in one REPEATABLE READ READ ONLY
// transaction, so its three queries see one state of it. RestoreMissing
// streams its two queries on one pool connection while its inserts go, in
// batches, through one transaction on another; nothing of a failed restore
// stays in the database, and the marks that keep a later restore from
// inserting a comment again are written only after the commit. The marks
// hold for the one database the folder names beside them: a restore into
// another database ignores them, with a warning, and writes none. Restores
// into one database run one after the other, and other writers of
// group_review wait from a restore's first review insert to its commit, so
// that no warning group ends up with two active reviews.
//
// The folder is the user's backup, and no failure loses it. A save over a
// folder that holds a store writes the new store beside it and exchanges
// the two once the new one is complete (where the folder cannot be
// exchanged, a mount point say, it is written in place with a warning). A
// restore reads the folder through a read-only open, which changes no byte
// of it, and opens it for writing only for its marks, after the commit.
// Save and restore each hold an exclusive lock on the folder for the whole
// run, so neither ever sees the other's half-written state.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rocksdb {
class FileSystem;
}  // namespace rocksdb

namespace rv::migrate {

class Store;
class RunStore;

// Opens a connection pool for a URL (an empty URL leaves every setting to
// the client's defaults). Its errors are passed on unchanged.
using Connector =
    std::function<Result<std::unique_ptr<sql::Database>>(const Context& ctx, std::string_view url)>;

// The migrator's PostgreSQL connector: a save or restore runs for minutes
// with long statements and a transaction waiting on the store, so, as a
// maintenance client, each session turns off the server's statement and
// idle-in-transaction time limits.
Result<std::unique_ptr<sql::Database>> OpenPostgres(const Context& ctx, std::string_view url);

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// The values the options set; a new migrator starts from these defaults.
struct MigratorConfig {
  std::string pg_url;  // the database URL handed to the connector
  // A save may reuse a folder that already holds a store.
  bool overwrite = false;
  // A save updates a store that must already exist and keeps the comments
  // stored there.
  bool merge = false;
  // Opens the pool on first use; without one (and without a pool) the run
  // fails to connect.
  Connector connector;
  // A pool to use instead of the connector's, owned by the caller, who keeps
  // it alive as long as the migrator.
  sql::Database* database = nullptr;
  // An open store to use instead of opening the folder, owned by the caller,
  // who keeps it alive as long as the migrator; a run leaves it open.
  Store* store = nullptr;
  // Put before every key of the store, followed by "/"; empty: no prefix.
  std::string key_prefix;
  // Where the folder's store files are read and written: the local file
  // system when empty. Tests set it to inject failures.
  std::shared_ptr<rocksdb::FileSystem> store_file_system;
  // Delete every key under key_prefix when a restore ends; only with a
  // given store and a prefix.
  bool cleanup = false;
  // Where TROVIR_NO_REVIEW_SAVE is read; the process environment by default.
  EnvLookup env = ProcessEnv();
  // A long phase logs how far it has come at most once per interval, read
  // from the clock (once as the phase begins, then once per row).
  std::chrono::steady_clock::duration progress_interval = std::chrono::seconds(10);
  ProgressClock clock = [] { return std::chrono::steady_clock::now(); };
};

using MigratorOption = std::function<void(MigratorConfig*)>;

MigratorOption WithPG(std::string url);
MigratorOption WithOverwrite(bool overwrite);
MigratorOption WithMerge(bool merge);
MigratorOption WithConnector(Connector connector);
MigratorOption WithDatabase(sql::Database* database);
MigratorOption WithStore(Store* store);
MigratorOption WithKeyPrefix(std::string prefix);
MigratorOption WithStoreFileSystem(std::shared_ptr<rocksdb::FileSystem> file_system);
MigratorOption WithCleanup(bool cleanup);
MigratorOption WithEnv(EnvLookup env);
MigratorOption WithProgress(std::chrono::steady_clock::duration interval, ProgressClock clock);

class Migrator {
 public:
  // Both begin by reading TROVIR_NO_REVIEW_SAVE: "true" in any letter case
  // makes them succeed at once, before connecting or touching the folder.
  Result<void> Save(const Context& ctx, const std::string& folder);
  Result<void> RestoreMissing(const Context& ctx, const std::string& folder);

  // With clean-up set, a given store and a key prefix: deletes every key
  // under the prefix, unsynchronised ("failed to cleanup database: %w"),
  // then flushes the store and waits for it (its error unchanged).
  // Otherwise does nothing. A restore runs it as it ends, whatever its
  // outcome, and ignores the outcome.
  Result<void> CleanupKeys();

  const MigratorConfig& Config() const { return config_; }

 private:
  friend Migrator NewMigrator(const Context& ctx, std::initializer_list<MigratorOption> options);
  explicit Migrator(MigratorConfig config) : config_(std::move(config)) {}

  // The runs themselves (save_run.cc, restore_run.cc). Each step names its
  // own lost connection's or full disk's error by what it was doing.
  Result<void> SaveSteps(const Context& ctx, const std::string& folder);
  Result<void> RestoreSteps(const Context& ctx, const std::string& folder);
  // The restore's steps on its store: the folder's, opened by the name
  // `held` (which opens it again for the marks), or the given one.
  Result<void> RestoreFrom(const Context& ctx, sql::Database& db, const std::string& folder,
                           RunStore store, const std::string& held);

  // The store of a save, or of a restore: the given one with a closer that
  // does nothing, or the folder's, opened in the run's mode (its error
  // unchanged).
  Result<RunStore> OpenWriteDB(const std::string& folder) const;
  Result<RunStore> OpenReadDB(const std::string& folder) const;

  bool Disabled() const;
  // Opens the pool unless there is one.
  Result<sql::Database*> Connect(const Context& ctx);

  MigratorConfig config_;
  std::unique_ptr<sql::Database> owned_pool_;
};

// Applies the options in order. With both merge and overwrite set it logs
// "Merge strategy will be used" and clears overwrite. Never fails.
Migrator NewMigrator(const Context& ctx, std::initializer_list<MigratorOption> options);

}  // namespace rv::migrate
