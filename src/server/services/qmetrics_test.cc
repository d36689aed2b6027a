// The metrics registry, the server's metric registrations and the collected
// values over a scripted executor.
#include "server/services/qmetrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "support/fake_executor.h"

namespace rv::services {
namespace {

// A counter takes Inc and a non-negative Add (1 + 2.5 = 3.5) but refuses a negative Add and any
// Set. A gauge takes Set and Dec (5 − 1 = 4). Registration refuses an exposed name already taken
// and two malformed registrations.
TEST(MetricsRegistryTest, RegistrationAndValues) {
  MetricsRegistry registry;
  Result<Metric*> c = registry.Register(MetricType::kCounter, "ns", "hits", "Hits");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->ExposedName(), "ns_hits");
  (*c)->Inc();
  EXPECT_TRUE((*c)->Add(2.5).has_value());
  EXPECT_FALSE((*c)->Add(-1).has_value());  // counters never go down
  EXPECT_FALSE((*c)->Set(0).has_value());
  EXPECT_EQ((*c)->Value(), 3.5);

  Result<Metric*> g = registry.Register(MetricType::kGauge, "ns", "load", "Load");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE((*g)->Set(5).has_value());
  EXPECT_TRUE((*g)->Dec().has_value());
  EXPECT_EQ((*g)->Value(), 4);

  // "ns_hits" already belongs to the counter, so a gauge with that name fails even though its type
  // differs.
  EXPECT_FALSE(registry.Register(MetricType::kGauge, "ns", "hits", "again").has_value());
  EXPECT_FALSE(registry.Register(MetricType::kGauge, "ns", "bad-name", "").has_value());
  EXPECT_FALSE(registry.Register(MetricType::kGauge, "", "9lives", "").has_value());
  // Find takes the exposed name including the namespace, so the bare name finds nothing.
  EXPECT_EQ(registry.Find("ns_load"), *g);
  EXPECT_EQ(registry.Find("load"), nullptr);
  // The failed registrations left nothing behind: only the counter and the gauge are listed.
  ASSERT_EQ(registry.Metrics().size(), 2u);
}

// Checks that New registers all seventeen metrics in table order, each with the right type, a help
// text and a zero start. It also checks that the eight collected values come in Desc order and are
// found through their own descriptions.
TEST(QMetricsTest, RegistrationOrderAndCollectedValues) {
  MetricsRegistry registry;
  auto q = QMetrics::New(registry);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  // Exposed name and type ("c" for counter, "g" for gauge) in registration order.
  const char* counters_then_gauges[][2] = {
      {"trovir_import_results_since_start", "c"},
      {"trovir_import_snapshots_since_start", "c"},
      {"trovir_review_changes_since_start", "c"},
      {"trovir_comment_changes_since_start", "c"},
      {"trovir_wsocket_sessions_counter", "g"},
      {"trovir_rest_import_trovi_dirs", "c"},
      {"trovir_rest_import_trovi_dirs_success", "c"},
      {"trovir_rest_import_trovi_dirs_failed", "c"},
      {"trovir_rest_import_sarif", "c"},
      {"trovir_rest_import_sarif_success", "c"},
      {"trovir_rest_import_sarif_failed", "c"},
      {"trovir_active_imports", "g"},
      {"trovir_active_snapshot_imports", "g"},
      {"trovir_active_snapshot_exports", "g"},
      {"trovir_active_pdf_exports", "g"},
      {"trovir_rest_num_tokens_issued", "c"},
      {"trovir_rest_num_tokens_removed", "c"},
  };
  const auto metrics = registry.Metrics();
  ASSERT_EQ(metrics.size(), std::size(counters_then_gauges));
  for (size_t i = 0; i < metrics.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(metrics[i]->ExposedName(), counters_then_gauges[i][0]);
    EXPECT_EQ(metrics[i]->Type() == MetricType::kCounter ? "c" : "g",
              std::string(counters_then_gauges[i][1]));
    EXPECT_FALSE(metrics[i]->Help().empty());
    // Nothing has been counted yet, so every value starts at 0.
    EXPECT_EQ(metrics[i]->Value(), 0);
  }
  // A second set over the same registry collides with the first.
  EXPECT_FALSE(QMetrics::New(registry).has_value());

  std::vector<std::string> names;
  for (const CollectedValue& v : (*q)->Values()) {
    names.push_back(v.desc->ExposedName());
    // Find must return the very ValueFunc held in the table, not an equal one.
    EXPECT_EQ((*q)->Find(v.desc), &v.value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "trovir_total_snapshots_count", "trovir_total_projects_count",
                       "trovir_total_branches_count", "trovir_total_users_count",
                       "trovir_total_ldap_users_count", "trovir_object_store_size",
                       "trovir_object_store_vsize", "trovir_object_store_read_ampl"}));
  // Descriptions are found by identity, not by name.
  const MetricDesc copy = *(*q)->Values()[0].desc;
  EXPECT_EQ((*q)->Find(&copy), nullptr);
  // Slot also matches by address, so a copy has no slot and reads 0.
  EXPECT_EQ((*q)->LastValue(&copy), 0u);
}

// Routes the global log into sink_ for each test and restores the saved logger afterwards. Each
// test gets a fresh registry, QMetrics and fake executor.
class QMetricsCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a copy of the current logger so that TearDown can put it back after the test replaces
    // it.
    saved_ = std::make_unique<TrovirLogger>(GlobalLogger());
    GlobalLogger() = NewLogger({}, {sink_});
    auto q = QMetrics::New(registry_);
    ASSERT_TRUE(q.has_value());
    q_ = std::move(*q);
  }
  void TearDown() override { GlobalLogger() = *saved_; }

  const CollectedValue& Value(size_t i) { return q_->Values()[i]; }
  // Runs value i with a background context and the fake executor as its transaction.
  uint64_t Collect(size_t i) { return Value(i).value(Context::Background(), db_); }
  // The log written since the last call.
  std::string TakeLog() { return sink_->Take(); }

  std::unique_ptr<TrovirLogger> saved_;
  // Built by the fixture's constructor, so it exists when SetUp hands it to the new logger.
  std::shared_ptr<StringLogSink> sink_ = std::make_shared<StringLogSink>();
  MetricsRegistry registry_;
  std::unique_ptr<QMetrics> q_;
  test_support::FakeExecutor db_;
};

// Covers each of the five counts. A failure before any success answers 0 and is logged with the
// value's label, and a success is stored. After that, a query error, a scan error and a null cell
// each answer the stored value with a log line, and an empty result answers it silently.
TEST_F(QMetricsCountTest, LastGoodValueOnFailure) {
  struct Count {
    size_t index;
    const char* query;
    const char* arg;  // nullptr: no parameter
    const char* what;
  } counts[] = {
      {0, "select count(*) from snapshots", nullptr, "snapshots"},
      {1, "select count(*) from containers where type = $1", "1", "projects"},
      {2, "select count(*) from containers where type = $1", "2", "branches"},
      {3, "select count(*) from users where auth_type = $1", "0", "users"},
      {4, "select count(*) from users where auth_type = $1", "1", "users"},
  };
  using Table = test_support::FakeExecutor::Table;
  for (const Count& c : counts) {
    SCOPED_TRACE(c.query + std::string(" ") + (c.arg ? c.arg : ""));
    // The log line carries the level between tabs, then the label. For projects that is
    // "\terror\tCannot read number of projects: ".
    const std::string message = std::string("\terror\tCannot read number of ") + c.what + ": ";
    const MetricDesc* desc = Value(c.index).desc;

    // Before any success: 0, and the failure is logged.
    db_.Answer(c.query, Fail("connection lost"));
    EXPECT_EQ(Collect(c.index), 0u);
    EXPECT_NE(TakeLog().find(message + "connection lost\n"), std::string::npos);
    // The executor's last recorded call shows the query text and the parameter that the closure
    // sent.
    const test_support::FakeExecutor::Call& call = db_.Calls().back();
    EXPECT_EQ(call.query, c.query);
    if (c.arg) {
      ASSERT_EQ(call.args.size(), 1u);
      EXPECT_EQ(call.args[0], c.arg);
    } else {
      EXPECT_TRUE(call.args.empty());
    }

    db_.Answer(c.query, Table{{"42"}});
    EXPECT_EQ(Collect(c.index), 42u);
    // The success is now in the value's slot as well as in the answer.
    EXPECT_EQ(q_->LastValue(desc), 42u);
    EXPECT_EQ(TakeLog(), "");

    // After a success every failure answers the stored value.
    db_.Answer(c.query, Fail("connection lost"));
    EXPECT_EQ(Collect(c.index), 42u);
    EXPECT_NE(TakeLog().find(message + "connection lost\n"), std::string::npos);
    // ScanUint64 cannot read the text, so the error names column 0.
    db_.Answer(c.query, Table{{"not a number"}});
    EXPECT_EQ(Collect(c.index), 42u);
    EXPECT_NE(TakeLog().find(message + "sql: Scan error on column index 0"), std::string::npos);
    // A null cell fails too. Only the prefix is checked, since that error's text is not pinned
    // here.
    db_.Answer(c.query, Table{{std::nullopt}});
    EXPECT_EQ(Collect(c.index), 42u);
    EXPECT_NE(TakeLog().find(message), std::string::npos);
    db_.Answer(c.query, Table{});  // no row: no failure to report
    EXPECT_EQ(Collect(c.index), 42u);
    EXPECT_EQ(TakeLog(), "");

    db_.Answer(c.query, Table{{"7"}, {"8"}});  // the first row counts
    EXPECT_EQ(Collect(c.index), 7u);
    // A later success replaces the stored 7, so the slot holds the latest good count, not the
    // largest.
    db_.Answer(c.query, Table{{"42"}});
    EXPECT_EQ(Collect(c.index), 42u);
  }
}

// Projects and branches share one query text but not one slot, so a success for one leaves the
// other at 0.
TEST_F(QMetricsCountTest, CountsKeepTheirOwnSlots) {
  const char* containers = "select count(*) from containers where type = $1";
  db_.Answer(containers, test_support::FakeExecutor::Table{{"5"}});
  EXPECT_EQ(Collect(1), 5u);  // projects
  // The scripted failure now answers the shared query for both values.
  db_.Answer(containers, Fail("down"));
  EXPECT_EQ(Collect(2), 0u);  // branches never succeeded
  // Projects still has its 5.
  EXPECT_EQ(Collect(1), 5u);
  EXPECT_EQ(q_->LastValue(Value(5).desc), 0u);  // the object-store size's slot is not written
}

// Fixed figures so that each store value can be told apart.
class FakeStore : public ObjectStoreStats {
 public:
  uint64_t DiskSpaceUsage() const override { return 100; }
  uint64_t VirtualTablesSize() const override { return 20; }
  uint64_t ReadAmplification() const override { return 3; }
};

// The three store values read whichever store is set and are 0 while none is set. They never write
// a slot or query the database.
TEST_F(QMetricsCountTest, ObjectStoreValues) {
  for (size_t i : {5u, 6u, 7u}) EXPECT_EQ(Collect(i), 0u) << i;  // no store open
  q_->SetObjectStore(std::make_shared<FakeStore>());
  EXPECT_EQ(Collect(5), 100u);
  EXPECT_EQ(Collect(6), 20u);
  EXPECT_EQ(Collect(7), 3u);
  EXPECT_EQ(q_->LastValue(Value(5).desc), 0u);
  EXPECT_TRUE(db_.Calls().empty());  // the transaction is not used
  // Clearing the store drops the values back to 0.
  q_->SetObjectStore(nullptr);
  EXPECT_EQ(Collect(5), 0u);
}

}  // namespace
}  // namespace rv::services
