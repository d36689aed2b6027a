// How a restore tells a stored comment in the database under another id
// than any stored one, private to the migrate module (only its sources
// include it): the fingerprint it compares comments by, the query that
// reads those of the database, and the choice, within one row of the
// relation query, of the database's comments that are free to stand for a
// stored one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "migrate/records.h"
#include "sql/executor.h"

namespace rv::migrate {

// A comment as a restore tells it from the others of its group where the
// ids do not: its author, its creation time (the instant, whatever offset
// it was written with) and its text, a NULL told from an empty text,
// hashed.
using CommentFingerprint = uint64_t;
CommentFingerprint FingerprintOf(const std::optional<std::string>& created_by,
                                 const std::optional<Time>& create_ts,
                                 const std::optional<std::string>& text);
CommentFingerprint FingerprintOf(const Comment& comment);

// The comments of one row of the relation query that no stored comment of
// the row is by id, by fingerprint: how many of each are still free to be
// one.
class SpareComments {
 public:
  // Takes a free comment alike `comment`: whether there was one, which then
  // stands for no other.
  bool Take(const Comment& comment);

 private:
  friend class CommentMatch;
  std::unordered_map<CommentFingerprint, int64_t> free_;
};

// The stored side of one row as the match reads it; each call's error is
// returned unchanged, named already by the caller's step.
struct RowStoredComments {
  // The ids of the comments the folder holds for an occurrence.
  std::function<Result<std::vector<std::string>>(const std::string& occurrence)> ids_of;
  // A stored comment by its id in the folder; the pointer stays valid for
  // the row.
  std::function<Result<const Comment*>(const std::string& comment_id)> comment;
};

// The match of one restore: the database's comments are read once, on the
// pool connection of `db` outside the transaction, when a row first needs
// them. Both stay owned by the caller and outlive the match.
class CommentMatch {
 public:
  CommentMatch(const Context& ctx, sql::Database& db) : ctx_(ctx), db_(db) {}

  // The spare comments of a row whose comments are `present` and whose
  // occurrences the folder holds relations of are `asking`. A comment the
  // database holds under another id than any stored one (another save gave
  // it a new id when it was restored from there, or it was copied with a
  // new one) is the stored comment all the same where it is one of the
  // group's, with the same author, creation time and text: a restore that
  // inserted it again would double the group's comments with each save
  // restored. The group is compared, not the occurrence: a restore puts a
  // group's missing comment on the first of its occurrences that lists it,
  // not always the one it was made on. Each comment of the row stands for
  // one stored comment at most, and one that a stored comment is by id (its
  // id, or the identifier a restore from this folder gave it) for none
  // other, so that comments alike in all three (made at once) are each
  // restored where they are missing. The database's comments are read only
  // where a stored comment of the row is not among them by id and one of
  // them is no stored comment by id; a failed read fails with "failed to
  // query comments: %w" or "failed to scan comment: %w", a lost
  // connection's named by the step "reading comments".
  Result<SpareComments> FindSpare(const std::unordered_set<std::string>& present,
                                  const std::vector<const std::string*>& asking,
                                  const RowStoredComments& stored);

 private:
  // The fingerprint of every comment of the database by its id. A comment
  // whose time a save cannot keep is left out: no stored comment has such
  // a time.
  Result<const std::unordered_map<std::string, CommentFingerprint>*> PresentFingerprints();

  const Context& ctx_;
  sql::Database& db_;
  std::optional<std::unordered_map<std::string, CommentFingerprint>> present_fingerprints_;
};

}  // namespace rv::migrate
