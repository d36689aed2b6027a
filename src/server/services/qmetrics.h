// The server's metrics: seventeen counters and gauges registered at
// start-up, and eight values collected on demand from the database and the
// object store, with the last good value of each database count.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/services/metrics_registry.h"
#include "sql/executor.h"

namespace rv::services {

// The namespace of every metric name: exposed as "trovir_<name>".
inline constexpr std::string_view kMetricsNamespace = "trovir";

// A collected value's description. Identity matters: the table of value
// functions and the last values find a description by its address.
struct MetricDesc {
  std::string name;
  std::string help;
  std::string ExposedName() const { return std::string(kMetricsNamespace) + "_" + name; }
};

// Computes one collected value in a database transaction.
using ValueFunc = std::function<uint64_t(const Context&, sql::Transaction&)>;

struct CollectedValue {
  const MetricDesc* desc;
  ValueFunc value;
};

// What the object-store values read from the open store.
class ObjectStoreStats {
 public:
  virtual ~ObjectStoreStats() = default;
  virtual uint64_t DiskSpaceUsage() const = 0;
  virtual uint64_t VirtualTablesSize() const = 0;
  virtual uint64_t ReadAmplification() const = 0;
};

// The metrics of one registry. Thread-safe; not movable (the value
// functions refer to it).
class QMetrics {
 public:
  // Registers the seventeen metrics in registry, in their fixed order, and
  // builds the collected values. Fails when a name is already registered.
  static Result<std::unique_ptr<QMetrics>> New(MetricsRegistry& registry);
  QMetrics(const QMetrics&) = delete;
  QMetrics& operator=(const QMetrics&) = delete;

  // The eight collected values, in table order.
  std::span<const CollectedValue> Values() const { return values_; }
  // The value function of a description, or nullptr for one of another
  // table.
  const ValueFunc* Find(const MetricDesc* desc) const;
  // The last good value of a database count, 0 before the first success
  // and for a description without a slot.
  uint64_t LastValue(const MetricDesc* desc) const;

  // The store the object-store values read; none at start, and they are 0
  // while none is set.
  void SetObjectStore(std::shared_ptr<const ObjectStoreStats> store) { store_.store(store); }

 private:
  QMetrics() = default;
  std::atomic<uint64_t>* Slot(const MetricDesc* desc) const;
  // Runs a count query; see the value functions in the .cc.
  uint64_t Count(const Context& ctx, sql::Transaction& tx, const MetricDesc* desc,
                 std::string_view query, std::vector<sql::Value> args, std::string_view what);
  uint64_t StoreValue(uint64_t (ObjectStoreStats::*read)() const) const;

  std::array<MetricDesc, 8> descs_;
  std::vector<CollectedValue> values_;
  // The slots of the last values, in the order of last_descs_.
  std::array<const MetricDesc*, 6> last_descs_{};
  mutable std::array<std::atomic<uint64_t>, 6> last_vals_{};
  std::atomic<std::shared_ptr<const ObjectStoreStats>> store_;
};

// Registers the metrics in the process-wide registry; later calls do
// nothing.
void QMetricsStartUp();
QMetrics& ProcessQMetrics();

}  // namespace rv::services
