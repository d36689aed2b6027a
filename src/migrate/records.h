// What the review store folder holds: its keys and the two stored records.
//
// Every key is one kind byte, "/" and the bytes that name the entry, taken
// byte for byte from the database's texts (no terminator, no length):
//   0x01 stored review     occurrence id   gzip of a GroupReview's JSON
//   0x03 stored comment    comment id      gzip of a Comment's JSON
//   0x07 relation          occurrence id   JSON array of comment ids, or null
//   0x09 restored mark     8 zero bytes, then the big-endian XXH64 (seed 0)
//                          of the occurrence id directly followed by the
//                          stored comment's ID                  one byte 0x01
//   0x09 marks' database   "marks-database" (16 bytes in all; a mark has 18)
//                                            JSON of a DatabaseIdentity
// The marks' database is written with the first marks and names the one
// database the marks hold for; it lies in their range, so that whatever
// empties, copies or accepts the marks does the same with it.
// Two entries outside those kinds tell whether the save that wrote the
// folder finished (no reader of a kind sees them):
//   0x00 "/save-started"     written before the save's first query
//   0x00 "/save-complete"    written once everything the save read is on disk
// A save removes the second before it writes anything else.
// The ids hashed into a mark have no separator between them: occurrence "ab"
// with comment "c" and "a" with "bc" give the same key. Stored comment IDs
// are 36-character UUIDs, so only a 64-bit hash collision can merge marks of
// real data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "formats/rest/json_fields.h"

namespace rv::migrate {

enum class ReviewStoreKind : uint8_t {
  kStoredReview = 0x01,
  kStoredComment = 0x03,
  kRelation = 0x07,
  kRestoredMark = 0x09,
};

inline constexpr std::string_view kSaveStartedKey{"\x00/save-started", 14};
inline constexpr std::string_view kSaveCompleteKey{"\x00/save-complete", 15};
inline constexpr std::string_view kMarksDatabaseKey{"\x09/marks-database", 16};

// kind, "/", id.
std::string StoreKey(ReviewStoreKind kind, std::string_view id);
// The 18-byte mark of a comment restored to an occurrence.
std::string MarkKey(std::string_view occurrence_id, std::string_view comment_id);

// The keys of one kind: from kind, "/" (inclusive) to kind + 1, "/"
// (exclusive).
struct KeyRange {
  std::string begin;
  std::string end;
};
KeyRange KindRange(ReviewStoreKind kind);

// The keys of one store. With a prefix, every key is the prefix, "/" and
// then the key it would be without one: the kinds' keys, their ranges and
// the save's own entries alike, so that stores of several uses can share
// one key space. Without one, the keys are those above.
class KeySpace {
 public:
  KeySpace() = default;
  explicit KeySpace(std::string_view prefix);

  std::string Key(ReviewStoreKind kind, std::string_view id) const;
  std::string Mark(std::string_view occurrence_id, std::string_view comment_id) const;
  KeyRange Range(ReviewStoreKind kind) const;
  // An unprefixed key (kSaveStartedKey, kSaveCompleteKey) in this space.
  std::string Prefixed(std::string_view key) const;
  // The bytes that name the entry of a key of this space: those after the
  // prefix, "/", the kind and "/".
  std::string_view IdOf(std::string_view key) const;
  // What every key of a prefixed space begins with: the prefix and "/";
  // empty without a prefix.
  std::string_view Head() const { return head_; }

 private:
  std::string head_;  // empty, or the prefix and "/"
};

// A stored review: the newest active review of an occurrence's warning
// group at save time. GroupRef and IsActive are never filled by a save.
struct GroupReview {
  int64_t id = 0;
  std::string created_from;
  std::string group_ref;
  std::string container;
  std::optional<std::string> status;
  std::optional<std::string> severity;
  std::optional<std::string> action;
  std::optional<bool> is_active;
  Time create_ts;
  std::optional<std::string> created_by;
  std::optional<std::string> cr_by_id;

  // The field values in field order between braces, absent ones as <nil>.
  std::string String() const;
  // "ID = …, Invariant = …, Status = …, Severity = …, Action = …,
  // IsActive = …, Ts = …, CreatedBy = …": absent texts empty, an absent
  // IsActive false, Ts in RFC 3339 without fractional seconds and in the
  // time's own offset.
  std::string DisplayText() const;
  bool operator==(const GroupReview&) const = default;
};

// A stored comment. `id` is the identifier the comment gets when restored;
// the store key keeps its id at save time.
struct Comment {
  std::string id;
  std::optional<std::string> text;
  std::string ref;
  std::optional<std::string> user_id;
  std::optional<std::string> created_by;
  std::optional<Time> update_ts;
  std::optional<Time> create_ts;

  bool operator==(const Comment&) const = default;
};

// A PostgreSQL database as a restore tells it from others: its cluster's
// system identifier (pg_control_system()), which a role may lack the right
// to read, and its pg_database oid, which stays through a rename and which
// a database made again under the same name does not get back; another
// cluster may give its own database the same oid, and the same name too.
// The name is kept as it was when the identity was taken: after a rename
// it is the old one.
struct DatabaseIdentity {
  std::optional<std::string> system_identifier;
  std::string name;
  int64_t oid = 0;

  // The name quoted, then the oid and the system identifier where known:
  // "reviews" (oid 16384, system identifier 7312…).
  std::string Text() const;
  bool operator==(const DatabaseIdentity&) const = default;
};

// Whether two identities name one database: the same system identifier and
// oid where both know the system identifier, whatever the names (a renamed
// database is the one it was); where either lacks it, the same name and oid.
bool SameDatabase(const DatabaseIdentity& a, const DatabaseIdentity& b);

// The records as JSON: every key in field order, absent values as null,
// written and read by the key tables at the end of this file, which the
// JSON mapping of formats/rest/json_fields.h calls.
//
// The JSON text of a record ("<", ">" and "&" escaped, times in RFC 3339
// with the fewest fraction digits). Fails only for a time outside the years
// 0001 to 9999.
Result<std::string> RecordJson(const GroupReview& review);
Result<std::string> RecordJson(const Comment& comment);
Result<std::string> RecordJson(const DatabaseIdentity& database);

// Reads a record from JSON text written by any writer: keys match without
// regard to ASCII letter case (when several keys match one field, the one
// that sorts last wins), unknown keys are ignored, a missing key or null
// leaves the field at its default.
Result<GroupReview> ReadGroupReview(std::string_view json);
Result<Comment> ReadComment(std::string_view json);
// Also fails for an identity without a name or an oid.
Result<DatabaseIdentity> ReadDatabaseIdentity(std::string_view json);

// A stored value of kind 0x01 or 0x03: decompressed, then read. A failure
// is the decompressor's or the JSON reader's error, unchanged.
Result<GroupReview> UnpackReview(std::string_view stored);
Result<Comment> UnpackComment(std::string_view stored);

// The value of a relation: the comment ids as a JSON array, null when the
// group had none.
std::string RelationJson(const std::optional<std::vector<std::string>>& comment_ids);
// null reads as an empty list.
Result<std::vector<std::string>> ReadRelation(std::string_view json);

}  // namespace rv::migrate

namespace rv::formats {

// clang-format off
template <>
inline constexpr auto kJsonKeys<migrate::GroupReview> = std::tuple{
    Always("ID", &migrate::GroupReview::id),
    Always("created_from", &migrate::GroupReview::created_from),
    Always("group_ref", &migrate::GroupReview::group_ref),
    Always("container", &migrate::GroupReview::container),
    Always("status", &migrate::GroupReview::status),
    Always("severity", &migrate::GroupReview::severity),
    Always("action", &migrate::GroupReview::action),
    Always("is_active", &migrate::GroupReview::is_active),
    Always("create_ts", &migrate::GroupReview::create_ts),
    Always("created_by", &migrate::GroupReview::created_by),
    Always("cr_by_id", &migrate::GroupReview::cr_by_id),
};

template <>
inline constexpr auto kJsonKeys<migrate::Comment> = std::tuple{
    Always("id", &migrate::Comment::id),
    Always("text", &migrate::Comment::text),
    Always("ref", &migrate::Comment::ref),
    Always("cr_by_id", &migrate::Comment::user_id),
    Always("created_by", &migrate::Comment::created_by),
    Always("update_ts", &migrate::Comment::update_ts),
    Always("create_ts", &migrate::Comment::create_ts),
};

template <>
inline constexpr auto kJsonKeys<migrate::DatabaseIdentity> = std::tuple{
    Always("system_identifier", &migrate::DatabaseIdentity::system_identifier),
    Always("name", &migrate::DatabaseIdentity::name),
    Always("oid", &migrate::DatabaseIdentity::oid),
};
// clang-format on

}  // namespace rv::formats
