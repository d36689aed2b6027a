/*
 * Wraps a RocksDB database in the Result-returning operations the migration uses, and vets the
 * store folder's entries. Open first refuses a folder without a store when it may not create one.
 * CheckStoreFileKinds then lists the folder through FolderEntries and refuses non-regular entries
 * that carry store names, and only after that does the database open with its env and info log
 * kept in Parts. Every RocksDB status goes through Check and StatusError: not-found keeps its own
 * kind, and no-space gets a code that IsKvNoSpace finds through wrapped causes. Reads, writes,
 * snapshots and iteration then go straight through db_, which Close sets to null.
 */
#include "migrate/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/logger.h"

namespace rv::migrate {
namespace {

// The code StatusError attaches to a no-space status and IsKvNoSpace looks for along an error's
// causes.
constexpr std::string_view kNoSpaceCode = "NoSpace";

rocksdb::Slice ToSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

// Only not-found gets its own kind; every other status is kOther with the status text as message,
// which IsKvNotFound relies on.
Error StatusError(const rocksdb::Status& status) {
  Error e(status.ToString(), status.IsNotFound() ? ErrorKind::kNotFound : ErrorKind::kOther);
  if (status.IsNoSpace()) e.WithCode(std::string(kNoSpaceCode));
  return e;
}

// RocksDB's info log, passed to the process log at debug level.
class ProcessLogSink : public rocksdb::Logger {
 public:
  // The logger's level is WARN, so only warnings and worse reach Logv.
  ProcessLogSink() : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    char line[1024];
    // vsnprintf returns the untruncated length, so a long line is cut and n is clamped below to
    // the 1023 bytes actually written before the terminator.
    const int n = std::vsnprintf(line, sizeof line, format, ap);
    // A negative result is a formatting error, and the line is dropped.
    if (n < 0) return;
    GlobalLogger().Debugf("review store: %v",
                          std::string_view(line, std::min<size_t>(n, sizeof line - 1)));
  }
};

rocksdb::WALRecoveryMode RecoveryMode(LogRecovery recovery) {
  switch (recovery) {
    case LogRecovery::kUpToTheDamage: return rocksdb::WALRecoveryMode::kPointInTimeRecovery;
    case LogRecovery::kTornTailDropped:
      return rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
    case LogRecovery::kWhole: return rocksdb::WALRecoveryMode::kAbsoluteConsistency;
  }
  // Reached only for a value outside the enum, which gets the default mode.
  return rocksdb::WALRecoveryMode::kPointInTimeRecovery;
}

Result<void> Check(const rocksdb::Status& status) {
  if (!status.ok()) return Fail(StatusError(status));
  return {};
}

rocksdb::WriteOptions WriteOptionsFor(Durability durability) {
  rocksdb::WriteOptions options;
  // Only kSynced sets sync; kBuffered leaves writing out to the operating system.
  options.sync = durability == Durability::kSynced;
  return options;
}

Result<std::string> GetWith(rocksdb::DB* db, const rocksdb::ReadOptions& options,
                            std::string_view key) {
  std::string value;
  // A missing key comes back as the not-found error, not as an empty value.
  RV_TRY(Check(db->Get(options, ToSlice(key), &value)));
  return value;
}

}  // namespace

bool IsKvNotFound(const Error& error) { return error.Is(ErrorKind::kNotFound); }

bool IsKvNoSpace(const Error& error) {
  // Walks the chain of causes, so a no-space status wrapped by later Errorf calls is still found.
  for (const Error* e = &error; e != nullptr; e = e->Cause())
    if (e->Code() == kNoSpaceCode) return true;
  return false;
}

// Where a folder holds a store, RocksDB keeps the name of its current
// manifest in this file.
bool HoldsStore(const std::string& folder) {
  std::error_code ec;
  // An error while checking counts as no store, since exists returns false then.
  return std::filesystem::exists(folder + "/CURRENT", ec);
}

bool IsStoreFileName(std::string_view name) {
  static constexpr std::string_view kFixed[] = {"CURRENT", "IDENTITY", "LOCK", "LOG"};
  // A number after these...
  static constexpr std::string_view kBeforeNumber[] = {"LOG.old.", "MANIFEST-", "OPTIONS-"};
  // ...and before these.
  static constexpr std::string_view kAfterNumber[] = {".log", ".sst", ".ldb", ".blob", ".dbtmp"};
  auto is_number = [](std::string_view s) {
    // An empty part fails, so a bare .sst or MANIFEST- is not a store name.
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (std::ranges::find(kFixed, name) != std::end(kFixed)) return true;
  // An options file is written under a temporary name first.
  if (name.starts_with("OPTIONS-") && name.ends_with(".dbtmp")) name.remove_suffix(6);
  for (std::string_view before : kBeforeNumber)
    if (name.starts_with(before) && is_number(name.substr(before.size()))) return true;
  for (std::string_view after : kAfterNumber)
    if (name.ends_with(after) && is_number(name.substr(0, name.size() - after.size()))) return true;
  return false;
}

// Names come from a duplicate of folder_fd, but each is classified with fstatat on folder_fd
// itself without following links, so a link to a file is not regular.
Result<std::vector<FolderEntry>> FolderEntries(int folder_fd, const std::string& folder) {
  auto failed = [&](int err) {
    return Fail(Errorf("cannot read folder %v: %v", folder,
                       std::error_code(err, std::generic_category()).message()));
  };
  // The stream takes a descriptor of its own, at the folder's start.
  const int own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return failed(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(own);
    return failed(err);
  }
  ::rewinddir(dir);
  std::vector<FolderEntry> entries;
  int err = 0;
  while (true) {
    // readdir returns null both at the end and on an error; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry whose fstatat fails, one removed meanwhile for example, is listed as not regular
    // instead of failing the listing.
    const bool regular =
        ::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    entries.push_back({std::string(name), regular});
  }
  ::closedir(dir);
  // An error part way through discards the entries read so far.
  if (err != 0) return failed(err);
  // Sorting by name makes FirstForeignEntry report the first foreign entry in name order.
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

bool IsStoreFile(const FolderEntry& entry) { return entry.regular && IsStoreFileName(entry.name); }

std::optional<std::string> FirstForeignEntry(const std::vector<FolderEntry>& entries) {
  // A link or a folder is the user's, whatever its name.
  for (const FolderEntry& entry : entries)
    if (!IsStoreFile(entry)) return entry.name;
  return std::nullopt;
}

Result<std::optional<std::string>> FirstForeignEntry(const std::string& folder) {
  // O_DIRECTORY makes the open fail for anything but a folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return Fail(Errorf("cannot read folder %v: %v", folder,
                       std::error_code(errno, std::generic_category()).message()));
  Result<std::vector<FolderEntry>> entries = FolderEntries(fd, folder);
  ::close(fd);
  if (!entries) return Fail(entries.error());
  return FirstForeignEntry(*entries);
}

bool IsForeignFolder(const std::string& folder) {
  std::error_code ec;
  // A path that is no folder, or cannot be checked, is not foreign.
  if (!std::filesystem::is_directory(folder, ec)) return false;
  const bool empty = std::filesystem::is_empty(folder, ec);
  // A failure of is_empty sets ec, and the folder is then not called foreign.
  return !ec && !empty && !HoldsStore(folder);
}

std::optional<std::string> PrefixEnd(std::string_view prefix) {
  // Trailing 0xFF bytes are dropped before the increment, since they would carry: for "a\xff\xff"
  // last is 0 and end goes from "a" to "b".
  const size_t last = prefix.find_last_not_of('\xff');
  if (last == std::string_view::npos) return std::nullopt;
  std::string end(prefix.substr(0, last + 1));
  // The byte at last is below 0xFF, so the increment never carries into an earlier byte.
  ++end.back();
  return end;
}

WriteBatch::WriteBatch() : batch_(std::make_unique<rocksdb::WriteBatch>()) {}
WriteBatch::~WriteBatch() = default;

void WriteBatch::Put(std::string_view key, std::string_view value) {
  // Fails only for entries above 4 GiB, which the migration never makes.
  (void)batch_->Put(ToSlice(key), ToSlice(value));
}
// The status is ignored here too, as for Put.
void WriteBatch::Delete(std::string_view key) { (void)batch_->Delete(ToSlice(key)); }
void WriteBatch::DeleteRange(std::string_view begin, std::string_view end) {
  (void)batch_->DeleteRange(ToSlice(begin), ToSlice(end));
}
size_t WriteBatch::DataSize() const { return batch_->GetDataSize(); }
size_t WriteBatch::Count() const { return static_cast<size_t>(batch_->Count()); }
void WriteBatch::Clear() { batch_->Clear(); }

// Releases through the database the snapshot was taken from, so the store must still be open.
Snapshot::~Snapshot() { db_->ReleaseSnapshot(snapshot_); }

// Declared before the database so that they are destroyed after it.
struct Store::Parts {
  std::unique_ptr<rocksdb::Env> env;  // over the given file system, if any
  std::shared_ptr<rocksdb::Logger> info_log;
  std::unique_ptr<rocksdb::DB> db;
};

// db_ is declared after parts_, so it is initialized from the already-moved parts.
Store::Store(std::unique_ptr<Parts> parts) : parts_(std::move(parts)), db_(parts_->db.get()) {}

// RocksDB opens every file of a store's name it finds in the folder: a
// FIFO among them (a log to replay, say) would block the open for good,
// and a folder or a link is none of its files. Other names are the
// user's and left alone. A folder not there yet holds nothing.
Result<void> CheckStoreFileKinds(const std::string& folder, const std::string& shown_as) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  // A folder that cannot be opened, whether it is missing or not, passes this check.
  if (fd < 0) return {};
  // Errors name the folder by shown_as, while folder is the path actually opened.
  Result<std::vector<FolderEntry>> entries = FolderEntries(fd, shown_as);
  ::close(fd);
  if (!entries) return Fail(entries.error());
  for (const FolderEntry& entry : *entries) {
    // Only names the store would use are checked; a user's FIFO under another name passes.
    if (IsStoreFileName(entry.name) && !entry.regular)
      return Fail(Errorf(
          "folder %v holds %v, which is named as a store file but is not a regular file: move it "
          "out of the folder",
          shown_as, Quote(entry.name)));
  }
  return {};
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& folder, const OpenOptions& options) {
  // RocksDB makes the folder, its lock and its log before it finds no
  // store there; an open that may not create a store leaves a folder
  // without one as it was, with RocksDB's own message.
  if ((!options.create_if_missing || options.read_only) && !HoldsStore(folder)) {
    return Fail(Error("Invalid argument: " + folder +
                      "/CURRENT: does not exist (create_if_missing is false)"));
  }
  // Runs before RocksDB touches the folder, so a FIFO under a store name cannot block the open.
  RV_TRY(CheckStoreFileKinds(folder, folder));
  auto parts = std::make_unique<Parts>();
  parts->info_log = std::make_shared<ProcessLogSink>();
  rocksdb::Options db_options;
  // A read-only open never creates a store, whatever create_if_missing says.
  db_options.create_if_missing = options.create_if_missing && !options.read_only;
  db_options.error_if_exists = options.error_if_exists;
  db_options.wal_recovery_mode = RecoveryMode(options.log_recovery);
  db_options.info_log = parts->info_log;
  if (options.file_system) {
    // The composite env wraps the given file system and is kept in Parts so that it outlives the
    // database.
    parts->env = rocksdb::NewCompositeEnv(options.file_system);
    db_options.env = parts->env.get();
  }
  rocksdb::DB* db = nullptr;
  const rocksdb::Status opened = options.read_only
                                     ? rocksdb::DB::OpenForReadOnly(db_options, folder, &db)
                                     : rocksdb::DB::Open(db_options, folder, &db);
  // The pointer is taken even when the open failed, so whatever RocksDB returned is freed along
  // with parts.
  parts->db.reset(db);
  RV_TRY(Check(opened));
  return std::unique_ptr<Store>(new Store(std::move(parts)));
}

// The destructor discards Close's outcome; call Close to see it.
Store::~Store() { (void)Close(); }

Result<void> Store::Close() {
  if (db_ == nullptr) return {};
  const rocksdb::Status status = db_->Close();
  // The database is destroyed even when Close reports an error, and that status is returned
  // afterwards.
  parts_->db.reset();
  db_ = nullptr;
  return Check(status);
}

Result<std::string> Store::Get(std::string_view key) const {
  return GetWith(db_, rocksdb::ReadOptions(), key);
}

Result<std::string> Store::Get(std::string_view key, const Snapshot& snapshot) const {
  rocksdb::ReadOptions options;
  // Reads see the state at the snapshot, which must come from this store.
  options.snapshot = snapshot.snapshot_;
  return GetWith(db_, options, key);
}

Result<void> Store::Put(std::string_view key, std::string_view value, Durability durability) {
  return Check(db_->Put(WriteOptionsFor(durability), ToSlice(key), ToSlice(value)));
}

Result<void> Store::Write(WriteBatch& batch, Durability durability) {
  return Check(db_->Write(WriteOptionsFor(durability), batch.batch_.get()));
}

Result<void> Store::DeleteRange(std::string_view begin, std::string_view end) {
  // Range deletes are always buffered; the caller gets no durability choice.
  return Check(db_->DeleteRange(WriteOptionsFor(Durability::kBuffered), db_->DefaultColumnFamily(),
                                ToSlice(begin), ToSlice(end)));
}

Result<void> Store::DeletePrefixed(std::string_view prefix) {
  // For prefix "\xff" there is no PrefixEnd: if the last key is "\xff\x02", end becomes
  // "\xff\x02\0", the next possible key, so the exclusive range still removes it.
  if (const std::optional<std::string> end = PrefixEnd(prefix)) return DeleteRange(prefix, *end);
  // Every key from the prefix on begins with it: the range ends just after
  // the last key of the store, if that key is not below the prefix.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->SeekToLast();
  RV_TRY(Check(it->status()));
  // An empty store, or a last key below the prefix, leaves nothing to delete.
  if (!it->Valid() || it->key().compare(ToSlice(prefix)) < 0) return {};
  std::string end = it->key().ToString();
  end.push_back('\0');
  it.reset();
  return DeleteRange(prefix, end);
}

Result<void> Store::Flush() {
  rocksdb::FlushOptions options;
  options.wait = true;
  return Check(db_->Flush(options));
}

std::unique_ptr<Snapshot> Store::TakeSnapshot() const {
  return std::unique_ptr<Snapshot>(new Snapshot(db_, db_->GetSnapshot()));
}

Result<void> Store::ForEachKey(std::string_view begin, std::string_view end,
                               const std::function<void(std::string_view key)>& each) const {
  // Adapts the key callback: the value is ignored and every key lets the iteration go on.
  return ForEachEntry(begin, end, [&](std::string_view key, std::string_view) {
    each(key);
    return Result<void>();
  });
}

Result<void> Store::ForEachEntry(
    std::string_view begin, std::string_view end,
    const std::function<Result<void>(std::string_view key, std::string_view value)>& each) const {
  // upper must live as long as the iterator, since ReadOptions keeps only its address; the bound
  // stops the scan before end.
  const rocksdb::Slice upper = ToSlice(end);
  rocksdb::ReadOptions options;
  options.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options));
  for (it->Seek(ToSlice(begin)); it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    const rocksdb::Slice value = it->value();
    // A callback error returns at once, without checking the iterator's status.
    RV_TRY(each(std::string_view(key.data(), key.size()),
                std::string_view(value.data(), value.size())));
  }
  return Check(it->status());
}

Result<std::optional<std::string>> Store::FirstKeyFrom(std::string_view from) const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->Seek(ToSlice(from));
  // The status is checked only when no key is valid, to tell the end of the keys apart from a
  // failed read.
  if (it->Valid()) return std::optional<std::string>(it->key().ToString());
  RV_TRY(Check(it->status()));
  return std::optional<std::string>();
}

}  // namespace rv::migrate
