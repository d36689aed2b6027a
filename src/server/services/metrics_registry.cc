/*
 * Registers metrics under a lock and hands out raw pointers into a vector of unique pointers, so
 * each pointer stays valid as the vector grows. Value updates are atomic and do not take the
 * registry lock.
 */
#include "server/services/metrics_registry.h"

#include <re2/re2.h>

#include "base/format.h"

namespace rv::services {
namespace {

bool ValidName(std::string_view name) {
  // FullMatch anchors the pattern, so "ns_requests" passes while "1abc" or "a-b" fail.
  static const re2::RE2* valid = new re2::RE2("[a-zA-Z_:][a-zA-Z0-9_:]*");
  return re2::RE2::FullMatch(name, *valid);
}

}  // namespace

Metric::Metric(MetricType type, std::string name_space, std::string name, std::string help)
    : type_(type),
      name_(std::move(name)),
      exposed_name_(name_space.empty() ? name_ : name_space + "_" + name_),
      help_(std::move(help)) {}

Result<void> Metric::Add(double delta) {
  if (type_ == MetricType::kCounter && delta < 0)
    return Fail(Errorf("counter %s cannot decrease in value", exposed_name_));
  value_.fetch_add(delta);
  return {};
}

Result<void> Metric::Set(double value) {
  if (type_ != MetricType::kGauge) return Fail(Errorf("counter %s cannot be set", exposed_name_));
  value_.store(value);
  return {};
}

// Goes through Add, so Dec on a counter fails and leaves it unchanged.
Result<void> Metric::Dec() { return Add(-1); }

Result<Metric*> MetricsRegistry::Register(MetricType type, std::string_view name_space,
                                          std::string_view name, std::string_view help) {
  auto metric =
      std::make_unique<Metric>(type, std::string(name_space), std::string(name), std::string(help));
  // The name is checked before the lock is taken; a failing metric is simply dropped.
  if (!ValidName(metric->ExposedName()))
    return Fail(Errorf("%q is not a valid metric name", metric->ExposedName()));
  std::lock_guard lock(mu_);
  // Duplicates are found by exposed name only, so one name under two namespaces is allowed.
  for (const auto& m : metrics_) {
    if (m->ExposedName() == metric->ExposedName())
      return Fail(
          Errorf("duplicate metrics collector registration attempted: %s", metric->ExposedName()));
  }
  metrics_.push_back(std::move(metric));
  return metrics_.back().get();
}

Metric* MetricsRegistry::Find(std::string_view exposed_name) const {
  std::lock_guard lock(mu_);
  for (const auto& m : metrics_) {
    if (m->ExposedName() == exposed_name) return m.get();
  }
  return nullptr;
}

std::vector<const Metric*> MetricsRegistry::Metrics() const {
  std::lock_guard lock(mu_);
  std::vector<const Metric*> out;
  out.reserve(metrics_.size());
  // The list is a copy taken under the lock; later registrations do not appear in it.
  for (const auto& m : metrics_) out.push_back(m.get());
  return out;
}

MetricsRegistry& ProcessMetricsRegistry() {
  static MetricsRegistry* registry = new MetricsRegistry;
  return *registry;
}

}  // namespace rv::services
