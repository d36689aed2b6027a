// The server configuration record, read from the environment at start-up.
//
// ReadOptions is the whole reading, pure over an environment lookup; Init
// runs it on the process environment, prints its notices and failures and
// ends the process on a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/env_reader.h"
#include "config/env_values.h"
#include "config/environment.h"
#include "config/url.h"

namespace rv::config {

// Options of the review migration; none is read from the environment.
class MigrationOptions {
 public:
  bool validate_review_migration = false;
  bool trace_review_migration = false;
  bool fix_invalid_reviews = false;
  std::string trace_path;

  // The fixed help text of the migration options.
  std::string Help() const;
  // A non-empty path is kept as is; an empty one is replaced by a new empty
  // file "trovir-review-db-<random>.db" in the user's cache directory (the
  // temporary folder when it cannot be determined). The path is kept and
  // returned. Fails with "failed to create temp file: %w".
  Result<std::string> GenerateReviewDBPath(std::string_view path);
  Result<std::string> GenerateReviewDBPath(std::string_view path, const EnvLookup& env);
  // The path GenerateReviewDBPath kept; empty before.
  const std::string& GetReviewDBPath() const { return db_path_; }

  friend bool operator==(const MigrationOptions&, const MigrationOptions&) = default;

 private:
  std::string db_path_;
};

// The configuration record. The comments give each field's name in the
// field table, its variable and its default text (none: empty).
struct Options {
  bool docker_mode = false;            // DockerMode, DOCKER_MODE, "false"
  std::string objects_db;              // ObjectsDB, TROVIR_OBJECTS, "${USER_CACHE_DIR}/trovir"
  std::string backup_dir;              // BackupDir, TROVIR_BACKUPS,
                                       //   "${USER_CACHE_DIR}/trovir_kvbackups"
  std::string host_name;               // HostName, TROVIR_HOST_NAME, "localhost"
  uint16_t rest_api_port = 0;          // RestAPIPort, TROVIR_API_PORT, "8080"
  uint16_t grpc_port = 0;              // GRPCPort, TROVIR_GRPC_PORT, "3002"
  std::string pg_connect_url;          // PGConnectURL, TROVIR_PG_URL, a PostgreSQL URL
  std::string importer_user;           // ImporterUser, TROVIR_IMPORTER_USER
  std::string importer_password;       // ImporterPassword, TROVIR_IMPORTER_PASSWORD
  int batch_insert_limit = 0;          // BatchInsertLimit, TROVIR_BATCH_INSERT_LIMIT, "4096"
  bool can_register_token = false;     // CanRegisterToken, TROVIR_CAN_REGISTER_TOKEN, "false"
  std::string listen_addr;             // ListenAddr, TROVIR_LISTEN
  std::string listen_grpc_addr;        // ListenGrpcAddr, TROVIR_LISTEN_GRPC
  uint32_t read_grpc_buffer_size = 0;  // ReadGrpcBufferSize, TROVIR_GRPC_READ_BUFFER_SIZE,
                                       //   "262144"
  std::vector<std::optional<Url>> public_urls;  // PublicURLs
  bool no_path_min = false;                     // NoPathMin
  bool no_match_by_core = false;                // NoMatchByCore
  bool classic_inv_mode = false;                // ClassicInvMode
  bool force_invariant_refresh = false;         // ForceInvariantRefresh
  Duration token_lifetime{0};                   // TokenLifetime, TROVIR_TOKEN_LIFETIME, "8h"
  std::string pdf_generator;                    // PDFGenerator, TROVIR_PDF_GENERATOR
  unsigned export_pdf_max_cpu = 0;              // ExportPdfMaxCPU
  int pdf_server_port = 0;                      // PDFServerPort, TROVIR_PDF_SERVER_PORT, "0"
  Duration snapshots_cleanup_period{0};         // SnapshotsCleanupPeriod,
                                                //   TROVIR_CLEANUP_SNAPSHOTS_PERIOD, "24h"
  MigrationOptions advanced_migration_options;  // AdvancedMigrationOptions

  // A value of Dump's map.
  using DumpValue = std::variant<bool, int, unsigned, uint16_t, Duration, std::string,
                                 std::vector<std::string>, MigrationOptions>;
  // Puts every field but ImporterPassword into `out`, under its variable's
  // name or, without one, under the field's name. PublicURLs is the list of
  // the URLs' texts (an absent URL as ""); PGConnectURL has its password
  // masked (MaskDatabaseURL).
  void Dump(std::map<std::string, DumpValue>& out) const;

  // The first public URL's scheme and host with `path`, or "" when there is
  // no public URL. The callback form calls `path` only when there is one.
  std::string MakePublicURLOrEmpty(std::string_view path) const;
  std::string MakePublicURLOrEmptyCb(const std::function<std::string()>& path) const;
};

// The rows of the field tables, in declaration order.
std::span<const EnvField<Options>> EnvFieldsOf(const Options*);
std::span<const EnvField<MigrationOptions>> EnvFieldsOf(const MigrationOptions*);

// The database URL with the password of its user part replaced by "xxxxx";
// a "password=" parameter (of the query or of a key/value text) is masked
// too. A text that is not a URL keeps only what cannot be a password.
std::string MaskDatabaseURL(std::string_view url);

// Applies a TROVIR_CFG_STR value: "<database URL>[;key:value]...", segments
// trimmed; keys net, grpc, rest, store and token_lifetime (others ignored).
// The first error ends the walk; the segments before it have taken effect.
Result<void> ApplyConfigString(std::string_view value, Options& options);

// Replaces "$NAME" and "${NAME}": USER_CACHE_DIR by the tool's cache folder
// (ToolCacheDir), another name by its variable's value when it is set, by
// the bare name when it is not. The cache folder is determined on every call
// and its failure is the error.
Result<std::string> ExpandVars(std::string_view path, const EnvLookup& env);
// ExpandVars over the process environment. When the cache folder cannot be
// determined, writes "Cannot get user cache dir %v" to standard error as a
// standard log line and ends the process with status 1.
std::string ExpandVars(std::string_view path);

// What ReadOptions met, in order.
struct ReadOutcome {
  enum class Failure {
    kNone,
    kFields,        // a malformed field value (or tag option)
    kConfigString,  // a malformed TROVIR_CFG_STR
    kCacheDir,      // the cache folder cannot be determined
  };
  std::vector<std::string> empty_variables;  // set but blank, in the order read
  Failure failure = Failure::kNone;
  Error error;  // when failure is not kNone
};

// Reads the record: the field table over `env` into a cleared record, then
// TROVIR_CFG_STR when set (also when empty), then ExpandVars of ObjectsDB and
// BackupDir. On a failure `out` holds what was read so far.
ReadOutcome ReadOptions(const EnvLookup& env, Options& out);

// Start-up: ReadOptions over the process environment. Each set-but-blank
// variable gives "Empty ENV variable %s" on standard error. A failure prints
// "Failed to parse env configuration %+v" or "Failed to parse env
// configuration from TROVIR_CFG_STR %v" on standard output, or the cache
// folder's message on standard error, and ends the process with status 1.
// Otherwise the record becomes GlobalOptions and the limits are read
// (ConfigureLimits; its error is ignored). Not thread-safe; call once.
void Init();

// The record Init produced; nullptr before Init.
const Options* GlobalOptions();

}  // namespace rv::config
