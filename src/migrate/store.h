// The review store folder: an ordered key-value store on disk (RocksDB).
//
// Only the operations the migration needs are offered: an open that fails
// when the folder does or does not already hold a store, reads that tell a
// missing key apart from a failure, write batches that report their size,
// read snapshots, range deletion and a waited-for flush. The folder is in
// RocksDB's own format, readable by a binary built on the same library.
//
// RocksDB reports failures as statuses; every one becomes an rv::Error with
// the status text ("Invalid argument: <folder>: exists (error_if_exists is
// true)"). No exception leaves these functions.
//
// RocksDB's own info log goes to the process log at debug level (warnings
// and worse), never to a file in the folder: a read-only open then writes
// nothing at all, and a full disk cannot abort the process through the
// info log's file writer, which asserts when written again after a failed
// write.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rocksdb {
class DB;
class Env;
class FileSystem;
class Logger;
class Snapshot;
class WriteBatch;
}  // namespace rocksdb

namespace rv::migrate {

// How an open replays the write-ahead log, which holds the writes not yet
// in a table file.
enum class LogRecovery {
  // The replay stops at the first damaged record and the open succeeds
  // without the writes from there on.
  kUpToTheDamage,
  // Only a torn last record (a write cut by a kill or a full disk) is
  // dropped; damage anywhere else fails the open.
  kTornTailDropped,
  // Any damage fails the open.
  kWhole,
};

struct OpenOptions {
  // Fail when the folder already holds a store. Default: open it.
  bool error_if_exists = false;
  // Make a new store when the folder holds none (the folder itself is
  // created, its parent must exist). Default: make one. When false, such an
  // open fails.
  bool create_if_missing = true;
  LogRecovery log_recovery = LogRecovery::kUpToTheDamage;
  // Open for reading only: nothing in the folder is written, renamed or
  // removed (the log is replayed in memory, table files the manifest does
  // not list stay), and every write fails. Needs a store in the folder.
  bool read_only = false;
  // Where the store's files are read and written; the local file system
  // when empty. Tests set it to inject failures.
  std::shared_ptr<rocksdb::FileSystem> file_system;
};

// Whether a write waits until the data is on disk.
enum class Durability {
  kBuffered,  // the operating system writes it out later
  kSynced,    // fsync before the write returns
};

// True for the error of a read whose key is absent (kind kNotFound).
bool IsKvNotFound(const Error& error);
// True when the error, or one it wraps, is the store's "no space left on
// device".
bool IsKvNoSpace(const Error& error);

// True when folder holds a store (whether or not it can be opened).
bool HoldsStore(const std::string& folder);
// True when name is one the store gives a file of its folder: CURRENT,
// IDENTITY, LOCK, LOG, LOG.old.<n>, MANIFEST-<n>, OPTIONS-<n> (and its
// temporary OPTIONS-<n>.dbtmp), or <n>.log, .sst, .ldb, .blob or .dbtmp,
// each <n> a decimal number. A user's notes.log or LOGBOOK is none.
bool IsStoreFileName(std::string_view name);
// An entry of a folder, as the folder's own descriptor shows it: a link is
// a link, whatever it leads to.
struct FolderEntry {
  std::string name;
  bool regular = false;  // a regular file (not a link to one, a folder, a FIFO)
};
// Every entry of the folder open as `folder_fd`, by name; fails with
// "cannot read folder %v: %v", the folder named as `folder`.
Result<std::vector<FolderEntry>> FolderEntries(int folder_fd, const std::string& folder);
// True for a file the store makes: a regular file of a store file's name.
bool IsStoreFile(const FolderEntry& entry);
// Refuses a folder where an entry of a store file's name is no regular file
// (a FIFO, on which the store's open would wait for good, a folder, a
// link): "folder %v holds %q, which is named as a store file but is not a
// regular file: move it out of the folder", the folder named as
// `shown_as` (the path the user gave, say). A folder that is not there
// passes. Store::Open runs it first.
Result<void> CheckStoreFileKinds(const std::string& folder, const std::string& shown_as);
// The first of the entries, by name, that is not a file the store makes (a
// folder, a link, a file of another name); nothing when every entry is one.
std::optional<std::string> FirstForeignEntry(const std::vector<FolderEntry>& entries);
// The same for the entries of folder. Fails when the folder cannot be read.
Result<std::optional<std::string>> FirstForeignEntry(const std::string& folder);

// True when folder is a folder that holds entries but no store.
bool IsForeignFolder(const std::string& folder);

// The end of the range of the keys that begin with prefix: the prefix read
// as a big-endian number plus one, without the zero bytes the carry leaves
// at its end ("\x00\xff" gives "\x01"; "\x01\x00", of the prefix's length,
// would also take in the key "\x01"). Nothing when every byte is 0xFF (or
// there is none): every key from the prefix on begins with it, and the
// range runs to the end of the key space.
std::optional<std::string> PrefixEnd(std::string_view prefix);

// Writes collected in memory and applied together by Store::Write. Values
// are copied in, so the caller's buffers can be reused at once.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // A later Put of the same key replaces the earlier value.
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  // Deletes the keys from begin (inclusive) to end (exclusive), those of
  // earlier entries of the batch too.
  void DeleteRange(std::string_view begin, std::string_view end);
  // The encoded size in bytes: a small header when empty, then every entry.
  size_t DataSize() const;
  size_t Count() const;
  void Clear();

 private:
  friend class Store;
  std::unique_ptr<rocksdb::WriteBatch> batch_;
};

class Store;

// A read view of the store as it was when taken: later writes are not seen
// through it. Released by the destructor; must not outlive its store.
class Snapshot {
 public:
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

 private:
  friend class Store;
  Snapshot(rocksdb::DB* db, const rocksdb::Snapshot* snapshot) : db_(db), snapshot_(snapshot) {}
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snapshot_;
};

// An open store. Not thread-safe as used here: one command's thread owns it.
class Store {
 public:
  // Opens the store in folder. The failure of a mode's check comes back
  // with the store's own text. An entry of a store file's name
  // (IsStoreFileName) that is not a regular file fails the open before the
  // store reads the folder: "folder %v holds %q, which is named as a store
  // file but is not a regular file: move it out of the folder".
  static Result<std::unique_ptr<Store>> Open(const std::string& folder, const OpenOptions& options);
  // Closes the store when Close was not called, ignoring the outcome.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the store and tells whether its last writes were finished; the
  // store cannot be used afterwards. A second call does nothing.
  Result<void> Close();

  // The value of key; an absent key is an error for which IsKvNotFound holds.
  Result<std::string> Get(std::string_view key) const;
  // The same as seen through a snapshot of this store.
  Result<std::string> Get(std::string_view key, const Snapshot& snapshot) const;

  Result<void> Put(std::string_view key, std::string_view value, Durability durability);
  // Applies every entry of the batch at once; the batch is left as it was.
  Result<void> Write(WriteBatch& batch, Durability durability);
  // Deletes the keys from begin (inclusive) to end (exclusive).
  Result<void> DeleteRange(std::string_view begin, std::string_view end);
  // Deletes every key that begins with prefix, and no other.
  Result<void> DeletePrefixed(std::string_view prefix);
  // Writes the memory table out to disk and waits until that is done.
  Result<void> Flush();

  std::unique_ptr<Snapshot> TakeSnapshot() const;

  // Calls each with every key from begin (inclusive) to end (exclusive), in
  // key order; the view passed is valid only during the call. A failure of
  // the iteration is returned after the keys read before it.
  Result<void> ForEachKey(std::string_view begin, std::string_view end,
                          const std::function<void(std::string_view key)>& each) const;
  // The same with each key's value; an error `each` returns ends the
  // iteration and comes back unchanged.
  Result<void> ForEachEntry(
      std::string_view begin, std::string_view end,
      const std::function<Result<void>(std::string_view key, std::string_view value)>& each) const;
  // The first key not below `from`, or nothing when there is none.
  Result<std::optional<std::string>> FirstKeyFrom(std::string_view from) const;

 private:
  struct Parts;
  explicit Store(std::unique_ptr<Parts> parts);
  // The open database, and what it uses and must outlive it.
  std::unique_ptr<Parts> parts_;
  rocksdb::DB* db_;  // owned by parts_; null once closed
};

}  // namespace rv::migrate
