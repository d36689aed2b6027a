// The review-markup tables against a real PostgreSQL: the review-comment
// link without a key from both sides, the keys and defaults the database
// gives, and the values whose absence differs from their zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "server/db/ops.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/db_pg_test.h"
#include "support/recording_executor.h"

namespace rv::db {
namespace {

using Args = std::vector<std::optional<std::string>>;

using test_support::At;
std::string Uuid(int n) { return Format("00000000-0000-4000-8000-%012d", n); }

class DbReviewTablesPgTest : public test_support::DbPgTest {
 protected:
  std::shared_ptr<Comment> NewComment(std::string id) {
    auto c = std::make_shared<Comment>();
    c->ID = std::move(id);
    c->Ref = "occ-1";
    c->CreateTS = At("2024-03-01T10:20:30Z");
    EXPECT_TRUE(c->Insert(ctx_, db(), ColumnChoice::Infer()));
    return c;
  }
  std::shared_ptr<GroupReview> NewReview(int container) {
    auto r = std::make_shared<GroupReview>();
    r->CreatedFrom = "analysis";
    r->GroupRef = "inv-1";
    r->Container = Uuid(container);
    r->CreateTS = At("2024-03-01T10:20:30Z");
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
  auto upsert = blob.Upsert(ctx_, ex(), true, {}, ColumnChoice::Infer(), ColumnChoice::Infer());
  ASSERT_FALSE(upsert);
  EXPECT_EQ(upsert.error().Message(),
            "models: unable to upsert attachment_blob, could not build update column list");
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

}  // namespace
}  // namespace rv::db
