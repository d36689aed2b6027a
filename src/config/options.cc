#include "config/options.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/io.h"
#include "base/logger.h"
#include "base/utf8.h"
#include "config/limits.h"

namespace rv::config {
namespace {

// The defaults of the deployment: used only when the variables are unset or
// blank.
constexpr std::string_view kDefaultPGURL = "postgres://trovi:pomel@0.0.0.0:5432/trovi";
constexpr std::string_view kDefaultImporter = "glowfink";

const std::vector<EnvField<Options>>& OptionsFields() {
  static const auto* fields = new std::vector<EnvField<Options>>{
      Field<&Options::docker_mode>("DockerMode", "bool", Tags("DOCKER_MODE", "false")),
      Field<&Options::objects_db>("ObjectsDB", "string",
                                  Tags("TROVIR_OBJECTS", "${USER_CACHE_DIR}/trovir")),
      Field<&Options::backup_dir>("BackupDir", "string",
                                  Tags("TROVIR_BACKUPS", "${USER_CACHE_DIR}/trovir_kvbackups")),
      Field<&Options::host_name>("HostName", "string", Tags("TROVIR_HOST_NAME", "localhost")),
      Field<&Options::rest_api_port>("RestAPIPort", "uint16", Tags("TROVIR_API_PORT", "8080")),
      Field<&Options::grpc_port>("GRPCPort", "uint16", Tags("TROVIR_GRPC_PORT", "3002")),
      Field<&Options::pg_connect_url>("PGConnectURL", "string",
                                      Tags("TROVIR_PG_URL", kDefaultPGURL)),
      Field<&Options::importer_user>("ImporterUser", "string",
                                     Tags("TROVIR_IMPORTER_USER", kDefaultImporter)),
      Field<&Options::importer_password>("ImporterPassword", "string",
                                         Tags("TROVIR_IMPORTER_PASSWORD", kDefaultImporter)),
      Field<&Options::batch_insert_limit>("BatchInsertLimit", "int",
                                          Tags("TROVIR_BATCH_INSERT_LIMIT", "4096")),
      Field<&Options::can_register_token>("CanRegisterToken", "bool",
                                          Tags("TROVIR_CAN_REGISTER_TOKEN", "false")),
      Field<&Options::listen_addr>("ListenAddr", "string", Tags("TROVIR_LISTEN")),
      Field<&Options::listen_grpc_addr>("ListenGrpcAddr", "string", Tags("TROVIR_LISTEN_GRPC")),
      Field<&Options::read_grpc_buffer_size>("ReadGrpcBufferSize", "uint32",
                                             Tags("TROVIR_GRPC_READ_BUFFER_SIZE", "262144")),
      Field<&Options::public_urls>("PublicURLs", "[]*url.URL"),
      Field<&Options::no_path_min>("NoPathMin", "bool"),
      Field<&Options::no_match_by_core>("NoMatchByCore", "bool"),
      Field<&Options::classic_inv_mode>("ClassicInvMode", "bool"),
      Field<&Options::force_invariant_refresh>("ForceInvariantRefresh", "bool"),
      Field<&Options::token_lifetime>("TokenLifetime", "time.Duration",
                                      Tags("TROVIR_TOKEN_LIFETIME", "8h")),
      Field<&Options::pdf_generator>("PDFGenerator", "string", Tags("TROVIR_PDF_GENERATOR")),
      Field<&Options::export_pdf_max_cpu>("ExportPdfMaxCPU", "uint"),
      Field<&Options::pdf_server_port>("PDFServerPort", "int", Tags("TROVIR_PDF_SERVER_PORT", "0")),
      Field<&Options::snapshots_cleanup_period>("SnapshotsCleanupPeriod", "time.Duration",
                                                Tags("TROVIR_CLEANUP_SNAPSHOTS_PERIOD", "24h")),
      RecordField<&Options::advanced_migration_options>("AdvancedMigrationOptions",
                                                        "config.MigrationOptions"),
  };
  return *fields;
}

const std::vector<EnvField<MigrationOptions>>& MigrationFields() {
  static const auto* fields = new std::vector<EnvField<MigrationOptions>>{
      Field<&MigrationOptions::validate_review_migration>("ValidateReviewMigration", "bool"),
      Field<&MigrationOptions::trace_review_migration>("TraceReviewMigration", "bool"),
      Field<&MigrationOptions::fix_invalid_reviews>("FixInvalidReviews", "bool"),
      Field<&MigrationOptions::trace_path>("TracePath", "string"),
  };
  return *fields;
}

// The Dump key of a field: its variable's name, or the field's name.
std::string DumpKey(std::string_view field) {
  for (const EnvField<Options>& f : OptionsFields()) {
    if (f.name != field) continue;
    const std::string_view var = f.tags.env.substr(0, f.tags.env.find(','));
    return std::string(var.empty() ? field : var);
  }
  return std::string(field);
}

// Masks the value of every "password=" parameter of a query ("a=1&password=x").
void MaskQueryPasswords(std::string& text, size_t begin, size_t end) {
  size_t pos = begin;
  while (pos < end) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos || amp > end) amp = end;
    if (text.compare(pos, 9, "password=") == 0 && pos + 9 <= amp) {
      text.replace(pos + 9, amp - pos - 9, "xxxxx");
      const size_t delta = 5 - (amp - pos - 9);
      end += delta;
      amp += delta;
    }
    pos = amp + 1;
  }
}

// Masks "password=value" in a key/value connection text; a value in single
// quotes may hold blanks and "\'".
void MaskKeywordPasswords(std::string& text) {
  size_t pos = 0;
  while ((pos = text.find("password", pos)) != std::string::npos) {
    const bool starts_word = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '\t';
    size_t eq = pos + 8;
    while (eq < text.size() && (text[eq] == ' ' || text[eq] == '\t')) ++eq;
    if (!starts_word || eq >= text.size() || text[eq] != '=') {
      pos += 8;
      continue;
    }
    size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    size_t end = v;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end)
        if (text[end] == '\\') ++end;
      if (end < text.size()) ++end;
    } else {
      while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    }
    text.replace(v, std::min(end, text.size()) - v, "xxxxx");
    pos = v + 5;
  }
}

// Creates a new empty file "<dir>/<prefix><random><suffix>" that did not
// exist, closes it and returns its path.
Result<std::string> CreateTempFile(std::string dir, std::string_view prefix,
                                   std::string_view suffix) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string head = dir + std::string(prefix);
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
      random ^= static_cast<uint32_t>(std::rand());
    const std::string path = head + std::to_string(random) + std::string(suffix);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    last_errno = errno;
    if (last_errno != EEXIST) break;
  }
  return Fail(SysError("createtemp", head + "*" + std::string(suffix), last_errno));
}

// Ends the process at once with status 1; what stdio holds is flushed first.
[[noreturn]] void ExitFailure() {
  std::fflush(nullptr);
  std::_Exit(1);
}

[[noreturn]] void CacheDirFailure(const Error& e) {
  WriteStderrLine(Format("Cannot get user cache dir %v", e));
  ExitFailure();
}

const Options*& GlobalSlot() {
  static const Options* global = nullptr;
  return global;
}

}  // namespace

std::span<const EnvField<Options>> EnvFieldsOf(const Options*) { return OptionsFields(); }
std::span<const EnvField<MigrationOptions>> EnvFieldsOf(const MigrationOptions*) {
  return MigrationFields();
}

std::string MigrationOptions::Help() const {
  return "Suported options:\n"
         "\t\t\t\tvalidate-review   \t\t\t\t- check review after migrations. If check failed, "
         "server will not start\n"
         "\t\t\t\ttrace-review=<path to file>     - trace review errors after migrations (use "
         "with validate-review)\n"
         "\t\t\t\tfix-review\t\t  \t\t\t\t- apply DB fixes to duplicate reviews and multiple "
         "is_active reviews before any migrations\n"
         "\t";
}

Result<std::string> MigrationOptions::GenerateReviewDBPath(std::string_view path) {
  return GenerateReviewDBPath(path, ProcessEnv());
}

Result<std::string> MigrationOptions::GenerateReviewDBPath(std::string_view path,
                                                           const EnvLookup& env) {
  std::string result(path);
  if (result.empty()) {
    std::string dir;
    if (Result<std::string> cache = UserCacheDir(env)) {
      dir = *cache;
    } else {
      dir = env("TMPDIR").value_or("");
      if (dir.empty()) dir = "/tmp";
    }
    Result<std::string> created = CreateTempFile(dir, "trovir-review-db-", ".db");
    if (!created) return Fail(Errorf("failed to create temp file: %w", created.error()));
    result = *created;
  }
  db_path_ = result;
  return result;
}

void Options::Dump(std::map<std::string, DumpValue>& out) const {
  std::vector<std::string> urls;
  for (const std::optional<Url>& u : public_urls) urls.push_back(u ? u->String() : "");
  const std::pair<std::string_view, DumpValue> values[] = {
      {"DockerMode", docker_mode},
      {"ObjectsDB", objects_db},
      {"BackupDir", backup_dir},
      {"HostName", host_name},
      {"RestAPIPort", rest_api_port},
      {"GRPCPort", grpc_port},
      {"PGConnectURL", MaskDatabaseURL(pg_connect_url)},
      {"ImporterUser", importer_user},
      {"BatchInsertLimit", batch_insert_limit},
      {"CanRegisterToken", can_register_token},
      {"ListenAddr", listen_addr},
      {"ListenGrpcAddr", listen_grpc_addr},
      {"ReadGrpcBufferSize", read_grpc_buffer_size},
      {"PublicURLs", std::move(urls)},
      {"NoPathMin", no_path_min},
      {"NoMatchByCore", no_match_by_core},
      {"ClassicInvMode", classic_inv_mode},
      {"ForceInvariantRefresh", force_invariant_refresh},
      {"TokenLifetime", token_lifetime},
      {"PDFGenerator", pdf_generator},
      {"ExportPdfMaxCPU", export_pdf_max_cpu},
      {"PDFServerPort", pdf_server_port},
      {"SnapshotsCleanupPeriod", snapshots_cleanup_period},
      {"AdvancedMigrationOptions", advanced_migration_options},
  };
  for (const auto& [field, value] : values) out.insert_or_assign(DumpKey(field), value);
}

std::string Options::MakePublicURLOrEmpty(std::string_view path) const {
  return MakePublicURLOrEmptyCb([path] { return std::string(path); });
}

std::string Options::MakePublicURLOrEmptyCb(const std::function<std::string()>& path) const {
  if (public_urls.empty()) return "";
  Url link;
  if (const std::optional<Url>& first = public_urls.front()) {
    link.scheme = first->scheme;
    link.host = first->host;
  }
  link.path = path();
  return link.String();
}

std::string MaskDatabaseURL(std::string_view url) {
  std::string out(url);
  const size_t scheme_end = out.find("://");
  if (scheme_end == std::string::npos) {
    MaskKeywordPasswords(out);
    return out;
  }
  const size_t auth_begin = scheme_end + 3;
  size_t auth_end = out.find_first_of("/?#", auth_begin);
  if (auth_end == std::string::npos) auth_end = out.size();
  const size_t at = out.rfind('@', auth_end);
  if (at != std::string::npos && at >= auth_begin) {
    const size_t colon = out.find(':', auth_begin);
    if (colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
  }
  const size_t query = out.find('?');
  if (query != std::string::npos) {
    size_t query_end = out.find('#', query);
    if (query_end == std::string::npos) query_end = out.size();
    MaskQueryPasswords(out, query + 1, query_end);
  }
  return out;
}

Result<void> ApplyConfigString(std::string_view value, Options& options) {
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    const size_t semi = value.find(';', start);
    segments.push_back(
        utf8::TrimSpace(value.substr(start, semi == std::string_view::npos ? semi : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  options.pg_connect_url = segments[0];
  for (size_t i = 1; i < segments.size(); ++i) {
    const std::string_view seg = segments[i];
    const size_t colon = seg.find(':');
    if (colon == std::string_view::npos || seg.find(':', colon + 1) != std::string_view::npos)
      return Fail(Errorf("invalid segment %v", seg));
    const std::string_view key = seg.substr(0, colon);
    const std::string_view val = seg.substr(colon + 1);
    if (key == "net") {
      options.listen_addr = val;
      options.listen_grpc_addr = val;
    } else if (key == "grpc") {
      options.grpc_port = static_cast<uint16_t>(RV_TRY(ParseUint(val, 16)));
    } else if (key == "rest") {
      options.rest_api_port = static_cast<uint16_t>(RV_TRY(ParseUint(val, 16)));
    } else if (key == "store") {
      if (val.empty() || val[0] != '/') return Fail("expected absolute path for store: argument");
      options.objects_db = val;
    } else if (key == "token_lifetime") {
      Result<Duration> d = ParseDuration(val);
      if (!d) return Fail(Errorf("invalid duration for token_lifetime: %v", val));
      options.token_lifetime = *d;
    }
  }
  return {};
}

Result<std::string> ExpandVars(std::string_view path, const EnvLookup& env) {
  const std::string cache = RV_TRY(ToolCacheDir(env));
  return Expand(path, [&](std::string_view name) -> std::string {
    if (name == "USER_CACHE_DIR") return cache;
    if (std::optional<std::string> v = env(name)) return *v;
    return std::string(name);
  });
}

std::string ExpandVars(std::string_view path) {
  Result<std::string> r = ExpandVars(path, ProcessEnv());
  if (!r) CacheDirFailure(r.error());
  return *r;
}

ReadOutcome ReadOptions(const EnvLookup& env, Options& out) {
  ReadOutcome outcome;
  out = Options{};
  const EnvWalk walk{
      env, [&outcome](std::string_view name) { outcome.empty_variables.emplace_back(name); }};
  if (Result<void> r = ParseWithFuncs(&out, {}, walk); !r) {
    outcome.failure = ReadOutcome::Failure::kFields;
    outcome.error = r.error();
    return outcome;
  }
  if (std::optional<std::string> cfg = env("TROVIR_CFG_STR")) {
    if (Result<void> r = ApplyConfigString(*cfg, out); !r) {
      outcome.failure = ReadOutcome::Failure::kConfigString;
      outcome.error = r.error();
      return outcome;
    }
  }
  for (std::string* path : {&out.objects_db, &out.backup_dir}) {
    Result<std::string> expanded = ExpandVars(*path, env);
    if (!expanded) {
      outcome.failure = ReadOutcome::Failure::kCacheDir;
      outcome.error = expanded.error();
      return outcome;
    }
    *path = std::move(*expanded);
  }
  return outcome;
}

void Init() {
  auto options = std::make_unique<Options>();
  const ReadOutcome outcome = ReadOptions(ProcessEnv(), *options);
  // A notice, not a result: standard output carries what a command writes,
  // which a script may read or a pipe may take, so the notice goes to
  // standard error. Best effort: there is no one else to tell.
  for (const std::string& name : outcome.empty_variables)
    (void)WriteLine(STDERR_FILENO, Format("Empty ENV variable %s", name));
  switch (outcome.failure) {
    case ReadOutcome::Failure::kNone: break;
    case ReadOutcome::Failure::kFields:
      (void)WriteLine(STDOUT_FILENO,
                      Format("Failed to parse env configuration %+v", outcome.error));
      ExitFailure();
    case ReadOutcome::Failure::kConfigString:
      (void)WriteLine(
          STDOUT_FILENO,
          Format("Failed to parse env configuration from TROVIR_CFG_STR %v", outcome.error));
      ExitFailure();
    case ReadOutcome::Failure::kCacheDir: CacheDirFailure(outcome.error);
  }
  // The record lives for the rest of the process.
  GlobalSlot() = options.release();
  (void)ConfigureLimits();
}

const Options* GlobalOptions() { return GlobalSlot(); }

}  // namespace rv::config
