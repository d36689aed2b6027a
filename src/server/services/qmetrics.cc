/*
 * Registers the server's fixed counters and gauges in a metrics registry and builds the values
 * computed on demand: five database counts and three object-store figures. New registers first. It
 * then fills descs_, picks the six descriptions that get last-value slots, and binds each
 * collected value to a closure that calls back into the object. Count closures query the given
 * transaction and store each good result in their slot, and they answer with that slot when a read
 * fails. Store closures read the current object store and never touch the transaction.
 * ProcessQMetrics builds one process-wide instance against the process registry on first use.
 */
#include "server/services/qmetrics.h"

#include "base/logger.h"

namespace rv::services {
namespace {

// One registered metric: its type, the name that follows the namespace, and its help text.
struct MetricDef {
  MetricType type;
  std::string_view name;
  std::string_view help;
};

// In registration order.
constexpr MetricDef kMetrics[] = {
    {MetricType::kCounter, "import_results_since_start",
     "The total number of imported results since last server start"},
    {MetricType::kCounter, "import_snapshots_since_start",
     "The total number of imported snapshots since last server start"},
    {MetricType::kCounter, "review_changes_since_start",
     "The total number of review modifications since start"},
    {MetricType::kCounter, "comment_changes_since_start",
     "The total number of comment additions/deletions/modifications since start"},
    {MetricType::kGauge, "wsocket_sessions_counter",
     "The total number of active web socket connections"},
    {MetricType::kCounter, "rest_import_trovi_dirs",
     "The total number of import trovi dir requests via REST endpoint"},
    {MetricType::kCounter, "rest_import_trovi_dirs_success",
     "The total number of success import trovi dir requests via REST endpoint"},
    {MetricType::kCounter, "rest_import_trovi_dirs_failed",
     "The total number of failed import trovi dir requests via REST endpoint"},
    {MetricType::kCounter, "rest_import_sarif",
     "The total number of import sarif requests via REST endpoint"},
    {MetricType::kCounter, "rest_import_sarif_success",
     "The total number of success import sarif requests via REST endpoint"},
    {MetricType::kCounter, "rest_import_sarif_failed",
     "The total number of failed import sarif requests via REST endpoint"},
    {MetricType::kGauge, "active_imports", "Number of active imports of trovi/sarif results"},
    {MetricType::kGauge, "active_snapshot_imports", "Number of active snapshot imports"},
    {MetricType::kGauge, "active_snapshot_exports", "Number of active snapshot exports"},
    {MetricType::kGauge, "active_pdf_exports", "Number of active pdf export tasks"},
    {MetricType::kCounter, "rest_num_tokens_issued", "The total number of login tokens issued"},
    {MetricType::kCounter, "rest_num_tokens_removed", "The total number of login tokens removed"},
};

// Indexes into descs_. The order must match the descs_ initializer in New, since every d[k] there
// picks a description by position.
enum Desc {
  kSnapshots,
  kProjects,
  kBranches,
  kUsers,
  kLdapUsers,
  kStoreSize,
  kStoreVirtualSize,
  kStoreReadAmplification,
};

// Each of these counts takes one int64 for $1, so one query text serves two values that differ
// only by that argument.
constexpr std::string_view kCountContainers = "select count(*) from containers where type = $1";
constexpr std::string_view kCountUsers = "select count(*) from users where auth_type = $1";

}  // namespace

// Registration runs before any object is built, so a name already in registry makes New return
// that error without building a QMetrics.
Result<std::unique_ptr<QMetrics>> QMetrics::New(MetricsRegistry& registry) {
  for (const MetricDef& m : kMetrics)
    static_cast<void>(RV_TRY(registry.Register(m.type, kMetricsNamespace, m.name, m.help)));

  std::unique_ptr<QMetrics> q(new QMetrics);
  // Listed in Desc order.
  q->descs_ = {{
      {"total_snapshots_count", "Total number of snapshots on server"},
      {"total_projects_count", "Total number of projects on server"},
      {"total_branches_count", "Total number of branches on server"},
      {"total_users_count", "Total number of non-LDAP users on server"},
      {"total_ldap_users_count", "Total number of LDAP users on server"},
      {"object_store_size", "Approximate size of the object store"},
      {"object_store_vsize",
       "VirtualSize is the sum of the sizes of the virtual sstables in the latest version. "
       "BackingTableSize - VirtualSize gives an estimate for the space amplification caused by "
       "not compacting virtual sstables."},
      {"object_store_read_ampl",
       "The current read amplification of the database. It's computed as the number of "
       "sublevels in L0 + the number of non-empty levels below L0."},
  }};
  // These pointers into descs_ stay valid because the object lives behind q and cannot be copied,
  // and the closures and slots depend on that. The first six descriptions get slots. The
  // object-store size has one too, but no count writes it, so its LastValue stays 0.
  const auto* d = q->descs_.data();
  q->last_descs_ = {&d[kSnapshots], &d[kProjects],  &d[kBranches],
                    &d[kUsers],     &d[kLdapUsers], &d[kStoreSize]};

  QMetrics* self = q.get();
  // Each returned closure keeps copies of self, desc, query, args and what. The query and label
  // views point at literals, so they outlive the closure.
  auto count = [self](const MetricDesc* desc, std::string_view query, std::vector<sql::Value> args,
                      std::string_view what) -> ValueFunc {
    return [=](const Context& ctx, sql::Transaction& tx) {
      return self->Count(ctx, tx, desc, query, args, what);
    };
  };
  // read is a member-function pointer such as &ObjectStoreStats::DiskSpaceUsage. The closure
  // ignores the context and the transaction.
  auto store = [self](uint64_t (ObjectStoreStats::*read)() const) -> ValueFunc {
    return [=](const Context&, sql::Transaction&) { return self->StoreValue(read); };
  };
  // For example, projects runs kCountContainers with $1 = 1, and branches runs the same text with
  // $1 = 2. Both user counts pass the label "users", so their log lines read alike.
  q->values_ = {
      {&d[kSnapshots], count(&d[kSnapshots], "select count(*) from snapshots", {}, "snapshots")},
      {&d[kProjects], count(&d[kProjects], kCountContainers, {int64_t{1}}, "projects")},
      {&d[kBranches], count(&d[kBranches], kCountContainers, {int64_t{2}}, "branches")},
      {&d[kUsers], count(&d[kUsers], kCountUsers, {int64_t{0}}, "users")},
      {&d[kLdapUsers], count(&d[kLdapUsers], kCountUsers, {int64_t{1}}, "users")},
      {&d[kStoreSize], store(&ObjectStoreStats::DiskSpaceUsage)},
      {&d[kStoreVirtualSize], store(&ObjectStoreStats::VirtualTablesSize)},
      {&d[kStoreReadAmplification], store(&ObjectStoreStats::ReadAmplification)},
  };
  return q;
}

// Compares addresses, not names, across the eight values, so a copy of a description with the same
// name is not found.
const ValueFunc* QMetrics::Find(const MetricDesc* desc) const {
  for (const CollectedValue& v : values_) {
    if (v.desc == desc) return &v.value;
  }
  return nullptr;
}

// Linear search over the six slots. last_vals_ is mutable so that this const method can hand out a
// writable atomic.
std::atomic<uint64_t>* QMetrics::Slot(const MetricDesc* desc) const {
  for (size_t i = 0; i < last_descs_.size(); ++i) {
    if (last_descs_[i] == desc) return &last_vals_[i];
  }
  return nullptr;
}

uint64_t QMetrics::LastValue(const MetricDesc* desc) const {
  const std::atomic<uint64_t>* slot = Slot(desc);
  return slot ? slot->load() : 0;
}

// A failure is logged and answered with the last good value, so that one
// bad collection does not make the series drop to zero.
uint64_t QMetrics::Count(const Context& ctx, sql::Transaction& tx, const MetricDesc* desc,
                         std::string_view query, std::vector<sql::Value> args,
                         std::string_view what) {
  // For example, what = "projects" gives "Cannot read number of projects: %v", and the logger
  // fills %v with the error.
  const std::string message = "Cannot read number of " + std::string(what) + ": %v";
  Result<std::unique_ptr<sql::Rows>> rows = tx.Query(ctx, query, args);
  if (!rows) {
    GlobalLogger().Errorf(message, rows.error());
    return LastValue(desc);
  }
  // The rows are closed on every way out: by Close here and, should that
  // be skipped, by their destructor.
  struct Closer {
    sql::Rows& rows;
    ~Closer() { rows.Close(); }
  } closer{**rows};
  Result<bool> first = (*rows)->Next();
  if (!first) {
    GlobalLogger().Errorf(message, first.error());
    return LastValue(desc);
  }
  // An empty result is not an error: the last good value is answered without a log line.
  if (!*first) return LastValue(desc);
  // Only column 0 of the first row is read. A null or non-numeric cell fails here.
  Result<uint64_t> n = sql::ScanUint64(**rows, 0);
  if (!n) {
    GlobalLogger().Errorf(message, n.error());
    return LastValue(desc);
  }
  // Only a success updates the slot. After 42 and then a failure, the next call still answers 42.
  if (std::atomic<uint64_t>* slot = Slot(desc)) slot->store(*n);
  return *n;
}

uint64_t QMetrics::StoreValue(uint64_t (ObjectStoreStats::*read)() const) const {
  // load takes its own reference, so the store stays alive for this read even if SetObjectStore
  // replaces or clears it meanwhile.
  const std::shared_ptr<const ObjectStoreStats> store = store_.load();
  return store ? ((*store).*read)() : 0;
}

// A function-local static is initialised once, even when first calls run concurrently. The pointer
// is never deleted, so the instance outlives other statics.
QMetrics& ProcessQMetrics() {
  static QMetrics* metrics = [] {
    Result<std::unique_ptr<QMetrics>> q = QMetrics::New(ProcessMetricsRegistry());
    // The names are fixed and registered only here, so this cannot fail
    // unless the registry was filled by someone else.
    if (!q) GlobalLogger().Fatalf("cannot register metrics: %v", q.error());
    // release moves ownership from the unique_ptr into the static pointer.
    return q->release();
  }();
  return *metrics;
}

// Forces construction so that registration happens at start-up rather than on the first metrics
// use.
void QMetricsStartUp() { (void)ProcessQMetrics(); }

}  // namespace rv::services
