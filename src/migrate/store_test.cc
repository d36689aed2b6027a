#include "migrate/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/folder_entries.h"
#include "support/temp_folder.h"

namespace rv::migrate {
namespace {

using test_support::EntryKinds;

std::unique_ptr<Store> MustOpen(const std::string& folder, const OpenOptions& options = {}) {
  Result<std::unique_ptr<Store>> store = Store::Open(folder, options);
  EXPECT_TRUE(store) << store.error().Message();
  return store ? *std::move(store) : nullptr;
}

std::vector<std::string> Keys(const Store& store, std::string_view begin, std::string_view end) {
  std::vector<std::string> keys;
  EXPECT_TRUE(store.ForEachKey(begin, end, [&](std::string_view k) { keys.emplace_back(k); }));
  return keys;
}

// The three modes a save and a restore open a folder in, against a folder
// that holds a store, an empty folder and a missing one.
TEST(StoreTest, OpenModes) {
  struct Case {
    const char* name;
    OpenOptions options;
    const char* with_store;  // nullptr: opens; else part of the error
    const char* empty;
    const char* missing;
  };
  const Case cases[] = {
      {"new store only",
       {.error_if_exists = true, .create_if_missing = true},
       "exists (error_if_exists is true)",
       nullptr,
       nullptr},
      {"new or existing",
       {.error_if_exists = false, .create_if_missing = true},
       nullptr,
       nullptr,
       nullptr},
      {"existing only",
       {.error_if_exists = false, .create_if_missing = false},
       nullptr,
       "does not exist (create_if_missing is false)",
       "does not exist (create_if_missing is false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder dir("rv-store");
    {
      std::unique_ptr<Store> made = MustOpen(dir.Path("store"));
      ASSERT_TRUE(made->Put("k", "v", Durability::kSynced));
      ASSERT_TRUE(made->Close());
    }
    std::filesystem::create_directory(dir.Path("empty"));
    const std::pair<std::string, const char*> folders[] = {
        {dir.Path("store"), c.with_store},
        {dir.Path("empty"), c.empty},
        {dir.Path("missing"), c.missing},
    };
    for (const auto& [folder, want] : folders) {
      SCOPED_TRACE(folder);
      Result<std::unique_ptr<Store>> store = Store::Open(folder, c.options);
      if (want == nullptr) {
        ASSERT_TRUE(store) << store.error().Message();
        EXPECT_TRUE((*store)->Close());
      } else {
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().Message().find(want), std::string::npos) << store.error().Message();
        // A refused open is not a missing key.
        EXPECT_FALSE(IsKvNotFound(store.error()));
      }
    }
    // A refused open leaves a folder without a store as it was.
    if (c.missing != nullptr) {
      EXPECT_FALSE(std::filesystem::exists(dir.Path("missing")));
    }
    if (c.empty != nullptr) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.Path("empty")));
    }
    // The store that was there is untouched by the opens.
    std::unique_ptr<Store> again = MustOpen(dir.Path("store"), {.create_if_missing = false});
    EXPECT_EQ(again->Get("k").value_or(""), "v");
  }
}

TEST(StoreTest, OpenNeedsTheParentFolderButAcceptsOtherFiles) {
  const test_support::TempFolder dir("rv-store");
  EXPECT_FALSE(Store::Open(dir.Path("no/such/parent"), {}));
  std::filesystem::create_directory(dir.Path("other"));
  std::ofstream(dir.Path("other/notes.txt")) << "not a store";
  std::unique_ptr<Store> store = MustOpen(dir.Path("other"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("other/notes.txt")));
}

// The store's files are told by their whole name: a user's file that only
// begins or ends like one is not taken for it.
TEST(StoreTest, StoreFileNamesAreKnownByTheirWholeName) {
  struct Case {
    std::string name;
    bool store;
  };
  const Case cases[] = {
      {"CURRENT", true},
      {"IDENTITY", true},
      {"LOCK", true},
      {"LOG", true},
      {"LOG.old.1700000000123456", true},
      {"MANIFEST-000005", true},
      {"OPTIONS-000007", true},
      {"OPTIONS-000007.dbtmp", true},
      {"000003.log", true},
      {"000010.sst", true},
      {"000010.ldb", true},
      {"000011.blob", true},
      {"000000.dbtmp", true},
      {"notes.log", false},
      {"LOGBOOK", false},
      {"LOG.old", false},
      {"LOG.old.", false},
      {"LOG.old.12a", false},
      {"MANIFEST-", false},
      {"MANIFEST-000005.bak", false},
      {"OPTIONS-notes", false},
      {"OPTIONS-.dbtmp", false},
      {"notes.dbtmp", false},
      {".log", false},
      {"backup.sst", false},
      {"000010.sst.gz", false},
      {"000010.SST", false},
      {"12 34.sst", false},
      {"CURRENT.bak", false},
      {"current", false},
      {"LOCKED", false},
      {"sha256sums", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsStoreFileName(c.name), c.store) << c.name;
  }
}

// A folder's first entry, by name, that a store did not make: every file of
// a store written, flushed and opened again is one, and so nothing is
// named; a folder, a link or a file of another name added to it is.
TEST(StoreTest, FirstForeignEntryNamesWhatTheStoreDidNotMake) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> add;
    std::optional<std::string> first;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, std::nullopt},
      {"a file", [](const std::string& f) { std::ofstream(f + "/sha256sums") << "x"; },
       "sha256sums"},
      {"a notes.log", [](const std::string& f) { std::ofstream(f + "/notes.log") << "x"; },
       "notes.log"},
      {"a folder named as a table file",
       [](const std::string& f) { fs::create_directory(f + "/000099.sst"); }, "000099.sst"},
      {"a link named as a table file",
       [](const std::string& f) { fs::create_symlink(f + "/CURRENT", f + "/000098.sst"); },
       "000098.sst"},
      {"the first of two by name",
       [](const std::string& f) {
         std::ofstream(f + "/zz") << "x";
         fs::create_directory(f + "/LOGBOOK");
       },
       "LOGBOOK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder dir("rv-store");
    const std::string folder = dir.Path("store");
    for (int run = 0; run < 3; ++run) {
      std::unique_ptr<Store> store = MustOpen(folder);
      ASSERT_TRUE(store->Put("k" + std::to_string(run), "v", Durability::kBuffered));
      if (run == 1) {
        ASSERT_TRUE(store->Flush());
      }
      ASSERT_TRUE(store->Close());
    }
    c.add(folder);
    const Result<std::optional<std::string>> first = FirstForeignEntry(folder);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*first, c.first);
  }
  const Result<std::optional<std::string>> missing = FirstForeignEntry("/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("cannot read folder /no/such/folder: ", 0), 0u)
      << missing.error().Message();
}

// An entry of a store file's name that is no regular file (a FIFO, which
// the log's replay would wait on for good; a folder; a link) fails every
// open before the store reads it, named, and is left as it is; so does one
// in a folder that holds no store yet. Entries of other names are the
// user's, and left alone.
TEST(StoreTest, StoreFileNameOnNoRegularFileFailsTheOpen) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::string entry;
    std::function<void(const std::string& path)> make;
  };
  const auto fifo = [](const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  };
  const std::vector<Case> cases = {
      {"a FIFO named as a log", "000097.log", fifo},
      {"a folder named as a table file", "000099.sst",
       [](const std::string& path) { fs::create_directory(path); }},
      {"a link named as a table file", "000098.sst",
       [](const std::string& path) { fs::create_symlink("CURRENT", path); }},
  };
  const OpenOptions opens[] = {{}, {.create_if_missing = false}, {.read_only = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder dir("rv-store");
    const std::string folder = dir.Path("store");
    ASSERT_TRUE(MustOpen(folder)->Put("k", "v", Durability::kSynced));
    c.make(folder + "/" + c.entry);
    const std::string refused = "folder " + folder + " holds \"" + c.entry +
                                "\", which is named as a store file but is not a regular file: "
                                "move it out of the folder";
    for (const OpenOptions& options : opens) {
      const Result<std::unique_ptr<Store>> store = Store::Open(folder, options);
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().Message(), refused);
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder + "/" + c.entry)));
    fs::remove(folder + "/" + c.entry);
    EXPECT_EQ(MustOpen(folder, {.read_only = true})->Get("k").value_or(""), "v");
  }

  const test_support::TempFolder dir("rv-store");
  const std::string fresh = dir.Path("fresh");
  fs::create_directory(fresh);
  fifo(fresh + "/000001.log");
  const Result<std::unique_ptr<Store>> made = Store::Open(fresh, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(),
            "folder " + fresh +
                " holds \"000001.log\", which is named as a store file but is not a regular "
                "file: move it out of the folder");

  const std::string folder = dir.Path("store");
  ASSERT_TRUE(MustOpen(folder)->Put("k", "v", Durability::kSynced));
  fifo(folder + "/notes.fifo");
  fs::create_directory(folder + "/LOGBOOK");
  EXPECT_EQ(MustOpen(folder)->Get("k").value_or(""), "v");
  EXPECT_EQ(MustOpen(folder, {.read_only = true})->Get("k").value_or(""), "v");
  EXPECT_TRUE(fs::is_fifo(folder + "/notes.fifo"));
  EXPECT_TRUE(fs::is_directory(folder + "/LOGBOOK"));
}

TEST(StoreTest, MissingKeyIsNotFoundAndBatchesApplyTogether) {
  const test_support::TempFolder dir("rv-store");
  std::unique_ptr<Store> store = MustOpen(dir.Path("s"));
  Result<std::string> missing = store->Get("absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsKvNotFound(missing.error()));

  WriteBatch batch;
  const size_t empty = batch.DataSize();
  EXPECT_EQ(empty, 12u);
  std::string buffer = "first";
  batch.Put("a", buffer);
  buffer = "overwritten";  // the batch holds its own copy
  batch.Put("b", std::string(1000, 'x'));
  batch.Put("a", "second");
  EXPECT_GT(batch.DataSize(), empty + 1000);
  EXPECT_EQ(batch.Count(), 3u);
  EXPECT_TRUE(IsKvNotFound(store->Get("a").error()));  // nothing before Write
  ASSERT_TRUE(store->Write(batch, Durability::kBuffered));
  EXPECT_EQ(store->Get("a").value_or(""), "second");
  batch.Clear();
  EXPECT_EQ(batch.DataSize(), empty);
  batch.Put("c", "3");
  ASSERT_TRUE(store->Write(batch, Durability::kSynced));
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());  // a second close does nothing

  std::unique_ptr<Store> reopened = MustOpen(dir.Path("s"), {.create_if_missing = false});
  EXPECT_EQ(reopened->Get("a").value_or(""), "second");
  EXPECT_EQ(reopened->Get("b").value_or("").size(), 1000u);
  EXPECT_EQ(reopened->Get("c").value_or(""), "3");
}

// The write-ahead logs of a folder (what holds writes not yet flushed).
std::vector<std::filesystem::path> LogFiles(const std::string& folder) {
  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  return logs;
}

// Entries whose only copy is in the log, which is then damaged, opened with
// each recovery: up to the damage opens with what comes before it, a torn
// tail is dropped where only the tail is damaged, and a whole replay
// refuses any damage; an intact log opens every way. A read-only open
// changes no byte of the folder, whatever it finds.
TEST(StoreTest, LogRecoveriesAndDamagedLogs) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& log)> damage;
    bool torn_tail_opens, whole_opens;
  };
  const std::vector<Case> cases = {
      {"intact", [](const std::filesystem::path&) {}, true, true},
      {"last record torn",
       [](const std::filesystem::path& log) {
         std::filesystem::resize_file(log, std::filesystem::file_size(log) - 100);
       },
       true, false},
      {"truncated to half",
       [](const std::filesystem::path& log) {
         std::filesystem::resize_file(log, std::filesystem::file_size(log) / 2);
       },
       true, false},
      {"middle overwritten",
       [](const std::filesystem::path& log) {
         std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(log) / 2));
         f << std::string(64, '\xff');
       },
       false, false},
  };
  const LogRecovery recoveries[] = {LogRecovery::kUpToTheDamage, LogRecovery::kTornTailDropped,
                                    LogRecovery::kWhole};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder dir("rv-store");
    const std::string folder = dir.Path("s");
    {
      std::unique_ptr<Store> store = MustOpen(folder);
      for (int i = 0; i < 200; ++i) {
        WriteBatch batch;
        batch.Put("k" + std::to_string(1000 + i), std::string(512, 'v'));
        ASSERT_TRUE(store->Write(batch, Durability::kBuffered));
      }
      ASSERT_TRUE(store->Close());
    }
    const std::vector<std::filesystem::path> logs = LogFiles(folder);
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_GT(std::filesystem::file_size(logs[0]), 100u * 512);
    c.damage(logs[0]);
    const std::map<std::string, std::string> files = EntryKinds(folder);
    for (LogRecovery recovery : recoveries) {
      SCOPED_TRACE(static_cast<int>(recovery));
      const bool opens =
          recovery == LogRecovery::kUpToTheDamage ||
          (recovery == LogRecovery::kTornTailDropped ? c.torn_tail_opens : c.whole_opens);
      Result<std::unique_ptr<Store>> store = Store::Open(
          folder, {.create_if_missing = false, .log_recovery = recovery, .read_only = true});
      ASSERT_EQ(bool(store), opens) << (store ? "" : store.error().Message());
      if (store) {
        const size_t kept = Keys(**store, "k", "l").size();
        EXPECT_TRUE(c.whole_opens ? kept == 200u : kept < 200u) << kept;
        EXPECT_FALSE((*store)->Put("x", "y", Durability::kSynced));
        EXPECT_TRUE((*store)->Close());
      } else {
        EXPECT_EQ(store.error().Message().rfind("Corruption: ", 0), 0u) << store.error().Message();
      }
      EXPECT_EQ(EntryKinds(folder), files);
    }
  }
}

// A read-only open needs a store, and leaves a folder without one as it
// was.
TEST(StoreTest, ReadOnlyOpenNeedsAStore) {
  const test_support::TempFolder dir("rv-store");
  std::filesystem::create_directory(dir.Path("empty"));
  for (const std::string& folder : {dir.Path("empty"), dir.Path("missing")}) {
    Result<std::unique_ptr<Store>> store = Store::Open(folder, {.read_only = true});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), "Invalid argument: " + folder +
                                           "/CURRENT: does not exist (create_if_missing is false)");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("empty")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing")));
}

TEST(StoreTest, SnapshotHidesLaterWrites) {
  const test_support::TempFolder dir("rv-store");
  std::unique_ptr<Store> store = MustOpen(dir.Path("s"));
  ASSERT_TRUE(store->Put("old", "1", Durability::kBuffered));
  const std::unique_ptr<Snapshot> snapshot = store->TakeSnapshot();
  ASSERT_TRUE(store->Put("new", "2", Durability::kBuffered));
  ASSERT_TRUE(store->Put("old", "changed", Durability::kBuffered));
  EXPECT_EQ(store->Get("old", *snapshot).value_or(""), "1");
  Result<std::string> unseen = store->Get("new", *snapshot);
  ASSERT_FALSE(unseen);
  EXPECT_TRUE(IsKvNotFound(unseen.error()));
  EXPECT_EQ(store->Get("new").value_or(""), "2");
  EXPECT_EQ(store->Get("old").value_or(""), "changed");
}

// Ranges are half open and byte ordered; keys with bytes above 0x7F and
// NUL bytes stay whole.
TEST(StoreTest, RangesIterateAndDeleteHalfOpen) {
  const test_support::TempFolder dir("rv-store");
  std::unique_ptr<Store> store = MustOpen(dir.Path("s"));
  const std::vector<std::string> keys = {std::string("\x01/", 2),     std::string("\x01/a\0b", 5),
                                         std::string("\x01/\xff", 3), std::string("\x02/", 2),
                                         std::string("\x03/x", 3),    std::string("\x00", 1)};
  for (const std::string& k : keys) ASSERT_TRUE(store->Put(k, "v", Durability::kBuffered));
  EXPECT_EQ(Keys(*store, std::string("\x01/", 2), std::string("\x02/", 2)),
            (std::vector<std::string>{std::string("\x01/", 2), std::string("\x01/a\0b", 5),
                                      std::string("\x01/\xff", 3)}));
  EXPECT_TRUE(Keys(*store, std::string("\x05/", 2), std::string("\x06/", 2)).empty());

  ASSERT_TRUE(store->DeleteRange(std::string("\x01/a", 3), std::string("\x03/x", 3)));
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(Keys(*store, std::string("\x00", 1), std::string("\xff", 1)),
            (std::vector<std::string>{std::string("\x00", 1), std::string("\x01/", 2),
                                      std::string("\x03/x", 3)}));
  ASSERT_TRUE(store->Close());
  std::unique_ptr<Store> reopened = MustOpen(dir.Path("s"), {.create_if_missing = false});
  EXPECT_EQ(Keys(*reopened, std::string("\x00", 1), std::string("\xff", 1)).size(), 3u);
}

std::string Bytes(std::string_view s) { return std::string(s); }

// One added to the prefix as a big-endian number, the carry's trailing
// zero bytes dropped; nothing when no key follows the prefixed ones.
TEST(StoreTest, PrefixEndAddsOneBigEndian) {
  struct Case {
    std::string prefix;
    std::optional<std::string> end;
  };
  const Case cases[] = {
      {Bytes({"\x00\xff", 2}), Bytes({"\x01", 1})},
      {"tenant", "tenanu"},
      {Bytes({"a\xff\xff", 3}), "b"},
      {Bytes({"\x00\x00", 2}), Bytes({"\x00\x01", 2})},
      {Bytes({"\xfe", 1}), Bytes({"\xff", 1})},
      {Bytes({"\xff\xff", 2}), std::nullopt},
      {Bytes({"\xff", 1}), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.prefix));
    EXPECT_EQ(PrefixEnd(c.prefix), c.end);
  }
}

// Exactly the keys that begin with the prefix go: keys just below it, the
// range's end and keys above survive, among them "\x01" and "\x01\x00" for
// the prefix "\x00\xff". A prefix of only 0xFF bytes reaches to
// the end of the key space, the last key included.
TEST(StoreTest, DeletePrefixedDeletesExactlyThePrefixsKeys) {
  struct Case {
    std::string prefix;
    std::vector<std::string> deleted, kept;
  };
  const std::vector<Case> cases = {
      {Bytes({"\x00\xff", 2}),
       {Bytes({"\x00\xff", 2}), Bytes({"\x00\xff/\x01/a", 6}), Bytes({"\x00\xff\xff\xff", 4})},
       {Bytes({"\x00", 1}), Bytes({"\x00\xfe\xff\xff", 4}), Bytes({"\x01\x00", 2}),
        Bytes({"\x01\x00\x00", 3}), Bytes({"\x01", 1}), Bytes({"\xff", 1})}},
      {"a\xff",
       {"a\xff", "a\xff\xff\x01"},
       {"a", "a\xfe\xff", "b", Bytes({"b\x00", 2}), Bytes({"b\x00\x00", 3})}},
      {"tenant",
       {"tenant", "tenant/\x01/occ", "tenant\xff\xff"},
       {"tenan", "tenans\xff", "tenanu", Bytes({"tenanu\x00", 7}), "\x01/occ", "u"}},
      {Bytes({"\xff\xff", 2}),
       {Bytes({"\xff\xff", 2}), Bytes({"\xff\xff/\x09/m", 6}), Bytes({"\xff\xff\xff\xff\xff", 5})},
       {Bytes({"\x00", 1}), Bytes({"\x01\x00\x00", 3}), Bytes({"\xff", 1}),
        Bytes({"\xff\xfe\xff\xff", 4})}},
      // Nothing at or above the prefix: nothing goes.
      {Bytes({"\xff\xff\xff", 3}), {}, {Bytes({"\xff\xff", 2}), Bytes({"\xff\xff\xfe\xff", 4})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.prefix));
    const test_support::TempFolder dir("rv-store");
    std::unique_ptr<Store> store = MustOpen(dir.Path("s"));
    for (const std::vector<std::string>* keys : {&c.deleted, &c.kept})
      for (const std::string& k : *keys) ASSERT_TRUE(store->Put(k, "v", Durability::kBuffered));
    ASSERT_TRUE(store->Flush());  // some keys in a table file, the rest in memory
    ASSERT_TRUE(store->Put("\x01/late", "v", Durability::kBuffered));
    ASSERT_TRUE(store->DeletePrefixed(c.prefix));
    std::vector<std::string> kept = c.kept;
    kept.push_back("\x01/late");
    std::sort(kept.begin(), kept.end());
    const std::string everything(8, '\xff');
    EXPECT_EQ(Keys(*store, "", everything), kept);
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(Keys(*MustOpen(dir.Path("s"), {.create_if_missing = false}), "", everything), kept);
  }
}

}  // namespace
}  // namespace rv::migrate
