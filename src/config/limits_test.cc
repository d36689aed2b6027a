#include "config/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rv::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Vars = std::map<std::string, std::string, std::less<>>;

std::vector<std::string> Fields(const std::vector<LimitRecord>& table) {
  std::vector<std::string> out;
  for (const LimitRecord& r : table) out.emplace_back(r.field);
  return out;
}

const std::vector<std::string> kDeclared = {
    "TROVIR_TIMEOUT_IMPORT_RESULTS_PREPARE",
    "TROVIR_TIMEOUT_IMPORT_RESULTS",
    "TROVIR_TIMEOUT_LOGIN",
    "TROVIR_TIMEOUT_ADD_IMPORT_RECORD",
    "TROVIR_NUM_PARALLEL_IMPORTS",
    "TROVIR_TIMEOUT_COPY_SNAPSHOTS",
    "TROVIR_GC_MARKER_AND_TRACES_CLEANUP",
};
const std::vector<std::string> kSorted = {
    "TROVIR_GC_MARKER_AND_TRACES_CLEANUP",
    "TROVIR_NUM_PARALLEL_IMPORTS",
    "TROVIR_TIMEOUT_ADD_IMPORT_RECORD",
    "TROVIR_TIMEOUT_COPY_SNAPSHOTS",
    "TROVIR_TIMEOUT_IMPORT_RESULTS",
    "TROVIR_TIMEOUT_IMPORT_RESULTS_PREPARE",
    "TROVIR_TIMEOUT_LOGIN",
};

TEST(LimitsTest, NothingSetKeepsStartValuesAndSorts) {
  Limits limits;
  std::vector<LimitRecord> table = MakeLimitsTable(&limits);
  EXPECT_EQ(Fields(table), kDeclared);
  ASSERT_TRUE(ConfigureLimits(MapEnv({}), limits, table).has_value());
  EXPECT_EQ(limits, Limits{});
  EXPECT_EQ(limits.import_results_prepare_timeout, minutes(15));
  EXPECT_EQ(limits.import_results_timeout, minutes(30));
  EXPECT_EQ(limits.login_timeout, minutes(1));
  EXPECT_EQ(limits.add_import_record_timeout, hours(1));
  EXPECT_EQ(limits.num_parallel_imports, -1);
  EXPECT_EQ(limits.copy_snapshots_timeout, minutes(15));
  EXPECT_EQ(limits.gc_marker_and_traces_cleanup, minutes(5));
  EXPECT_EQ(Fields(table), kSorted);
}

TEST(LimitsTest, Values) {
  struct Case {
    std::string name, value;
    LimitValue want;
  } cases[] = {
      {"TROVIR_TIMEOUT_LOGIN", "*", Duration(hours(1))},
      {"TROVIR_TIMEOUT_LOGIN", "-", Duration(hours(1))},
      {"TROVIR_TIMEOUT_LOGIN", "", Duration(hours(1))},
      {"TROVIR_TIMEOUT_IMPORT_RESULTS", "", Duration(minutes(15))},
      {"TROVIR_TIMEOUT_IMPORT_RESULTS", "2h", Duration(hours(2))},
      {"TROVIR_TIMEOUT_IMPORT_RESULTS_PREPARE", "*", Duration(minutes(15))},
      {"TROVIR_TIMEOUT_ADD_IMPORT_RECORD", "-", Duration(hours(1))},
      {"TROVIR_TIMEOUT_COPY_SNAPSHOTS", "", Duration(minutes(15))},
      {"TROVIR_GC_MARKER_AND_TRACES_CLEANUP", "*", Duration(minutes(5))},
      {"TROVIR_GC_MARKER_AND_TRACES_CLEANUP", "0.5s", Duration(seconds(1))},
      {"TROVIR_GC_MARKER_AND_TRACES_CLEANUP", "0", Duration(seconds(1))},
      {"TROVIR_GC_MARKER_AND_TRACES_CLEANUP", "-5m", Duration(seconds(1))},
      {"TROVIR_GC_MARKER_AND_TRACES_CLEANUP", "1500ms", Duration(std::chrono::milliseconds(1500))},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "8", int32_t{8}},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "+8", int32_t{8}},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "0", int32_t{-1}},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "-7", int32_t{-1}},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "*", int32_t{-1}},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "2147483647", int32_t{2147483647}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Limits limits;
    std::vector<LimitRecord> table = MakeLimitsTable(&limits);
    ASSERT_TRUE(ConfigureLimits(MapEnv({{c.name, c.value}}), limits, table).has_value());
    bool found = false;
    for (const LimitRecord& r : table) {
      if (r.field != c.name) continue;
      found = true;
      EXPECT_EQ(r.val(), c.want);
    }
    EXPECT_TRUE(found);
  }
}

TEST(LimitsTest, MalformedValueKeepsTheLimit) {
  struct Case {
    std::string name, value, err;
  } cases[] = {
      {"TROVIR_TIMEOUT_LOGIN", " 1h",
       "invalid TROVIR_TIMEOUT_LOGIN value: time: invalid duration \" 1h\""},
      {"TROVIR_TIMEOUT_LOGIN", "1h ",
       "invalid TROVIR_TIMEOUT_LOGIN value: time: unknown unit \"h \" in duration \"1h \""},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "2147483648",
       "invalid TROVIR_NUM_PARALLEL_IMPORTS value: strconv.ParseInt: parsing \"2147483648\": "
       "value out of range"},
      {"TROVIR_NUM_PARALLEL_IMPORTS", "many",
       "invalid TROVIR_NUM_PARALLEL_IMPORTS value: strconv.ParseInt: parsing \"many\": invalid "
       "syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Limits limits;
    std::vector<LimitRecord> table = MakeLimitsTable(&limits);
    Result<void> r = ConfigureLimits(MapEnv({{c.name, c.value}}), limits, table);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.err);
    ASSERT_EQ(r.error().Parts().size(), 1u);
    ASSERT_NE(r.error().Parts()[0].Cause(), nullptr);  // wraps the parse error
    EXPECT_EQ(limits, Limits{});
    EXPECT_EQ(Fields(table), kDeclared);
  }
}

TEST(LimitsTest, TwoMalformedValuesInReadOrderOthersSet) {
  Limits limits;
  std::vector<LimitRecord> table = MakeLimitsTable(&limits);
  Result<void> r = ConfigureLimits(MapEnv({{"TROVIR_TIMEOUT_LOGIN", "soon"},
                                           {"TROVIR_GC_MARKER_AND_TRACES_CLEANUP", "1x"},
                                           {"TROVIR_NUM_PARALLEL_IMPORTS", "4"},
                                           {"TROVIR_TIMEOUT_COPY_SNAPSHOTS", "1h"}}),
                                   limits, table);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().Parts().size(), 2u);
  // The cleanup period is read first.
  EXPECT_THAT(r.error().Parts()[0].Message(),
              testing::StartsWith("invalid TROVIR_GC_MARKER_AND_TRACES_CLEANUP value: "));
  EXPECT_THAT(r.error().Parts()[1].Message(),
              testing::StartsWith("invalid TROVIR_TIMEOUT_LOGIN value: "));
  EXPECT_EQ(r.error().Message(),
            r.error().Parts()[0].Message() + "\n" + r.error().Parts()[1].Message());
  EXPECT_EQ(limits.login_timeout, minutes(1));
  EXPECT_EQ(limits.gc_marker_and_traces_cleanup, minutes(5));
  EXPECT_EQ(limits.num_parallel_imports, 4);
  EXPECT_EQ(limits.copy_snapshots_timeout, hours(1));
  EXPECT_EQ(Fields(table), kDeclared);
}

// [ENV] the module's own state, over the process environment.
TEST(LimitsTest, ModuleState) {
  ::setenv("TROVIR_NUM_PARALLEL_IMPORTS", "3", 1);
  ::setenv("TROVIR_TIMEOUT_LOGIN", "bad", 1);
  EXPECT_FALSE(ConfigureLimits().has_value());
  ::unsetenv("TROVIR_NUM_PARALLEL_IMPORTS");
  ::unsetenv("TROVIR_TIMEOUT_LOGIN");
  EXPECT_EQ(CurrentLimits().num_parallel_imports, 3);
  ASSERT_TRUE(LimitsError().has_value());
  EXPECT_THAT(LimitsError()->Message(), testing::StartsWith("invalid TROVIR_TIMEOUT_LOGIN value"));
  ASSERT_EQ(LimitsTable().size(), 7u);
  EXPECT_EQ(LimitsTable()[4].field, "TROVIR_NUM_PARALLEL_IMPORTS");
  EXPECT_EQ(LimitsTable()[4].val(), LimitValue(int32_t{3}));
}

}  // namespace
}  // namespace rv::config
