/*
 * Checks the records layer against exact bytes and texts. It covers key layout and kind ranges
 * with and without a prefix, where the save's entries and the marks' database entry fall, the byte
 * order and ambiguity of the mark hash, database identity matching, the display and JSON text of
 * records, case-insensitive reading, gzip packing and relation arrays. Most tests compare against
 * literal strings, so any change to the store format or the JSON writer fails here first.
 */
#include "migrate/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/gzip_buffer.h"
#include "base/intern.h"

namespace rv::migrate {
namespace {

// Dereferences the parse result, so it accepts only valid RFC 3339 literals.
Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(RecordsTest, KeysAreKindSlashAndTheIdBytes) {
  EXPECT_EQ(StoreKey(ReviewStoreKind::kStoredReview, "occ-1"), std::string("\x01/occ-1"));
  EXPECT_EQ(StoreKey(ReviewStoreKind::kStoredComment, ""), std::string("\x03/"));
  // The id is built with an explicit length so that its embedded NUL is kept. This shows ids are
  // copied byte for byte, with no terminator.
  EXPECT_EQ(StoreKey(ReviewStoreKind::kRelation, std::string("a\0b", 3)),
            std::string("\x07/a\0b", 5));
  const KeyRange reviews = KindRange(ReviewStoreKind::kStoredReview);
  EXPECT_EQ(reviews.begin, "\x01/");
  // The end bound takes the next kind value, even though 0x02 is not a kind.
  EXPECT_EQ(reviews.end, "\x02/");
  const KeyRange marks = KindRange(ReviewStoreKind::kRestoredMark);
  EXPECT_EQ(marks.begin, "\x09/");
  EXPECT_EQ(marks.end, "\x0a/");
}

// The save's own entries lie outside the range of every kind, so no reader
// of a kind meets them.
TEST(RecordsTest, SaveEntriesAreOutsideEveryKind) {
  EXPECT_EQ(kSaveStartedKey, std::string_view("\0/save-started", 14));
  EXPECT_EQ(kSaveCompleteKey, std::string_view("\0/save-complete", 15));
  for (ReviewStoreKind kind : {ReviewStoreKind::kStoredReview, ReviewStoreKind::kStoredComment,
                               ReviewStoreKind::kRelation, ReviewStoreKind::kRestoredMark}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const KeyRange range = KindRange(kind);
    // The save entries begin with 0x00, which sorts below every kind byte, so each lies below
    // every kind's range.
    for (std::string_view key : {kSaveStartedKey, kSaveCompleteKey})
      EXPECT_TRUE(key < range.begin || key >= range.end) << key.substr(1);
  }
}

// The entry of the marks' database lies in the marks' range, so that what
// empties, copies or accepts that range takes it too, prefixed or not, and
// no mark has its length.
TEST(RecordsTest, MarksDatabaseKeyLiesAmongTheMarksAndIsNoMark) {
  // The check runs with and without a prefix. A prefix lengthens both keys by the same amount, so
  // the 16-versus-18 byte difference survives.
  for (const KeySpace& keys : {KeySpace(), KeySpace("tenant")}) {
    const KeyRange marks = keys.Range(ReviewStoreKind::kRestoredMark);
    const std::string key = keys.Prefixed(kMarksDatabaseKey);
    EXPECT_TRUE(key >= marks.begin && key < marks.end) << key;
    EXPECT_NE(key.size(), keys.Mark("occ", "c").size());
  }
}

TEST(RecordsTest, MarkKeyHashesBothIdsWithoutSeparator) {
  const std::string key = MarkKey("occ", "0190a2b4-0000-7000-8000-000000000000");
  ASSERT_EQ(key.size(), 18u);
  EXPECT_EQ(key.substr(0, 10), std::string("\x09/\0\0\0\0\0\0\0\0", 10));
  // The expected hash is taken over the plain concatenation of the two ids, with no separator.
  const uint64_t hash = TextHash("occ0190a2b4-0000-7000-8000-000000000000");
  uint64_t read = 0;
  // Reads the last eight bytes back as a big-endian number.
  for (size_t i = 10; i < 18; ++i) read = (read << 8) | static_cast<unsigned char>(key[i]);
  EXPECT_EQ(read, hash);  // most significant byte first
  // Shifting the split point between the ids gives the same key, while swapping the ids does not.
  EXPECT_EQ(MarkKey("ab", "c"), MarkKey("a", "bc"));
  EXPECT_NE(MarkKey("ab", "c"), MarkKey("c", "ab"));
}

// A prefix goes before every key, kind ranges and the save's entries too,
// whatever bytes it holds; an empty one changes nothing.
TEST(RecordsTest, KeySpacePrefixesEveryKey) {
  const KeySpace tenant("tenant");
  EXPECT_EQ(tenant.Key(ReviewStoreKind::kStoredReview, "occ-1"), std::string("tenant/\x01/occ-1"));
  EXPECT_EQ(tenant.Key(ReviewStoreKind::kRelation, ""), std::string("tenant/\x07/"));
  const KeyRange comments = tenant.Range(ReviewStoreKind::kStoredComment);
  EXPECT_EQ(comments.begin, std::string("tenant/\x03/"));
  EXPECT_EQ(comments.end, std::string("tenant/\x04/"));
  EXPECT_EQ(tenant.Prefixed(kSaveStartedKey), std::string("tenant/\0/save-started", 21));
  EXPECT_EQ(tenant.Prefixed(kSaveCompleteKey), std::string("tenant/\0/save-complete", 22));
  const std::string mark = tenant.Mark("ab", "c");
  // The size is "tenant/" (7 bytes) plus the 18-byte mark.
  ASSERT_EQ(mark.size(), 25u);
  EXPECT_EQ(mark, "tenant/" + MarkKey("ab", "c"));
  EXPECT_EQ(tenant.IdOf(tenant.Key(ReviewStoreKind::kStoredComment, "c/1")), "c/1");
  // The id of a mark is its 16 bytes of zeros and hash, without the kind and "/".
  EXPECT_EQ(tenant.IdOf(mark), MarkKey("ab", "c").substr(2));

  // The prefix may hold NUL and 0xff bytes. Keys and range bounds are still just the prefix, "/"
  // and the unprefixed form.
  const KeySpace binary(std::string_view("\x00\xff", 2));
  EXPECT_EQ(binary.Key(ReviewStoreKind::kRestoredMark, "x"), std::string("\x00\xff/\x09/x", 6));
  const KeyRange marks = binary.Range(ReviewStoreKind::kRestoredMark);
  EXPECT_EQ(marks.begin, std::string("\x00\xff/\x09/", 5));
  EXPECT_EQ(marks.end, std::string("\x00\xff/\x0a/", 5));
  EXPECT_EQ(binary.IdOf(std::string("\x00\xff/\x09/x", 6)), "x");

  // A default-constructed space and one built from an empty prefix must give the unprefixed keys.
  for (const KeySpace& none : {KeySpace(), KeySpace("")}) {
    EXPECT_EQ(none.Key(ReviewStoreKind::kStoredReview, "occ-1"),
              StoreKey(ReviewStoreKind::kStoredReview, "occ-1"));
    EXPECT_EQ(none.Range(ReviewStoreKind::kRelation).begin, "\x07/");
    EXPECT_EQ(none.Range(ReviewStoreKind::kRelation).end, "\x08/");
    EXPECT_EQ(none.Mark("ab", "c"), MarkKey("ab", "c"));
    EXPECT_EQ(none.Prefixed(kSaveCompleteKey), kSaveCompleteKey);
    EXPECT_EQ(none.IdOf("\x01/occ-1"), "occ-1");
  }
}

GroupReview SampleReview() {
  GroupReview r;
  r.id = -42;
  r.created_from = "a<b>&c";
  r.container = "3f1e6a3c-0000-4000-8000-000000000001";
  r.status = "Confirmed";
  r.action = "";
  r.create_ts = At("2024-03-01T10:20:30.120Z");
  r.created_by = "Ann \"the\" admin";
  return r;
}

// Absent texts show empty and an absent IsActive false; the time loses its
// fraction and keeps its own offset.
// A database is its system identifier and oid where both sides know the
// identifier: a rename keeps it, a database made again under its name (a
// new oid) or on another cluster is another. Without the identifier on
// either side, name and oid tell it.
TEST(RecordsTest, SameDatabaseIsTheSameClusterAndOid) {
  // Each case below is checked in both argument orders, so the function must be symmetric.
  const DatabaseIdentity r8{.system_identifier = "7312", .name = "r8", .oid = 16384};
  struct Case {
    std::string name;
    DatabaseIdentity other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"itself", r8, true},
      {"renamed", {.system_identifier = "7312", .name = "r8x", .oid = 16384}, true},
      {"made again under its name",
       {.system_identifier = "7312", .name = "r8", .oid = 16390},
       false},
      {"another cluster's of its name and oid",
       {.system_identifier = "9001", .name = "r8", .oid = 16384},
       false},
      {"without the identifier", {.name = "r8", .oid = 16384}, true},
      {"without the identifier, renamed", {.name = "r8x", .oid = 16384}, false},
      {"without the identifier, another oid", {.name = "r8", .oid = 16390}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameDatabase(r8, c.other), c.same);
    EXPECT_EQ(SameDatabase(c.other, r8), c.same);
  }
}

TEST(RecordsTest, DisplayText) {
  GroupReview set = SampleReview();
  set.group_ref = "inv-1";
  set.severity = "Major";
  set.action = "Fix";
  set.is_active = true;
  set.create_ts = At("2024-03-01T10:20:30.987654321+05:30");
  set.cr_by_id = "u-1";
  GroupReview present_but_empty;
  present_but_empty.status = present_but_empty.severity = present_but_empty.action = "";
  present_but_empty.is_active = false;
  present_but_empty.created_by = "";
  present_but_empty.create_ts = At("1999-12-31T23:59:59.5-08:00");
  struct Case {
    const char* name;
    GroupReview review;
    std::string text;
  };
  // A default review shows the zero time, 0001-01-01T00:00:00Z, and every absent text as empty.
  const Case cases[] = {
      {"every field absent", GroupReview{},
       "ID = 0, Invariant = , Status = , Severity = , Action = , IsActive = false, "
       "Ts = 0001-01-01T00:00:00Z, CreatedBy = "},
      {"every field set", set,
       "ID = -42, Invariant = inv-1, Status = Confirmed, Severity = Major, Action = Fix, "
       "IsActive = true, Ts = 2024-03-01T10:20:30+05:30, CreatedBy = Ann \"the\" admin"},
      {"present but empty", present_but_empty,
       "ID = 0, Invariant = , Status = , Severity = , Action = , IsActive = false, "
       "Ts = 1999-12-31T23:59:59-08:00, CreatedBy = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.review.DisplayText(), c.text);
  }
}

TEST(RecordsTest, ReviewJsonHasEveryKeyInFieldOrder) {
  EXPECT_EQ(*RecordJson(SampleReview()),
            R"({"ID":-42,"created_from":"a\u003cb\u003e\u0026c","group_ref":"",)"
            R"("container":"3f1e6a3c-0000-4000-8000-000000000001","status":"Confirmed",)"
            R"("severity":null,"action":"","is_active":null,"create_ts":"2024-03-01T10:20:30.12Z",)"
            R"("created_by":"Ann \"the\" admin","cr_by_id":null})");
}

TEST(RecordsTest, CommentJsonAndTimeFractions) {
  struct Case {
    const char* time;
    const char* written;
  };
  // Trailing zero fractions are trimmed and nonzero digits are kept up to nanoseconds. The last
  // case shows a non-UTC offset is written as given.
  const Case cases[] = {
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30Z"},
      {"2024-03-01T10:20:30.5Z", "2024-03-01T10:20:30.5Z"},
      {"2024-03-01T10:20:30.000001Z", "2024-03-01T10:20:30.000001Z"},
      {"2024-03-01T10:20:30.123456789Z", "2024-03-01T10:20:30.123456789Z"},
      {"2024-03-01T10:20:30.100+05:30", "2024-03-01T10:20:30.1+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    Comment comment;
    comment.id = "0190a2b4-0000-7000-8000-000000000000";
    comment.ref = "occ";
    comment.create_ts = At(c.time);
    EXPECT_EQ(*RecordJson(comment),
              std::string(R"({"id":"0190a2b4-0000-7000-8000-000000000000","text":null,)"
                          R"("ref":"occ","cr_by_id":null,"created_by":null,"update_ts":null,)"
                          R"("create_ts":")") +
                  c.written + "\"}");
  }
}

TEST(RecordsTest, ReadersMatchKeysInAnyCaseAndIgnoreExtras) {
  // The keys are mixed-case, out of field order and include an unknown nested object. "id" matches
  // the writer's "ID", and an explicit null leaves severity absent.
  const Result<GroupReview> review = ReadGroupReview(
      R"({"cr_by_id":"u1","Created_By":"ann","CREATE_TS":"2024-03-01T10:20:30.12Z",)"
      R"("extra":{"nested":[1,2]},"Action":"","status":"Confirmed","container":"c",)"
      R"("id":-42,"Created_From":"a<b>&c","Severity":null,"IS_ACTIVE":true,"group_ref":"g"})");
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_EQ(review->id, -42);
  EXPECT_EQ(review->created_from, "a<b>&c");
  EXPECT_EQ(review->group_ref, "g");
  EXPECT_EQ(review->container, "c");
  EXPECT_EQ(review->status, "Confirmed");
  EXPECT_EQ(review->severity, std::nullopt);
  EXPECT_EQ(review->action, "");
  EXPECT_EQ(review->is_active, true);
  EXPECT_EQ(review->create_ts, At("2024-03-01T10:20:30.12Z"));
  EXPECT_EQ(review->created_by, "ann");
  EXPECT_EQ(review->cr_by_id, "u1");

  // What the writer wrote reads back into the same record.
  const GroupReview sample = SampleReview();
  const Result<GroupReview> again = ReadGroupReview(*RecordJson(sample));
  ASSERT_TRUE(again);
  // Compares the rewritten JSON text, so the round trip must also keep the time's fraction and
  // offset as written.
  EXPECT_EQ(*RecordJson(*again), *RecordJson(sample));

  const Result<Comment> comment =
      ReadComment(R"({"ID":"x","TEXT":null,"Ref":"occ","Cr_By_Id":"u","update_ts":null,)"
                  R"("create_ts":"2024-01-02T03:04:05+01:00","unknown":1})");
  ASSERT_TRUE(comment) << comment.error().Message();
  EXPECT_EQ(comment->id, "x");
  EXPECT_EQ(comment->text, std::nullopt);
  EXPECT_EQ(comment->ref, "occ");
  EXPECT_EQ(comment->user_id, "u");
  EXPECT_EQ(comment->created_by, std::nullopt);
  EXPECT_EQ(comment->update_ts, std::nullopt);
  // The input was 03:04:05+01:00, so this equality holds only if times compare as instants across
  // offsets.
  EXPECT_EQ(comment->create_ts, At("2024-01-02T02:04:05Z"));
  // Missing keys leave the defaults.
  const Result<Comment> empty = ReadComment("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "");
  EXPECT_EQ(empty->create_ts, std::nullopt);
}

TEST(RecordsTest, ReadersRejectWrongTypes) {
  // Each input fails in a different way. "7" is a string where the folded "ID" needs an integer,
  // "yesterday" is not RFC 3339, "[1]" is not an object, and "{" does not parse.
  for (const char* json : {R"({"id":"7"})", R"({"create_ts":"yesterday"})", "[1]", "{"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(ReadGroupReview(json));
  }
  // "Text" folds to "text", which must be a string or null.
  EXPECT_FALSE(ReadComment(R"({"Text":5})"));
}

TEST(RecordsTest, PackedValuesAreGzippedJson) {
  const Result<std::string> packed = GZipData(*RecordJson(SampleReview()));
  ASSERT_TRUE(packed);
  const Result<GroupReview> review = UnpackReview(*packed);
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_EQ(review->created_from, "a<b>&c");
  // Plain JSON is not a stored value, and damaged JSON is the reader's error.
  EXPECT_FALSE(UnpackReview(*RecordJson(SampleReview())));
  const Result<Comment> bad = UnpackComment(*GZipData(R"({"id":)"));
  ASSERT_FALSE(bad);
  // The JSON reader's error passes up unchanged, so its message still names JSON.
  EXPECT_NE(bad.error().Message().find("json"), std::string::npos) << bad.error().Message();
}

TEST(RecordsTest, RelationsAreJsonArraysOrNull) {
  // An absent list and an empty list are written differently, as null and [].
  EXPECT_EQ(RelationJson(std::nullopt), "null");
  EXPECT_EQ(RelationJson(std::vector<std::string>{}), "[]");
  const std::vector<std::string> ids = {"a,b", "q\"x", "back\\slash", "NULL", "", " sp", "<&>"};
  const std::string json = RelationJson(ids);
  EXPECT_EQ(json, R"(["a,b","q\"x","back\\slash","NULL",""," sp","\u003c\u0026\u003e"])");
  EXPECT_EQ(ReadRelation(json).value_or(std::vector<std::string>{}), ids);
  // Reading null gives an empty list, so the absent and empty cases are no longer told apart after
  // reading.
  EXPECT_EQ(ReadRelation("null").value_or(std::vector<std::string>{"x"}),
            std::vector<std::string>{});
  // Only an array of strings is accepted.
  EXPECT_FALSE(ReadRelation(R"({"a":1})"));
  EXPECT_FALSE(ReadRelation("[1]"));
}

}  // namespace
}  // namespace rv::migrate
