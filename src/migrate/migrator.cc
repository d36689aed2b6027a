// The migrator's entry: its options, the checks every run begins with, the
// pool and the store it opens; the save's run is in save_run.cc, the
// restore's in restore_run.cc.
#include "migrate/migrator.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/logger.h"
#include "migrate/records.h"
#include "migrate/run_parts.h"
#include "migrate/store.h"
#include "migrate/store_folder.h"
#include "sql/postgres.h"

namespace rv::migrate {

Result<std::unique_ptr<sql::Database>> OpenPostgres(const Context& ctx, std::string_view url) {
  // Both settings are zero, which in PostgreSQL turns off the statement and idle-in-transaction
  // timeouts, so long migration queries and transactions are not cut off by the server.
  static const sql::SessionSetting kMaintenance[] = {{"statement_timeout", "0"},
                                                     {"idle_in_transaction_session_timeout", "0"}};
  return sql::OpenPostgres(ctx, url, kMaintenance);
}

MigratorOption WithPG(std::string url) {
  return [url = std::move(url)](MigratorConfig* c) { c->pg_url = url; };
}
MigratorOption WithOverwrite(bool overwrite) {
  return [overwrite](MigratorConfig* c) { c->overwrite = overwrite; };
}
MigratorOption WithMerge(bool merge) {
  return [merge](MigratorConfig* c) { c->merge = merge; };
}
MigratorOption WithConnector(Connector connector) {
  return [connector = std::move(connector)](MigratorConfig* c) { c->connector = connector; };
}
MigratorOption WithDatabase(sql::Database* database) {
  return [database](MigratorConfig* c) { c->database = database; };
}
MigratorOption WithStore(Store* store) {
  return [store](MigratorConfig* c) { c->store = store; };
}
MigratorOption WithKeyPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](MigratorConfig* c) { c->key_prefix = prefix; };
}
MigratorOption WithStoreFileSystem(std::shared_ptr<rocksdb::FileSystem> file_system) {
  return [file_system = std::move(file_system)](MigratorConfig* c) {
    c->store_file_system = file_system;
  };
}
MigratorOption WithCleanup(bool cleanup) {
  return [cleanup](MigratorConfig* c) { c->cleanup = cleanup; };
}
MigratorOption WithEnv(EnvLookup env) {
  return [env = std::move(env)](MigratorConfig* c) { c->env = env; };
}
MigratorOption WithProgress(std::chrono::steady_clock::duration interval, ProgressClock clock) {
  return [interval, clock = std::move(clock)](MigratorConfig* c) {
    c->progress_interval = interval;
    c->clock = clock;
  };
}

// Options are applied in list order, so if one field is set twice, the later option's value is the
// one kept.
Migrator NewMigrator(const Context&, std::initializer_list<MigratorOption> options) {
  MigratorConfig config;
  for (const MigratorOption& option : options) option(&config);
  // Merge takes precedence: passing WithOverwrite(true) and WithMerge(true) together leaves merge
  // true and overwrite false, so only the merge flags reach OpenWriteDB.
  if (config.merge && config.overwrite) {
    GlobalLogger().Info("Merge strategy will be used");
    config.overwrite = false;
  }
  return Migrator(std::move(config));
}

bool Migrator::Disabled() const {
  // The lookup comes from WithEnv. Any case of "true" (for example "TRUE") disables runs, while an
  // unset variable or a value such as "1" leaves them enabled.
  const std::optional<std::string> value = config_.env("TROVIR_NO_REVIEW_SAVE");
  return value && ascii::EqualFold(*value, "true");
}

Result<RunStore> Migrator::OpenWriteDB(const std::string& folder) const {
  // An injected store takes priority, and the folder is then ignored.
  if (config_.store != nullptr) return RunStore(config_.store);
  // The flags work out as follows. With neither mode set, the folder must not already exist and is
  // created. With overwrite, an existing store is opened or a new one is created. With merge, the
  // store must already exist.
  return RunStore(
      RV_TRY(Store::Open(folder, {.error_if_exists = !config_.overwrite && !config_.merge,
                                  .create_if_missing = !config_.merge,
                                  .file_system = config_.store_file_system})));
}

Result<RunStore> Migrator::OpenReadDB(const std::string& folder) const {
  if (config_.store != nullptr) return RunStore(config_.store);
  // The store's recovery information travels with it in the RunStore.
  SavedStore saved = RV_TRY(OpenSavedStore(folder, {.file_system = config_.store_file_system}));
  return RunStore(std::move(saved.store), saved.recovery);
}

Result<void> Migrator::CleanupKeys() {
  // Cleanup applies only to an injected store that has a non-empty prefix. In every other case it
  // is a successful no-op, so the keys stay in place.
  if (!config_.cleanup || config_.store == nullptr || config_.key_prefix.empty()) return {};
  // The space's keys begin with the prefix and "/": a bare prefix would also
  // take the keys of a longer prefix sharing the store ("tenant-2" under
  // "tenant").
  const KeySpace keys(config_.key_prefix);
  // The store error is wrapped with %w, so callers can still inspect its cause.
  if (Result<void> deleted = config_.store->DeletePrefixed(keys.Head()); !deleted)
    return Fail(Errorf("failed to cleanup database: %w", deleted.error()));
  // Flushing makes sure the deletions are persisted before success is reported.
  return config_.store->Flush();
}

Result<sql::Database*> Migrator::Connect(const Context& ctx) {
  // An injected database is used as it is and never owned here.
  if (config_.database != nullptr) return config_.database;
  if (!config_.connector) return Fail("failed to connect: no PostgreSQL client");
  // owned_pool_ keeps the new pool alive. Caching its pointer in config_.database means later
  // calls return it instead of connecting again.
  owned_pool_ = RV_TRY(config_.connector(ctx, config_.pg_url));
  config_.database = owned_pool_.get();
  return config_.database;
}

Result<void> Migrator::Save(const Context& ctx, const std::string& folder) {
  // When disabled, the call reports success without touching the store or the database.
  if (Disabled()) return {};
  return SaveSteps(ctx, folder);
}

Result<void> Migrator::RestoreMissing(const Context& ctx, const std::string& folder) {
  if (Disabled()) return {};
  // The restore's result is held so that clean-up runs whether or not the restore failed. Only
  // that result is returned.
  Result<void> restored = RestoreSteps(ctx, folder);
  // After the run has closed what it opened; a failed clean-up leaves the
  // keys to the caller.
  (void)CleanupKeys();
  return restored;
}

}  // namespace rv::migrate
