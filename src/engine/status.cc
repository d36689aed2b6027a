/*
 * Applies a markup tuple to a review, and wraps tuples as opaque rule values. SetStatus walks one
 * table that pairs each Status member with its vocabulary and with the setter of the matching
 * review-data field, so all three words are checked and written by one loop; the comment is
 * handled after them. MakeStatusValue stores an immutable shared tuple that StatusOf reads back.
 */
#include "engine/status.h"

#include "base/format.h"

namespace rv::engine {
namespace {

// One settable member of the review data: its words and its setter.
struct Member {
  std::string Status::*value;
  const rules::Vocabulary* vocabulary;
  std::string* (proto::Review::ReviewData::*field)();
};

// The order of this table is the order in which members are applied, so a failing severity leaves
// the status already written and the action untouched.
const Member kMembers[] = {
    {&Status::status, &kStatusWords, &proto::Review::ReviewData::mutable_status},
    {&Status::severity, &kSeverityWords, &proto::Review::ReviewData::mutable_severity},
    {&Status::action, &kActionWords, &proto::Review::ReviewData::mutable_action},
};

}  // namespace

Result<void> SetStatus(proto::Review& review, const Status& status) {
  // Attaching the data before any check is why it stays attached when the first word is refused.
  proto::Review::ReviewData* data = review.mutable_review_data();
  for (const Member& m : kMembers) {
    const std::string& word = status.*m.value;
    if (word.empty()) continue;
    if (!m.vocabulary->Holds(word))
      return Fail(Errorf("invalid %v %v", m.vocabulary->what, Excerpt(word)));
    *(data->*m.field)() = word;
  }
  if (status.comment.empty()) return {};
  // The duplicate test comes before the empty-status test, so a repeated comment is refused as a
  // duplicate even when the status is empty.
  for (const proto::Review::Comment& c : review.comments())
    if (c.text() == status.comment)
      return Fail(Errorf("cannot add duplicate comment %v", Excerpt(status.comment)));
  if (status.status.empty())
    return Fail(Errorf("cannot associate comment with empty status: %v", Excerpt(status.comment)));
  proto::Review::Comment* added = review.add_comments();
  added->set_text(status.comment);
  added->set_review_id(review.id());
  return {};
}

rules::Value MakeStatusValue(Status status, uint16_t type) {
  rules::Value v;
  v.kind = rules::Kind::kOpaque;
  v.opaque_type = type;
  v.opaque = std::make_shared<const Status>(std::move(status));
  return v;
}

const Status* StatusOf(const rules::Value& value) {
  if (value.kind != rules::Kind::kOpaque) return nullptr;
  return static_cast<const Status*>(value.opaque.get());
}

}  // namespace rv::engine
