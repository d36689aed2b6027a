/*
 * Tests SetStatus against reviews given in text format. Each case applies a tuple, checks success
 * or the exact message, and then compares the whole review with its expected form, so the members
 * applied before a failure are checked too. A second test checks that refused values are quoted as
 * shortened, escaped excerpts.
 */
#include "engine/status.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace rv::engine {
namespace {

proto::Review Parse(const char* text) {
  proto::Review r;
  // EXPECT rather than ASSERT: a text that does not parse is reported with that text, and the case
  // goes on.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
  return r;
}

TEST(SetStatusTest, Steps) {
  struct Case {
    const char* name;
    const char* before;
    Status status;
    const char* error;  // "" for success
    const char* after;
  };
  const Case cases[] = {
      {"empty tuple attaches empty review data", "id: 3", {}, "", "id: 3 review_data {}"},
      {"all three members",
       "review_data { status: 'Undecided' severity: 'Unspecified' action: 'Undecided' }",
       {"Won't fix", "Minor", "Fix submitted", ""},
       "",
       "review_data { status: \"Won't fix\" severity: 'Minor' action: 'Fix submitted' }"},
      {"empty members leave their parts",
       "review_data { status: 'Unclear' severity: 'Major' }",
       {"", "", "Ignore", ""},
       "",
       "review_data { status: 'Unclear' severity: 'Major' action: 'Ignore' }"},
      {"bad status: data still attached",
       "",
       {"Nope", "Major", "", ""},
       "invalid status Nope",
       "review_data {}"},
      {"vocabulary is case-sensitive",
       "",
       {"confirmed", "", "", ""},
       "invalid status confirmed",
       "review_data {}"},
      {"bad severity keeps the status before it",
       "review_data { action: 'Undecided' }",
       {"Confirmed", "Bogus", "Ignore", ""},
       "invalid severity Bogus",
       "review_data { status: 'Confirmed' action: 'Undecided' }"},
      {"bad action",
       "",
       {"", "Major", "Fix later", ""},
       "invalid action Fix later",
       "review_data { severity: 'Major' }"},
      {"comment appended with the review id and nothing else",
       "id: 7",
       {"Confirmed", "", "", "c"},
       "",
       "id: 7 review_data { status: 'Confirmed' } comments { text: 'c' review_id: 7 }"},
      {"review id 0 is still set",
       "",
       {"Confirmed", "", "", "c"},
       "",
       "review_data { status: 'Confirmed' } comments { text: 'c' review_id: 0 }"},
      {"duplicate comment",
       "comments { text: 'c' createdBy: 'u' }",
       {"Confirmed", "", "", "c"},
       "cannot add duplicate comment c",
       "review_data { status: 'Confirmed' } comments { text: 'c' createdBy: 'u' }"},
      {"comment with empty status",
       "",
       {"", "Major", "", "x"},
       "cannot associate comment with empty status: x",
       "review_data { severity: 'Major' }"},
      {"duplicate is tested before the empty status",
       "comments { text: 'x' }",
       {"", "", "", "x"},
       "cannot add duplicate comment x",
       "review_data {} comments { text: 'x' }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Review review = Parse(c.before);
    const Result<void> r = SetStatus(review, c.status);
    // An empty error string has a zero first byte, which marks a case expected to succeed.
    if (*c.error) {
      // ASSERT returns from the test body, so an expected refusal that succeeds ends all the
      // remaining cases.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      // The streamed message is evaluated only when the expectation fails, that is when r holds an
      // error, so error() is valid there.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    }
    // In the case "bad severity keeps the status before it", Confirmed is written, Bogus is
    // refused, and Ignore is never reached, so the action stays Undecided.
    const proto::Review want = Parse(c.after);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(review, want))
        << review.ShortDebugString();
  }
}

// A word or a comment a rule computed from a review is quoted as an
// excerpt: it may be any text of the review.
TEST(SetStatusTest, RefusalsQuoteTheValueAsAnExcerpt) {
  // The word is 210 bytes: 10 for the prefix with its newline, then 200 d's. The expected excerpt
  // keeps the first 120 bytes (the prefix and 110 d's), escapes the newline, and adds an ellipsis
  // and the full length.
  const std::string word = "Con\nfirmed" + std::string(200, 'd');
  const std::string shown = "Con\\nfirmed" + std::string(110, 'd') + "\u2026 (210 bytes in all)";
  proto::Review review;
  Result<void> r = SetStatus(review, {word, "", "", ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid status " + shown);
  // Confirmed passes the word loop, so the second call reaches the comment check and is refused
  // there as a duplicate of this long text.
  review.add_comments()->set_text(word);
  r = SetStatus(review, {"Confirmed", "", "", word});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "cannot add duplicate comment " + shown);
}

}  // namespace
}  // namespace rv::engine
