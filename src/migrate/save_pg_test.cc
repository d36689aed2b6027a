// Save against a real PostgreSQL on the fixture schema: what a save
// stores, its modes, and the failures of its reads and its commit.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "migrate/migrator.h"
#include "migrate/records.h"
#include "migrate/store.h"
#include "support/migrate/migrate_pg_fixture.h"
#include "support/migrate/observed_database.h"
#include "support/migrate/pg_scripts.h"
#include "support/migrate/restore_pg_fixture.h"
#include "support/migrate/statements.h"
#include "support/migrate/store_entries.h"

namespace rv::migrate::testing {
namespace {

using SavePgTest = MigratePgTest;

std::string Rfc3339(const Time& t) { return *FormatRFC3339(t, Fraction::kTrimmed); }

// Which review of an occurrence's group is stored: the newest active one
// whose status is set and not 'Unspecified', of the occurrence's own
// container; nothing when the snapshot is gone.
TEST_F(SavePgTest, StoresTheNewestActiveReviewOfEachOccurrence) {
  AddSnapshot("s1", kContainer1);
  AddSnapshot("s2", kContainer2);
  struct Case {
    std::string occurrence, snapshot, invariant;
    std::vector<ReviewSeed> reviews;  // of the occurrence's invariant
    int stored = -1;                  // the index of the stored review, -1: none
  };
  const std::vector<Case> cases = {
      {"newest-wins",
       "s1",
       "inv-a",
       {{.group_ref = "inv-a", .create_ts = "2024-03-01T00:00:00Z"},
        {.group_ref = "inv-a", .create_ts = "2024-03-03T00:00:00.25Z", .status = "Undecided"},
        {.group_ref = "inv-a", .create_ts = "2024-03-02T00:00:00Z"},
        {.group_ref = "inv-a", .create_ts = "2024-03-04T00:00:00Z", .is_active = false},
        {.group_ref = "inv-a", .create_ts = "2024-03-05T00:00:00Z", .is_active = std::nullopt},
        {.group_ref = "inv-a",
         .container = kContainer2,
         .create_ts = "2024-03-06T00:00:00Z",
         .created_from = "other-container"}},
       1},
      {"inactive", "s1", "inv-b", {{.group_ref = "inv-b", .is_active = false}}},
      {"null status", "s1", "inv-c", {{.group_ref = "inv-c", .status = std::nullopt}}},
      {"unspecified", "s1", "inv-d", {{.group_ref = "inv-d", .status = "Unspecified"}}},
      {"snapshot gone", "gone", "inv-e", {{.group_ref = "inv-e"}}},
      {"no review", "s1", "inv-f", {}},
  };
  std::map<std::string, std::vector<int64_t>> ids;
  for (const Case& c : cases) {
    AddOccurrence(c.occurrence, c.snapshot, c.invariant);
    for (const ReviewSeed& r : c.reviews) ids[c.occurrence].push_back(AddReview(r));
  }
  // A second occurrence of inv-a in the same container gets the same review,
  // one in the other container that container's review.
  AddOccurrence("newest-wins-too", "s1", "inv-a");
  AddOccurrence("other-container", "s2", "inv-a");

  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kStoredReview),
            (std::vector<std::string>{"newest-wins", "newest-wins-too", "other-container"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.occurrence);
    const Result<GroupReview> stored = StoredReview(c.occurrence);
    if (c.stored < 0) {
      ASSERT_FALSE(stored);
      EXPECT_TRUE(IsKvNotFound(stored.error()));
      continue;
    }
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->id, ids[c.occurrence][c.stored]);
    // Every column as the database holds it; group_ref and is_active stay
    // empty.
    EXPECT_EQ(*RecordJson(*stored),
              Format(R"({"ID":%d,"created_from":"analysis","group_ref":"",)"
                     R"("container":"%s","status":"Undecided","severity":"Major","action":null,)"
                     R"("is_active":null,"create_ts":"2024-03-03T00:00:00.25Z",)"
                     R"("created_by":"ann","cr_by_id":"u-1"})",
                     stored->id, kContainer1));
  }
  EXPECT_EQ(StoredReview("newest-wins-too")->id, ids["newest-wins"][1]);
  EXPECT_EQ(StoredReview("other-container")->created_from, "other-container");
  EXPECT_EQ(StoredReview("other-container")->container, kContainer2);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Storing reviews", "Stored 3 reviews", "Storing comments",
                                      "Stored 0 comments", "Storing comment-marker relation",
                                      "Stored 8 comment-marker relations",
                                      "Storing review information is completed"}));
}

// Comments are stored under their database id with a new identifier; each
// occurrence gets its group's comment ids, null for none; ids that need
// quoting in the array text come through the array reader unchanged.
TEST_F(SavePgTest, StoresCommentsAndTheRelationOfEveryOccurrence) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("three", "s1", "inv-3");
  AddOccurrence("none", "s1", "inv-0");
  AddOccurrence("odd", "s1", "inv-odd");
  for (const char* id : {"c-1", "c-2", "c-3"}) AddComment({.id = id, .ref = "three"});
  const std::set<std::string> odd = {"a,b", "q\"x", "back\\slash", "NULL", "", " sp", "{br}", "ф"};
  for (const std::string& id : odd) AddComment({.id = id, .ref = "odd", .text = "odd " + id});
  // A comment on no occurrence is stored but in no relation.
  AddComment({.id = "orphan", .ref = "gone"});

  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*StoredRelation("three"), (std::set<std::string>{"c-1", "c-2", "c-3"}));
  EXPECT_EQ(*OpenStore()->Get(StoreKey(ReviewStoreKind::kRelation, "none")), "null");
  EXPECT_EQ(*StoredRelation("odd"), odd);
  EXPECT_EQ(StoredIds(ReviewStoreKind::kRelation),
            (std::vector<std::string>{"none", "odd", "three"}));

  std::set<std::string> uuids;
  std::vector<std::string> all(odd.begin(), odd.end());
  all.insert(all.end(), {"c-1", "c-2", "c-3", "orphan"});
  for (const std::string& id : all) {
    SCOPED_TRACE(id);
    const Result<Comment> c = StoredComment(id);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_EQ(c->id.size(), 36u);
    uuids.insert(c->id);
    if (odd.contains(id)) {
      EXPECT_EQ(c->text, "odd " + id);
    }
  }
  EXPECT_EQ(uuids.size(), all.size());
  // The three on one occurrence are counted once per comment row of the
  // join, the one without comments once.
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Storing reviews", "Stored 0 reviews", "Storing comments",
                                      "Stored 12 comments", "Storing comment-marker relation",
                                      "Stored 12 comment-marker relations",
                                      "Storing review information is completed"}));
}

// The database's own DateStyle and TimeZone differ from the session's:
// times with fractions and offsets are stored as the instants they are.
TEST_F(SavePgTest, TimesAreStoredAsInstantsWhateverTheDatabaseDateStyle) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  AddReview({.group_ref = "inv", .create_ts = "2024-03-01 10:20:30.123456+05:30"});
  AddComment({.id = "c",
              .ref = "o",
              .create_ts = "2024-02-29T23:59:59.5-08:00",
              .update_ts = "2024-03-01 00:00:00.000001+00"});
  AddComment({.id = "whole", .ref = "o", .create_ts = "2024-01-01T05:30:00+05:30"});
  Script(
      Format("ALTER DATABASE %s SET DateStyle = 'SQL, DMY'; "
             "ALTER DATABASE %s SET TimeZone = 'Asia/Kolkata'",
             database_.name, database_.name));
  ScriptOnExit reset(database_.url, Format("ALTER DATABASE %s RESET DateStyle; "
                                           "ALTER DATABASE %s RESET TimeZone",
                                           database_.name, database_.name));
  auto fresh = sql::OpenPostgres(ctx_, database_.url);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // A plain session of this pool would see the database's settings.
  ASSERT_TRUE(test_support::PgRunScript(database_.url, "SELECT 1"));

  const Result<void> saved = Save(false, false, fresh->get());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(Rfc3339(StoredReview("o")->create_ts), "2024-03-01T04:50:30.123456Z");
  const Result<Comment> c = StoredComment("c");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Rfc3339(*c->create_ts), "2024-03-01T07:59:59.5Z");
  EXPECT_EQ(Rfc3339(*c->update_ts), "2024-03-01T00:00:00.000001Z");
  EXPECT_EQ(Rfc3339(*StoredComment("whole")->create_ts), "2024-01-01T00:00:00Z");
  EXPECT_EQ(StoredComment("whole")->update_ts, std::nullopt);
}

// merge keeps what the store holds of a comment, value and identifier,
// while the reviews follow the database; force stores everything anew.
TEST_F(SavePgTest, MergeKeepsStoredCommentsForceRenewsThem) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  AddReview({.group_ref = "inv", .create_ts = "2024-03-01T00:00:00Z"});
  AddComment({.id = "kept", .ref = "o", .text = "first"});
  ASSERT_TRUE(Save());
  const std::string first_uuid = StoredComment("kept")->id;

  Exec("UPDATE comments SET comment = 'changed' WHERE id = 'kept'");
  AddComment({.id = "new", .ref = "o", .text = "later"});
  const int64_t newer =
      AddReview({.group_ref = "inv", .create_ts = "2024-03-09T00:00:00Z", .status = "Fixed"});
  ASSERT_TRUE(Save(false, true));
  EXPECT_EQ(StoredComment("kept")->text, "first");
  EXPECT_EQ(StoredComment("kept")->id, first_uuid);
  EXPECT_EQ(StoredComment("new")->text, "later");
  EXPECT_EQ(StoredReview("o")->id, newer);
  EXPECT_EQ(StoredReview("o")->status, "Fixed");
  EXPECT_EQ(*StoredRelation("o"), (std::set<std::string>{"kept", "new"}));
  const std::vector<std::string> messages = Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Stored 1 comments"), messages.end());
  const std::string new_uuid = StoredComment("new")->id;

  ASSERT_TRUE(Save(true, false));
  EXPECT_EQ(StoredComment("kept")->text, "changed");
  EXPECT_NE(StoredComment("kept")->id, first_uuid);
  EXPECT_NE(StoredComment("new")->id, new_uuid);
  EXPECT_EQ(Messages().at(Messages().size() - 4), "Stored 2 comments");
}

// More comment text than one store batch holds, and text gzip cannot
// shrink: every entry arrives.
TEST_F(SavePgTest, LargeSavesKeepEveryEntry) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  std::mt19937 random(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string text(8192, ' ');
    for (char& ch : text) ch = letters[random() % letters.size()];
    const std::string id = Format("c-%03d", i);
    texts[id] = text;
    AddComment({.id = id, .ref = "o", .text = text});
  }
  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_EQ(StoredIds(ReviewStoreKind::kStoredComment).size(), texts.size());
  for (const auto& [id, text] : texts) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StoredComment(id)->text, text);
  }
  EXPECT_EQ(StoredRelation("o")->size(), texts.size());
}

// A role that may not read comments: its comment query fails, which
// aborts the transaction, and the save ends there with the query's error,
// rather than at a commit that would not say why. The folder is marked as
// an unfinished save; a second run needs force, and with the privilege it
// completes.
TEST_F(SavePgTest, FailedCommentQueryEndsTheSaveWithItsCause) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("o", "s1", "inv");
  AddReview({.group_ref = "inv"});
  AddComment({.id = "c", .ref = "o"});
  RoleWithoutComments limited(ctx_, database_.url, database_.name + "_saver");
  ASSERT_NE(limited.Pool(), nullptr);

  const Result<void> saved = Save(false, false, limited.Pool());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(),
            "failed to query comments: ERROR:  permission denied for table comments");
  EXPECT_EQ(Messages().back(), "Storing comments");
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kStoredReview).empty());
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kStoredComment).empty());
  EXPECT_TRUE(StoredIds(ReviewStoreKind::kRelation).empty());

  const Result<void> again = Save(false, false, limited.Pool());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind("cannot open DB: ", 0), 0u) << again.error().Message();

  Script(Format("GRANT SELECT ON comments TO %s", limited.Name()));
  const Result<void> forced = Save(true, false, limited.Pool());
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(StoredIds(ReviewStoreKind::kStoredComment), std::vector<std::string>{"c"});
  EXPECT_EQ(*StoredRelation("o"), std::set<std::string>{"c"});
}

// A row the save cannot store (an edge timestamp, a NULL where a text is
// expected) fails the save, and the error names the row's occurrence or
// comment id; a time the store cannot hold is named with its column, its
// review, its value as the server wrote it and the way out.
TEST_F(SavePgTest, BadRowFailsTheSaveAndNamesIt) {
  AddSnapshot("s1", kContainer1);
  AddOccurrence("occ-1", "s1", "inv-1");
  AddOccurrence("occ-2", "s1", "inv-2");
  AddReview({.group_ref = "inv-1"});
  AddComment({.id = "k1", .ref = "occ-1"});
  auto bad_review = [](const std::string& created_from, const std::string& create_ts) {
    return Format(
        "INSERT INTO group_review (group_ref, container, created_from, status, is_active, "
        "create_ts) VALUES ('inv-2', '%s', %s, 'Confirmed', true, '%s')",
        kContainer1, created_from, create_ts);
  };
  auto bad_comment = [](const std::string& ref, const std::string& create_ts,
                        const std::string& update_ts) {
    return Format(
        "INSERT INTO comments (id, ref, comment, create_ts, update_ts) VALUES ('k-bad', %s, 't', "
        "'%s', %s)",
        ref, create_ts, update_ts);
  };
  const std::string drop_review = "DELETE FROM group_review WHERE group_ref = 'inv-2'";
  const std::string drop_comment = "DELETE FROM comments WHERE id = 'k-bad'";
  struct Case {
    std::string name;
    std::string script;  // adds the bad row
    std::string undo;
    std::string error;  // the start of the message
  };
  const std::string review_error =
      "failed to scan group review of occurrence \"occ-2\": sql: Scan error on column index ";
  const std::string comment_error =
      "cannot scan comment \"k-bad\": sql: Scan error on column index ";
  // The whole message of a time the store cannot hold; "%d" is the id of
  // the bad review.
  auto review_time = [](const std::string& value) {
    return "failed to scan group review of occurrence \"occ-2\": group_review.create_ts of "
           "review %d is \"" +
           value +
           "\", which a save cannot keep (only times of the years 0001 to 9999): set it to such "
           "a time and save again";
  };
  auto comment_time = [](const std::string& column, const std::string& value) {
    return "cannot scan comment \"k-bad\": comments." + column + " is \"" + value +
           "\", which a save cannot keep (only times of the years 0001 to 9999): set it to such "
           "a time and save again";
  };
  const Case cases[] = {
      {"infinite review time", bad_review("'x'", "infinity"), drop_review, review_time("infinity")},
      {"BC review time", bad_review("'x'", "0044-03-15 BC"), drop_review,
       review_time("0044-03-15 00:00:00+00 BC")},
      {"five-digit year", bad_review("'x'", "12000-01-01"), drop_review,
       review_time("12000-01-01 00:00:00+00")},
      {"NULL created_from",
       "ALTER TABLE group_review ALTER created_from DROP NOT NULL;" +
           bad_review("NULL", "2024-03-01"),
       drop_review + "; ALTER TABLE group_review ALTER created_from SET NOT NULL",
       review_error + "2"},
      {"infinite comment time", bad_comment("'occ-2'", "infinity", "NULL"), drop_comment,
       comment_time("create_ts", "infinity")},
      {"BC update time", bad_comment("'occ-2'", "2024-03-01", "'0001-01-01 BC'"), drop_comment,
       comment_time("update_ts", "0001-01-01 00:00:00+00 BC")},
      {"NULL ref",
       "ALTER TABLE comments ALTER ref DROP NOT NULL;" + bad_comment("NULL", "2024-03-01", "NULL"),
       drop_comment + "; ALTER TABLE comments ALTER ref SET NOT NULL", comment_error + "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    Script(c.script);
    ScriptOnExit undo(database_.url, c.undo);
    const std::vector<Cells> before = Written();
    const Result<void> saved = Save();
    ASSERT_FALSE(saved);
    if (c.error.find("%d") == std::string::npos) {
      EXPECT_EQ(saved.error().Message().rfind(c.error, 0), 0u) << saved.error().Message();
    } else {
      const std::string id = One("SELECT id FROM group_review WHERE group_ref = 'inv-2'");
      EXPECT_EQ(saved.error().Message(), Format(c.error, std::stoll(id)));
    }
    EXPECT_EQ(Written(), before);
  }
  std::filesystem::remove_all(folder_);
  const Result<void> saved = Save();
  ASSERT_TRUE(saved) << saved.error().Message();
}

}  // namespace
}  // namespace rv::migrate::testing
