/*
 * Lets a restore recognise a database comment that matches a stored one under a different id.
 * FingerprintOf hashes author, text and creation time with presence and length prefixes. FindSpare
 * walks the stored comments of a row's occurrences and marks which present ids they account for,
 * either by folder id or by the stored comment's own id. Only when some stored comment is missing
 * by id and some present comment is unaccounted does it load the database fingerprints, once per
 * CommentMatch. It then counts each unaccounted present comment under its fingerprint.
 * SpareComments::Take spends those counts one at a time.
 */
#include "migrate/comment_match.h"

#include <memory>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/intern.h"
#include "migrate/run_parts.h"

namespace rv::migrate {
namespace {

// What a comment of the database is compared by with a stored one that
// has another id; tests pin it.
constexpr std::string_view kPresentCommentsQuery =
    "select id, created_by, create_ts, comment from comments";

}  // namespace

CommentFingerprint FingerprintOf(const std::optional<std::string>& created_by,
                                 const std::optional<Time>& create_ts,
                                 const std::optional<std::string>& text) {
  std::string bytes;
  auto append_number = [&](uint64_t n) {
    // Writes n as eight big-endian bytes, so every number takes the same width.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(n >> shift));
  };
  // Each text with its length, so that no two splits of the bytes meet.
  for (const std::optional<std::string>* field : {&created_by, &text}) {
    // A presence byte tells NULL from empty: NULL writes only 0x00, while "" writes 0x01 and a
    // zero length.
    bytes.push_back(field->has_value() ? '\x01' : '\0');
    if (!field->has_value()) continue;
    // The length prefix keeps author "ab" with text "c" apart from author "a" with text "bc".
    append_number((*field)->size());
    bytes.append(**field);
  }
  bytes.push_back(create_ts.has_value() ? '\x01' : '\0');
  if (create_ts) {
    // Seconds and nanoseconds go in as fixed eight-byte values, so different instants give
    // different bytes.
    append_number(static_cast<uint64_t>(create_ts->seconds));
    append_number(static_cast<uint64_t>(create_ts->nanos));
  }
  return TextHash(bytes);
}

CommentFingerprint FingerprintOf(const Comment& comment) {
  return FingerprintOf(comment.created_by, comment.create_ts, comment.text);
}

bool SpareComments::Take(const Comment& comment) {
  if (free_.empty()) return false;
  const auto spare = free_.find(FingerprintOf(comment));
  // A count of zero means every alike comment has already been taken for another stored one.
  if (spare == free_.end() || spare->second == 0) return false;
  --spare->second;
  return true;
}

Result<SpareComments> CommentMatch::FindSpare(const std::unordered_set<std::string>& present,
                                              const std::vector<const std::string*>& asking,
                                              const RowStoredComments& stored) {
  SpareComments spare;
  // With no present comments there is nothing to spare, and the query is never run.
  if (present.empty()) return spare;
  std::unordered_set<std::string_view> accounted;  // the row's ids a stored comment is
  std::unordered_set<std::string> listed;
  bool unaccounted = false;  // a stored comment the row lacks by id
  for (const std::string* occurrence : asking) {
    const std::vector<std::string> stored_ids = RV_TRY(stored.ids_of(*occurrence));
    for (const std::string& comment_id : stored_ids) {
      // An id listed by several occurrences of the group is checked only once.
      if (!listed.insert(comment_id).second) continue;
      if (const auto at = present.find(comment_id); at != present.end()) {
        accounted.insert(*at);
        continue;
      }
      const Comment* comment = RV_TRY(stored.comment(comment_id));
      if (const auto at = present.find(comment->id); at != present.end()) {
        accounted.insert(*at);
      } else {
        unaccounted = true;
      }
    }
  }
  // The query is skipped when every stored comment was found by id, or when every present comment
  // is already accounted for. With present {a, b} and stored ids {a, x}, x is unaccounted and b is
  // free, so the fingerprints are read and b is counted.
  if (!unaccounted || accounted.size() == present.size()) return spare;
  const std::unordered_map<std::string, CommentFingerprint>& fingerprints =
      *RV_TRY(AtStep("reading comments", PresentFingerprints()));
  for (const std::string& id : present) {
    if (accounted.contains(id)) continue;
    // A present comment with no fingerprint, because its time could not be scanned, can never
    // stand for a stored one.
    if (const auto at = fingerprints.find(id); at != fingerprints.end()) ++spare.free_[at->second];
  }
  return spare;
}

Result<const std::unordered_map<std::string, CommentFingerprint>*>
CommentMatch::PresentFingerprints() {
  // The result is kept only after a full successful read, so a failed read is tried again on the
  // next call.
  if (present_fingerprints_) return &*present_fingerprints_;
  Result<std::unique_ptr<sql::Rows>> queried = db_.Query(ctx_, kPresentCommentsQuery, {});
  if (!queried) return Fail(Errorf("failed to query comments: %w", queried.error()));
  sql::Rows& rows = **queried;
  std::unordered_map<std::string, CommentFingerprint> fingerprints;
  while (true) {
    // The lambda gives RV_TRY a scope to return from, so every scan error is wrapped with "failed
    // to scan comment".
    Result<bool> scanned = [&]() -> Result<bool> {
      if (!RV_TRY(rows.Next())) return false;
      std::string id = RV_TRY(sql::ScanText(rows, 0));
      const std::optional<std::string> created_by = RV_TRY(sql::ScanOptionalText(rows, 1));
      const std::optional<std::string> text = RV_TRY(sql::ScanOptionalText(rows, 3));
      // A bad creation time is not an error here: the row is left out of the map.
      const Result<std::optional<Time>> create_ts = sql::ScanOptionalTime(rows, 2);
      if (create_ts)
        fingerprints.emplace(std::move(id), FingerprintOf(created_by, *create_ts, text));
      return true;
    }();
    if (!scanned) return Fail(Errorf("failed to scan comment: %w", scanned.error()));
    if (!*scanned) break;
  }
  rows.Close();
  present_fingerprints_ = std::move(fingerprints);
  return &*present_fingerprints_;
}

}  // namespace rv::migrate
