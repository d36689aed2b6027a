/*
 * Builds the store's keys and converts its records to and from JSON. A key is a kind byte, the
 * separator and the id bytes, and KeySpace puts its head before every key, range and save entry in
 * the same way, so one prefix covers all of a store's keys. Readers parse the JSON, rename keys
 * that differ only in ASCII case to the record's own spelling, then map the result onto the
 * struct; the Unpack variants gunzip first. SameDatabase and ReadDatabaseIdentity compare and
 * check the identity that a store's marks are tied to.
 */
#include "migrate/records.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/gzip_buffer.h"
#include "base/intern.h"

namespace rv::migrate {
namespace {

// Sits between the kind byte and the id, and between a KeySpace prefix and the key it prefixes.
constexpr char kSeparator = '/';

// A copy of object whose keys equal, regardless of ASCII letter case, to a
// key the record writes carry that key's own spelling, so that the exact
// FieldReader finds them. The record's keys are those it writes for its
// default value, so the two can never disagree. A value that is not an
// object is returned as it is, for the reader to reject.
template <typename Record>
formats::Json FoldKeys(const formats::Json& object) {
  // Arrays, strings and other non-objects pass through unchanged, so FromJson reports the type
  // error.
  if (!object.is_object()) return object;
  // Computed once for each Record type: the key names come from serialising a default record, so
  // they are exactly the names FromJson looks for, in field order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    Result<formats::OrderedJson> json = formats::ToJson(Record{});
    for (auto it = json->begin(); it != json->end(); ++it) out.push_back(it.key());
    return out;
  }();
  formats::Json folded = formats::Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string key = it.key();
    // The first name that matches case-insensitively supplies the spelling; a key that matches
    // none is kept as written and is then ignored by the reader.
    for (const std::string& name : names) {
      if (ascii::EqualFold(key, name)) {
        key = name;
        break;
      }
    }
    // When two input keys fold to the same name, the later one in the object's iteration order
    // overwrites the earlier.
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
  // Decompresses first. Plain, unzipped JSON therefore fails here with the decompressor's error,
  // before any parsing.
  const std::string json = RV_TRY(GUnzipData(stored));
  return ReadRecord<Record>(json);
}

}  // namespace

std::string StoreKey(ReviewStoreKind kind, std::string_view id) {
  std::string key;
  // One byte for the kind and one for the separator. Example: kind 0x01 with "occ-1" gives the 7
  // bytes "\x01/occ-1".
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
  // Eight zero bytes, followed by the eight hash bytes below, make a 16-byte id. With the kind and
  // "/" a mark is 18 bytes, which keeps it apart from the 16-byte marks' database key.
  std::string id(8, '\0');
  // Emits the most significant byte first. The bytes therefore compare in the same order as the
  // numbers, and they can be read back by shifting left.
  for (int shift = 56; shift >= 0; shift -= 8) id.push_back(static_cast<char>(hash >> shift));
  return StoreKey(ReviewStoreKind::kRestoredMark, id);
}

KeyRange KindRange(ReviewStoreKind kind) {
  // The end bound is the next kind value followed by "/". Example: 0x09 gives the range ["\x09/",
  // "\x0a/"), which covers every key of that kind.
  const auto next = static_cast<ReviewStoreKind>(static_cast<uint8_t>(kind) + 1);
  return {StoreKey(kind, ""), StoreKey(next, "")};
}

KeySpace::KeySpace(std::string_view prefix) {
  // An empty prefix leaves head_ empty, so KeySpace("") behaves exactly like KeySpace().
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

// Skips the head, the kind byte and "/". Example: with head "tenant/", 7 + 2 = 9 bytes are
// dropped. The key must belong to this space; shorter input is not checked.
std::string_view KeySpace::IdOf(std::string_view key) const { return key.substr(head_.size() + 2); }

// Drops the fractional seconds; an absent time shows as the zero time.
std::string GroupReview::DisplayText() const {
  return Format(
      "ID = %v, Invariant = %v, Status = %v, Severity = %v, Action = %v, IsActive = %v, Ts = %v, "
      "CreatedBy = %v",
      id, group_ref, status.value_or(""), severity.value_or(""), action.value_or(""),
      is_active.value_or(false), FormatRFC3339(create_ts, Fraction::kNone).value_or(""),
      created_by.value_or(""));
}

// Unlike DisplayText, this keeps trimmed fractional seconds.
std::string GroupReview::String() const {
  return Format("{%v %v %v %v %v %v %v %v %v %v %v}", id, created_from, group_ref, container,
                status, severity, action, is_active,
                FormatRFC3339(create_ts, Fraction::kTrimmed).value_or(""), created_by, cr_by_id);
}

std::string DatabaseIdentity::Text() const {
  if (!system_identifier) return Format("%v (oid %v)", QuotedExcerpt(name), oid);
  return Format("%v (oid %v, system identifier %v)", QuotedExcerpt(name), oid,
                Excerpt(*system_identifier));
}

bool SameDatabase(const DatabaseIdentity& a, const DatabaseIdentity& b) {
  if (a.oid != b.oid) return false;
  // Within one cluster an oid names one database for its whole life; only
  // across clusters, which the name alone cannot tell apart, does the name
  // stand in for the system identifier.
  if (a.system_identifier && b.system_identifier)
    return *a.system_identifier == *b.system_identifier;
  return a.name == b.name;
}

Result<std::string> RecordJson(const GroupReview& review) { return formats::ToJsonText(review); }
Result<std::string> RecordJson(const Comment& comment) { return formats::ToJsonText(comment); }
Result<std::string> RecordJson(const DatabaseIdentity& database) {
  return formats::ToJsonText(database);
}

Result<GroupReview> ReadGroupReview(std::string_view json) { return ReadRecord<GroupReview>(json); }
Result<Comment> ReadComment(std::string_view json) { return ReadRecord<Comment>(json); }

Result<DatabaseIdentity> ReadDatabaseIdentity(std::string_view json) {
  DatabaseIdentity database = RV_TRY(ReadRecord<DatabaseIdentity>(json));
  // A parse that succeeds on "{}" leaves the name empty and the oid 0. Those defaults are rejected
  // here so that no mark is ever tied to a blank identity.
  if (database.name.empty() || database.oid == 0)
    return Fail(Errorf("%v names no database", QuotedExcerpt(json)));
  return database;
}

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
