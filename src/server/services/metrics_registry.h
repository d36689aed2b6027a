// A small metrics registry: counters and gauges without labels, kept in
// registration order. Values are atomic; registration takes a lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rv::services {

enum class MetricType { kCounter, kGauge };

class Metric {
 public:
  Metric(MetricType type, std::string name_space, std::string name, std::string help);
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  MetricType Type() const { return type_; }
  const std::string& Name() const { return name_; }
  // "<namespace>_<name>", or the name alone without a namespace.
  const std::string& ExposedName() const { return exposed_name_; }
  const std::string& Help() const { return help_; }
  double Value() const { return value_.load(); }

  void Inc() { value_.fetch_add(1); }
  // A counter never goes down: a negative delta fails and changes nothing.
  Result<void> Add(double delta);
  // Gauges only: a counter is left unchanged and the call fails.
  Result<void> Set(double value);
  Result<void> Dec();

 private:
  MetricType type_;
  std::string name_;
  std::string exposed_name_;
  std::string help_;
  std::atomic<double> value_ = 0;
};

class MetricsRegistry {
 public:
  // Registers a new metric. Fails for a name that is not a valid metric
  // name and for an exposed name already registered. The metric lives as
  // long as the registry.
  Result<Metric*> Register(MetricType type, std::string_view name_space, std::string_view name,
                           std::string_view help);
  // The metric with the exposed name, or nullptr.
  Metric* Find(std::string_view exposed_name) const;
  // Every metric, in registration order.
  std::vector<const Metric*> Metrics() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Metric>> metrics_;
};

// The process-wide registry, created on first use.
MetricsRegistry& ProcessMetricsRegistry();

}  // namespace rv::services
