/*
 * Tests the checks and repairs of review lists: Validate's messages and their order, the keep rule
 * of AutoFixDuplicateInvariants, the comment repair of AutoFixDuplicateComments and the checker
 * order. Reviews are written in the text format by one helper, and results are reduced to plain
 * vectors of ids or messages, so each table-driven case compares whole sequences, order included.
 * The Validate cases also check that the input is left unchanged. The long-list test builds its
 * expected messages with a simple one-pass model and compares it with the threaded check.
 */
#include "engine/repair.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/validate.h"

namespace rv::engine {
namespace {

// Reviews written in the text format, one per element.
ReviewList Reviews(std::initializer_list<const char*> texts) {
  // Each text becomes its own shared record. A text that fails to parse fails the test and names
  // the text, but the record is still added, so the case runs on.
  ReviewList list;
  for (const char* text : texts) {
    auto r = std::make_shared<proto::Review>();
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, r.get())) << text;
    list.push_back(std::move(r));
  }
  return list;
}

// Ids in list order, so a comparison checks which reviews are present and also their order.
std::vector<uint64_t> Ids(const ReviewList& list) {
  std::vector<uint64_t> ids;
  for (const ReviewPtr& r : list) ids.push_back(r->id());
  return ids;
}

std::vector<std::string> Problems(const Result<void>& r) {
  std::vector<std::string> messages;
  // A success has no parts to report, so it maps to the empty vector that cases with no problems
  // expect.
  if (r) return messages;
  for (const Error& part : r.error().Parts()) messages.push_back(part.Message());
  return messages;
}

// The lowercase 'confirmed' is refused while 'Confirmed' passes in the first case, so the
// vocabulary check is case-sensitive.
constexpr const char* kBadStatus =
    "value 'confirmed' of field 'status' does not match any of "
    "[Confirmed,Won't fix,False Positive,Unclear,Undecided]";

// Each case gives its flags and every message it expects, in order. For example, with only
// kInvariants set, 'a','b','a' yields a single message at index 2, because the first 'a' is only
// remembered, not reported.
TEST(ValidateTest, Problems) {
  struct Case {
    const char* name;
    ReviewList reviews;
    ValidateFlags flags;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"clean list; empty words pass",
       Reviews({"invariant: 'a' review_data { status: 'Confirmed' severity: 'Minor' }",
                "invariant: 'b' review_data {} comments { text: 'x' } comments { text: 'y' }"}),
       kValidateAll,
       {}},
      {"empty invariant ends the checks of its review",
       Reviews({"invariant: '' review_data { status: 'confirmed' } comments { text: '' }"}),
       kValidateAll,
       {"empty invariant at index 0"}},
      {"the same status with an invariant",
       Reviews({"invariant: 'a' review_data { status: 'confirmed' }"}),
       kValidateAll,
       {kBadStatus}},
      {"no optional checks: empty invariants and vocabulary only",
       Reviews({"invariant: '' review_data { status: 'x' }",
                "invariant: 'a' comments { text: '' } comments { text: '' }",
                "invariant: 'a' review_data { status: 'confirmed' }"}),
       {},
       {"empty invariant at index 0", kBadStatus}},
      {"repeat at 0 and 2 reported once, at 2",
       Reviews({"invariant: 'a'", "invariant: 'b'", "invariant: 'a'"}),
       ValidateFlag::kInvariants,
       {"found duplicate invariant a at index 2"}},
      {"empty invariants are not remembered as repeats",
       Reviews({"invariant: ''", "invariant: ''"}),
       ValidateFlag::kInvariants,
       {"empty invariant at index 0", "empty invariant at index 1"}},
      {"comments T, empty, T print the invariant",
       Reviews({"invariant: 'ok'",
                "invariant: 'inv' comments { text: 'T' } comments { text: '' } "
                "comments { text: 'T' }"}),
       ValidateFlag::kComments,
       {"empty comment at index 1:1", "found duplicate comment inv at index 1:2"}},
      {"comments of different reviews are not repeats",
       Reviews({"invariant: 'a' comments { text: 'T' }", "invariant: 'b' comments { text: 'T' }"}),
       ValidateFlag::kComments,
       {}},
      {"comments unchecked without their check",
       Reviews({"invariant: 'a' comments { text: '' }"}),
       ValidateFlag::kInvariants,
       {}},
      {"order within a review: repeat, comments, status, severity, action",
       Reviews({"invariant: 'a'",
                "invariant: 'a' comments { text: '' } review_data { status: 'confirmed' "
                "severity: 'major' action: 'Fix' }"}),
       kValidateAll,
       {"found duplicate invariant a at index 1", "empty comment at index 1:0", kBadStatus,
        "value 'major' of field 'severity' does not match any of "
        "[Unspecified,Critical,Major,Minor]",
        "value 'Fix' of field 'action' does not match any of "
        "[Undecided,Fix required,Fix submitted,Ignore]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshot of the last review, so the test can confirm after the run that Validate did not
    // change its input.
    const std::string before = c.reviews.empty() ? "" : c.reviews.back()->DebugString();
    const Result<void> r = Validate(Context::Background(), c.reviews, c.flags);
    EXPECT_EQ(Problems(r), c.want);
    // Success is expected exactly when no message is wanted.
    EXPECT_EQ(r.has_value(), c.want.empty());
    if (!r) {
      std::string joined;
      // The whole error message is expected to be the part messages joined by line feeds, in the
      // same order as Parts().
      for (const std::string& m : c.want) joined += (joined.empty() ? "" : "\n") + m;
      EXPECT_EQ(r.error().Message(), joined);
    }
    EXPECT_EQ(c.reviews.back()->DebugString(), before);
  }
}

// A list long enough to be checked on several threads reports what one pass
// in list order finds, in that order: repeats (of reviews far apart and
// across the threads' chunks), empty invariants, comments and words.
TEST(ValidateTest, LongListReportsInListOrder) {
  // Every 11003rd index repeats an invariant: i=11003 gets "inv-0" again, so it is reported at
  // index 11003. Indices with i%4099==17 (17, 4116, ...) have no invariant. i%1021==5 adds one
  // empty comment, and i%997==3 adds a bad status.
  ReviewList reviews;
  std::vector<std::string> want;
  std::set<std::string> seen;
  for (int i = 0; i < 30000; ++i) {
    auto r = std::make_shared<proto::Review>();
    if (i % 4099 != 17) r->set_invariant("inv-" + std::to_string(i % 11003));
    if (i % 1021 == 5) r->add_comments()->set_text("");
    if (i % 997 == 3) r->mutable_review_data()->set_status("confirmed");
    // An empty invariant expects only its own message, as in the table case where it ends its
    // review's checks. It is also kept out of seen, so it is never counted as a repeat.
    if (r->invariant().empty()) {
      want.push_back("empty invariant at index " + std::to_string(i));
    } else {
      if (!seen.insert(r->invariant()).second) {
        want.push_back("found duplicate invariant " + r->invariant() + " at index " +
                       std::to_string(i));
      }
      // The only comment a review can have is the single empty one, so its message always names
      // comment 0.
      if (r->comments_size()) want.push_back("empty comment at index " + std::to_string(i) + ":0");
      if (r->has_review_data()) want.push_back(kBadStatus);
    }
    reviews.push_back(std::move(r));
  }
  EXPECT_EQ(Problems(Validate(Context::Background(), reviews, kValidateAll)), want);
}

// Each case lists the kept and removed ids in sorted order. For "one repeat sorts the whole list"
// the sort gives a(2), a(4), b(3), c(1). The run of 'a' keeps its last member, 4, and removes 2,
// so kept is 4,3,1.
TEST(AutoFixDuplicateInvariantsTest, KeepRule) {
  struct Case {
    const char* name;
    ReviewList reviews;
    std::vector<uint64_t> kept;
    std::vector<uint64_t> removed;
  };
  // Traces: create_ts orders 3 (100 s), 2 (100 s + 5 ns), 1 (200 s), so 1 is kept. A time of -5 s
  // sorts before an absent one (the epoch, 0), so the review without create_ts is kept. The empty
  // invariant sorts first, and its run 2,3 keeps 3. The leading byte \303 is above 'z' when
  // compared unsigned, so it sorts after the 'z' run.
  const Case cases[] = {
      {"no repeat keeps an unsorted order",
       Reviews({"id: 1 invariant: 'c'", "id: 2 invariant: 'a'", "id: 3 invariant: 'b'"}),
       {1, 2, 3},
       {}},
      {"one repeat sorts the whole list",
       Reviews({"id: 1 invariant: 'c'", "id: 2 invariant: 'a'", "id: 3 invariant: 'b'",
                "id: 4 invariant: 'a'"}),
       {4, 3, 1},
       {2}},
      {"review data without create_ts beats no review data",
       Reviews(
           {"id: 1 invariant: 'x' review_data { status: 'Confirmed' }", "id: 2 invariant: 'x'"}),
       {1},
       {2}},
      {"neither has review data: the later wins",
       Reviews({"id: 1 invariant: 'x'", "id: 2 invariant: 'x'"}),
       {2},
       {1}},
      {"latest create_ts wins; nanoseconds count",
       Reviews({"id: 1 invariant: 'x' review_data { create_ts { seconds: 200 } }",
                "id: 2 invariant: 'x' review_data { create_ts { seconds: 100 nanos: 5 } }",
                "id: 3 invariant: 'x' review_data { create_ts { seconds: 100 } }"}),
       {1},
       {3, 2}},
      {"negative time sorts before the absent one",
       Reviews({"id: 1 invariant: 'x' review_data {}",
                "id: 2 invariant: 'x' review_data { create_ts { seconds: -5 } }"}),
       {1},
       {2}},
      {"three duplicates: removed in sorted order",
       Reviews({"id: 1 invariant: 'y'", "id: 2 invariant: 'y'", "id: 3 invariant: 'y'"}),
       {3},
       {1, 2}},
      {"empty invariant forms a run",
       Reviews({"id: 1 invariant: 'a'", "id: 2 invariant: ''", "id: 3 invariant: ''"}),
       {3, 1},
       {2}},
      {"invariants compare as unsigned bytes",
       Reviews({"id: 1 invariant: '\\303\\251'", "id: 2 invariant: 'z'", "id: 3 invariant: 'z'"}),
       {3, 1},
       {2}},
      {"empty list", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept and removed are checked separately, so a review that lands in the wrong list fails even
    // when the counts match.
    const InvariantFix fix = AutoFixDuplicateInvariants(c.reviews);
    EXPECT_EQ(Ids(fix.kept), c.kept);
    EXPECT_EQ(Ids(fix.removed), c.removed);
    // The records are shared with the input, not copied.
    for (const ReviewPtr& r : fix.kept)
      EXPECT_NE(std::find(c.reviews.begin(), c.reviews.end(), r), c.reviews.end());
  }
}

TEST(AutoFixDuplicateCommentsTest, DropsEmptyAndRepeatedPerReview) {
  // Expected repeat count 3: one from 'a' (the second 'T'), none from 'b' and 'c' (their drops are
  // empty texts only), and two from 'e' (the second 'a' and the second 'b'). In 'a' the repeat is
  // dropped even though its review_id differs, so only the text is compared, and the first comment
  // stays.
  const ReviewList reviews = Reviews({
      "invariant: 'a' comments { text: 'T' review_id: 1 } comments { text: '' } "
      "comments { text: 'T' review_id: 2 }",
      "invariant: 'b' comments { text: 'T' } comments { text: '' }",
      "invariant: 'c' comments { text: '' } comments { text: '' }",
      "invariant: 'd'",
      "invariant: 'e' comments { text: 'a' } comments { text: 'b' } comments { text: 'a' } "
      "comments { text: 'c' } comments { text: 'b' }",
  });
  EXPECT_EQ(AutoFixDuplicateComments(reviews), 3u);
  const std::vector<std::string> want = {
      R"(invariant: "a" comments { text: "T" review_id: 1 })",
      R"(invariant: "b" comments { text: "T" })",
      R"(invariant: "c")",
      R"(invariant: "d")",
      R"(invariant: "e" comments { text: "a" } comments { text: "b" } comments { text: "c" })",
  };
  for (size_t i = 0; i < reviews.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reviews[i]->ShortDebugString(), want[i]);
  }
  // A second run finds nothing left to drop, so the repair can be run again without changing
  // anything.
  EXPECT_EQ(AutoFixDuplicateComments(reviews), 0u);
}

TEST(OrderByCheckerTest, CheckerKeyThenInvariant) {
  // Expected order traced: 8 and 2 have no location, so their key is three empty texts and they
  // come first, ordered y before z. 6 comes next because warnClass 'A' is below 'W'. Among the 'W'
  // reviews, 4 sorts first on file 'e', then 5 with an empty mtid. Then 3, 1, 7 are ordered by
  // invariant a, b, b, and 1 and 7 stay in input order.
  ReviewList reviews = Reviews({
      "id: 1 invariant: 'b' locations { warnClass: 'W' file: 'f' mtid: 'm' }",
      "id: 2 invariant: 'z'",
      "id: 3 invariant: 'a' locations { warnClass: 'W' file: 'f' mtid: 'm' }",
      "id: 4 invariant: 'c' locations { warnClass: 'W' file: 'e' mtid: 'z' }",
      "id: 5 invariant: 'd' locations { warnClass: 'W' file: 'f' }",
      // Only the first location counts.
      "id: 6 invariant: 'a' locations { warnClass: 'A' file: 'z' } "
      "locations { warnClass: 'Z' }",
      // Equal keys and invariants keep their input order.
      "id: 7 invariant: 'b' locations { warnClass: 'W' file: 'f' mtid: 'm' }",
      "id: 8 invariant: 'y'",
  });
  OrderByChecker(reviews);
  EXPECT_EQ(Ids(reviews), (std::vector<uint64_t>{8, 2, 6, 4, 5, 3, 1, 7}));
}

// First works on any container with empty(), begin() and value_type; both a protobuf repeated
// field and a std::vector are used.
TEST(FirstTest, EmptyAndNonEmpty) {
  google::protobuf::RepeatedPtrField<proto::Review::Location> none;
  EXPECT_EQ(First(none), nullptr);
  const std::vector<int> some = {4, 5};
  ASSERT_NE(First(some), nullptr);
  EXPECT_EQ(*First(some), 4);
}

}  // namespace
}  // namespace rv::engine
