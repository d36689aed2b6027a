// The review-markup tables against a real PostgreSQL: the review-comment
// link without a key from both sides, the keys and defaults the database
// gives, and the values whose absence differs from their zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "server/db/ops.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/tables.h"
#include "sql/postgres.h"
#include "support/db_pg_test.h"
#include "support/pg_fixture.h"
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

// The two ends of the review-comment link, for the cases that hold from
// either: the owning record, the records of the other end and the link
// column of each.
struct FromComment {
  using Own = Comment;
  using Other = GroupReview;
  using OtherSlice = GroupReviewSlice;
  static constexpr const char* kOwnColumn = "comment_id";
  static constexpr const char* kOtherColumn = "group_review_id";
  static constexpr const char* kOtherTable = "group_review";
  // Stores n reviews linked to the comment; answers their keys.
  static std::string BulkLinks(const Comment& c, int n) {
    return Format(
        "WITH o AS (INSERT INTO group_review (created_from, group_ref, container, create_ts) "
        "SELECT 'analysis', 'inv-1', md5(g::text)::uuid, now() FROM generate_series(1, %d) g "
        "RETURNING id) INSERT INTO group_review_comments (comment_id, group_review_id) "
        "SELECT '%s', id FROM o RETURNING group_review_id::text",
        n, c.ID);
  }
  static std::shared_ptr<GroupReview> Keyed(const std::string& key) {
    auto r = std::make_shared<GroupReview>();
    r->ID = std::stoll(key);
    return r;
  }
  static OtherSlice List(const Comment& c) { return c.GetGroupReviews(); }
  static CommentSlice Back(const GroupReview& r) { return r.GetComments(); }
  // The other record's list of owners, made when it has none.
  static LinkList<Comment>& BackLinks(GroupReview& r) {
    if (!r.R) r.R = groupReviewR::NewStruct();
    return r.R->Comments;
  }
  static Result<void> Add(Comment& c, const Context& ctx, sql::Executor& ex, bool insert,
                          const OtherSlice& list) {
    return c.AddGroupReviews(ctx, ex, insert, list);
  }
  static Result<void> Set(Comment& c, const Context& ctx, sql::Executor& ex, bool insert,
                          const OtherSlice& list) {
    return c.SetGroupReviews(ctx, ex, insert, list);
  }
  static Result<void> Remove(Comment& c, const Context& ctx, sql::Executor& ex,
                             const OtherSlice& list) {
    return c.RemoveGroupReviews(ctx, ex, list);
  }
  template <typename T>
  static Result<void> Load(const Comment& c, const Context& ctx, sql::Executor& ex, bool single,
                           const T& target) {
    return c.L.LoadGroupReviews(ctx, ex, single, target);
  }
  // A link row as (comment_id, group_review_id).
  static std::pair<std::string, std::string> Row(const Comment& c, const GroupReview& r) {
    return {c.ID, std::to_string(r.ID)};
  }
};

struct FromReview {
  using Own = GroupReview;
  using Other = Comment;
  using OtherSlice = CommentSlice;
  static constexpr const char* kOwnColumn = "group_review_id";
  static constexpr const char* kOtherColumn = "comment_id";
  static constexpr const char* kOtherTable = "comments";
  // Stores n comments linked to the review; answers their keys.
  static std::string BulkLinks(const GroupReview& r, int n) {
    return Format(
        "WITH o AS (INSERT INTO comments (id, ref, create_ts) SELECT 'b' || g, 'occ-1', now() "
        "FROM generate_series(1, %d) g RETURNING id) INSERT INTO group_review_comments "
        "(group_review_id, comment_id) SELECT %d, id FROM o RETURNING comment_id",
        n, r.ID);
  }
  static std::shared_ptr<Comment> Keyed(const std::string& key) {
    auto c = std::make_shared<Comment>();
    c->ID = key;
    return c;
  }
  static OtherSlice List(const GroupReview& r) { return r.GetComments(); }
  static GroupReviewSlice Back(const Comment& c) { return c.GetGroupReviews(); }
  static LinkList<GroupReview>& BackLinks(Comment& c) {
    if (!c.R) c.R = commentR::NewStruct();
    return c.R->GroupReviews;
  }
  static Result<void> Add(GroupReview& r, const Context& ctx, sql::Executor& ex, bool insert,
                          const OtherSlice& list) {
    return r.AddComments(ctx, ex, insert, list);
  }
  static Result<void> Set(GroupReview& r, const Context& ctx, sql::Executor& ex, bool insert,
                          const OtherSlice& list) {
    return r.SetComments(ctx, ex, insert, list);
  }
  static Result<void> Remove(GroupReview& r, const Context& ctx, sql::Executor& ex,
                             const OtherSlice& list) {
    return r.RemoveComments(ctx, ex, list);
  }
  template <typename T>
  static Result<void> Load(const GroupReview& r, const Context& ctx, sql::Executor& ex, bool single,
                           const T& target) {
    return r.L.LoadComments(ctx, ex, single, target);
  }
  static std::pair<std::string, std::string> Row(const GroupReview& r, const Comment& c) {
    return {c.ID, std::to_string(r.ID)};
  }
};

std::string Key(const Comment& c) { return c.ID; }
std::string Key(const GroupReview& r) { return std::to_string(r.ID); }

template <typename List>
std::vector<std::string> Keys(const List& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(Key(*r));
  return out;
}

// Runs a script when it goes out of scope: a test's change to the fixture
// schema is undone however the test ends.
class ScriptOnExit {
 public:
  ScriptOnExit(std::string url, std::string script)
      : url_(std::move(url)), script_(std::move(script)) {}
  ~ScriptOnExit() {
    auto r = test_support::PgRunScript(url_, script_);
    EXPECT_TRUE(r) << r.error().Message();
  }

 private:
  std::string url_, script_;
};

template <typename End>
class DbReviewLinkPgTest : public DbReviewTablesPgTest {
 protected:
  using Rows = std::vector<std::pair<std::string, std::string>>;

  // Record n of either table, not stored: a comment keyed "c<n>", a review
  // whose key the database assigns.
  template <typename T>
  static std::shared_ptr<T> Make(int n) {
    if constexpr (std::is_same_v<T, Comment>) {
      auto c = std::make_shared<Comment>();
      c->ID = Format("c%d", n);
      c->Ref = "occ-1";
      c->CreateTS = At("2024-03-01T10:20:30Z");
      return c;
    } else {
      auto r = std::make_shared<GroupReview>();
      r->CreatedFrom = "analysis";
      r->GroupRef = "inv-1";
      r->Container = Uuid(n);
      r->CreateTS = At("2024-03-01T10:20:30Z");
      return r;
    }
  }
  template <typename T>
  std::shared_ptr<T> Stored(int n) {
    auto r = Make<T>(n);
    EXPECT_TRUE(r->Insert(ctx_, db(), ColumnChoice::Infer()));
    return r;
  }
  // Another record with the same values and no loaded relations.
  template <typename T>
  static std::shared_ptr<T> Copy(const std::shared_ptr<T>& r) {
    auto c = std::make_shared<T>(*r);
    c->R.reset();
    return c;
  }
  // Every link row as (comment_id, group_review_id), in order.
  Rows Links() {
    Rows out;
    auto rows = db().Query(
        ctx_, "select comment_id, group_review_id::text from group_review_comments order by 1, 2",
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
                  End::kOwnColumn, End::kOtherColumn);
  }
};

using LinkEnds = ::testing::Types<FromComment, FromReview>;
class LinkEndNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, FromComment> ? "FromComment" : "FromReview";
  }
};
TYPED_TEST_SUITE(DbReviewLinkPgTest, LinkEnds, LinkEndNames);

// With the insert flag, the old links go first, then the given records are
// stored (a database-assigned key read back) and linked with their keys. A
// record that was linked and is not given keeps the owner in memory.
TYPED_TEST(DbReviewLinkPgTest, SetWithInsertStoresTheGivenRecordsAfterDeletingTheOldLinks) {
  using End = TypeParam;
  using Own = typename End::Own;
  using Other = typename End::Other;
  auto own = this->template Stored<Own>(1);
  auto old = this->template Stored<Other>(1);
  ASSERT_TRUE(End::Add(*own, this->ctx_, this->db(), false, {old}));
  auto n1 = this->template Make<Other>(2);
  auto n2 = this->template Make<Other>(3);
  this->ex().calls.clear();
  ASSERT_TRUE(End::Set(*own, this->ctx_, this->ex(), true, {n1, n2}));
  const auto& calls = this->ex().calls;
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].query,
            Format(R"(delete from "group_review_comments" where "%s" = $1)", End::kOwnColumn));
  EXPECT_EQ(calls[0].args, (Args{Key(*own)}));
  for (int i : {1, 2}) {
    EXPECT_TRUE(calls[i].query.starts_with(Format(R"(INSERT INTO "%s" )", End::kOtherTable)))
        << calls[i].query;
  }
  EXPECT_EQ(calls[3].query, this->LinkInsert());
  EXPECT_EQ(calls[3].args, (Args{Key(*own), Key(*n1)}));
  EXPECT_EQ(calls[4].args, (Args{Key(*own), Key(*n2)}));
  EXPECT_NE(Key(*n1), Key(*n2));
  typename TestFixture::Rows want = {End::Row(*own, *n1), End::Row(*own, *n2)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(this->Links(), want);
  EXPECT_EQ(End::List(*own), (typename End::OtherSlice{n1, n2}));
  EXPECT_EQ(End::Back(*n1), (decltype(End::Back(*n1)){own}));
  EXPECT_EQ(End::Back(*old), (decltype(End::Back(*old)){own}));
}

// A store that fails under the insert flag comes after the old links were
// deleted and the owner's list emptied; nothing is linked.
TYPED_TEST(DbReviewLinkPgTest, SetWithInsertWhoseStoreFailsHasDeletedTheOldLinks) {
  using End = TypeParam;
  using Own = typename End::Own;
  using Other = typename End::Other;
  auto own = this->template Stored<Own>(1);
  auto old = this->template Stored<Other>(1);
  ASSERT_TRUE(End::Add(*own, this->ctx_, this->db(), false, {old}));
  auto taken = this->Copy(old);  // its key is stored already
  auto r = End::Set(*own, this->ctx_, this->ex(), true, {taken});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(Format(
      "failed to insert into foreign table: models: unable to insert into %s: ", End::kOtherTable)))
      << r.error().Message();
  EXPECT_EQ(sql::SqlState(r.error()), "23505");
  EXPECT_TRUE(this->Links().empty());
  EXPECT_TRUE(End::List(*own).empty());
  EXPECT_TRUE(End::Back(*taken).empty());
  EXPECT_EQ(End::Back(*old), (decltype(End::Back(*old)){own}));
}

// A link delete the database refuses fails the remover and the setter with
// the cause wrapped once, and changes nothing in memory.
TYPED_TEST(DbReviewLinkPgTest, RefusedLinkDeletesFailAndChangeNothing) {
  using End = TypeParam;
  using Own = typename End::Own;
  using Other = typename End::Other;
  auto own = this->template Stored<Own>(1);
  auto other = this->template Stored<Other>(1);
  ASSERT_TRUE(End::Add(*own, this->ctx_, this->db(), false, {other}));
  this->Script(
      "CREATE FUNCTION rv_keep_links() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'links are kept'; END $$; "
      "CREATE TRIGGER rv_keep_links BEFORE DELETE ON group_review_comments "
      "FOR EACH STATEMENT EXECUTE FUNCTION rv_keep_links()");
  ScriptOnExit mend(this->database_.url,
                    "DROP TRIGGER rv_keep_links ON group_review_comments; "
                    "DROP FUNCTION rv_keep_links");
  auto direct = this->db().Exec(this->ctx_, "delete from group_review_comments", {});
  ASSERT_FALSE(direct);
  const std::string want = "failed to remove relationships before set: " + direct.error().Message();
  EXPECT_TRUE(want.starts_with("failed to remove relationships before set: ERROR:  links are kept"))
      << want;

  auto removed = End::Remove(*own, this->ctx_, this->ex(), {other});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), want);
  EXPECT_EQ(sql::SqlState(removed.error()), "P0001");
  auto set = End::Set(*own, this->ctx_, this->ex(), false, {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), want);
  EXPECT_EQ(End::List(*own), (typename End::OtherSlice{other}));
  EXPECT_EQ(End::Back(*other), (decltype(End::Back(*other)){own}));
  EXPECT_EQ(this->Links().size(), 1u);
}

// The remover takes the given records out of the owner's list by identity
// and the owner out of each given record's list by key; a record that is
// not linked deletes nothing and is no failure.
TYPED_TEST(DbReviewLinkPgTest, RemoveMatchesTheOwnListByIdentityAndTheGivenListsByKey) {
  using End = TypeParam;
  using Own = typename End::Own;
  using Other = typename End::Other;
  auto own = this->template Stored<Own>(1);
  auto o1 = this->template Stored<Other>(1);
  auto o2 = this->template Stored<Other>(2);
  auto o3 = this->template Stored<Other>(3);
  auto stray = this->template Stored<Other>(4);
  ASSERT_TRUE(End::Add(*own, this->ctx_, this->db(), false, {o1, o2, o3}));

  // Another record with o1's key, listing another record with the owner's.
  auto copy = this->Copy(o1);
  End::BackLinks(*copy).push_back(Link<Own>::Strong(this->Copy(own)));
  this->ex().calls.clear();
  ASSERT_TRUE(End::Remove(*own, this->ctx_, this->ex(), {copy, stray}));
  ASSERT_EQ(this->ex().calls.size(), 1u);
  EXPECT_EQ(this->ex().calls[0].query,
            Format(R"(delete from "group_review_comments" where "%s" = $1 and "%s" in ($2,$3))",
                   End::kOwnColumn, End::kOtherColumn));
  EXPECT_EQ(this->ex().calls[0].args, (Args{Key(*own), Key(*o1), Key(*stray)}));
  typename TestFixture::Rows want = {End::Row(*own, *o2), End::Row(*own, *o3)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(this->Links(), want);
  EXPECT_EQ(End::List(*own), (typename End::OtherSlice{o1, o2, o3}));  // the copy is not o1
  EXPECT_TRUE(End::Back(*copy).empty());
  EXPECT_EQ(End::Back(*o1), (decltype(End::Back(*o1)){own}));  // not given

  // The record itself: the last entry takes its place.
  ASSERT_TRUE(End::Remove(*own, this->ctx_, this->ex(), {o1}));
  EXPECT_EQ(End::List(*own), (typename End::OtherSlice{o3, o2}));
  EXPECT_TRUE(End::Back(*o1).empty());
  this->ex().calls.clear();
  ASSERT_TRUE(End::Remove(*own, this->ctx_, this->ex(), {}));
  EXPECT_TRUE(this->ex().calls.empty());
}

// More records than one statement binds placeholders for: the link delete
// is still one statement, its keys in one array, and it deletes exactly the
// given records' links.
TYPED_TEST(DbReviewLinkPgTest, RemoveOfMoreRecordsThanOneStatementBindsIsOneStatement) {
  using End = TypeParam;
  using Own = typename End::Own;
  using Other = typename End::Other;
  constexpr int kLinks = 70000;
  auto own = this->template Stored<Own>(1);
  auto kept = this->template Stored<Other>(1);
  ASSERT_TRUE(End::Add(*own, this->ctx_, this->db(), false, {kept}));
  auto rows = this->db().Query(this->ctx_, End::BulkLinks(*own, kLinks), {});
  ASSERT_TRUE(rows) << rows.error().Message();
  typename End::OtherSlice given;
  while ((*rows)->Next().value()) given.push_back(End::Keyed(sql::ScanText(**rows, 0).value()));
  ASSERT_EQ(given.size(), static_cast<size_t>(kLinks));
  ASSERT_EQ(this->Links().size(), static_cast<size_t>(kLinks + 1));

  this->ex().calls.clear();
  auto removed = End::Remove(*own, this->ctx_, this->ex(), given);
  ASSERT_TRUE(removed) << removed.error().Message();
  ASSERT_EQ(this->ex().calls.size(), 1u);
  const auto& call = this->ex().calls[0];
  EXPECT_EQ(call.query,
            Format(R"(delete from "group_review_comments" where "%s" = $1 and "%s" = ANY($2%s))",
                   End::kOwnColumn, End::kOtherColumn,
                   std::is_same_v<Other, GroupReview> ? "::bigint[]" : ""));
  EXPECT_EQ(call.args.size(), 2u);
  EXPECT_EQ(this->Links(), (typename TestFixture::Rows{End::Row(*own, *kept)}));
  EXPECT_EQ(End::List(*own), (typename End::OtherSlice{kept}));
}

// Every link row loads as a record of its own, each listing the one owner
// it was loaded for; an owner's key is sent once, and only the first
// record with it gets the rows.
TYPED_TEST(DbReviewLinkPgTest, LoadersMakeOneRecordPerLinkRow) {
  using End = TypeParam;
  using Own = typename End::Own;
  using Other = typename End::Other;
  auto a = this->template Stored<Own>(1);
  auto b = this->template Stored<Own>(2);
  auto o1 = this->template Stored<Other>(1);
  auto o2 = this->template Stored<Other>(2);
  ASSERT_TRUE(End::Add(*a, this->ctx_, this->db(), false, {o1, o2}));
  ASSERT_TRUE(End::Add(*b, this->ctx_, this->db(), false, {o1}));
  auto la = this->Copy(a);
  auto lb = this->Copy(b);
  auto twin = this->Copy(b);
  std::vector<std::shared_ptr<Own>> owners = {la, lb, twin};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  this->ex().calls.clear();
  ASSERT_TRUE(End::Load(*la, this->ctx_, this->ex(), false, &owners));
  ASSERT_EQ(this->ex().calls.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& arg : this->ex().calls[0].args) sent.push_back(arg.value_or("NULL"));
  EXPECT_EQ(sorted(sent), sorted({Key(*a), Key(*b)}));
  EXPECT_EQ(sorted(Keys(End::List(*la))), sorted({Key(*o1), Key(*o2)}));
  EXPECT_EQ(Keys(End::List(*lb)), (std::vector<std::string>{Key(*o1)}));
  ASSERT_NE(twin->R, nullptr);
  EXPECT_TRUE(End::List(*twin).empty());
  for (const auto& owner : {la, lb}) {
    for (const auto& loaded : End::List(*owner)) {
      EXPECT_EQ(End::Back(*loaded), (decltype(End::Back(*loaded)){owner}));
    }
  }
  const auto from_b = End::List(*lb).front();
  for (const auto& loaded : End::List(*la)) EXPECT_NE(loaded, from_b);

  // Loaded again: appended as new records; the single form replaces.
  ASSERT_TRUE(End::Load(*la, this->ctx_, this->ex(), false, &owners));
  EXPECT_EQ(End::List(*la).size(), 4u);
  EXPECT_EQ(End::List(*lb).size(), 2u);
  ASSERT_TRUE(End::Load(*la, this->ctx_, this->ex(), true, la.get()));
  EXPECT_EQ(End::List(*la).size(), 2u);
  // No link left: the single form still asks, and empties the list.
  this->Script("DELETE FROM group_review_comments");
  this->ex().calls.clear();
  ASSERT_TRUE(End::Load(*la, this->ctx_, this->ex(), true, la.get()));
  EXPECT_EQ(this->ex().calls.size(), 1u);
  EXPECT_TRUE(End::List(*la).empty());
  // No owner: nothing is sent.
  std::vector<std::shared_ptr<Own>> none;
  this->ex().calls.clear();
  ASSERT_TRUE(End::Load(*la, this->ctx_, this->ex(), false, &none));
  EXPECT_TRUE(this->ex().calls.empty());
}

// Nothing looks for links that exist: an add of no record sends nothing,
// a repeated add links the pair again. A set lists a given record's owner
// once, and a set of nothing only deletes.
TYPED_TEST(DbReviewLinkPgTest, AddAndSetOfRepeatedOrNoRecords) {
  using End = TypeParam;
  using Own = typename End::Own;
  using Other = typename End::Other;
  auto own = this->template Stored<Own>(1);
  auto other = this->template Stored<Other>(1);
  this->ex().calls.clear();
  ASSERT_TRUE(End::Add(*own, this->ctx_, this->ex(), false, {}));
  EXPECT_TRUE(this->ex().calls.empty());
  ASSERT_NE(own->R, nullptr);
  EXPECT_TRUE(End::List(*own).empty());

  ASSERT_TRUE(End::Add(*own, this->ctx_, this->ex(), false, {other}));
  ASSERT_TRUE(End::Set(*own, this->ctx_, this->ex(), false, {other}));
  EXPECT_EQ(this->Links(), (typename TestFixture::Rows{End::Row(*own, *other)}));
  EXPECT_EQ(End::List(*own), (typename End::OtherSlice{other}));
  EXPECT_EQ(End::Back(*other), (decltype(End::Back(*other)){own}));

  ASSERT_TRUE(End::Add(*own, this->ctx_, this->ex(), false, {other}));
  EXPECT_EQ(this->Links(),
            (typename TestFixture::Rows{End::Row(*own, *other), End::Row(*own, *other)}));
  EXPECT_EQ(End::List(*own), (typename End::OtherSlice{other, other}));
  EXPECT_EQ(End::Back(*other), (decltype(End::Back(*other)){own, own}));

  this->ex().calls.clear();
  ASSERT_TRUE(End::Set(*own, this->ctx_, this->ex(), false, {}));
  ASSERT_EQ(this->ex().calls.size(), 1u);
  EXPECT_TRUE(this->ex().calls[0].query.starts_with("delete from "));
  EXPECT_TRUE(this->Links().empty());
  EXPECT_TRUE(End::List(*own).empty());
}

}  // namespace
}  // namespace rv::db
