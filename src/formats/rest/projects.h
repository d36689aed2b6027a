// Project, branch and snapshot references as the history server serves them:
// the entity record, the snapshot list element, the full project tree and
// the project list record with its groups.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "formats/rest/json_fields.h"

namespace rv::formats {

// One project, branch or snapshot.
struct NamedEntity {
  std::string id;
  std::string name;
  std::optional<uint64_t> serial_id;
  std::optional<Time> time;
  std::optional<std::string> created_by;     // nullable
  std::optional<std::string> created_by_id;  // nullable
  bool review_with_comment = false;
  std::optional<Time> create_time;
  std::optional<Time> import_time;

  bool operator==(const NamedEntity&) const = default;
};

enum class NameMatch {
  kFoldCase,  // the name compares under simple case folding
  kExact,     // the name compares byte for byte
};

// Whether a user's argument names this entity: true when value equals the id
// byte for byte (in both modes, tested first), else when it equals the name
// in the given mode. Case folding goes code point by code point with no
// normalisation or trimming; a byte that is not UTF-8 equals only itself. An
// absent entity (nullptr) matches nothing, not even an empty value.
bool MatchNameOrID(const NamedEntity* entity, std::string_view value, NameMatch mode);

// The same for an entity held as an optional reference (of NamedEntity or a
// record that embeds it).
template <typename T>
  requires std::derived_from<T, NamedEntity>
bool MatchNameOrID(const std::optional<T>& entity, std::string_view value, NameMatch mode) {
  return MatchNameOrID(entity ? &*entity : nullptr, value, mode);
}

// One element of a branch's snapshot list: the entity's keys plus two own
// ones. Its import_time ("import_time", nullable) hides the entity's
// import_time ("importTime"); both keys are read and written.
struct SnapshotListInfo : NamedEntity {
  std::optional<Time> import_time;  // nullable
  bool sources_available = false;

  bool operator==(const SnapshotListInfo&) const = default;
};

struct SnapshotDescriptor {
  std::string id;
  std::string name;
  std::optional<std::string> build_object;
  std::optional<Time> time;

  bool operator==(const SnapshotDescriptor&) const = default;
};

// The whole project tree. container maps a snapshot id to its branch id and
// a branch id to its project id.
struct FullProjects {
  std::map<std::string, std::optional<NamedEntity>> projects;
  std::map<std::string, std::optional<NamedEntity>> branches;
  std::map<std::string, SnapshotDescriptor> snapshots;
  std::map<std::string, std::string> container;

  bool operator==(const FullProjects&) const = default;
};

struct ProjectGroupLink;

struct ProjectGroup {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string created_by;
  std::string cr_by_id;
  Time create_ts;
  std::optional<std::string> updated_by;
  std::optional<std::string> upd_by_id;
  std::optional<Time> update_ts;
  std::optional<std::vector<ProjectGroupLink>> links;

  bool operator==(const ProjectGroup&) const;
};

struct ProjectGroupLink {
  std::string id;
  std::string project_group_id;
  std::string project_id;
  std::string created_by;
  std::string cr_by_id;
  Time create_ts;
  std::optional<ProjectGroup> project_group;
  std::optional<NamedEntity> project;

  bool operator==(const ProjectGroupLink&) const;
};

// Both defaulted out of line, once both records are complete: the two refer
// to each other, which clang 16 cannot compare in class.
inline bool ProjectGroup::operator==(const ProjectGroup&) const = default;
inline bool ProjectGroupLink::operator==(const ProjectGroupLink&) const = default;

// One value of the project list: the project (possibly absent) and its
// branches in the server's order (an element may be absent too).
struct Project {
  std::optional<NamedEntity> project;
  std::vector<std::optional<NamedEntity>> branches;
  std::optional<std::string> created_by;     // nullable
  std::optional<std::string> created_by_id;  // nullable
  std::vector<ProjectGroup> project_groups;

  bool operator==(const Project&) const = default;
};

// clang-format off
template <>
inline constexpr auto kJsonKeys<NamedEntity> = std::tuple{
    Always("id", &NamedEntity::id),
    Always("name", &NamedEntity::name),
    IfNotEmpty("serial_id", &NamedEntity::serial_id),
    IfNotEmpty("time", &NamedEntity::time),
    Nullable("created_by", &NamedEntity::created_by),
    Nullable("created_by_id", &NamedEntity::created_by_id),
    Always("review_with_comment", &NamedEntity::review_with_comment),
    IfNotEmpty("createTime", &NamedEntity::create_time),
    IfNotEmpty("importTime", &NamedEntity::import_time),
};

template <>
inline constexpr auto kJsonKeys<SnapshotListInfo> = std::tuple{
    Embed<NamedEntity>(),
    Nullable("import_time", &SnapshotListInfo::import_time),
    Always("sources_available", &SnapshotListInfo::sources_available),
};

template <>
inline constexpr auto kJsonKeys<SnapshotDescriptor> = std::tuple{
    Always("id", &SnapshotDescriptor::id),
    Always("name", &SnapshotDescriptor::name),
    IfNotEmpty("buildObject", &SnapshotDescriptor::build_object),
    IfNotEmpty("time", &SnapshotDescriptor::time),
};

template <>
inline constexpr auto kJsonKeys<FullProjects> = std::tuple{
    Always("projects", &FullProjects::projects),
    Always("branches", &FullProjects::branches),
    Always("snapshots", &FullProjects::snapshots),
    Always("container", &FullProjects::container),
};

template <>
inline constexpr auto kJsonKeys<ProjectGroup> = std::tuple{
    Always("id", &ProjectGroup::id),
    Always("name", &ProjectGroup::name),
    Always("description", &ProjectGroup::description),
    Always("createdBy", &ProjectGroup::created_by),
    Always("cr_by_id", &ProjectGroup::cr_by_id),
    Always("createTs", &ProjectGroup::create_ts),
    Always("updatedBy", &ProjectGroup::updated_by),
    Always("upd_by_id", &ProjectGroup::upd_by_id),
    IfNotEmpty("updateTs", &ProjectGroup::update_ts),
    IfNotEmpty("links", &ProjectGroup::links),
};

template <>
inline constexpr auto kJsonKeys<ProjectGroupLink> = std::tuple{
    Always("id", &ProjectGroupLink::id),
    Always("project_group_id", &ProjectGroupLink::project_group_id),
    Always("project_id", &ProjectGroupLink::project_id),
    Always("createdBy", &ProjectGroupLink::created_by),
    Always("cr_by_id", &ProjectGroupLink::cr_by_id),
    Always("createTs", &ProjectGroupLink::create_ts),
    IfNotEmpty("project_group", &ProjectGroupLink::project_group),
    IfNotEmpty("project", &ProjectGroupLink::project),
};

template <>
inline constexpr auto kJsonKeys<Project> = std::tuple{
    Always("project", &Project::project),
    Always("branches", &Project::branches),
    Nullable("created_by", &Project::created_by),
    Nullable("created_by_id", &Project::created_by_id),
    IfNotEmpty("project_groups", &Project::project_groups),
};
// clang-format on

}  // namespace rv::formats
