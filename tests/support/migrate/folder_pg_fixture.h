// The fixture of the tests of the store folder against PostgreSQL, over
// RestorePgTest: a save run in a process of its own with a store file
// system that fails as planned (the program must hold the test
// ChildSave.Run, folder_pg_test.cc), migrators on a given database, and
// what a finished save leaves beside the folder. FolderGuardPgTest builds
// on it.
#pragma once

#include <gtest/gtest.h>
#include <rocksdb/file_system.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "migrate/migrator.h"
#include "sql/executor.h"
#include "support/migrate/fault_file_system.h"
#include "support/migrate/restore_pg_fixture.h"

namespace rv::migrate::testing {

class FolderPgTest : public RestorePgTest {
 protected:
  // Runs a save of the folder in a process of its own (this program run
  // again for ChildSave alone: a forked copy would lack the store's
  // background threads) with a store file system that fails as `plan` says;
  // gives how it ended: 0 success, 1 failure, kKilledStatus when the plan
  // ended it.
  int SaveInChild(bool force, bool merge, const FaultFileSystem::Plan& plan) {
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"RV_CHILD_SAVE_URL", database_.url},
        {"RV_CHILD_SAVE_FOLDER", folder_},
        {"RV_CHILD_SAVE_MODE", Format("%d %d", int{force}, int{merge})},
        {"RV_CHILD_SAVE_FAULT",
         Format("%d %d %d %s", int{plan.fault == FaultFileSystem::Fault::kKill}, plan.budget,
                plan.skip_files, plan.suffix)},
    };
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=ChildSave.Run", "--gtest_brief=1",
              nullptr);
      ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Migrator MakeOn(sql::Database& on, bool force, bool merge,
                  std::shared_ptr<rocksdb::FileSystem> fs = nullptr) {
    return NewMigrator(ctx_, {WithOverwrite(force), WithMerge(merge), WithDatabase(&on),
                              WithStoreFileSystem(std::move(fs)), WithEnv(MapEnv({}))});
  }
  static std::shared_ptr<FaultFileSystem> Faulty(FaultFileSystem::Plan plan) {
    return std::make_shared<FaultFileSystem>(std::move(plan));
  }
  // What a finished save leaves beside the folder: only its lock file.
  std::set<std::string> Beside() const { return {"store", ".store.lock"}; }
  void ExpectRestoresEverything(int n) {
    LoseEverything();
    const Result<void> restored = Restore();
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ(Messages().back(), Format("Restored %d reviews and %d comments", n, n));
    ExpectActiveReviewsPerGroup(n);
  }
};

}  // namespace rv::migrate::testing
