// The review-markup tables as their descriptions give them: the column
// lists, the fixed statements and the relation texts the core writes over
// them, and every message text of these tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/db/columns.h"
#include "server/db/errors.h"
#include "server/db/ops.h"
#include "server/db/query.h"
#include "server/db/record.h"
#include "server/db/relations.h"
#include "server/db/startup.h"
#include "server/db/statements.h"
#include "server/db/tables.h"
#include "support/db_statements.h"
#include "support/fake_executor.h"

namespace rv::db {
namespace {

using test_support::AllColumns;
using test_support::InferredInsert;
using test_support::InferredUpdate;
using test_support::Joined;

class ReviewTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { StartUp(); }
};

std::string Relations(const TableDesc& t) {
  std::string out;
  for (const RelationDesc& r : t.relations) {
    if (!out.empty()) out += ' ';
    out += r.name;
  }
  return out;
}

TEST_F(ReviewTablesTest, ColumnListsNamesAndRelations) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.table);
    EXPECT_EQ(Joined(c.t, AllColumns(c.t)), c.columns);
    EXPECT_EQ(Joined(c.t, c.t.required), c.required);
    EXPECT_EQ(Joined(c.t, c.t.defaulted), c.defaulted);
    EXPECT_EQ(Joined(c.t, c.t.keys), "id");
    EXPECT_EQ(c.t.columns[c.t.keys[0]].kind, c.key_kind);
    EXPECT_EQ(c.t.alias, c.alias);
    EXPECT_EQ(c.t.plural, c.plural);
    EXPECT_EQ(Relations(c.t), c.relations);
    EXPECT_TRUE(c.t.capabilities.query);
    EXPECT_TRUE(c.t.capabilities.list);
  }
  EXPECT_EQ(TableOf<MTag>().columns[2].kind, ValueKind::kTextArray);
  EXPECT_EQ(TableOf<CodeComment>().columns[14].kind, ValueKind::kJson);
  // The owners' ends of the not-null relations, and all of the users' lists
  // in the order of userR.
  EXPECT_EQ(Relations(TableOf<Snapshot>()), "CRBy Attachments");
  EXPECT_EQ(Relations(TableOf<MarkerOccurrence>()), "MarkerMarkerDecorators");
  EXPECT_EQ(Relations(TableOf<User>()),
            "CRByAttachments UpdByAttachments CRByCheckers UpdByCheckers CRByCheckersConfigs "
            "UpdByCheckersConfigs CRByCodeComments UpdByCodeComments CRByCommentHistories "
            "CRByComments CRByContainers CRByCopyActions CRByFilters CRByGroupReviews CRByMTags "
            "CRByMarkerDecorators UpdByMarkerDecorators CRByMatchActions CRByOrganizations "
            "UpdByOrganizations CRBySnapshots CRByTemplates");
}

TEST_F(ReviewTablesTest, FixedStatements) {
  Comment comment;
  Comment comment_by;
  comment_by.Comment = "text";
  comment_by.CRByID = "u1";
  CommentHistory history;
  Attachment attachment;
  AttachmentBlob blob;
  GroupReview review;
  MarkerDecorator decorator;
  MTag tag;
  struct Case {
    std::string got, want;
  } cases[] = {
      {InferredInsert(TableOf<Comment>(), &comment),
       R"(INSERT INTO "comments" ("id","ref","create_ts") VALUES ($1,$2,$3) RETURNING "origin_id","comment","comment_format","update_ts","created_by","cr_by_id")"},
      {InferredInsert(TableOf<Comment>(), &comment_by),
       R"(INSERT INTO "comments" ("id","ref","comment","create_ts","cr_by_id") VALUES ($1,$2,$3,$4,$5) RETURNING "origin_id","comment_format","update_ts","created_by")"},
      {FindStatement(TableOf<Comment>(), {}), R"(select * from "comments" where "id"=$1)"},
      {ExistsStatement(TableOf<Comment>()),
       R"(select exists(select 1 from "comments" where "id"=$1 limit 1))"},
      {DeleteStatement(TableOf<Comment>()), R"(DELETE FROM "comments" WHERE "id"=$1)"},
      {SetColumnStatement(TableOf<Comment>(), "cr_by_id"),
       R"(UPDATE "comments" SET "cr_by_id"=$1 WHERE "id"=$2)"},
      {InferredInsert(TableOf<CommentHistory>(), &history),
       R"(INSERT INTO "comment_history" ("id","comment_id","comment_ref","create_ts") VALUES ($1,$2,$3,$4) RETURNING "comment","created_by","cr_by_id")"},
      {InferredUpdate(TableOf<CommentHistory>()),
       R"(UPDATE "comment_history" SET "comment_id"=$1,"comment_ref"=$2,"comment"=$3,"created_by"=$4,"cr_by_id"=$5,"create_ts"=$6 WHERE "id"=$7)"},
      {FindStatement(TableOf<CodeComment>(), {}), R"(select * from "code_comments" where "id"=$1)"},
      {ExistsStatement(TableOf<CodeComment>()),
       R"(select exists(select 1 from "code_comments" where "id"=$1 limit 1))"},
      {DeleteStatement(TableOf<CodeComment>()), R"(DELETE FROM "code_comments" WHERE "id"=$1)"},
      {SetColumnStatement(TableOf<CodeComment>(), "cr_by_id"),
       R"(UPDATE "code_comments" SET "cr_by_id"=$1 WHERE "id"=$2)"},
      {DetachAllStatement("code_comments", "cr_by_id"),
       R"(update "code_comments" set "cr_by_id" = null where "cr_by_id" = $1)"},
      {InferredInsert(TableOf<Attachment>(), &attachment),
       R"(INSERT INTO "attachments" ("snapshot_id","lid","short_name","created_by","create_ts","checksum") VALUES ($1,$2,$3,$4,$5,$6) RETURNING "id","description","cr_by_id","updated_by","upd_by_id","update_ts")"},
      {FindStatement(TableOf<Attachment>(), {}), R"(select * from "attachments" where "id"=$1)"},
      {DeleteStatement(TableOf<Attachment>()), R"(DELETE FROM "attachments" WHERE "id"=$1)"},
      {ExistsStatement(TableOf<Attachment>()),
       R"(select exists(select 1 from "attachments" where "id"=$1 limit 1))"},
      {ReloadAllStatement(TableOf<Attachment>(), 2),
       R"(SELECT "attachments".* FROM "attachments" WHERE ("id"=$1) OR ("id"=$2))"},
      {SliceDeleteAllStatement(TableOf<Attachment>(), 2),
       R"(DELETE FROM "attachments" WHERE ("id"=$1) OR ("id"=$2))"},
      {SliceUpdateAllStatement(TableOf<Attachment>(), std::vector<std::string>{"lid"}, 2),
       R"(UPDATE "attachments" SET "lid"=$1 WHERE ("id"=$2) OR ("id"=$3))"},
      {InferredInsert(TableOf<AttachmentBlob>(), &blob),
       R"(INSERT INTO "attachment_blob" ("id") VALUES ($1))"},
      {DeleteStatement(TableOf<AttachmentBlob>()),
       R"(DELETE FROM "attachment_blob" WHERE "id"=$1)"},
      {ExistsStatement(TableOf<AttachmentBlob>()),
       R"(select exists(select 1 from "attachment_blob" where "id"=$1 limit 1))"},
      {ExistsStatement(TableOf<GroupReview>()),
       R"(select exists(select 1 from "group_review" where "id"=$1 limit 1))"},
      {DeleteStatement(TableOf<GroupReview>()), R"(DELETE FROM "group_review" WHERE "id"=$1)"},
      {InferredInsert(TableOf<MarkerDecorator>(), &decorator),
       R"(INSERT INTO "marker_decorator" ("marker_id","type","field","created_by","create_ts") VALUES ($1,$2,$3,$4,$5) RETURNING "id","value","text_value","cr_by_id","updated_by","upd_by_id","update_ts")"},
      {FindStatement(TableOf<MarkerDecorator>(), {}),
       R"(select * from "marker_decorator" where "id"=$1)"},
      {DeleteStatement(TableOf<MarkerDecorator>()),
       R"(DELETE FROM "marker_decorator" WHERE "id"=$1)"},
      {ExistsStatement(TableOf<MarkerDecorator>()),
       R"(select exists(select 1 from "marker_decorator" where "id"=$1 limit 1))"},
      {SetColumnStatement(TableOf<MarkerDecorator>(), "marker_id"),
       R"(UPDATE "marker_decorator" SET "marker_id"=$1 WHERE "id"=$2)"},
      {SetColumnStatement(TableOf<MarkerDecorator>(), "cr_by_id"),
       R"(UPDATE "marker_decorator" SET "cr_by_id"=$1 WHERE "id"=$2)"},
      {InferredInsert(TableOf<MTag>(), &tag),
       R"(INSERT INTO "m_tags" ("invariant","container","create_ts") VALUES ($1,$2,$3) RETURNING "id","tags","created_by","cr_by_id")"},
      {ExistsStatement(TableOf<MTag>()),
       R"(select exists(select 1 from "m_tags" where "id"=$1 limit 1))"},
      {SetColumnStatement(TableOf<MTag>(), "cr_by_id"),
       R"(UPDATE "m_tags" SET "cr_by_id"=$1 WHERE "id"=$2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // An insert that selects no column sends the empty form.
  EXPECT_EQ(InsertStatement(TableOf<GroupReview>(), {}, {}),
            R"(INSERT INTO "group_review" DEFAULT VALUES)");
}

// The many-to-many relation from both sides: its relation queries, its
// eager loaders (the other table's columns qualified plus the link column),
// and the link inserts and deletes, each side naming its own column first.
TEST_F(ReviewTablesTest, CommentsAndGroupReviewsThroughTheirLinkTable) {
  Comment comment;
  comment.ID = "c1";
  GroupReview review;
  review.ID = 5;
  const int to_reviews = *RelationIndex(TableOf<Comment>(), "GroupReviews");
  const int to_comments = *RelationIndex(TableOf<GroupReview>(), "Comments");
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
    GroupReviewSlice reviews = {std::make_shared<GroupReview>(), std::make_shared<GroupReview>()};
    reviews[0]->ID = 1;
    reviews[1]->ID = 2;
    EXPECT_FALSE(reviews[0]->L.LoadComments(Context::Background(), fake, false, &reviews));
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
    EXPECT_FALSE(comment.AddGroupReviews(Context::Background(), fake, false, {other}));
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
    EXPECT_FALSE(comment.RemoveGroupReviews(Context::Background(), fake, two));
    ASSERT_FALSE(fake.Calls().empty());
    EXPECT_EQ(
        fake.Calls()[0].query,
        R"(delete from "group_review_comments" where "comment_id" = $1 and "group_review_id" in ($2,$3))");
  }
  {
    test_support::FakeExecutor fake;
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

TEST_F(ReviewTablesTest, Messages) {
  struct Case {
    const TableDesc& t;
    std::vector<std::pair<Msg, const char*>> texts;
  } cases[] = {
      {TableOf<Comment>(),
       {
           {Msg::kAll, "models: failed to assign all query results to Comment slice"},
           {Msg::kQueryExists, "models: failed to check if comments exists"},
           {Msg::kCount, "models: failed to count comments rows"},
           {Msg::kOne, "models: failed to execute a one query for comments"},
           {Msg::kDeleteRowsAffected, "models: failed to get rows affected by delete for comments"},
           {Msg::kDeleteAllRowsAffected,
            "models: failed to get rows affected by deleteall for comments"},
           {Msg::kUpdateRowsAffected, "models: failed to get rows affected by update for comments"},
           {Msg::kDeleteNoRecord, "models: no Comment provided for delete"},
           {Msg::kQueryDeleteAllNoQuery, "models: no commentQuery provided for delete all"},
           {Msg::kInsertNoRecord, "models: no comments provided for insertion"},
           {Msg::kUpsertNoRecord, "models: no comments provided for upsert"},
           {Msg::kRecExists, "models: unable to check if comments exists"},
           {Msg::kSliceDeleteAll, "models: unable to delete all from comment slice"},
           {Msg::kQueryDeleteAll, "models: unable to delete all from comments"},
           {Msg::kDelete, "models: unable to delete from comments"},
           {Msg::kInsert, "models: unable to insert into comments"},
           {Msg::kReloadAll, "models: unable to reload all in CommentSlice"},
           {Msg::kSliceUpdateAllRowsAffected,
            "models: unable to retrieve rows affected all in update all comment"},
           {Msg::kQueryUpdateAllRowsAffected,
            "models: unable to retrieve rows affected for comments"},
           {Msg::kSelect, "models: unable to select from comments"},
           {Msg::kQueryUpdateAll, "models: unable to update all for comments"},
           {Msg::kSliceUpdateAll, "models: unable to update all in comment slice"},
           {Msg::kUpdateRow, "models: unable to update comments row"},
           {Msg::kUpdateNoWhitelist,
            "models: unable to update comments, could not build whitelist"},
           {Msg::kUpsert, "models: unable to upsert comments"},
           {Msg::kUpsertNoConflictList,
            "models: unable to upsert comments, could not build conflict column list"},
           {Msg::kUpsertNoUpdateList,
            "models: unable to upsert comments, could not build update column list"},
       }},
      {TableOf<CommentHistory>(),
       {
           {Msg::kAll, "models: failed to assign all query results to CommentHistory slice"},
           {Msg::kQueryExists, "models: failed to check if comment_history exists"},
           {Msg::kCount, "models: failed to count comment_history rows"},
           {Msg::kOne, "models: failed to execute a one query for comment_history"},
           {Msg::kDeleteRowsAffected,
            "models: failed to get rows affected by delete for comment_history"},
           {Msg::kDeleteAllRowsAffected,
            "models: failed to get rows affected by deleteall for comment_history"},
           {Msg::kUpdateRowsAffected,
            "models: failed to get rows affected by update for comment_history"},
           {Msg::kDeleteNoRecord, "models: no CommentHistory provided for delete"},
           {Msg::kQueryDeleteAllNoQuery, "models: no commentHistoryQuery provided for delete all"},
           {Msg::kInsertNoRecord, "models: no comment_history provided for insertion"},
           {Msg::kUpsertNoRecord, "models: no comment_history provided for upsert"},
           {Msg::kRecExists, "models: unable to check if comment_history exists"},
           {Msg::kSliceDeleteAll, "models: unable to delete all from commentHistory slice"},
           {Msg::kQueryDeleteAll, "models: unable to delete all from comment_history"},
           {Msg::kDelete, "models: unable to delete from comment_history"},
           {Msg::kInsert, "models: unable to insert into comment_history"},
           {Msg::kReloadAll, "models: unable to reload all in CommentHistorySlice"},
           {Msg::kSliceUpdateAllRowsAffected,
            "models: unable to retrieve rows affected all in update all commentHistory"},
           {Msg::kQueryUpdateAllRowsAffected,
            "models: unable to retrieve rows affected for comment_history"},
           {Msg::kSelect, "models: unable to select from comment_history"},
           {Msg::kQueryUpdateAll, "models: unable to update all for comment_history"},
           {Msg::kSliceUpdateAll, "models: unable to update all in commentHistory slice"},
           {Msg::kUpdateRow, "models: unable to update comment_history row"},
           {Msg::kUpdateNoWhitelist,
            "models: unable to update comment_history, could not build whitelist"},
           {Msg::kUpsert, "models: unable to upsert comment_history"},
           {Msg::kUpsertNoConflictList,
            "models: unable to upsert comment_history, could not build conflict column list"},
           {Msg::kUpsertNoUpdateList,
            "models: unable to upsert comment_history, could not build update column list"},
       }},
      {TableOf<CodeComment>(),
       {
           {Msg::kAll, "models: failed to assign all query results to CodeComment slice"},
           {Msg::kQueryExists, "models: failed to check if code_comments exists"},
           {Msg::kCount, "models: failed to count code_comments rows"},
           {Msg::kOne, "models: failed to execute a one query for code_comments"},
           {Msg::kDeleteRowsAffected,
            "models: failed to get rows affected by delete for code_comments"},
           {Msg::kDeleteAllRowsAffected,
            "models: failed to get rows affected by deleteall for code_comments"},
           {Msg::kUpdateRowsAffected,
            "models: failed to get rows affected by update for code_comments"},
           {Msg::kDeleteNoRecord, "models: no CodeComment provided for delete"},
           {Msg::kQueryDeleteAllNoQuery, "models: no codeCommentQuery provided for delete all"},
           {Msg::kInsertNoRecord, "models: no code_comments provided for insertion"},
           {Msg::kUpsertNoRecord, "models: no code_comments provided for upsert"},
           {Msg::kRecExists, "models: unable to check if code_comments exists"},
           {Msg::kSliceDeleteAll, "models: unable to delete all from codeComment slice"},
           {Msg::kQueryDeleteAll, "models: unable to delete all from code_comments"},
           {Msg::kDelete, "models: unable to delete from code_comments"},
           {Msg::kInsert, "models: unable to insert into code_comments"},
           {Msg::kReloadAll, "models: unable to reload all in CodeCommentSlice"},
           {Msg::kSliceUpdateAllRowsAffected,
            "models: unable to retrieve rows affected all in update all codeComment"},
           {Msg::kQueryUpdateAllRowsAffected,
            "models: unable to retrieve rows affected for code_comments"},
           {Msg::kSelect, "models: unable to select from code_comments"},
           {Msg::kQueryUpdateAll, "models: unable to update all for code_comments"},
           {Msg::kSliceUpdateAll, "models: unable to update all in codeComment slice"},
           {Msg::kUpdateRow, "models: unable to update code_comments row"},
           {Msg::kUpdateNoWhitelist,
            "models: unable to update code_comments, could not build whitelist"},
           {Msg::kUpsert, "models: unable to upsert code_comments"},
           {Msg::kUpsertNoConflictList,
            "models: unable to upsert code_comments, could not build conflict column list"},
           {Msg::kUpsertNoUpdateList,
            "models: unable to upsert code_comments, could not build update column list"},
       }},
      {TableOf<Attachment>(),
       {
           {Msg::kAll, "models: failed to assign all query results to Attachment slice"},
           {Msg::kQueryExists, "models: failed to check if attachments exists"},
           {Msg::kCount, "models: failed to count attachments rows"},
           {Msg::kOne, "models: failed to execute a one query for attachments"},
           {Msg::kDeleteRowsAffected,
            "models: failed to get rows affected by delete for attachments"},
           {Msg::kDeleteAllRowsAffected,
            "models: failed to get rows affected by deleteall for attachments"},
           {Msg::kUpdateRowsAffected,
            "models: failed to get rows affected by update for attachments"},
           {Msg::kDeleteNoRecord, "models: no Attachment provided for delete"},
           {Msg::kQueryDeleteAllNoQuery, "models: no attachmentQuery provided for delete all"},
           {Msg::kInsertNoRecord, "models: no attachments provided for insertion"},
           {Msg::kUpsertNoRecord, "models: no attachments provided for upsert"},
           {Msg::kRecExists, "models: unable to check if attachments exists"},
           {Msg::kSliceDeleteAll, "models: unable to delete all from attachment slice"},
           {Msg::kQueryDeleteAll, "models: unable to delete all from attachments"},
           {Msg::kDelete, "models: unable to delete from attachments"},
           {Msg::kInsert, "models: unable to insert into attachments"},
           {Msg::kReloadAll, "models: unable to reload all in AttachmentSlice"},
           {Msg::kSliceUpdateAllRowsAffected,
            "models: unable to retrieve rows affected all in update all attachment"},
           {Msg::kQueryUpdateAllRowsAffected,
            "models: unable to retrieve rows affected for attachments"},
           {Msg::kSelect, "models: unable to select from attachments"},
           {Msg::kQueryUpdateAll, "models: unable to update all for attachments"},
           {Msg::kSliceUpdateAll, "models: unable to update all in attachment slice"},
           {Msg::kUpdateRow, "models: unable to update attachments row"},
           {Msg::kUpdateNoWhitelist,
            "models: unable to update attachments, could not build whitelist"},
           {Msg::kUpsert, "models: unable to upsert attachments"},
           {Msg::kUpsertNoConflictList,
            "models: unable to upsert attachments, could not build conflict column list"},
           {Msg::kUpsertNoUpdateList,
            "models: unable to upsert attachments, could not build update column list"},
       }},
      {TableOf<AttachmentBlob>(),
       {
           {Msg::kDeleteRowsAffected,
            "models: failed to get rows affected by delete for attachment_blob"},
           {Msg::kUpdateRowsAffected,
            "models: failed to get rows affected by update for attachment_blob"},
           {Msg::kDeleteNoRecord, "models: no AttachmentBlob provided for delete"},
           {Msg::kInsertNoRecord, "models: no attachment_blob provided for insertion"},
           {Msg::kUpsertNoRecord, "models: no attachment_blob provided for upsert"},
           {Msg::kRecExists, "models: unable to check if attachment_blob exists"},
           {Msg::kDelete, "models: unable to delete from attachment_blob"},
           {Msg::kInsert, "models: unable to insert into attachment_blob"},
           {Msg::kSelect, "models: unable to select from attachment_blob"},
           {Msg::kUpdateRow, "models: unable to update attachment_blob row"},
           {Msg::kUpdateNoWhitelist,
            "models: unable to update attachment_blob, could not build whitelist"},
           {Msg::kUpsert, "models: unable to upsert attachment_blob"},
           {Msg::kUpsertNoConflictList,
            "models: unable to upsert attachment_blob, could not build conflict column list"},
           {Msg::kUpsertNoUpdateList,
            "models: unable to upsert attachment_blob, could not build update column list"},
       }},
      {TableOf<GroupReview>(),
       {
           {Msg::kDeleteNoRecord, "models: no GroupReview provided for delete"},
           {Msg::kInsertNoRecord, "models: no group_review provided for insertion"},
           {Msg::kReloadAll, "models: unable to reload all in GroupReviewSlice"},
           {Msg::kSliceUpdateAll, "models: unable to update all in groupReview slice"},
       }},
      {TableOf<MarkerDecorator>(),
       {
           {Msg::kDeleteNoRecord, "models: no MarkerDecorator provided for delete"},
           {Msg::kQueryDeleteAllNoQuery, "models: no markerDecoratorQuery provided for delete all"},
           {Msg::kInsert, "models: unable to insert into marker_decorator"},
           {Msg::kSliceUpdateAll, "models: unable to update all in markerDecorator slice"},
       }},
      {TableOf<MTag>(),
       {
           {Msg::kAll, "models: failed to assign all query results to MTag slice"},
           {Msg::kDeleteNoRecord, "models: no MTag provided for delete"},
           {Msg::kQueryDeleteAllNoQuery, "models: no mTagQuery provided for delete all"},
           {Msg::kInsert, "models: unable to insert into m_tags"},
           {Msg::kReloadAll, "models: unable to reload all in MTagSlice"},
           {Msg::kSelect, "models: unable to select from m_tags"},
           {Msg::kSliceUpdateAll, "models: unable to update all in mTag slice"},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.table);
    for (const auto& [msg, want] : c.texts) EXPECT_EQ(MessageText(c.t, msg), want);
  }
  EXPECT_EQ(MessageText(TableOf<Comment>(), Msg::kUpdateAllNoColumns),
            "models: update all requires at least one column argument");
}

}  // namespace
}  // namespace rv::db
