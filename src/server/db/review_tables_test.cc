// The review-markup tables as their descriptions give them: the column
// lists, the fixed statements and the relation texts the core writes over
// them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/columns.h"
#include "server/db/ops.h"
#include "server/db/query.h"
#include "server/db/record.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "sql/executor.h"
#include "support/db_statements.h"
#include "support/fake_executor.h"

namespace rv::db {
namespace {

using test_support::AllColumns;
using test_support::InferredInsert;
using test_support::Joined;

// Checks the review-markup table descriptions and the SQL the core builds from them against
// literal expectations. The fixture runs StartUp before each test, before any description is read.
// One test compares each table's column lists, names and relation names with space-joined texts.
// Another compares statement builders' output with exact SQL. Two more drive the comment to
// group-review link through a fake executor whose recorded calls show what was sent, the last one
// crossing the statement parameter limit to show the link delete switching from one placeholder
// per key to a single array parameter.
class ReviewTablesTest : public ::testing::Test {
 protected:
  // StartUp runs again for every test, so no test depends on another having run first.
  void SetUp() override { StartUp(); }
};

// Joins a table's relation names with single spaces, in description order; a table with no
// relation gives the empty text, and Comment's two relations give "CRBy GroupReviews".
std::string Relations(const TableDesc& t) {
  std::string out;
  for (const RelationDesc& r : t.relations) {
    // The space goes before each name but the first, so the result never starts or ends with a
    // space.
    if (!out.empty()) out += ' ';
    out += r.name;
  }
  return out;
}

TEST_F(ReviewTablesTest, ColumnListsNamesAndRelations) {
  // Every text field is a space-joined list in the form Joined and Relations produce; the empty
  // text means no column or no relation, as in the attachmentBlob row.
  struct Case {
    const TableDesc& t;
    const char *alias, *plural;
    const char *columns, *required, *defaulted, *relations;
    ValueKind key_kind;
  } cases[] = {
      {TableOf<Comment>(), "comment", "Comments",
       "id origin_id ref comment comment_format create_ts update_ts created_by cr_by_id",
       "id ref create_ts", "origin_id comment comment_format update_ts created_by cr_by_id",
       "CRBy GroupReviews", ValueKind::kText},
      {TableOf<CommentHistory>(), "commentHistory", "CommentHistories",
       "id comment_id comment_ref comment created_by cr_by_id create_ts",
       "id comment_id comment_ref create_ts", "comment created_by cr_by_id", "CRBy",
       ValueKind::kText},
      {TableOf<CodeComment>(), "codeComment", "CodeComments",
       "id build_object file_name container line col _offset comment create_ts update_ts "
       "created_by cr_by_id updated_by upd_by_id history",
       "id build_object file_name container line create_ts",
       "col _offset comment update_ts created_by cr_by_id updated_by upd_by_id history",
       "CRBy UpdBy", ValueKind::kText},
      {TableOf<Attachment>(), "attachment", "Attachments",
       "id snapshot_id lid short_name description created_by cr_by_id updated_by upd_by_id "
       "create_ts update_ts checksum",
       "snapshot_id lid short_name created_by create_ts checksum",
       "id description cr_by_id updated_by upd_by_id update_ts", "CRBy Snapshot UpdBy",
       ValueKind::kInt64},
      {TableOf<AttachmentBlob>(), "attachmentBlob", "AttachmentBlobs", "id", "id", "", "",
       ValueKind::kInt64},
      {TableOf<GroupReview>(), "groupReview", "GroupReviews",
       "id created_from group_ref container status severity action is_active create_ts "
       "created_by cr_by_id",
       "created_from group_ref container create_ts",
       "id status severity action is_active created_by cr_by_id", "CRBy Comments",
       ValueKind::kInt64},
      {TableOf<MarkerDecorator>(), "markerDecorator", "MarkerDecorators",
       "id marker_id type field value text_value created_by cr_by_id create_ts updated_by "
       "upd_by_id update_ts",
       "marker_id type field created_by create_ts",
       "id value text_value cr_by_id updated_by upd_by_id update_ts", "Marker CRBy UpdBy",
       ValueKind::kInt64},
      {TableOf<MTag>(), "mTag", "MTags",
       "id invariant tags container create_ts created_by cr_by_id", "invariant container create_ts",
       "id tags created_by cr_by_id", "CRBy", ValueKind::kInt64},
  };
  // In every row here, required and defaulted together hold each column of the full list exactly
  // once. The text keys of the three comment tables are required, while the int64 id is defaulted
  // in every table except attachmentBlob, where it is the only column.
  for (const Case& c : cases) {
    // Tags each failure with the table name, since the eight rows share one set of checks.
    SCOPED_TRACE(c.t.table);
    EXPECT_EQ(Joined(c.t, AllColumns(c.t)), c.columns);
    EXPECT_EQ(Joined(c.t, c.t.required), c.required);
    EXPECT_EQ(Joined(c.t, c.t.defaulted), c.defaulted);
    // Every table here has the single key column id.
    EXPECT_EQ(Joined(c.t, c.t.keys), "id");
    // keys holds column indexes, so keys[0] picks the key's column and its kind: text for the
    // three comment tables, int64 for the other five.
    EXPECT_EQ(c.t.columns[c.t.keys[0]].kind, c.key_kind);
    EXPECT_EQ(c.t.alias, c.alias);
    EXPECT_EQ(c.t.plural, c.plural);
    EXPECT_EQ(Relations(c.t), c.relations);
    // Query and list capabilities are expected on all eight tables.
    EXPECT_TRUE(c.t.capabilities.query);
    EXPECT_TRUE(c.t.capabilities.list);
  }
  // Index 2 is tags in MTag's column order (id, invariant, tags, ...).
  EXPECT_EQ(TableOf<MTag>().columns[2].kind, ValueKind::kTextArray);
  // Index 14 is history, the last of CodeComment's fifteen columns.
  EXPECT_EQ(TableOf<CodeComment>().columns[14].kind, ValueKind::kJson);
  // The owners' ends of the not-null relations, and all of the users' lists
  // in the order of userR.
  EXPECT_EQ(Relations(TableOf<Snapshot>()), "CRBy Attachments");
  // MarkerOccurrence's only relation is the owner's end of MarkerDecorator's Marker relation.
  EXPECT_EQ(Relations(TableOf<MarkerOccurrence>()), "MarkerMarkerDecorators");
  // Each of the 22 names joins a relation name (CRBy or UpdBy) with the other table's plural, e.g.
  // Comment's CRBy gives CRByComments. They run by plural in byte order, so MTags comes before
  // MarkerDecorators because 'T' sorts before 'a', and CommentHistories before Comments; within a
  // plural, CRBy comes first.
  EXPECT_EQ(Relations(TableOf<User>()),
            "CRByAttachments UpdByAttachments CRByCheckers UpdByCheckers CRByCheckersConfigs "
            "UpdByCheckersConfigs CRByCodeComments UpdByCodeComments CRByCommentHistories "
            "CRByComments CRByContainers CRByCopyActions CRByFilters CRByGroupReviews CRByMTags "
            "CRByMarkerDecorators UpdByMarkerDecorators CRByMatchActions CRByOrganizations "
            "UpdByOrganizations CRBySnapshots CRByTemplates");
}

// The statements that differ by the record's fields or by the table's
// shape, and the literal rows of the comments' statements
// (every_table_test.cc carries their templates to every table).
TEST_F(ReviewTablesTest, FixedStatements) {
  // A default Comment holds no optional value, so the inferred insert writes only the three
  // required columns and reads the six defaulted ones back.
  Comment comment;
  // Setting comment and cr_by_id moves those two columns from RETURNING into the column list: 3 +
  // 2 = 5 placeholders, 6 - 2 = 4 columns read back, all kept in table order.
  Comment comment_by;
  comment_by.Comment = "text";
  comment_by.CRByID = "u1";
  // attachment_blob's only column is its key, so there is nothing to read back and no RETURNING
  // clause.
  AttachmentBlob blob;
  // got is built while the array is initialised, so every builder runs before the first
  // comparison.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"comments insert", InferredInsert(TableOf<Comment>(), &comment),
       R"(INSERT INTO "comments" ("id","ref","create_ts") VALUES ($1,$2,$3) RETURNING "origin_id","comment","comment_format","update_ts","created_by","cr_by_id")"},
      {"comments insert, text and creator", InferredInsert(TableOf<Comment>(), &comment_by),
       R"(INSERT INTO "comments" ("id","ref","comment","create_ts","cr_by_id") VALUES ($1,$2,$3,$4,$5) RETURNING "origin_id","comment_format","update_ts","created_by")"},
      {"comments find", FindStatement(TableOf<Comment>(), {}),
       R"(select * from "comments" where "id"=$1)"},
      {"comments exists", ExistsStatement(TableOf<Comment>()),
       R"(select exists(select 1 from "comments" where "id"=$1 limit 1))"},
      {"comments delete", DeleteStatement(TableOf<Comment>()),
       R"(DELETE FROM "comments" WHERE "id"=$1)"},
      {"comments set creator", SetColumnStatement(TableOf<Comment>(), "cr_by_id"),
       R"(UPDATE "comments" SET "cr_by_id"=$1 WHERE "id"=$2)"},
      {"code_comments detach all", DetachAllStatement("code_comments", "cr_by_id"),
       R"(update "code_comments" set "cr_by_id" = null where "cr_by_id" = $1)"},
      // attachments: the list statements over an int64 key
      {"attachments reload all", ReloadAllStatement(TableOf<Attachment>(), 2),
       R"(SELECT "attachments".* FROM "attachments" WHERE ("id"=$1) OR ("id"=$2))"},
      {"attachments delete all", SliceDeleteAllStatement(TableOf<Attachment>(), 2),
       R"(DELETE FROM "attachments" WHERE ("id"=$1) OR ("id"=$2))"},
      {"attachments update all",
       SliceUpdateAllStatement(TableOf<Attachment>(), std::vector<std::string>{"lid"}, 2),
       R"(UPDATE "attachments" SET "lid"=$1 WHERE ("id"=$2) OR ("id"=$3))"},
      // attachment_blob: a key and nothing else, so nothing read back
      {"attachment_blob insert", InferredInsert(TableOf<AttachmentBlob>(), &blob),
       R"(INSERT INTO "attachment_blob" ("id") VALUES ($1))"},
      {"marker_decorator set marker", SetColumnStatement(TableOf<MarkerDecorator>(), "marker_id"),
       R"(UPDATE "marker_decorator" SET "marker_id"=$1 WHERE "id"=$2)"},
      // An insert that selects no column sends the empty form.
      {"group_review insert, no column", InsertStatement(TableOf<GroupReview>(), {}, {}),
       R"(INSERT INTO "group_review" DEFAULT VALUES)"},
  };
  // Each row's builder output must match its SQL byte for byte, quoting and case included.
  for (const Case& c : cases) {
    // The row's name identifies which statement differed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The many-to-many relation from both sides: its relation queries, its
// eager loaders (the other table's columns qualified plus the link column),
// and the link inserts and deletes, each side naming its own column first.
TEST_F(ReviewTablesTest, CommentsAndGroupReviewsThroughTheirLinkTable) {
  // The comment's key is text and the review's is int64, so the two sides bind keys of different
  // types.
  Comment comment;
  comment.ID = "c1";
  GroupReview review;
  review.ID = 5;
  // Dereferencing takes the relation as present; a missing name would leave nothing to dereference
  // before any check runs.
  const int to_reviews = *RelationIndex(TableOf<Comment>(), "GroupReviews");
  const int to_comments = *RelationIndex(TableOf<GroupReview>(), "Comments");
  // From the comment side the join matches the link's group_review_id to the review's key and
  // filters on the link's comment_id, bound to the comment's key; the review side below mirrors it
  // with the two link columns swapped.
  EXPECT_EQ(
      BuildQuery(RelationQuery(TableOf<Comment>(), to_reviews, &comment, {})).text,
      R"(SELECT "group_review".* FROM "group_review" INNER JOIN "group_review_comments" on "group_review"."id" = "group_review_comments"."group_review_id" WHERE ("group_review_comments"."comment_id"=$1);)");
  EXPECT_EQ(
      BuildQuery(RelationQuery(TableOf<GroupReview>(), to_comments, &review, {})).text,
      R"(SELECT "comments".* FROM "comments" INNER JOIN "group_review_comments" on "comments"."id" = "group_review_comments"."comment_id" WHERE ("group_review_comments"."group_review_id"=$1);)");

  // The loaders over two owners; the fake has no answer, so each call
  // fails once its statement is sent.
  {
    test_support::FakeExecutor fake;
    // Two owners make the loader bind two keys, hence IN ($1,$2).
    GroupReviewSlice reviews = {std::make_shared<GroupReview>(), std::make_shared<GroupReview>()};
    reviews[0]->ID = 1;
    reviews[1]->ID = 2;
    // The call goes through the first owner's loader but takes the whole slice; false goes with a
    // slice, as the calls elsewhere that pass true pass a single record. The selected link column
    // "a"."group_review_id" ties each row back to its owner.
    EXPECT_FALSE(reviews[0]->L.LoadComments(Context::Background(), fake, false, &reviews));
    // Both owners are loaded with one statement.
    ASSERT_EQ(fake.Calls().size(), 1u);
    EXPECT_EQ(
        fake.Calls()[0].query,
        R"(SELECT "comments"."id", "comments"."origin_id", "comments"."ref", "comments"."comment", "comments"."comment_format", "comments"."create_ts", "comments"."update_ts", "comments"."created_by", "comments"."cr_by_id", "a"."group_review_id" FROM "comments" INNER JOIN "group_review_comments" as "a" on "comments"."id" = "a"."comment_id" WHERE ("a"."group_review_id" IN ($1,$2));)");
  }
  {
    test_support::FakeExecutor fake;
    CommentSlice comments = {std::make_shared<Comment>(), std::make_shared<Comment>()};
    comments[0]->ID = "c1";
    comments[1]->ID = "c2";
    EXPECT_FALSE(comments[0]->L.LoadGroupReviews(Context::Background(), fake, false, &comments));
    ASSERT_EQ(fake.Calls().size(), 1u);
    EXPECT_EQ(
        fake.Calls()[0].query,
        R"(SELECT "group_review"."id", "group_review"."created_from", "group_review"."group_ref", "group_review"."container", "group_review"."status", "group_review"."severity", "group_review"."action", "group_review"."is_active", "group_review"."create_ts", "group_review"."created_by", "group_review"."cr_by_id", "a"."comment_id" FROM "group_review" INNER JOIN "group_review_comments" as "a" on "group_review"."id" = "a"."group_review_id" WHERE ("a"."comment_id" IN ($1,$2));)");
  }
  // The link insert of each side, and the removers' deletes.
  {
    test_support::FakeExecutor fake;
    auto other = std::make_shared<GroupReview>();
    other->ID = 5;
    // With false the other review is taken as stored, so the first statement is the link insert,
    // the comment's column named first.
    EXPECT_FALSE(comment.AddGroupReviews(Context::Background(), fake, false, {other}));
    // Only the first call is checked; more may follow it.
    ASSERT_FALSE(fake.Calls().empty());
    EXPECT_EQ(
        fake.Calls()[0].query,
        R"(insert into "group_review_comments" ("comment_id", "group_review_id") values ($1, $2))");
  }
  {
    test_support::FakeExecutor fake;
    auto other = std::make_shared<Comment>();
    other->ID = "c1";
    EXPECT_FALSE(review.AddComments(Context::Background(), fake, false, {other}));
    ASSERT_FALSE(fake.Calls().empty());
    EXPECT_EQ(
        fake.Calls()[0].query,
        R"(insert into "group_review_comments" ("group_review_id", "comment_id") values ($1, $2))");
  }
  {
    test_support::FakeExecutor fake;
    GroupReviewSlice two = {std::make_shared<GroupReview>(), std::make_shared<GroupReview>()};
    two[0]->ID = 1;
    two[1]->ID = 2;
    // The comment's key binds $1 and each given review one more placeholder: two reviews give
    // $2,$3.
    EXPECT_FALSE(comment.RemoveGroupReviews(Context::Background(), fake, two));
    ASSERT_FALSE(fake.Calls().empty());
    EXPECT_EQ(
        fake.Calls()[0].query,
        R"(delete from "group_review_comments" where "comment_id" = $1 and "group_review_id" in ($2,$3))");
  }
  {
    test_support::FakeExecutor fake;
    // An empty set still starts by deleting every link row of this comment, which leaves it linked
    // to nothing.
    EXPECT_FALSE(comment.SetGroupReviews(Context::Background(), fake, false, {}));
    ASSERT_FALSE(fake.Calls().empty());
    EXPECT_EQ(fake.Calls()[0].query,
              R"(delete from "group_review_comments" where "comment_id" = $1)");
  }
  {
    test_support::FakeExecutor fake;
    EXPECT_FALSE(review.SetComments(Context::Background(), fake, false, {}));
    ASSERT_FALSE(fake.Calls().empty());
    EXPECT_EQ(fake.Calls()[0].query,
              R"(delete from "group_review_comments" where "group_review_id" = $1)");
  }
}

// The link delete binds the owner's key as $1 and one placeholder per given
// record while the statement can bind them all (65,535 in all, $1
// included); one record more sends every key in one array parameter, cast
// to the key's array type where the key is no text. Either is one statement.
TEST_F(ReviewTablesTest, LinkDeletePastTheParameterLimitBindsTheKeysAsOneArray) {
  // $1 binds the owner, so at most 65,534 records fit: $2..$65535 makes the 65,535 parameters.
  constexpr size_t kMostListed = kMaxStatementParams - 1;  // $2..$65535
  struct Case {
    std::string name;
    size_t records;
    std::string prefix;  // the statement up to its key condition
    std::string array;   // the key condition of the array form
    std::string own;     // the owner's key, $1
    // Builds the n keys the records get, in the text form they are bound in.
    std::function<std::vector<std::string>(size_t)> keys;
    // Builds the owner and its records from the keys and sends the link delete.
    std::function<Result<void>(test_support::FakeExecutor&, const std::vector<std::string>&)>
        remove;
  };
  // Review keys "1".."n", the decimal text of the int64 ids.
  auto review_keys = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 1; i <= n; ++i) out.push_back(std::to_string(i));
    return out;
  };
  // Comment keys "c1".."cn".
  auto comment_keys = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 1; i <= n; ++i) out.push_back("c" + std::to_string(i));
    return out;
  };
  // The owner is comment "c0"; each key text goes back to an int64 review id through stoll.
  auto from_comment = [](test_support::FakeExecutor& fake, const std::vector<std::string>& keys) {
    Comment c;
    c.ID = "c0";
    GroupReviewSlice list;
    for (const std::string& k : keys) {
      list.push_back(std::make_shared<GroupReview>());
      list.back()->ID = std::stoll(k);
    }
    return c.RemoveGroupReviews(Context::Background(), fake, list);
  };
  // The owner is review 7, bound as the text "7".
  auto from_review = [](test_support::FakeExecutor& fake, const std::vector<std::string>& keys) {
    GroupReview r;
    r.ID = 7;
    CommentSlice list;
    for (const std::string& k : keys) {
      list.push_back(std::make_shared<Comment>());
      list.back()->ID = k;
    }
    return r.RemoveComments(Context::Background(), fake, list);
  };
  const std::string of_comment =
      R"(delete from "group_review_comments" where "comment_id" = $1 and "group_review_id")";
  const std::string of_review =
      R"(delete from "group_review_comments" where "group_review_id" = $1 and "comment_id")";
  // Each side is run at the limit and one record past it; the int64 review keys get the bigint[]
  // cast and the text comment keys none.
  const std::vector<Case> cases = {
      {"comment, most listed", kMostListed, of_comment, "", "c0", review_keys, from_comment},
      {"comment, one past", kMostListed + 1, of_comment, " = ANY($2::bigint[])", "c0", review_keys,
       from_comment},
      {"review, most listed", kMostListed, of_review, "", "7", comment_keys, from_review},
      {"review, one past", kMostListed + 1, of_review, " = ANY($2)", "7", comment_keys,
       from_review},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeExecutor fake;
    // Unlike the calls above, the fake answers here, so the delete succeeds and remove returns
    // true.
    fake.AnswerTheRestWithNoRows();
    const std::vector<std::string> keys = c.keys(c.records);
    ASSERT_TRUE(c.remove(fake, keys));
    // Both forms are a single statement.
    ASSERT_EQ(fake.Calls().size(), 1u);
    const auto& call = fake.Calls()[0];
    ASSERT_FALSE(call.args.empty());
    EXPECT_EQ(call.args[0], c.own);
    if (c.array.empty()) {
      std::string in;
      // Builds "$2,$3,...,$N" with N = records + 1; at 65,534 records that ends at $65535.
      for (size_t i = 2; i <= c.records + 1; ++i) in += (i > 2 ? ",$" : "$") + std::to_string(i);
      EXPECT_EQ(call.query, c.prefix + " in (" + in + ")");
      // The owner plus 65,534 keys fill every parameter.
      ASSERT_EQ(call.args.size(), kMaxStatementParams);
      EXPECT_TRUE(call.query.ends_with(",$65535)"));
      // Keys follow the owner in the order of the records given.
      for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(call.args[i + 1], keys[i]) << i;
    } else {
      EXPECT_EQ(call.query, c.prefix + c.array);
      ASSERT_EQ(call.args.size(), 2u);
      // The whole key list travels in one parameter; the review keys go in their decimal text and
      // the server reads them as bigint through the cast.
      EXPECT_EQ(call.args[1], sql::TextArrayParam(keys));
    }
  }
}

}  // namespace
}  // namespace rv::db
