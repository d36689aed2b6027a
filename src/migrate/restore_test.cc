#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/format.h"
#include "base/gzip_buffer.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "support/captured_log.h"
#include "support/fake_executor.h"
#include "support/migrate/observed_database.h"
#include "support/migrate/statements.h"
#include "support/migrate/store_entries.h"
#include "support/temp_folder.h"

namespace rv::migrate {
namespace {

using namespace rv::migrate::testing;
using test_support::CapturedLog;
using test_support::FakeDatabase;
using test_support::FakeExecutor;
using test_support::LogMessages;
using test_support::TempFolder;
using Table = FakeExecutor::Table;
using Cell = std::optional<std::string>;
using Args = std::vector<Cell>;

constexpr char kContainer[] = "3f1e6a3c-0000-4000-8000-000000000001";

GroupReview Review(int64_t id, std::string create_ts, Cell status = "Confirmed") {
  GroupReview r;
  r.id = id;
  r.created_from = "from-" + std::to_string(id);
  r.group_ref = "stored-invariant";  // never used by the restore
  r.container = "stored-container";
  r.status = std::move(status);
  r.severity = "Major";
  r.create_ts = *ParseRFC3339(create_ts);
  r.created_by = "ann";
  return r;
}

Comment StoredComment(std::string id, std::string ref, Cell text) {
  Comment c;
  c.id = std::move(id);
  c.ref = std::move(ref);
  c.text = std::move(text);
  c.create_ts = *ParseRFC3339("2024-03-01T10:20:30.5+05:30");
  c.user_id = "u-2";
  return c;
}

class RestoreTest : public ::testing::Test {
 public:  // the failure table arranges its cases through the helpers
  RestoreTest() : db_(&exec_), observed_(&db_) {
    AnswerEveryStatement(exec_);
    MakeFinishedStore();
  }
  // An empty store as a finished save of nothing leaves it.
  void MakeFinishedStore() {
    std::unique_ptr<Store> store = *Store::Open(folder_, {});
    EXPECT_TRUE(store->Put(kSaveStartedKey, "\x01", Durability::kSynced));
    EXPECT_TRUE(store->Put(kSaveCompleteKey, "\x01", Durability::kSynced));
    EXPECT_TRUE(store->Close());
  }
  // A database that finds nothing missing and takes every statement.
  static void AnswerEveryStatement(FakeExecutor& exec) {
    exec.Answer(std::string(kRestoreLockStatement), Table{});
    exec.Answer(std::string(kRestoreReviewsQuery), Table{});
    exec.Answer(std::string(kLockReviewsStatement), Table{});
    exec.Answer(std::string(kReviewedSinceQuery), Table{});
    exec.Answer(std::string(kRestoreRelationsQuery), Table{});
    exec.Answer(std::string(kPresentCommentsQuery), Table{});
    // One row answered: one row affected.
    exec.Answer(std::string(kInsertReviewStatement), Table{{"1"}});
    exec.Answer(std::string(kInsertCommentStatement), Table{{"1"}});
    exec.Answer(std::string(kDatabaseQuery), Table{{"reviews", "16384", "t"}});
    exec.Answer(std::string(kSystemIdentifierQuery), Table{{"7300000000000000001"}});
  }

  std::unique_ptr<Store> OpenStore() {
    auto store = Store::Open(folder_, {.create_if_missing = false});
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *std::move(store) : nullptr;
  }
  void PutReview(std::string_view occurrence, const GroupReview& review) {
    ASSERT_TRUE(OpenStore()->Put(StoreKey(ReviewStoreKind::kStoredReview, occurrence),
                                 *GZipData(*RecordJson(review)), Durability::kBuffered));
  }
  void PutComment(std::string_view id, const Comment& comment) {
    ASSERT_TRUE(OpenStore()->Put(StoreKey(ReviewStoreKind::kStoredComment, id),
                                 *GZipData(*RecordJson(comment)), Durability::kBuffered));
  }
  void PutRelation(std::string_view occurrence, std::string_view json) {
    ASSERT_TRUE(OpenStore()->Put(StoreKey(ReviewStoreKind::kRelation, occurrence), json,
                                 Durability::kBuffered));
  }
  // `count` stored comments of one occurrence ("c-0" on) and its relation:
  // their ids, then the ids of `unstored`.
  void PutComments(std::string_view occurrence, int count,
                   const std::vector<std::string>& unstored = {}) {
    std::unique_ptr<Store> store = OpenStore();
    std::string relation;
    auto list = [&](const std::string& id) {
      relation += (relation.empty() ? "[\"" : ",\"") + id + "\"";
    };
    for (int i = 0; i < count; ++i) {
      const std::string id = "c-" + std::to_string(i);
      ASSERT_TRUE(
          store->Put(StoreKey(ReviewStoreKind::kStoredComment, id),
                     *GZipData(*RecordJson(StoredComment("U" + id, std::string(occurrence), "t"))),
                     Durability::kBuffered));
      list(id);
    }
    for (const std::string& id : unstored) list(id);
    ASSERT_TRUE(store->Put(StoreKey(ReviewStoreKind::kRelation, occurrence), relation + "]",
                           Durability::kBuffered));
  }
  Result<void> Restore(std::map<std::string, std::string, std::less<>> env = {}) {
    return NewMigrator(Context::Background(),
                       {WithPG("postgresql://unused"), WithDatabase(&observed_),
                        WithEnv(MapEnv(std::move(env)))})
        .RestoreMissing(Context::Background(), folder_);
  }
  // The arguments of every call of the statement text, in order.
  std::vector<Args> ArgsOf(std::string_view query) const { return ArgsOf(exec_, query); }
  static std::vector<Args> ArgsOf(const FakeExecutor& exec, std::string_view query) {
    std::vector<Args> out;
    for (const auto& call : exec.Calls()) {
      if (call.query == query) out.push_back(call.args);
    }
    return out;
  }
  // The marks' keys, without the entry of their database beside them.
  std::vector<std::string> Marks() {
    std::vector<std::string> keys;
    const KeyRange range = KindRange(ReviewStoreKind::kRestoredMark);
    EXPECT_TRUE(OpenStore()->ForEachKey(range.begin, range.end, [&](std::string_view k) {
      if (k != kMarksDatabaseKey) keys.emplace_back(k);
    }));
    return keys;
  }
  // The folder's entry of the marks' database, or nothing.
  std::optional<std::string> MarksDatabase() {
    Result<std::string> entry = OpenStore()->Get(kMarksDatabaseKey);
    if (!entry) return std::nullopt;
    return *entry;
  }
  std::vector<std::string> Messages() const { return LogMessages(log_.Text()); }

  CapturedLog log_;
  TempFolder dir_{"rv-migrate"};
  const std::string folder_ = dir_.Path("store");
  FakeExecutor exec_;
  FakeDatabase db_;
  ObservedDatabase observed_;
};

// One review per warning group, the newest stored one, written with the
// database's current invariant and container.
TEST_F(RestoreTest, InsertsOneActiveReviewPerGroup) {
  PutReview("occ-1", Review(1, "2024-03-01T00:00:00Z"));
  PutReview("occ-2", Review(2, "2024-03-05T00:00:00Z", std::nullopt));
  PutReview("occ-3", Review(3, "2024-03-02T00:00:00Z"));
  PutReview("tie-1", Review(4, "2024-03-01T00:00:00.5Z"));
  PutReview("tie-2", Review(5, "2024-03-01T00:00:00.5Z"));
  PutReview("no-invariant", Review(6, "2024-03-01T00:00:00Z"));
  PutReview("no-snapshot", Review(7, "2024-03-01T00:00:00Z"));
  exec_.Answer(std::string(kRestoreReviewsQuery),
               Table{{"occ-1", "inv-1", kContainer},
                     {"occ-2", "inv-1", kContainer},
                     {"occ-3", "inv-1", kContainer},
                     {"tie-1", "inv-2", kContainer},
                     {"tie-2", "inv-2", kContainer},
                     {"occ-4", "inv-1", "other-container"},  // nothing stored for it
                     {"occ-1", "inv-1", "other-container"},  // the same id in another branch
                     {"no-invariant", std::nullopt, kContainer},
                     {"no-snapshot", "inv-3", std::nullopt}});
  ASSERT_TRUE(Restore()) << Restore().error().Message();

  const std::vector<Args> inserts = ArgsOf(kInsertReviewStatement);
  ASSERT_EQ(inserts.size(), 3u);
  EXPECT_EQ(inserts[0], (Args{"inv-1", kContainer, "from-2", std::nullopt, "Major", std::nullopt,
                              "ann", "2024-03-05T00:00:00Z", std::nullopt}));
  EXPECT_EQ(inserts[1][2], "from-4");  // a tie keeps the first row's review
  EXPECT_EQ(inserts[1][0], "inv-2");
  EXPECT_EQ(inserts[2], (Args{"inv-1", "other-container", "from-1", "Confirmed", "Major",
                              std::nullopt, "ann", "2024-03-01T00:00:00Z", std::nullopt}));
  // The queries run on the pool, the inserts in the one default transaction.
  ASSERT_EQ(db_.Begins().size(), 1u);
  EXPECT_EQ(db_.Begins()[0].isolation, sql::Isolation::kDefault);
  EXPECT_FALSE(db_.Begins()[0].read_only);
  // Other restores are waited for before the review query, writers of
  // group_review held off after it, before the inserts.
  ASSERT_GE(exec_.Calls().size(), 4u);
  EXPECT_EQ(exec_.Calls()[0].query, kRestoreLockStatement);
  EXPECT_EQ(exec_.Calls()[1].query, kRestoreReviewsQuery);
  EXPECT_EQ(exec_.Calls()[2].query, kLockReviewsStatement);
  EXPECT_EQ(exec_.Calls()[3].query, kReviewedSinceQuery);
  EXPECT_EQ(exec_.Calls().back().query, kRestoreRelationsQuery);
  EXPECT_EQ(exec_.Commits(), 1);
  // The send after the review pass; no last send without comments.
  EXPECT_EQ(observed_.BatchSizes(), std::vector<size_t>{3});
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Restoring reviews", "Restored 3 reviews and 0 comments"}));
}

// A group that gained an active review between the review query and the
// lock keeps it alone. The groups go to the server as two text arrays whose
// elements are quoted whatever they hold.
TEST_F(RestoreTest, GroupsReviewedSinceTheQueryAreLeftAlone) {
  const std::string odd = R"(in"v\a,{b} NULL)";
  for (const char* occurrence : {"occ-1", "occ-2", "occ-3"})
    PutReview(occurrence, Review(1, "2024-03-01T00:00:00Z"));
  exec_.Answer(std::string(kRestoreReviewsQuery), Table{{"occ-1", odd, kContainer},
                                                        {"occ-2", "inv-2", kContainer},
                                                        {"occ-3", "inv-3", kContainer}});
  exec_.Answer(std::string(kReviewedSinceQuery), Table{{odd, kContainer}, {"inv-3", kContainer}});
  ASSERT_TRUE(Restore()) << Restore().error().Message();

  const std::string containers = Format(R"({"%s","%s","%s"})", kContainer, kContainer, kContainer);
  EXPECT_EQ(ArgsOf(kReviewedSinceQuery),
            (std::vector<Args>{{R"({"in\"v\\a,{b} NULL","inv-2","inv-3"})", containers}}));
  const std::vector<Args> inserts = ArgsOf(kInsertReviewStatement);
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0][0], "inv-2");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Restoring reviews",
                                                  "2 groups skipped: reviewed during the restore",
                                                  "Restored 1 reviews and 0 comments"}));
}

TEST_F(RestoreTest, RestoresMissingCommentsOnceAndMarksThem) {
  PutComment("c-1", StoredComment("U-1", "occ-1", "kept"));
  PutComment("c-2", StoredComment("U-2", "occ-1", "<lost>"));
  PutComment("c-3", StoredComment("U-3", "occ-1", "restored before"));
  PutRelation("occ-1", R"(["c-1","c-2","c-3"])");
  PutRelation("occ-2", R"(["c-2"])");
  PutRelation("occ-9", "null");
  // occ-1 has c-1 and a comment with c-3's new ID now, and is listed twice
  // (two comments); occ-2 is in another group that lost everything. Each
  // group gets each missing comment once.
  exec_.Answer(std::string(kRestoreRelationsQuery),
               Table{{"{c-1,U-3}", "{occ-1,occ-1}"}, {std::nullopt, "{occ-2,occ-9,occ-x}"}});
  ASSERT_TRUE(Restore()) << Restore().error().Message();

  const Args c2_on_occ1 = {"U-2",        "occ-1", "<lost>", "2024-03-01T10:20:30.5+05:30",
                           std::nullopt, "u-2"};
  const Args c2_on_occ2 = {"U-2",        "occ-2", "<lost>", "2024-03-01T10:20:30.5+05:30",
                           std::nullopt, "u-2"};
  EXPECT_EQ(ArgsOf(kInsertCommentStatement), (std::vector<Args>{c2_on_occ1, c2_on_occ2}));
  EXPECT_EQ(observed_.BatchSizes(), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(Messages().back(), "Restored 0 reviews and 2 comments");
  // A mark per confirmed insert, written after the commit, and one for the
  // comment whose new ID the database already holds.
  std::vector<std::string> marks = {MarkKey("occ-1", "U-2"), MarkKey("occ-2", "U-2"),
                                    MarkKey("occ-1", "U-3")};
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(Marks(), marks);
  EXPECT_EQ(*OpenStore()->Get(MarkKey("occ-1", "U-2")), "\x01");

  // A second run finds the marks and inserts nothing, also now that the
  // database lost the restored comments again.
  const size_t before = ArgsOf(kInsertCommentStatement).size();
  ASSERT_TRUE(Restore());
  EXPECT_EQ(ArgsOf(kInsertCommentStatement).size(), before);
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"2 comments skipped: restored earlier from this folder",
                                      "Restored 0 reviews and 0 comments"}));
}

// A stored comment the database holds under another id (a restore from
// an earlier save of the same database gave it one of that save's) is the
// same comment where a comment of its group has its author, creation time
// (the instant) and text: it is skipped, counted, and not marked. Each
// comment of the database stands for one stored comment at most, and one
// that a stored comment is by id (its id, or the identifier a restore from
// this folder gave it) for none other. The database's comments are read
// once, and only where a group lacks a stored comment by id and holds
// comments that no stored one is by id.
TEST_F(RestoreTest, CommentsHeldUnderOtherIdsAreNotRestoredAgain) {
  // The instant of StoredComment's time, as the server writes it.
  constexpr char kServerTime[] = "2024-03-01 04:50:30.5+00";
  auto said = [&](std::string new_id, Cell by, Cell text) {
    Comment c = StoredComment(std::move(new_id), "occ-1", std::move(text));
    c.created_by = std::move(by);
    return c;
  };
  const Comment hello = said("U-1", "ann", "hello");
  struct Case {
    std::string name;
    // Stored under their ids, listed in this order by the relations of
    // occ-1 and occ-2.
    std::vector<std::pair<std::string, Comment>> stored;
    Table groups;   // rows of the relation query
    Table present;  // the database's comments: id, created_by, create_ts, comment
    std::vector<std::string> inserted;  // identifiers, in order
    int found;                          // skipped as held under other ids
    bool queried;                       // the database's comments were read
  };
  const std::vector<Case> cases = {
      {"the same author, time and text under another id",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "ann", kServerTime, "hello"}},
       {},
       1,
       true},
      {"another author",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "bob", kServerTime, "hello"}},
       {"U-1"},
       0,
       true},
      {"no author against an empty one",
       {{"c-1", said("U-1", std::nullopt, "hello")}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "", kServerTime, "hello"}},
       {"U-1"},
       0,
       true},
      {"another time",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "ann", "2024-03-01 04:50:30.500001+00", "hello"}},
       {"U-1"},
       0,
       true},
      {"another text",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "ann", kServerTime, "hello "}},
       {"U-1"},
       0,
       true},
      {"no text against an empty one",
       {{"c-1", said("U-1", "ann", std::nullopt)}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "ann", kServerTime, ""}},
       {"U-1"},
       0,
       true},
      {"a time no save keeps matches nothing",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "ann", "infinity", "hello"}},
       {"U-1"},
       0,
       true},
      {"two alike, one of them in the database",
       {{"c-1", hello}, {"c-2", said("U-2", "ann", "hello")}},
       {{"{X-1}", "{occ-1}"}},
       {{"X-1", "ann", kServerTime, "hello"}},
       {"U-2"},
       1,
       true},
      {"two alike, the later one held by its id",
       {{"c-1", hello}, {"c-2", said("U-2", "ann", "hello")}},
       {{"{c-2}", "{occ-1}"}},
       {{"c-2", "ann", kServerTime, "hello"}},
       {"U-1"},
       0,
       false},
      {"two alike, the later one restored from this folder",
       {{"c-1", hello}, {"c-2", said("U-2", "ann", "hello")}},
       {{"{U-2}", "{occ-1}"}},
       {{"U-2", "ann", kServerTime, "hello"}},
       {"U-1"},
       0,
       false},
      {"in another group",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-9}"}, {std::nullopt, "{occ-1}"}},
       {{"X-1", "ann", kServerTime, "hello"}},
       {"U-1"},
       0,
       false},
      {"found for one occurrence of the group, for the others too",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-1,occ-2}"}},
       {{"X-1", "ann", kServerTime, "hello"}},
       {},
       1,
       true},
      {"two groups, each holding it, read once",
       {{"c-1", hello}},
       {{"{X-1}", "{occ-1}"}, {"{X-2}", "{occ-2}"}},
       {{"X-1", "ann", kServerTime, "hello"}, {"X-2", "ann", kServerTime, "hello"}},
       {},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    MakeFinishedStore();
    std::string relation;
    for (const auto& [id, comment] : c.stored) {
      PutComment(id, comment);
      relation += (relation.empty() ? "[\"" : ",\"") + id + "\"";
    }
    for (const char* occurrence : {"occ-1", "occ-2"}) PutRelation(occurrence, relation + "]");
    FakeExecutor exec;
    AnswerEveryStatement(exec);
    exec.Answer(std::string(kRestoreRelationsQuery), c.groups);
    exec.Answer(std::string(kPresentCommentsQuery), c.present);
    FakeDatabase db(&exec);
    const size_t logged_before = Messages().size();
    const Result<void> restored =
        NewMigrator(Context::Background(), {WithDatabase(&db), WithEnv(MapEnv({}))})
            .RestoreMissing(Context::Background(), folder_);
    ASSERT_TRUE(restored) << restored.error().Message();

    std::vector<std::string> inserted;
    for (const Args& args : ArgsOf(exec, kInsertCommentStatement)) inserted.push_back(*args[0]);
    EXPECT_EQ(inserted, c.inserted);
    EXPECT_EQ(ArgsOf(exec, kPresentCommentsQuery).size(), c.queried ? 1u : 0u);
    const std::vector<std::string> all = Messages();
    std::vector<std::string> expected = {"Restoring reviews"};
    if (c.found > 0)
      expected.push_back(
          Format("%d comments skipped: already in the database under other ids", c.found));
    expected.push_back(Format("Restored 0 reviews and %d comments", c.inserted.size()));
    EXPECT_EQ(std::vector<std::string>(all.begin() + logged_before, all.end()), expected);
    EXPECT_EQ(Marks().empty(), c.inserted.empty());
  }
}

// The marks hold for the database the folder names beside them. A restore
// into that one leaves out a comment marked as restored; one into another
// database (another name, oid or server) restores it, says so, and leaves
// the folder's marks and entry as they were, for the first database. A
// folder whose marks name no database keeps them and names this one with
// its next marks. Where the role may not read the server's system
// identifier, name and oid tell the databases apart.
TEST_F(RestoreTest, MarksHoldForTheDatabaseTheyWereWrittenFor) {
  const DatabaseIdentity here{
      .system_identifier = "7300000000000000001", .name = "reviews", .oid = 16384};
  const DatabaseIdentity here_unknown_server{.name = "reviews", .oid = 16384};
  struct Case {
    const char* name;
    std::optional<DatabaseIdentity> entry;  // the folder's; nothing: none
    bool marked;                            // the first comment was restored before
    bool may_read_system;                   // the role may run pg_control_system()
    bool marks_apply;
  };
  const Case cases[] = {
      {"this database", here, true, true, true},
      {"marks that name no database", std::nullopt, true, true, true},
      {"the first marks", std::nullopt, false, true, true},
      {"renamed since: another name, the same server and oid",
       DatabaseIdentity{here.system_identifier, "reviews_b", 16384}, true, true, true},
      {"another oid", DatabaseIdentity{here.system_identifier, "reviews", 16390}, true, true,
       false},
      {"another server", DatabaseIdentity{"7300000000000000002", "reviews", 16384}, true, true,
       false},
      {"an entry that knows no server", here_unknown_server, true, true, true},
      {"a role that cannot tell the server", here, true, false, true},
      {"a role that cannot tell the server, another server",
       DatabaseIdentity{"7300000000000000002", "reviews", 16384}, true, false, true},
      {"a role that cannot tell the server, another oid",
       DatabaseIdentity{here.system_identifier, "reviews", 16390}, true, false, false},
      {"a role that cannot tell the server, another name",
       DatabaseIdentity{here.system_identifier, "reviews_b", 16384}, true, false, false},
      {"a role that cannot tell the server, the first marks", std::nullopt, false, false, true},
  };
  const std::string note =
      "this role may not run pg_control_system(), which gives the server's system identifier: "
      "the database of the restored-comment marks is told by its name and oid alone";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    MakeFinishedStore();
    // Both comments of the group are lost.
    PutComments("occ-1", 2);
    {
      std::unique_ptr<Store> store = OpenStore();
      if (c.marked) {
        ASSERT_TRUE(store->Put(MarkKey("occ-1", "Uc-0"), "\x01", Durability::kBuffered));
      }
      if (c.entry) {
        ASSERT_TRUE(store->Put(kMarksDatabaseKey, *RecordJson(*c.entry), Durability::kBuffered));
      }
    }
    const std::optional<std::string> entry_before = MarksDatabase();
    const std::vector<std::string> marks_before = Marks();
    FakeExecutor exec;
    AnswerEveryStatement(exec);
    exec.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{occ-1}"}});
    if (!c.may_read_system) {
      exec.Answer(std::string(kDatabaseQuery), Table{{"reviews", "16384", "f"}});
      exec.Answer(std::string(kSystemIdentifierQuery), Fail(Error("ERROR: permission denied")));
    }
    FakeDatabase db(&exec);
    const size_t logged_before = Messages().size();
    const Result<void> restored =
        NewMigrator(Context::Background(), {WithDatabase(&db), WithEnv(MapEnv({}))})
            .RestoreMissing(Context::Background(), folder_);
    ASSERT_TRUE(restored) << restored.error().Message();
    const std::vector<std::string> all = Messages();
    const std::vector<std::string> logged(all.begin() + logged_before, all.end());
    auto logs = [&](const std::string& line) {
      return std::find(logged.begin(), logged.end(), line) != logged.end();
    };
    EXPECT_EQ(logs(note), !c.may_read_system);

    std::vector<std::string> inserted;
    for (const Args& args : ArgsOf(exec, kInsertCommentStatement)) inserted.push_back(*args[0]);
    const DatabaseIdentity now = c.may_read_system ? here : here_unknown_server;
    if (c.marks_apply) {
      const std::vector<std::string> missing =
          c.marked ? std::vector<std::string>{"Uc-1"} : std::vector<std::string>{"Uc-0", "Uc-1"};
      EXPECT_EQ(inserted, missing);
      std::vector<std::string> marks = {MarkKey("occ-1", "Uc-0"), MarkKey("occ-1", "Uc-1")};
      std::sort(marks.begin(), marks.end());
      EXPECT_EQ(Marks(), marks);
      // An entry stays as it was; marks without one are now this database's.
      EXPECT_EQ(MarksDatabase(), entry_before ? *entry_before : *RecordJson(now));
    } else {
      EXPECT_EQ(inserted, (std::vector<std::string>{"Uc-0", "Uc-1"}));
      EXPECT_EQ(Marks(), marks_before);
      EXPECT_EQ(MarksDatabase(), entry_before);
      EXPECT_TRUE(logs(Format(
          "folder %v holds the restored-comment marks of database %v, not of database %v that "
          "this restore writes to: the marks are ignored, every stored comment this database "
          "lacks is restored, and none is marked",
          folder_, c.entry->Text(), now.Text())))
          << ::testing::PrintToString(logged);
    }
    EXPECT_EQ(logged.back(), Format("Restored 0 reviews and %v comments", inserted.size()));
  }
  // The entry's form, and how it names a database in a message.
  EXPECT_EQ(*RecordJson(here),
            R"({"system_identifier":"7300000000000000001","name":"reviews","oid":16384})");
  EXPECT_EQ(here.Text(), R"("reviews" (oid 16384, system identifier 7300000000000000001))");
  EXPECT_EQ(here_unknown_server.Text(), R"("reviews" (oid 16384))");
}

// An entry of the marks' database that does not name one fails the
// restore before anything is sent, naming its key.
TEST_F(RestoreTest, DamagedMarksDatabaseIsRefused) {
  for (const std::string& entry :
       {std::string("not json"), std::string("{}"), std::string(R"({"name":"reviews","oid":0})")}) {
    SCOPED_TRACE(entry);
    ASSERT_TRUE(OpenStore()->Put(kMarksDatabaseKey, entry, Durability::kSynced));
    const size_t calls_before = exec_.Calls().size();
    const Result<void> restored = Restore();
    ASSERT_FALSE(restored);
    EXPECT_EQ(
        restored.error().Message().rfind(
            "cannot read the database of the restored-comment marks: key \"\\t/marks-database\": ",
            0),
        0u)
        << restored.error().Message();
    EXPECT_EQ(exec_.Calls().size(), calls_before);
    EXPECT_EQ(MarksDatabase(), entry);
  }
}

// A failure after batches were confirmed rolls everything back and writes
// no mark, so a later run restores everything once.
TEST_F(RestoreTest, FailureWritesNoMarks) {
  PutComments("occ-1", 5000, {"absent"});
  exec_.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{occ-1}"}});

  const Result<void> restored = Restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message().rfind("failed to get comment by id: NotFound: ", 0), 0u)
      << restored.error().Message();
  EXPECT_TRUE(restored.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(observed_.BatchSizes(), (std::vector<size_t>{0, 4096}));
  EXPECT_EQ(exec_.Commits(), 0);
  EXPECT_EQ(exec_.Rollbacks(), 1);
  EXPECT_TRUE(Marks().empty());
}

TEST_F(RestoreTest, FailedCommitWritesNoMarks) {
  PutComment("c-1", StoredComment("U-1", "occ-1", "t"));
  PutRelation("occ-1", R"(["c-1"])");
  exec_.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{occ-1}"}});
  exec_.FailCommit(Error("ERROR: could not serialize access"));
  const Result<void> restored = Restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "failed to commit transaction: ERROR: could not serialize access");
  EXPECT_TRUE(Marks().empty());
  EXPECT_EQ(ArgsOf(kInsertCommentStatement).size(), 1u);
}

// Every failure ends the restore with its own message before the commit.
TEST_F(RestoreTest, FailuresEndTheRestore) {
  const Error server("ERROR: canceling statement due to user request (SQLSTATE 57014)");
  const Error lost("server closed the connection unexpectedly", ErrorKind::kConnectionLost);
  // A stored value of a few hundred bytes that unpacks to 200,000 levels.
  const std::string deep =
      *GZipData(R"({"ID":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
  struct Case {
    const char* name;
    std::function<void(RestoreTest&, FakeExecutor&, ObservedDatabase&)> arrange;
    const char* error;  // the start of the message
  };
  const Case cases[] = {
      {"other restores cannot be waited for",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kRestoreLockStatement), Fail(server));
       },
       "cannot wait for other restores: ERROR: canceling statement"},
      {"group reviews cannot be locked",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutReview("a", Review(1, "2024-03-01T00:00:00Z"));
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
         e.Answer(std::string(kLockReviewsStatement), Fail(server));
       },
       "cannot lock group reviews: ERROR: canceling statement"},
      {"reviews since the query cannot be read",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase& o) {
         t.PutReview("a", Review(1, "2024-03-01T00:00:00Z"));
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
         e.Answer(std::string(kReviewedSinceQuery), Table{{"i", kContainer}});
         o.FailRowsAt(std::string(kReviewedSinceQuery), 0, server);
       },
       "failed to query groups reviewed during the restore: ERROR: canceling statement"},
      {"review query fails",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kRestoreReviewsQuery),
                  Fail(Error("ERROR: operator does not exist: uuid = text")));
       },
       "failed to query active reviews: ERROR: operator does not exist"},
      {"review rows break off",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
         o.FailRowsAt(std::string(kRestoreReviewsQuery), 1, server);
       },
       "failed to scan group review: ERROR: canceling statement"},
      {"review rows lose the connection",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
         o.FailRowsAt(std::string(kRestoreReviewsQuery), 1, lost);
       },
       "reading reviews: failed to scan group review: server closed"},
      {"stored review damaged",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         ASSERT_TRUE(t.OpenStore()->Put(StoreKey(ReviewStoreKind::kStoredReview, "a"), "{}",
                                        Durability::kBuffered));
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
       },
       "cannot unpack review: key \"\\x01/a\": "},
      {"stored review nested too deeply",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         ASSERT_TRUE(t.OpenStore()->Put(StoreKey(ReviewStoreKind::kStoredReview, "a"), deep,
                                        Durability::kBuffered));
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
       },
       "cannot unpack review: key \"\\x01/a\": json: nested deeper than 256 levels"},
      {"review insert fails",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutReview("a", Review(1, "2024-03-01T00:00:00Z"));
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
         e.Answer(std::string(kInsertReviewStatement), Fail(Error("ERROR: null value")));
       },
       "failed to send update: failed to insert review for occurrence \"a\": ERROR: null value"},
      {"review insert loses the connection",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutReview("a", Review(1, "2024-03-01T00:00:00Z"));
         e.Answer(std::string(kRestoreReviewsQuery), Table{{"a", "i", kContainer}});
         e.Answer(std::string(kInsertReviewStatement), Fail(lost));
       },
       "inserting reviews: failed to send update: server closed"},
      {"the database cannot be told",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kDatabaseQuery), Fail(server));
       },
       "cannot read which database this is: ERROR: canceling statement"},
      {"the database's identity loses the connection",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kSystemIdentifierQuery), Fail(lost));
       },
       "reading which database this is: cannot read which database this is: server closed"},
      {"relation query fails",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase&) {
         e.Answer(std::string(kRestoreRelationsQuery), Fail(server));
       },
       "failed to query comment relations: ERROR: canceling statement"},
      {"relation rows break off",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{a}"}});
         o.FailRowsAt(std::string(kRestoreRelationsQuery), 1, server);
       },
       "failed to scan comment to markers relations: ERROR: canceling statement"},
      {"relation rows lose the connection",
       [&](RestoreTest&, FakeExecutor& e, ObservedDatabase& o) {
         e.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{a}"}});
         o.FailRowsAt(std::string(kRestoreRelationsQuery), 1, lost);
       },
       "reading comment relations: failed to scan comment to markers relations: server"},
      {"stored relation not a list of texts",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutRelation("a", "[1]");
         e.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{a}"}});
       },
       "json: cannot unmarshal number"},
      {"stored comment damaged",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutRelation("a", R"(["c"])");
         ASSERT_TRUE(t.OpenStore()->Put(StoreKey(ReviewStoreKind::kStoredComment, "c"), "x",
                                        Durability::kBuffered));
         e.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{a}"}});
       },
       "failed to get comment by id: key \"\\x03/c\": gzip: "},
      {"stored comment nested too deeply",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutRelation("a", R"(["c"])");
         ASSERT_TRUE(t.OpenStore()->Put(StoreKey(ReviewStoreKind::kStoredComment, "c"), deep,
                                        Durability::kBuffered));
         e.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{a}"}});
       },
       "failed to get comment by id: key \"\\x03/c\": json: nested deeper than 256 levels"},
      {"the database's comments cannot be queried",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutRelation("a", R"(["c"])");
         t.PutComment("c", StoredComment("U", "a", "t"));
         e.Answer(std::string(kRestoreRelationsQuery), Table{{"{x}", "{a}"}});
         e.Answer(std::string(kPresentCommentsQuery), Fail(server));
       },
       "failed to query comments: ERROR: canceling statement"},
      {"the database's comments lose the connection",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase& o) {
         t.PutRelation("a", R"(["c"])");
         t.PutComment("c", StoredComment("U", "a", "t"));
         e.Answer(std::string(kRestoreRelationsQuery), Table{{"{x}", "{a}"}});
         e.Answer(std::string(kPresentCommentsQuery),
                  Table{{"x", std::nullopt, "2024-03-01 00:00:00+00", "t"}});
         o.FailRowsAt(std::string(kPresentCommentsQuery), 1, lost);
       },
       "reading comments: failed to scan comment: server closed"},
      {"a comment of the database without its id",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutRelation("a", R"(["c"])");
         t.PutComment("c", StoredComment("U", "a", "t"));
         e.Answer(std::string(kRestoreRelationsQuery), Table{{"{x}", "{a}"}});
         e.Answer(std::string(kPresentCommentsQuery),
                  Table{{std::nullopt, std::nullopt, "2024-03-01 00:00:00+00", "t"}});
       },
       "failed to scan comment: sql: Scan error on column index 0"},
      {"comment insert fails",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutRelation("a", R"(["c"])");
         t.PutComment("c", StoredComment("U", "a", "t"));
         e.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{a}"}});
         e.FailRowsAffected(std::string(kInsertCommentStatement), Error("bad command tag"));
       },
       "failed to send update: failed to insert comment \"c\" for occurrence \"a\": bad command "
       "tag"},
      {"comment insert loses the connection",
       [&](RestoreTest& t, FakeExecutor& e, ObservedDatabase&) {
         t.PutRelation("a", R"(["c"])");
         t.PutComment("c", StoredComment("U", "a", "t"));
         e.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{a}"}});
         e.Answer(std::string(kInsertCommentStatement), Fail(lost));
       },
       "inserting comments: failed to send update: server closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    MakeFinishedStore();
    FakeExecutor exec;
    AnswerEveryStatement(exec);
    FakeDatabase db(&exec);
    ObservedDatabase observed(&db);
    c.arrange(*this, exec, observed);
    const Result<void> restored =
        NewMigrator(Context::Background(), {WithDatabase(&observed), WithEnv(MapEnv({}))})
            .RestoreMissing(Context::Background(), folder_);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Message().rfind(c.error, 0), 0u) << restored.error().Message();
    EXPECT_EQ(exec.Commits(), 0);
    EXPECT_EQ(exec.Rollbacks(), 1);
    EXPECT_TRUE(Marks().empty());
  }
}

TEST_F(RestoreTest, FolderMustHoldAStore) {
  for (const std::string& folder : {dir_.Path("missing"), dir_.Path("empty")}) {
    SCOPED_TRACE(folder);
    if (folder.ends_with("empty")) std::filesystem::create_directory(folder);
    const Result<void> restored =
        NewMigrator(Context::Background(), {WithDatabase(&db_), WithEnv(MapEnv({}))})
            .RestoreMissing(Context::Background(), folder);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Message().rfind("cannot open DB: ", 0), 0u)
        << restored.error().Message();
    EXPECT_EQ(std::filesystem::exists(folder), folder.ends_with("empty"));
    EXPECT_EQ(std::filesystem::exists(dir_.Path(".missing.lock")), false);
  }
  EXPECT_TRUE(db_.Begins().empty());
}

// What the save entries say: a save that began and did not finish is
// refused before anything reaches the database; a folder without either
// entry is restored with a warning.
TEST_F(RestoreTest, RefusesAStoreWhoseSaveDidNotFinish) {
  PutReview("occ-1", Review(1, "2024-03-01T00:00:00Z"));
  exec_.Answer(std::string(kRestoreReviewsQuery), Table{{"occ-1", "inv-1", kContainer}});
  const std::string warning = "store " + folder_ +
                              " does not record whether the save that wrote it finished: its "
                              "completeness cannot be checked";
  struct Case {
    const char* name;
    bool started, complete;
    std::string error;  // empty: restored
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"finished", true, true, "", {"Restoring reviews", "Restored 1 reviews and 0 comments"}},
      {"unfinished",
       true,
       false,
       "store " + folder_ + " is incomplete: the save that wrote it did not finish",
       {}},
      {"written before saves marked folders",
       false,
       false,
       "",
       {warning, "Restoring reviews", "Restored 1 reviews and 0 comments"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = exec_.Calls().size();
    const size_t inserts_before = ArgsOf(kInsertReviewStatement).size();
    const size_t logged_before = Messages().size();
    {
      std::unique_ptr<Store> store = OpenStore();
      WriteBatch batch;
      batch.Delete(kSaveStartedKey);
      batch.Delete(kSaveCompleteKey);
      if (c.started) batch.Put(kSaveStartedKey, "\x01");
      if (c.complete) batch.Put(kSaveCompleteKey, "\x01");
      ASSERT_TRUE(store->Write(batch, Durability::kSynced));
    }
    const Result<void> restored = Restore();
    EXPECT_EQ(restored ? "" : restored.error().Message(), c.error);
    const std::vector<std::string> logged = Messages();
    EXPECT_EQ(std::vector<std::string>(logged.begin() + logged_before, logged.end()), c.messages);
    EXPECT_EQ(ArgsOf(kInsertReviewStatement).size() - inserts_before, c.error.empty() ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(exec_.Calls().size(), calls_before);
    }
  }
}

// Entries that live only in the log, whose tail is then cut. Where the
// folder records its save, only the torn tail is dropped and the restore
// goes on with what is left (the save's "complete" entry was written after
// everything it vouches for); damage inside the log still fails the open. A
// folder written before saves recorded themselves is replayed whole or
// refused. A refused folder is left as it was.
TEST_F(RestoreTest, DamagedLogs) {
  struct Case {
    const char* name;
    bool save_entries;
    bool cut_in_the_middle;  // else the tail is cut
    bool opens;
  };
  const Case cases[] = {
      {"recorded save, torn tail", true, false, true},
      {"recorded save, damage inside", true, true, false},
      {"unrecorded save, torn tail", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    MakeFinishedStore();
    {
      std::unique_ptr<Store> store = OpenStore();
      if (!c.save_entries) {
        ASSERT_TRUE(store->Flush());
        WriteBatch batch;
        batch.Delete(kSaveStartedKey);
        batch.Delete(kSaveCompleteKey);
        ASSERT_TRUE(store->Write(batch, Durability::kSynced));
      }
      for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(store->Put(StoreKey(ReviewStoreKind::kStoredReview, std::to_string(1000 + i)),
                               *GZipData(*RecordJson(Review(i, "2024-03-01T00:00:00Z"))),
                               Durability::kBuffered));
    }
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      if (entry.path().extension() == ".log" && std::filesystem::file_size(entry.path()) > 0)
        logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    const uintmax_t size = std::filesystem::file_size(logs[0]);
    if (c.cut_in_the_middle) {
      std::fstream f(logs[0], std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      f << std::string(64, '\xff');
    } else {
      std::filesystem::resize_file(logs[0], size - 50);
    }
    const uintmax_t damaged_size = std::filesystem::file_size(logs[0]);
    const size_t calls_before = exec_.Calls().size();

    const Result<void> restored = Restore();
    EXPECT_EQ(bool(restored), c.opens) << (restored ? "" : restored.error().Message());
    if (!c.opens) {
      EXPECT_EQ(restored.error().Message().rfind("cannot open DB: Corruption: ", 0), 0u)
          << restored.error().Message();
      EXPECT_EQ(exec_.Calls().size(), calls_before);
      EXPECT_EQ(std::filesystem::file_size(logs[0]), damaged_size);
    }
  }
}

// A given store is used in place of the folder and stays open; with a key
// prefix the restore reads and marks only the prefixed keys, and the
// entries of another use (here ones the restore would fail on or insert)
// stay as they were.
TEST_F(RestoreTest, GivenStoreWithAKeyPrefixUsesOnlyPrefixedKeys) {
  std::unique_ptr<Store> store = OpenStore();
  const KeySpace keys("tenant");
  auto put = [&](const std::string& key, const std::string& value) {
    ASSERT_TRUE(store->Put(key, value, Durability::kBuffered));
  };
  put(keys.Prefixed(kSaveStartedKey), "\x01");
  put(keys.Prefixed(kSaveCompleteKey), "\x01");
  put(keys.Key(ReviewStoreKind::kStoredReview, "occ-2"),
      *GZipData(*RecordJson(Review(2, "2024-03-01T00:00:00Z"))));
  put(keys.Key(ReviewStoreKind::kStoredComment, "k1"),
      *GZipData(*RecordJson(StoredComment("U-1", "occ-2", "t"))));
  put(keys.Key(ReviewStoreKind::kRelation, "occ-2"), R"(["k1"])");
  put(StoreKey(ReviewStoreKind::kStoredReview, "occ-1"),
      *GZipData(*RecordJson(Review(1, "2024-03-01T00:00:00Z"))));
  put(StoreKey(ReviewStoreKind::kStoredReview, "occ-2"), "not gzip");
  put(StoreKey(ReviewStoreKind::kRelation, "occ-1"), R"(["absent"])");
  const std::map<std::string, std::string> others = StoreEntries(*store, "tenant/");
  exec_.Answer(std::string(kRestoreReviewsQuery),
               Table{{"occ-1", "inv-1", kContainer}, {"occ-2", "inv-2", kContainer}});
  exec_.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{occ-1,occ-2}"}});

  const std::string unused = dir_.Path("unused");
  const Result<void> restored =
      NewMigrator(Context::Background(), {WithDatabase(&observed_), WithStore(store.get()),
                                          WithKeyPrefix("tenant"), WithEnv(MapEnv({}))})
          .RestoreMissing(Context::Background(), unused);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_FALSE(std::filesystem::exists(unused));
  const std::vector<Args> reviews = ArgsOf(kInsertReviewStatement);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0][0], "inv-2");
  EXPECT_EQ(reviews[0][2], "from-2");
  const std::vector<Args> comments = ArgsOf(kInsertCommentStatement);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0][0], "U-1");
  EXPECT_EQ(comments[0][1], "occ-2");
  // The store is still open: the mark can be read through it.
  EXPECT_EQ(store->Get(keys.Mark("occ-2", "U-1")).value_or(""), "\x01");
  EXPECT_EQ(StoreEntries(*store, "tenant/"), others);
  store.reset();
  EXPECT_TRUE(Marks().empty());
}

// Clean-up deletes the prefix's keys (those of "tenant/", not those of
// "tenant-2" or the bare "tenant") only with all three of clean-up, a
// given store and a prefix; a restore runs it as it ends, also when it
// fails, and reports its own outcome.
TEST_F(RestoreTest, CleanupDeletesThePrefixsKeysWhenAsked) {
  std::unique_ptr<Store> store = OpenStore();
  const KeySpace keys("tenant");
  for (const std::string& key :
       {keys.Key(ReviewStoreKind::kStoredReview, "occ-1"), keys.Mark("occ-1", "U-1"),
        std::string("tenan\xff"), std::string("tenanu"), std::string("tenant"),
        KeySpace("tenant-2").Key(ReviewStoreKind::kStoredReview, "occ-1"),
        KeySpace("tenant2").Key(ReviewStoreKind::kStoredReview, "occ-1"),
        StoreKey(ReviewStoreKind::kRelation, "o")})
    ASSERT_TRUE(store->Put(key, "v", Durability::kBuffered));
  const std::map<std::string, std::string> before = StoreEntries(*store);
  const std::map<std::string, std::string> outside = StoreEntries(*store, "tenant/");
  ASSERT_EQ(before.size(), outside.size() + 2);
  struct Case {
    const char* name;
    bool cleanup, given;
    std::string prefix;
    bool deletes;
  };
  const Case cases[] = {
      {"clean-up without a store", true, false, "tenant", false},
      {"clean-up without a prefix", true, true, "", false},
      {"no clean-up", false, true, "tenant", false},
      {"clean-up", true, true, "tenant", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Migrator migrator =
        NewMigrator(Context::Background(), {WithStore(c.given ? store.get() : nullptr),
                                            WithKeyPrefix(c.prefix), WithCleanup(c.cleanup)});
    ASSERT_TRUE(migrator.CleanupKeys());
    EXPECT_EQ(StoreEntries(*store), c.deletes ? outside : before);
  }

  // A prefix of 0xFF bytes has no successor of its length; its space ends
  // below the longer all-0xFF key all the same.
  const std::string high(2, '\xff');
  const std::string high_key = KeySpace(high).Key(ReviewStoreKind::kRelation, "o");
  for (const std::string& key : {high_key, high, std::string(3, '\xff')})
    ASSERT_TRUE(store->Put(key, "v", Durability::kBuffered));
  std::map<std::string, std::string> high_kept = StoreEntries(*store);
  high_kept.erase(high_key);
  ASSERT_TRUE(NewMigrator(Context::Background(),
                          {WithStore(store.get()), WithKeyPrefix(high), WithCleanup(true)})
                  .CleanupKeys());
  EXPECT_EQ(StoreEntries(*store), high_kept);
  ASSERT_TRUE(store->DeleteRange(high, std::string(4, '\xff')));

  for (const auto& [key, value] : before)
    ASSERT_TRUE(store->Put(key, value, Durability::kBuffered));
  exec_.Answer(std::string(kRestoreReviewsQuery), Fail(Error("ERROR: relation does not exist")));
  const Result<void> restored =
      NewMigrator(Context::Background(),
                  {WithDatabase(&observed_), WithStore(store.get()), WithKeyPrefix("tenant"),
                   WithCleanup(true), WithEnv(MapEnv({}))})
          .RestoreMissing(Context::Background(), folder_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "failed to query active reviews: ERROR: relation does not exist");
  EXPECT_EQ(StoreEntries(*store), outside);
}

TEST_F(RestoreTest, NoReviewSaveVariable) {
  std::filesystem::remove_all(folder_);
  ASSERT_TRUE(Restore({{"TROVIR_NO_REVIEW_SAVE", "TRUE"}}));
  EXPECT_TRUE(exec_.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_FALSE(Restore({{"TROVIR_NO_REVIEW_SAVE", "yes"}}));  // runs: no store there
}

// A lost connection names the step that was running: the inserting step
// while a full batch is out, the reading step again once it has gone.
TEST_F(RestoreTest, LostConnectionNamesTheStepAroundAFullBatch) {
  PutComments("occ-1", 4096);
  const Error lost("server closed the connection unexpectedly", ErrorKind::kConnectionLost);
  struct Case {
    const char* name;
    bool batch_fails;  // else the relation row after the batch fails
    const char* error;
  };
  const Case cases[] = {
      {"the full batch", true, "inserting comments: server closed the connection unexpectedly"},
      {"the row after it", false,
       "reading comment relations: failed to scan comment to markers relations: server closed "
       "the connection unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExecutor exec;
    AnswerEveryStatement(exec);
    exec.Answer(std::string(kRestoreRelationsQuery), Table{{std::nullopt, "{occ-1}"}});
    FakeDatabase db(&exec);
    ObservedDatabase observed(&db);
    if (c.batch_fails) {
      exec.Answer(std::string(kInsertCommentStatement), Fail(lost));
    } else {
      observed.FailRowsAt(std::string(kRestoreRelationsQuery), 1, lost);
    }
    const Result<void> restored =
        NewMigrator(Context::Background(), {WithDatabase(&observed), WithEnv(MapEnv({}))})
            .RestoreMissing(Context::Background(), folder_);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Message(), c.error);
    EXPECT_EQ(observed.BatchSizes(), (std::vector<size_t>{0, 4096}));
    EXPECT_EQ(exec.Commits(), 0);
    EXPECT_EQ(exec.Rollbacks(), 1);
    EXPECT_TRUE(Marks().empty());
  }
}

// The 4096th queued statement sends the batch at once.
TEST_F(RestoreTest, StatementsGoInBatchesOf4096) {
  Table rows;
  {
    std::unique_ptr<Store> store = OpenStore();
    const std::string value = *GZipData(*RecordJson(Review(1, "2024-03-01T00:00:00Z")));
    for (int i = 0; i < 4096; ++i) {
      const std::string id = "occ-" + std::to_string(i);
      ASSERT_TRUE(
          store->Put(StoreKey(ReviewStoreKind::kStoredReview, id), value, Durability::kBuffered));
      rows.push_back({id, "inv-" + std::to_string(i), kContainer});
    }
  }
  exec_.Answer(std::string(kRestoreReviewsQuery), rows);
  ASSERT_TRUE(Restore());
  EXPECT_EQ(observed_.BatchSizes(), (std::vector<size_t>{4096, 0}));
  EXPECT_EQ(Messages().back(), "Restored 4096 reviews and 0 comments");
}

}  // namespace
}  // namespace rv::migrate
