// The review-markup tables against a real PostgreSQL: the review-comment
// link without a key from both sides, the keys and defaults the database
// gives, and the values whose absence differs from their zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "server/db/ops.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "sql/postgres.h"
#include "support/db_pg_test.h"
#include "support/db_rows.h"
#include "support/pg_fixture.h"
#include "support/recording_executor.h"
#include "support/relation_members.h"

namespace rv::db {
namespace {

using Args = std::vector<std::optional<std::string>>;
using test_support::RelationMembers;
using Records = RelationMembers::Records;

using test_support::At;
using test_support::ScriptOnExit;
std::string Uuid(int n) { return Format("00000000-0000-4000-8000-%012d", n); }

// A comment keyed `id` and a review of container `container` (its key the
// database assigns), not stored.
std::shared_ptr<Comment> CommentRecord(std::string id) {
  auto c = std::make_shared<Comment>();
  c->ID = std::move(id);
  c->Ref = "occ-1";
  c->CreateTS = At("2024-03-01T10:20:30Z");
  return c;
}
std::shared_ptr<GroupReview> ReviewRecord(int container) {
  auto r = std::make_shared<GroupReview>();
  r->CreatedFrom = "analysis";
  r->GroupRef = "inv-1";
  r->Container = Uuid(container);
  r->CreateTS = At("2024-03-01T10:20:30Z");
  return r;
}

class DbReviewTablesPgTest : public test_support::DbPgTest {
 protected:
  std::shared_ptr<Comment> NewComment(std::string id) {
    auto c = CommentRecord(std::move(id));
    EXPECT_TRUE(c->Insert(ctx_, db(), ColumnChoice::Infer()));
    return c;
  }
  std::shared_ptr<GroupReview> NewReview(int container) {
    auto r = ReviewRecord(container);
    EXPECT_TRUE(r->Insert(ctx_, db(), ColumnChoice::Infer()));
    return r;
  }
  int64_t Count(std::string_view query) {
    auto n = db().Query(ctx_, query, {});
    EXPECT_TRUE(n) << n.error().Message();
    if (!n) return -1;
    EXPECT_TRUE((*n)->Next().value());
    return sql::ScanInt64(**n, 0).value();
  }
  static std::vector<std::string> CommentIds(const CommentSlice& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c->ID);
    return out;
  }
  static std::vector<int64_t> ReviewIds(const GroupReviewSlice& list) {
    std::vector<int64_t> out;
    for (const auto& r : list) out.push_back(r->ID);
    return out;
  }
};

// No key on the link table: a repeated pair is linked again, and every link
// row loads as a record of its own, from either side.
TEST_F(DbReviewTablesPgTest, EveryLinkRowLoadsAsItsOwnRecord) {
  auto c = NewComment("c1");
  auto r1 = NewReview(1);
  auto r2 = NewReview(2);
  ASSERT_TRUE(c->AddGroupReviews(ctx_, ex(), false, {r1, r2}));
  EXPECT_EQ(ex().calls.back().args, (Args{"c1", std::to_string(r2->ID)}));
  ASSERT_TRUE(r1->AddComments(ctx_, ex(), false, {c}));
  EXPECT_EQ(
      ex().calls.back().query,
      R"(insert into "group_review_comments" ("group_review_id", "comment_id") values ($1, $2))");
  EXPECT_EQ(Count("select count(*) from group_review_comments"), 3);

  // From the comment: one review record per link row.
  auto lc = std::make_shared<Comment>(*c);
  lc->R.reset();
  ASSERT_TRUE(lc->L.LoadGroupReviews(ctx_, ex(), true, lc.get()));
  std::vector<int64_t> ids = ReviewIds(lc->GetGroupReviews());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{r1->ID, r1->ID, r2->ID}));

  // From both reviews at once: the comment twice for the first, once for
  // the second, each a record of its own.
  auto l1 = std::make_shared<GroupReview>(*r1);
  auto l2 = std::make_shared<GroupReview>(*r2);
  l1->R.reset();
  l2->R.reset();
  GroupReviewSlice reviews = {l1, l2};
  ASSERT_TRUE(l1->L.LoadComments(ctx_, ex(), false, &reviews));
  EXPECT_EQ(ex().calls.back().args, (Args{std::to_string(r1->ID), std::to_string(r2->ID)}));
  EXPECT_EQ(CommentIds(l1->GetComments()), (std::vector<std::string>{"c1", "c1"}));
  EXPECT_EQ(CommentIds(l2->GetComments()), (std::vector<std::string>{"c1"}));
  EXPECT_NE(l1->GetComments()[0], l1->GetComments()[1]);
  EXPECT_NE(l1->GetComments()[0], l2->GetComments()[0]);
  EXPECT_EQ(l2->GetComments()[0]->GetGroupReviews(), (GroupReviewSlice{l2}));

  // Adding from both sides made each of c and r1 hold the other strongly:
  // the one reference cycle the links allow. Break it, as a caller must.
  c->R.reset();
  r1->R.reset();
}

// The remover deletes the link rows of the given reviews, takes the given
// records out of the comment's own list by identity, and the comment out of
// each review's list by its ID.
TEST_F(DbReviewTablesPgTest, RemoveMatchesTheOwnListByIdentityAndTheOtherByID) {
  auto c = NewComment("c1");
  auto r1 = NewReview(1);
  auto r2 = NewReview(2);
  ASSERT_TRUE(c->AddGroupReviews(ctx_, ex(), false, {r1, r2}));
  ASSERT_EQ(r1->GetComments(), (CommentSlice{c}));

  // A copy of the comment with the same ID stands in r2's list.
  auto twin = std::make_shared<Comment>(*c);
  twin->R.reset();
  r2->R->Comments = {Link<Comment>::Strong(twin)};
  auto r1_copy = std::make_shared<GroupReview>(*r1);
  r1_copy->R.reset();
  ASSERT_TRUE(c->RemoveGroupReviews(ctx_, ex(), {r1_copy, r2}));
  EXPECT_EQ(
      ex().calls.back().query,
      R"(delete from "group_review_comments" where "comment_id" = $1 and "group_review_id" in ($2,$3))");
  EXPECT_EQ(Count("select count(*) from group_review_comments"), 0);
  // r1's copy is no entry of the comment's list: r1 itself stays there.
  EXPECT_EQ(c->GetGroupReviews(), (GroupReviewSlice{r1}));
  // r2's list held a record with the comment's ID: it is gone.
  EXPECT_TRUE(r2->GetComments().empty());
  EXPECT_EQ(r1->GetComments(), (CommentSlice{c}));  // r1 itself was not given
}

// A caller-supplied text key, the empty text included; the review's
// container is a uuid column that refuses what is no UUID and reads back
// in lower case.
TEST_F(DbReviewTablesPgTest, KeysAndTheReviewContainer) {
  auto empty = NewComment("");
  EXPECT_EQ(CommentExists(ctx_, ex(), ""), true);
  ASSERT_TRUE(FindComment(ctx_, ex(), "").ok());

  auto r = NewReview(1);
  EXPECT_EQ(r->ID, 1);  // assigned by the database, read back
  GroupReview upper = *r;
  upper.ID = 0;
  upper.Container = "AAAAAAAA-0000-4000-8000-000000000001";
  ASSERT_TRUE(upper.Insert(ctx_, ex(), ColumnChoice::Infer()));
  auto found = FindGroupReview(ctx_, ex(), upper.ID);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value->Container, "aaaaaaaa-0000-4000-8000-000000000001");

  GroupReview bad = *r;
  bad.ID = 0;
  bad.Container = "";
  auto refused = bad.Insert(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("invalid input syntax for type uuid"), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().starts_with("models: unable to insert into group_review"))
      << refused.error().Message();
}

// Defaults the database fills are read back: the code comment's column,
// the generated keys; the blob table sends its key alone.
TEST_F(DbReviewTablesPgTest, DefaultsAndKeysAreReadBack) {
  CodeComment cc;
  cc.ID = "cc1";
  cc.BuildObject = "b";
  cc.FileName = "a.c";
  cc.Container = "k";
  cc.Line = 4;
  cc.Col = 9;  // left to the database under the inferred selection while 0
  cc.CreateTS = At("2024-03-01T10:20:30Z");
  ASSERT_TRUE(cc.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_NE(ex().calls.back().query.find(R"("line","col","create_ts")"), std::string::npos);
  CodeComment zero = cc;
  zero.ID = "cc2";
  zero.Col = 0;
  zero.Offset = 0;  // nullable and set: sent though it is 0
  ASSERT_TRUE(zero.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(zero.Col, 0);  // the fixture's default
  auto read = FindCodeComment(ctx_, ex(), "cc2");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value->Offset, std::optional<int64_t>(0));
  EXPECT_EQ(read.value->History, std::nullopt);

  AttachmentBlob blob;
  blob.ID = 42;
  ASSERT_TRUE(blob.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(ex().calls.back().query, R"(INSERT INTO "attachment_blob" ("id") VALUES ($1))");
  // Nothing but the key: an inferred update or an updating upsert has no
  // column to write and sends nothing.
  const size_t sent = ex().calls.size();
  auto updated = blob.Update(ctx_, ex(), ColumnChoice::Infer());
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error->Message(),
            "models: unable to update attachment_blob, could not build whitelist");
  auto upsert = blob.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer());
  ASSERT_FALSE(upsert);
  EXPECT_EQ(upsert.error().Message(),
            "models: unable to upsert attachment_blob, could not build update column list");
  EXPECT_EQ(ex().calls.size(), sent);
  // Without updating, a stored key is a conflict that leaves the row.
  ASSERT_TRUE(blob.Upsert(ctx_, ex(), false, {}, ColumnChoice::Infer(), ColumnChoice::Infer()));
  EXPECT_EQ(Count("select count(*) from attachment_blob"), 1);
  EXPECT_EQ(AttachmentBlobExists(ctx_, ex(), 42), true);
}

// No list (NULL) and the empty list are distinct tag values.
TEST_F(DbReviewTablesPgTest, TagsKeepNoListApartFromTheEmptyList) {
  MTag none;
  none.Invariant = "inv";
  none.Container = "k";
  none.CreateTS = At("2024-03-01T10:20:30Z");
  ASSERT_TRUE(none.Insert(ctx_, ex(), ColumnChoice::Infer()));
  MTag empty = none;
  empty.ID = 0;
  empty.Tags = std::vector<std::string>{};
  ASSERT_TRUE(empty.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_NE(ex().calls.back().query.find(R"("tags")"), std::string::npos);
  EXPECT_EQ(Count("select count(*) from m_tags where tags is null"), 1);
  EXPECT_EQ(Count("select count(*) from m_tags where tags = '{}'"), 1);
  auto a = FindMTag(ctx_, ex(), none.ID);
  auto b = FindMTag(ctx_, ex(), empty.ID);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value->Tags, std::nullopt);
  EXPECT_EQ(b.value->Tags, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

// The not-null relations from their owners: a snapshot's attachments and
// an occurrence's decorators, added by pointing the key at the owner.
TEST_F(DbReviewTablesPgTest, OwnersAddTheirAttachmentsAndDecorators) {
  auto s = std::make_shared<Snapshot>();
  s->ID = "s1";
  s->Name = "n";
  s->Container = Uuid(1);
  s->CreatedBy = "ann";
  ASSERT_TRUE(s->Insert(ctx_, db(), ColumnChoice::Infer()));
  auto a = std::make_shared<Attachment>();
  a->Lid = 1;
  a->ShortName = "log";
  a->CreatedBy = "ann";
  a->Checksum = "x";
  ASSERT_TRUE(s->AddAttachments(ctx_, ex(), true, {a}));
  EXPECT_EQ(a->SnapshotID, "s1");
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(a->GetSnapshot(), s);
  EXPECT_EQ(Count("select count(*) from attachments where snapshot_id = 's1'"), 1);

  auto o = std::make_shared<MarkerOccurrence>();
  o->ID = "o1";
  o->MarkerID = "m";
  o->SnapshotID = "s1";
  o->Invariant = "inv";
  ASSERT_TRUE(o->Insert(ctx_, db(), ColumnChoice::Infer()));
  auto d = std::make_shared<MarkerDecorator>();
  d->Type = "t";
  d->Field = "f";
  d->CreatedBy = "ann";
  ASSERT_TRUE(o->AddMarkerMarkerDecorators(ctx_, ex(), true, {d}));
  EXPECT_EQ(d->MarkerID, "o1");
  EXPECT_EQ(d->GetMarker(), o);
  auto lo = std::make_shared<MarkerOccurrence>(*o);
  lo->R.reset();
  ASSERT_TRUE(lo->L.LoadMarkerMarkerDecorators(ctx_, ex(), true, lo.get()));
  ASSERT_EQ(lo->GetMarkerMarkerDecorators().size(), 1u);
  EXPECT_EQ(lo->GetMarkerMarkerDecorators()[0]->ID, d->ID);
}

// The to-one relations over a not-null key read an empty-text key like any
// other, and move a record to another owner with the setter.
TEST_F(DbReviewTablesPgTest, NotNullKeysOfEmptyTextLoadTheirOwners) {
  for (const char* id : {"", "s2"}) {
    Snapshot s;
    s.ID = id;
    s.Name = "n";
    s.Container = Uuid(1);
    s.CreatedBy = "ann";
    ASSERT_TRUE(s.Insert(ctx_, db(), ColumnChoice::Infer()));
    MarkerOccurrence o;
    o.ID = id;
    o.MarkerID = "m";
    o.SnapshotID = id;
    o.Invariant = "inv";
    ASSERT_TRUE(o.Insert(ctx_, db(), ColumnChoice::Infer()));
  }
  auto a = std::make_shared<Attachment>();
  a->Lid = 1;
  a->ShortName = "log";
  a->CreatedBy = "ann";
  a->Checksum = "x";
  ASSERT_TRUE(a->Insert(ctx_, db(), ColumnChoice::Infer()));  // SnapshotID is ""
  ASSERT_TRUE(a->L.LoadSnapshot(ctx_, ex(), true, a.get()));
  EXPECT_EQ(Last().args, (Args{""}));
  ASSERT_NE(a->GetSnapshot(), nullptr);
  EXPECT_EQ(a->GetSnapshot()->ID, "");
  auto moved = std::make_shared<Snapshot>();
  moved->ID = "s2";
  ASSERT_TRUE(a->SetSnapshot(ctx_, ex(), false, moved));
  EXPECT_EQ(Last().query, R"(UPDATE "attachments" SET "snapshot_id"=$1 WHERE "id"=$2)");
  EXPECT_EQ(FindAttachment(ctx_, ex(), a->ID).value->SnapshotID, "s2");

  auto d = std::make_shared<MarkerDecorator>();
  d->Type = "t";
  d->Field = "f";
  d->CreatedBy = "ann";
  ASSERT_TRUE(d->Insert(ctx_, db(), ColumnChoice::Infer()));  // MarkerID is ""
  ASSERT_GT(d->ID, 0);
  ASSERT_TRUE(d->L.LoadMarker(ctx_, ex(), true, d.get()));
  EXPECT_EQ(Last().args, (Args{""}));
  ASSERT_NE(d->GetMarker(), nullptr);
  EXPECT_EQ(d->GetMarker()->Invariant, "inv");
  auto other = std::make_shared<MarkerOccurrence>();
  other->ID = "s2";
  ASSERT_TRUE(d->SetMarker(ctx_, ex(), false, other));
  EXPECT_EQ(Last().query, R"(UPDATE "marker_decorator" SET "marker_id"=$1 WHERE "id"=$2)");
  EXPECT_EQ(FindMarkerDecorator(ctx_, ex(), d->ID).value->MarkerID, "s2");
}

// Nothing keeps a group and branch to one active review, and a comment's
// occurrence is a plain text no row needs to match.
TEST_F(DbReviewTablesPgTest, LogicalLinksAreNotEnforced) {
  for (int i = 0; i < 2; ++i) {
    GroupReview r;
    r.CreatedFrom = "analysis";
    r.GroupRef = "inv-1";
    r.Container = Uuid(1);
    r.IsActive = true;
    r.CreateTS = At("2024-03-01T10:20:30Z");
    ASSERT_TRUE(r.Insert(ctx_, ex(), ColumnChoice::Infer()));
  }
  EXPECT_EQ(Count("select count(*) from group_review where is_active"), 2);
  auto c = NewComment("c1");
  EXPECT_EQ(c->Ref, "occ-1");
  EXPECT_EQ(Count("select count(*) from marker_occurrences"), 0);
  CommentHistory h;
  h.ID = "h1";
  h.CommentID = "no-such-comment";
  h.CommentRef = "no-such-occurrence";
  h.CreateTS = At("2024-03-01T10:20:30Z");
  ASSERT_TRUE(h.Insert(ctx_, ex(), ColumnChoice::Infer()));
  EXPECT_EQ(FindCommentHistory(ctx_, ex(), "h1").value->CommentID, "no-such-comment");
}

// Record n of either table of the review-comment link, not stored: a
// comment keyed "c<n>", a review whose key the database assigns.
std::shared_ptr<void> MakeComment(int n) { return CommentRecord(Format("c%d", n)); }
std::shared_ptr<void> MakeReview(int n) { return ReviewRecord(n); }
// A record of the table with nothing but its key, given as text.
std::shared_ptr<void> KeyedComment(const std::string& key) {
  auto c = std::make_shared<Comment>();
  c->ID = key;
  return c;
}
std::shared_ptr<void> KeyedReview(const std::string& key) {
  auto r = std::make_shared<GroupReview>();
  r->ID = std::stoll(key);
  return r;
}

// One end of the review-comment link, for the cases that hold from either:
// the owner's table and relation (whose generated members the cases run,
// support/relation_members.h), the statement texts that differ by end, and
// the records of both tables.
struct LinkEnd {
  const char* name;
  const char* table;     // the owner's
  const char* relation;  // the owner's relation to the other end
  const char* own_column;
  const char* other_column;
  const char* other_table;
  const char* other_key_cast;  // of the other end's keys in one array
  std::shared_ptr<void> (*make_own)(int n);
  std::shared_ptr<void> (*make_other)(int n);
  std::shared_ptr<void> (*keyed_other)(const std::string& key);
  // Stores n records of the other end linked to the owner keyed `own`;
  // answers their keys.
  std::string (*bulk_links)(const std::string& own, int n);
};

const LinkEnd kLinkEnds[] = {
    {"FromComment", "comments", "GroupReviews", "comment_id", "group_review_id", "group_review",
     "::bigint[]", MakeComment, MakeReview, KeyedReview,
     [](const std::string& own, int n) {
       return Format(
           "WITH o AS (INSERT INTO group_review (created_from, group_ref, container, create_ts) "
           "SELECT 'analysis', 'inv-1', md5(g::text)::uuid, now() FROM generate_series(1, %d) g "
           "RETURNING id) INSERT INTO group_review_comments (comment_id, group_review_id) "
           "SELECT '%s', id FROM o RETURNING group_review_id::text",
           n, own);
     }},
    {"FromReview", "group_review", "Comments", "group_review_id", "comment_id", "comments", "",
     MakeReview, MakeComment, KeyedComment,
     [](const std::string& own, int n) {
       return Format(
           "WITH o AS (INSERT INTO comments (id, ref, create_ts) SELECT 'b' || g, 'occ-1', now() "
           "FROM generate_series(1, %d) g RETURNING id) INSERT INTO group_review_comments "
           "(group_review_id, comment_id) SELECT %s, id FROM o RETURNING comment_id",
           n, own);
     }},
};

class DbReviewLinkPgTest : public DbReviewTablesPgTest,
                           public ::testing::WithParamInterface<LinkEnd> {
 protected:
  using Rows = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    DbReviewTablesPgTest::SetUp();
    if (IsSkipped()) return;
    const auto all = test_support::RegisteredRelationMembers();
    for (const RelationMembers& m : all) {
      if (m.table().table == End().table &&
          m.table().relations[m.relation].name == End().relation) {
        own_ = &m;
      }
    }
    ASSERT_NE(own_, nullptr);
    back_ = test_support::BackMembers(*own_, all);
    ASSERT_NE(back_, nullptr);
  }
  static const LinkEnd& End() { return GetParam(); }
  const TableDesc& OwnTable() const { return own_->table(); }
  const TableDesc& OtherTable() const { return back_->table(); }

  std::shared_ptr<void> Stored(const TableDesc& t, std::shared_ptr<void> r) {
    EXPECT_TRUE(InsertRecord(t, ctx_, db(), r.get(), ColumnChoice::Infer()));
    return r;
  }
  std::shared_ptr<void> StoredOwn(int n) { return Stored(OwnTable(), End().make_own(n)); }
  std::shared_ptr<void> StoredOther(int n) { return Stored(OtherTable(), End().make_other(n)); }
  // Another record with the same values and no loaded relations.
  static std::shared_ptr<void> Copy(const TableDesc& t, const std::shared_ptr<void>& r) {
    std::shared_ptr<void> c = t.make();
    for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
      CopyField(ReadField(t, r.get(), i), t.field(c.get(), i));
    }
    return c;
  }
  static std::string Key(const TableDesc& t, const std::shared_ptr<void>& r) {
    return test_support::Text(t, r.get(), t.keys.front()).value_or("NULL");
  }
  std::string OwnKey(const std::shared_ptr<void>& r) const { return Key(OwnTable(), r); }
  std::string OtherKey(const std::shared_ptr<void>& r) const { return Key(OtherTable(), r); }
  std::vector<std::string> OtherKeys(const Records& list) const {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(OtherKey(r));
    return out;
  }
  // The owner's list of the other end, and the other record's of owners.
  Records List(const std::shared_ptr<void>& own) const { return own_->get(own.get()); }
  Records Back(const std::shared_ptr<void>& other) const { return back_->get(other.get()); }
  // A link row as (owner's key, other record's key).
  std::pair<std::string, std::string> Row(const std::shared_ptr<void>& own,
                                          const std::shared_ptr<void>& other) const {
    return {OwnKey(own), OtherKey(other)};
  }
  // Every link row as (owner's key, other record's key), in order.
  Rows Links() {
    Rows out;
    auto rows = db().Query(ctx_,
                           Format("select %s::text, %s::text from group_review_comments order by "
                                  "1, 2",
                                  End().own_column, End().other_column),
                           {});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while ((*rows)->Next().value()) {
      out.emplace_back(sql::ScanText(**rows, 0).value(), sql::ScanText(**rows, 1).value());
    }
    return out;
  }
  std::string LinkInsert() const {
    return Format(R"(insert into "group_review_comments" ("%s", "%s") values ($1, $2))",
                  End().own_column, End().other_column);
  }

  const RelationMembers* own_ = nullptr;   // the owner's end
  const RelationMembers* back_ = nullptr;  // the other end
};

INSTANTIATE_TEST_SUITE_P(Ends, DbReviewLinkPgTest, ::testing::ValuesIn(kLinkEnds),
                         [](const auto& param) { return std::string(param.param.name); });

// With the insert flag, the old links go first, then the given records are
// stored (a database-assigned key read back) and linked with their keys. A
// record that was linked and is not given keeps the owner in memory.
TEST_P(DbReviewLinkPgTest, SetWithInsertStoresTheGivenRecordsAfterDeletingTheOldLinks) {
  auto own = StoredOwn(1);
  auto old = StoredOther(1);
  ASSERT_TRUE(own_->add(ctx_, db(), own.get(), false, {old}));
  auto n1 = End().make_other(2);
  auto n2 = End().make_other(3);
  ex().calls.clear();
  ASSERT_TRUE(own_->set_many(ctx_, ex(), own.get(), true, {n1, n2}));
  const auto& calls = ex().calls;
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].query,
            Format(R"(delete from "group_review_comments" where "%s" = $1)", End().own_column));
  EXPECT_EQ(calls[0].args, (Args{OwnKey(own)}));
  for (int i : {1, 2}) {
    EXPECT_TRUE(calls[i].query.starts_with(Format(R"(INSERT INTO "%s" )", End().other_table)))
        << calls[i].query;
  }
  EXPECT_EQ(calls[3].query, LinkInsert());
  EXPECT_EQ(calls[3].args, (Args{OwnKey(own), OtherKey(n1)}));
  EXPECT_EQ(calls[4].args, (Args{OwnKey(own), OtherKey(n2)}));
  EXPECT_NE(OtherKey(n1), OtherKey(n2));
  Rows want = {Row(own, n1), Row(own, n2)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Links(), want);
  EXPECT_EQ(List(own), (Records{n1, n2}));
  EXPECT_EQ(Back(n1), (Records{own}));
  EXPECT_EQ(Back(old), (Records{own}));
}

// A store that fails under the insert flag comes after the old links were
// deleted and the owner's list emptied; nothing is linked.
TEST_P(DbReviewLinkPgTest, SetWithInsertWhoseStoreFailsHasDeletedTheOldLinks) {
  auto own = StoredOwn(1);
  auto old = StoredOther(1);
  ASSERT_TRUE(own_->add(ctx_, db(), own.get(), false, {old}));
  auto taken = Copy(OtherTable(), old);  // its key is stored already
  auto r = own_->set_many(ctx_, ex(), own.get(), true, {taken});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      Format("failed to insert into foreign table: models: unable to insert into %s: ",
             End().other_table)))
      << r.error().Message();
  EXPECT_EQ(sql::SqlState(r.error()), "23505");
  EXPECT_TRUE(Links().empty());
  EXPECT_TRUE(List(own).empty());
  EXPECT_TRUE(Back(taken).empty());
  EXPECT_EQ(Back(old), (Records{own}));
}

// A link delete the database refuses fails the remover and the setter with
// the cause wrapped once, and changes nothing in memory.
TEST_P(DbReviewLinkPgTest, RefusedLinkDeletesFailAndChangeNothing) {
  auto own = StoredOwn(1);
  auto other = StoredOther(1);
  ASSERT_TRUE(own_->add(ctx_, db(), own.get(), false, {other}));
  Script(
      "CREATE FUNCTION rv_keep_links() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'links are kept'; END $$; "
      "CREATE TRIGGER rv_keep_links BEFORE DELETE ON group_review_comments "
      "FOR EACH STATEMENT EXECUTE FUNCTION rv_keep_links()");
  ScriptOnExit mend(database_.url,
                    "DROP TRIGGER rv_keep_links ON group_review_comments; "
                    "DROP FUNCTION rv_keep_links");
  auto direct = db().Exec(ctx_, "delete from group_review_comments", {});
  ASSERT_FALSE(direct);
  const std::string want = "failed to remove relationships before set: " + direct.error().Message();
  EXPECT_TRUE(want.starts_with("failed to remove relationships before set: ERROR:  links are kept"))
      << want;

  auto removed = own_->remove_many(ctx_, ex(), own.get(), {other});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), want);
  EXPECT_EQ(sql::SqlState(removed.error()), "P0001");
  auto set = own_->set_many(ctx_, ex(), own.get(), false, {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), want);
  EXPECT_EQ(List(own), (Records{other}));
  EXPECT_EQ(Back(other), (Records{own}));
  EXPECT_EQ(Links().size(), 1u);
}

// The remover takes the given records out of the owner's list by identity
// and the owner out of each given record's list by key; a record that is
// not linked deletes nothing and is no failure.
TEST_P(DbReviewLinkPgTest, RemoveMatchesTheOwnListByIdentityAndTheGivenListsByKey) {
  auto own = StoredOwn(1);
  auto o1 = StoredOther(1);
  auto o2 = StoredOther(2);
  auto o3 = StoredOther(3);
  auto stray = StoredOther(4);
  ASSERT_TRUE(own_->add(ctx_, db(), own.get(), false, {o1, o2, o3}));

  // Another record with o1's key, listing another record with the owner's.
  auto copy = Copy(OtherTable(), o1);
  OtherTable()
      .slot(OtherTable().loaded(copy.get(), WhenAbsent::kCreate), back_->relation)
      .many->push_back(AnyLink::Strong(Copy(OwnTable(), own)));
  ex().calls.clear();
  ASSERT_TRUE(own_->remove_many(ctx_, ex(), own.get(), {copy, stray}));
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_EQ(ex().calls[0].query,
            Format(R"(delete from "group_review_comments" where "%s" = $1 and "%s" in ($2,$3))",
                   End().own_column, End().other_column));
  EXPECT_EQ(ex().calls[0].args, (Args{OwnKey(own), OtherKey(o1), OtherKey(stray)}));
  Rows want = {Row(own, o2), Row(own, o3)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Links(), want);
  EXPECT_EQ(List(own), (Records{o1, o2, o3}));  // the copy is not o1
  EXPECT_TRUE(Back(copy).empty());
  EXPECT_EQ(Back(o1), (Records{own}));  // not given

  // The record itself: the last entry takes its place.
  ASSERT_TRUE(own_->remove_many(ctx_, ex(), own.get(), {o1}));
  EXPECT_EQ(List(own), (Records{o3, o2}));
  EXPECT_TRUE(Back(o1).empty());
  ex().calls.clear();
  ASSERT_TRUE(own_->remove_many(ctx_, ex(), own.get(), {}));
  EXPECT_TRUE(ex().calls.empty());
}

// More records than one statement binds placeholders for: the link delete
// is still one statement, its keys in one array, and it deletes exactly the
// given records' links.
TEST_P(DbReviewLinkPgTest, RemoveOfMoreRecordsThanOneStatementBindsIsOneStatement) {
  constexpr int kLinks = 70000;
  auto own = StoredOwn(1);
  auto kept = StoredOther(1);
  ASSERT_TRUE(own_->add(ctx_, db(), own.get(), false, {kept}));
  auto rows = db().Query(ctx_, End().bulk_links(OwnKey(own), kLinks), {});
  ASSERT_TRUE(rows) << rows.error().Message();
  Records given;
  while ((*rows)->Next().value())
    given.push_back(End().keyed_other(sql::ScanText(**rows, 0).value()));
  ASSERT_EQ(given.size(), static_cast<size_t>(kLinks));
  ASSERT_EQ(Links().size(), static_cast<size_t>(kLinks + 1));

  ex().calls.clear();
  auto removed = own_->remove_many(ctx_, ex(), own.get(), given);
  ASSERT_TRUE(removed) << removed.error().Message();
  ASSERT_EQ(ex().calls.size(), 1u);
  const auto& call = ex().calls[0];
  EXPECT_EQ(call.query,
            Format(R"(delete from "group_review_comments" where "%s" = $1 and "%s" = ANY($2%s))",
                   End().own_column, End().other_column, End().other_key_cast));
  EXPECT_EQ(call.args.size(), 2u);
  EXPECT_EQ(Links(), (Rows{Row(own, kept)}));
  EXPECT_EQ(List(own), (Records{kept}));
}

// Every link row loads as a record of its own, each listing the one owner
// it was loaded for; an owner's key is sent once, and only the first
// record with it gets the rows.
TEST_P(DbReviewLinkPgTest, LoadersMakeOneRecordPerLinkRow) {
  auto a = StoredOwn(1);
  auto b = StoredOwn(2);
  auto o1 = StoredOther(1);
  auto o2 = StoredOther(2);
  ASSERT_TRUE(own_->add(ctx_, db(), a.get(), false, {o1, o2}));
  ASSERT_TRUE(own_->add(ctx_, db(), b.get(), false, {o1}));
  auto la = Copy(OwnTable(), a);
  auto lb = Copy(OwnTable(), b);
  auto twin = Copy(OwnTable(), b);
  const Records owners = {la, lb, twin};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  ex().calls.clear();
  ASSERT_TRUE(own_->load_list(ctx_, ex(), owners, {}));
  ASSERT_EQ(ex().calls.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& arg : ex().calls[0].args) sent.push_back(arg.value_or("NULL"));
  EXPECT_EQ(sorted(sent), sorted({OwnKey(a), OwnKey(b)}));
  EXPECT_EQ(sorted(OtherKeys(List(la))), sorted({OtherKey(o1), OtherKey(o2)}));
  EXPECT_EQ(OtherKeys(List(lb)), (std::vector<std::string>{OtherKey(o1)}));
  ASSERT_NE(OwnTable().loaded(twin.get(), WhenAbsent::kNull), nullptr);
  EXPECT_TRUE(List(twin).empty());
  for (const auto& owner : {la, lb}) {
    for (const auto& loaded : List(owner)) EXPECT_EQ(Back(loaded), (Records{owner}));
  }
  const auto from_b = List(lb).front();
  for (const auto& loaded : List(la)) EXPECT_NE(loaded, from_b);

  // Loaded again: appended as new records; the single form replaces.
  ASSERT_TRUE(own_->load_list(ctx_, ex(), owners, {}));
  EXPECT_EQ(List(la).size(), 4u);
  EXPECT_EQ(List(lb).size(), 2u);
  ASSERT_TRUE(own_->load_single(ctx_, ex(), la, {}));
  EXPECT_EQ(List(la).size(), 2u);
  // No link left: the single form still asks, and empties the list.
  Script("DELETE FROM group_review_comments");
  ex().calls.clear();
  ASSERT_TRUE(own_->load_single(ctx_, ex(), la, {}));
  EXPECT_EQ(ex().calls.size(), 1u);
  EXPECT_TRUE(List(la).empty());
  // No owner: nothing is sent.
  ex().calls.clear();
  ASSERT_TRUE(own_->load_list(ctx_, ex(), {}, {}));
  EXPECT_TRUE(ex().calls.empty());
}

// Nothing looks for links that exist: an add of no record sends nothing,
// a repeated add links the pair again. A set lists a given record's owner
// once, and a set of nothing only deletes.
TEST_P(DbReviewLinkPgTest, AddAndSetOfRepeatedOrNoRecords) {
  auto own = StoredOwn(1);
  auto other = StoredOther(1);
  ex().calls.clear();
  ASSERT_TRUE(own_->add(ctx_, ex(), own.get(), false, {}));
  EXPECT_TRUE(ex().calls.empty());
  ASSERT_NE(OwnTable().loaded(own.get(), WhenAbsent::kNull), nullptr);
  EXPECT_TRUE(List(own).empty());

  ASSERT_TRUE(own_->add(ctx_, ex(), own.get(), false, {other}));
  ASSERT_TRUE(own_->set_many(ctx_, ex(), own.get(), false, {other}));
  EXPECT_EQ(Links(), (Rows{Row(own, other)}));
  EXPECT_EQ(List(own), (Records{other}));
  EXPECT_EQ(Back(other), (Records{own}));

  ASSERT_TRUE(own_->add(ctx_, ex(), own.get(), false, {other}));
  EXPECT_EQ(Links(), (Rows{Row(own, other), Row(own, other)}));
  EXPECT_EQ(List(own), (Records{other, other}));
  EXPECT_EQ(Back(other), (Records{own, own}));

  ex().calls.clear();
  ASSERT_TRUE(own_->set_many(ctx_, ex(), own.get(), false, {}));
  ASSERT_EQ(ex().calls.size(), 1u);
  EXPECT_TRUE(ex().calls[0].query.starts_with("delete from "));
  EXPECT_TRUE(Links().empty());
  EXPECT_TRUE(List(own).empty());
}

}  // namespace
}  // namespace rv::db
