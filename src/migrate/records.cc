#include "migrate/records.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/gzip_buffer.h"
#include "base/intern.h"

namespace rv::migrate {
namespace {

constexpr char kSeparator = '/';

// A copy of object whose keys equal, regardless of ASCII letter case, to a
// key the record writes carry that key's own spelling, so that the exact
// FieldReader finds them. The record's keys are those it writes for its
// default value, so the two can never disagree. A value that is not an
// object is returned as it is, for the reader to reject.
template <typename Record>
formats::Json FoldKeys(const formats::Json& object) {
  if (!object.is_object()) return object;
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    Result<formats::OrderedJson> json = formats::ToJson(Record{});
    for (auto it = json->begin(); it != json->end(); ++it) out.push_back(it.key());
    return out;
  }();
  formats::Json folded = formats::Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string key = it.key();
    for (const std::string& name : names) {
      if (ascii::EqualFold(key, name)) {
        key = name;
        break;
      }
    }
    folded[key] = it.value();
  }
  return folded;
}

template <typename Record>
Result<Record> ReadRecord(std::string_view text) {
  const formats::Json json = RV_TRY(formats::ParseJson(text));
  return formats::FromJson<Record>(FoldKeys<Record>(json));
}

template <typename Record>
Result<Record> Unpack(std::string_view stored) {
  const std::string json = RV_TRY(GUnzipData(stored));
  return ReadRecord<Record>(json);
}

}  // namespace

std::string StoreKey(ReviewStoreKind kind, std::string_view id) {
  std::string key;
  key.reserve(2 + id.size());
  key.push_back(static_cast<char>(kind));
  key.push_back(kSeparator);
  key.append(id);
  return key;
}

std::string MarkKey(std::string_view occurrence_id, std::string_view comment_id) {
  std::string hashed;
  hashed.reserve(occurrence_id.size() + comment_id.size());
  hashed.append(occurrence_id).append(comment_id);
  const uint64_t hash = TextHash(hashed);
  std::string id(8, '\0');
  for (int shift = 56; shift >= 0; shift -= 8) id.push_back(static_cast<char>(hash >> shift));
  return StoreKey(ReviewStoreKind::kRestoredMark, id);
}

KeyRange KindRange(ReviewStoreKind kind) {
  const auto next = static_cast<ReviewStoreKind>(static_cast<uint8_t>(kind) + 1);
  return {StoreKey(kind, ""), StoreKey(next, "")};
}

KeySpace::KeySpace(std::string_view prefix) {
  if (prefix.empty()) return;
  head_.reserve(prefix.size() + 1);
  head_.append(prefix).push_back(kSeparator);
}

std::string KeySpace::Prefixed(std::string_view key) const {
  std::string out;
  out.reserve(head_.size() + key.size());
  out.append(head_).append(key);
  return out;
}

std::string KeySpace::Key(ReviewStoreKind kind, std::string_view id) const {
  return Prefixed(StoreKey(kind, id));
}

std::string KeySpace::Mark(std::string_view occurrence_id, std::string_view comment_id) const {
  return Prefixed(MarkKey(occurrence_id, comment_id));
}

KeyRange KeySpace::Range(ReviewStoreKind kind) const {
  const KeyRange range = KindRange(kind);
  return {Prefixed(range.begin), Prefixed(range.end)};
}

std::string_view KeySpace::IdOf(std::string_view key) const { return key.substr(head_.size() + 2); }

std::string GroupReview::DisplayText() const {
  return Format(
      "ID = %v, Invariant = %v, Status = %v, Severity = %v, Action = %v, IsActive = %v, Ts = %v, "
      "CreatedBy = %v",
      id, group_ref, status.value_or(""), severity.value_or(""), action.value_or(""),
      is_active.value_or(false), FormatRFC3339(create_ts, Fraction::kNone).value_or(""),
      created_by.value_or(""));
}

std::string GroupReview::String() const {
  return Format("{%v %v %v %v %v %v %v %v %v %v %v}", id, created_from, group_ref, container,
                status, severity, action, is_active,
                FormatRFC3339(create_ts, Fraction::kTrimmed).value_or(""), created_by, cr_by_id);
}

void WriteFields(formats::FieldWriter& w, const GroupReview& r) {
  w.Always("ID", r.id);
  w.Always("created_from", r.created_from);
  w.Always("group_ref", r.group_ref);
  w.Always("container", r.container);
  w.Always("status", r.status);
  w.Always("severity", r.severity);
  w.Always("action", r.action);
  w.Always("is_active", r.is_active);
  w.Always("create_ts", r.create_ts);
  w.Always("created_by", r.created_by);
  w.Always("cr_by_id", r.cr_by_id);
}

void ReadFields(formats::FieldReader& r, GroupReview* out) {
  r.Get("ID", &out->id);
  r.Get("created_from", &out->created_from);
  r.Get("group_ref", &out->group_ref);
  r.Get("container", &out->container);
  r.Get("status", &out->status);
  r.Get("severity", &out->severity);
  r.Get("action", &out->action);
  r.Get("is_active", &out->is_active);
  r.Get("create_ts", &out->create_ts);
  r.Get("created_by", &out->created_by);
  r.Get("cr_by_id", &out->cr_by_id);
}

void WriteFields(formats::FieldWriter& w, const Comment& c) {
  w.Always("id", c.id);
  w.Always("text", c.text);
  w.Always("ref", c.ref);
  w.Always("cr_by_id", c.user_id);
  w.Always("created_by", c.created_by);
  w.Always("update_ts", c.update_ts);
  w.Always("create_ts", c.create_ts);
}

void ReadFields(formats::FieldReader& r, Comment* out) {
  r.Get("id", &out->id);
  r.Get("text", &out->text);
  r.Get("ref", &out->ref);
  r.Get("cr_by_id", &out->user_id);
  r.Get("created_by", &out->created_by);
  r.Get("update_ts", &out->update_ts);
  r.Get("create_ts", &out->create_ts);
}

Result<std::string> RecordJson(const GroupReview& review) { return formats::ToJsonText(review); }
Result<std::string> RecordJson(const Comment& comment) { return formats::ToJsonText(comment); }

Result<GroupReview> ReadGroupReview(std::string_view json) { return ReadRecord<GroupReview>(json); }
Result<Comment> ReadComment(std::string_view json) { return ReadRecord<Comment>(json); }

Result<GroupReview> UnpackReview(std::string_view stored) { return Unpack<GroupReview>(stored); }
Result<Comment> UnpackComment(std::string_view stored) { return Unpack<Comment>(stored); }

std::string RelationJson(const std::optional<std::vector<std::string>>& comment_ids) {
  // Texts and lists of texts always encode.
  return *formats::ToJsonText(comment_ids);
}

Result<std::vector<std::string>> ReadRelation(std::string_view json) {
  return formats::FromJsonText<std::vector<std::string>>(json);
}

}  // namespace rv::migrate
