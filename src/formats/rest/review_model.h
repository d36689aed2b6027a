// The markup of a warning group and its comments as served over REST, with
// the context a review was created or copied from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "formats/rest/indirect.h"
#include "formats/rest/json_fields.h"

namespace rv::formats {

// A project, branch, snapshot and marker context. Every text is optional:
// an absent id differs from an empty one.
struct FetchContext {
  std::optional<std::string> project_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> marker_id;
  std::optional<std::string> project_name;
  std::optional<std::string> branch_name;
  std::optional<std::string> snapshot_name;
  std::optional<std::string> created_by;     // nullable
  std::optional<std::string> created_by_id;  // nullable
  std::optional<Time> create_ts;             // nullable

  bool operator==(const FetchContext&) const = default;
};

// Where a review was created or copied from: a context plus three own fields.
struct ReviewSource : FetchContext {
  std::optional<FetchContext> copied_from;
  std::optional<std::string> action;
  std::optional<std::string> description;

  bool operator==(const ReviewSource&) const = default;
};

// One earlier version of a comment.
struct CommentHistoryItem {
  std::string id;
  std::string comment_id;
  std::string comment_ref;
  std::optional<std::string> text;
  std::optional<std::string> created_by;
  std::optional<std::string> created_by_id;
  Time create_ts;

  bool operator==(const CommentHistoryItem&) const = default;
};

struct Comment;

// The markup of a warning group. status, severity and action hold a word of
// the markup vocabulary or are empty.
struct Review {
  std::string id;
  std::string status;
  std::string severity;
  std::string action;
  std::string created_by;
  std::string created_by_id;
  Time time;
  std::string created_from;
  std::optional<ReviewSource> created_from_context;
  std::vector<std::string> reviewer_attrs;
  // Held indirectly because a comment holds a review in turn.
  Indirect<Comment> comment;
  int64_t raw_id = 0;  // the server's row id; never in JSON

  bool operator==(const Review&) const;
};

struct Comment {
  std::string id;
  std::string text;
  std::string type;
  std::string ref;
  std::string created_by;
  std::string created_by_id;
  std::string invariant;
  Time create_ts;
  std::optional<Time> update_ts;
  std::vector<std::string> commentator_attrs;
  std::optional<Review> review;
  std::vector<CommentHistoryItem> history;
  std::string updated_by;
  std::string updated_by_id;
  std::string deleted_by_id;

  bool operator==(const Comment&) const = default;
};

inline bool Review::operator==(const Review&) const = default;

// clang-format off
template <>
inline constexpr auto kJsonKeys<FetchContext> = std::tuple{
    IfNotEmpty("projectID", &FetchContext::project_id),
    IfNotEmpty("branchID", &FetchContext::branch_id),
    IfNotEmpty("snapshotID", &FetchContext::snapshot_id),
    IfNotEmpty("markerID", &FetchContext::marker_id),
    IfNotEmpty("projectName", &FetchContext::project_name),
    IfNotEmpty("branchName", &FetchContext::branch_name),
    IfNotEmpty("snapshotName", &FetchContext::snapshot_name),
    Nullable("created_by", &FetchContext::created_by),
    Nullable("created_by_id", &FetchContext::created_by_id),
    Nullable("create_ts", &FetchContext::create_ts),
};

template <>
inline constexpr auto kJsonKeys<ReviewSource> = std::tuple{
    Embed<FetchContext>(),
    IfNotEmpty("copied_from", &ReviewSource::copied_from),
    IfNotEmpty("action", &ReviewSource::action),
    IfNotEmpty("description", &ReviewSource::description),
};

template <>
inline constexpr auto kJsonKeys<CommentHistoryItem> = std::tuple{
    Always("id", &CommentHistoryItem::id),
    Always("comment_id", &CommentHistoryItem::comment_id),
    Always("comment_ref", &CommentHistoryItem::comment_ref),
    IfNotEmpty("text", &CommentHistoryItem::text),
    IfNotEmpty("created_by", &CommentHistoryItem::created_by),
    IfNotEmpty("created_by_id", &CommentHistoryItem::created_by_id),
    Always("create_ts", &CommentHistoryItem::create_ts),
};

template <>
inline constexpr auto kJsonKeys<Review> = std::tuple{
    Always("id", &Review::id),
    Always("status", &Review::status),
    Always("severity", &Review::severity),
    Always("action", &Review::action),
    Always("createdBy", &Review::created_by),
    Always("created_by_id", &Review::created_by_id),
    Always("time", &Review::time),
    Always("createdFrom", &Review::created_from),
    IfNotEmpty("createdFromContext", &Review::created_from_context),
    IfNotEmpty("reviewer_attrs", &Review::reviewer_attrs),
    IfNotEmpty("comment", &Review::comment),
    NotInJson(&Review::raw_id),
};

template <>
inline constexpr auto kJsonKeys<Comment> = std::tuple{
    Always("id", &Comment::id),
    Always("text", &Comment::text),
    Always("type", &Comment::type),
    Always("ref", &Comment::ref),
    Always("createdBy", &Comment::created_by),
    Always("created_by_id", &Comment::created_by_id),
    Always("invariant", &Comment::invariant),
    Always("createTs", &Comment::create_ts),
    IfNotEmpty("updateTs", &Comment::update_ts),
    IfNotEmpty("commentator_attrs", &Comment::commentator_attrs),
    IfNotEmpty("review", &Comment::review),
    IfNotEmpty("history", &Comment::history),
    IfNotEmpty("updatedBy", &Comment::updated_by),
    IfNotEmpty("updated_by_id", &Comment::updated_by_id),
    IfNotEmpty("deleted_by_id", &Comment::deleted_by_id),
};
// clang-format on

}  // namespace rv::formats
