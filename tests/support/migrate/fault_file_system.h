// A file system for a store that runs out at a chosen point, for tests of
// what a full disk or a killed process leaves in a store folder.
//
// The files whose names end in a suffix (every file when it is empty) share
// a budget of bytes, counted from the first such file after `skip_files`
// of them were made. The write that passes the budget writes the part that
// fits, then fails with NoSpace, as a full disk does, or ends the process
// at once with kKilledStatus, as kill -9 would (use it in a forked child).
#pragma once

#include <rocksdb/file_system.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace rv::migrate::testing {

inline constexpr int kKilledStatus = 137;

class FaultFileSystem : public rocksdb::FileSystemWrapper {
 public:
  enum class Fault { kNoSpace, kKill };
  struct Plan {
    Fault fault = Fault::kNoSpace;
    uint64_t budget = 0;  // bytes the counted files take before the fault
    std::string suffix;   // counted files end in it; empty: every file
    int skip_files = 0;   // counted files made before counting starts
  };

  explicit FaultFileSystem(Plan plan)
      : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()), plan_(std::move(plan)) {
    left_ = static_cast<int64_t>(plan_.budget);
  }
  const char* Name() const override { return "FaultFileSystem"; }

  // Whether the fault has struck.
  bool Struck() const { return struck_; }

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    std::unique_ptr<rocksdb::FSWritableFile> file;
    rocksdb::IOStatus s = target()->NewWritableFile(name, options, &file, dbg);
    if (!s.ok()) return s;
    const bool counted = name.ends_with(plan_.suffix) && seen_files_++ >= plan_.skip_files;
    if (counted) {
      result->reset(new CountedFile(std::move(file), this));
    } else {
      *result = std::move(file);
    }
    return s;
  }

 private:
  class CountedFile : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    CountedFile(std::unique_ptr<rocksdb::FSWritableFile> file, FaultFileSystem* fs)
        : rocksdb::FSWritableFileOwnerWrapper(std::move(file)), fs_(fs) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override {
      if (fs_->struck_) return rocksdb::IOStatus::NoSpace("No space left on device");
      const int64_t left = fs_->left_.fetch_sub(static_cast<int64_t>(data.size()));
      if (left >= static_cast<int64_t>(data.size()))
        return rocksdb::FSWritableFileOwnerWrapper::Append(data, options, dbg);
      if (left > 0) {
        (void)rocksdb::FSWritableFileOwnerWrapper::Append(
            rocksdb::Slice(data.data(), static_cast<size_t>(left)), options, dbg);
        (void)rocksdb::FSWritableFileOwnerWrapper::Flush(options, dbg);
      }
      fs_->struck_ = true;
      if (fs_->plan_.fault == Fault::kKill) ::_exit(kKilledStatus);
      return rocksdb::IOStatus::NoSpace("No space left on device");
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             const rocksdb::DataVerificationInfo&,
                             rocksdb::IODebugContext* dbg) override {
      return Append(data, options, dbg);
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t,
                                       const rocksdb::IOOptions& options,
                                       rocksdb::IODebugContext* dbg) override {
      return Append(data, options, dbg);
    }

   private:
    FaultFileSystem* fs_;
  };

  const Plan plan_;
  std::atomic<int64_t> left_;
  std::atomic<int> seen_files_{0};
  std::atomic<bool> struck_{false};
};

}  // namespace rv::migrate::testing
