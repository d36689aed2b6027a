// The review-store migration: Save keeps the reviews and comments of the
// server's PostgreSQL database in a store folder before a database
// migration, RestoreMissing writes back afterwards what the migration lost.
//
// Save only reads the database, in one REPEATABLE READ READ ONLY
// transaction, so its three queries see one state of it. RestoreMissing
// streams its two queries on one pool connection while its inserts go, in
// batches, through one transaction on another; nothing of a failed restore
// stays in the database, and the marks that keep a later restore from
// inserting a comment again are written only after the commit. Restores
// into one database run one after the other, and other writers of
// group_review wait from a restore's first review insert to its commit, so
// that no warning group ends up with two active reviews.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::migrate {

// Opens a connection pool for a URL (an empty URL leaves every setting to
// the client's defaults). Its errors are passed on unchanged.
using Connector =
    std::function<Result<std::unique_ptr<sql::Database>>(const Context& ctx, std::string_view url)>;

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
  // Where TROVIR_NO_REVIEW_SAVE is read; the process environment by default.
  EnvLookup env = ProcessEnv();
};

using MigratorOption = std::function<void(MigratorConfig*)>;

MigratorOption WithPG(std::string url);
MigratorOption WithOverwrite(bool overwrite);
MigratorOption WithMerge(bool merge);
MigratorOption WithConnector(Connector connector);
MigratorOption WithDatabase(sql::Database* database);
MigratorOption WithEnv(EnvLookup env);

class Migrator {
 public:
  // Both begin by reading TROVIR_NO_REVIEW_SAVE: "true" in any letter case
  // makes them succeed at once, before connecting or touching the folder.
  Result<void> Save(const Context& ctx, const std::string& folder);
  Result<void> RestoreMissing(const Context& ctx, const std::string& folder);

  const MigratorConfig& Config() const { return config_; }

 private:
  friend Migrator NewMigrator(const Context& ctx, std::initializer_list<MigratorOption> options);
  explicit Migrator(MigratorConfig config) : config_(std::move(config)) {}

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
