// The relation algorithms, written once per shape over relation
// descriptions: relation queries, eager loaders (single and list form),
// to-one setters and removers, to-many and many-to-many adders, setters and
// removers, and the eager loading that a query's load modifiers ask for.
// Records are reached as `void*` of their table's record type; the
// generated members of each table are one-line forwards.
//
// Both sides of a relation are kept in step in memory: a link from the
// record an operation was called on (or loaded for) to the other record is
// strong, unless the other record already owns it through the other side,
// and the other record's link back never owns (see link.h). Nothing here
// opens a transaction or takes a lock; every statement runs on the executor
// given. The texts carry no "models: " prefix, except the family's text for
// an absent record or list ("models: no User provided for SetCRBy"): an
// operation given one fails with it before anything is sent or changed.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/db/query.h"
#include "server/db/record.h"
#include "sql/executor.h"

namespace rv::db {

// The readable name of a type, for the texts that print one.
std::string TypeName(const std::type_info& type);

// A loader's target resolved to the records of the loader's table, or the
// failure "failed to set %T from embedded struct %T". `absent` marks a
// target of the right type that is no record: a null pointer, a null list
// pointer or a list with a null entry.
struct LoadTarget {
  std::vector<void*> records;
  std::optional<Error> error;
  bool absent = false;
};

// The target of a loader of table Rec. The single form takes a Rec, or a
// record of a type derived from Rec (one that embeds it), by pointer or
// shared_ptr; the list form a pointer to a list of shared_ptrs of either.
// The records are worked on in place. Anything else is refused with both
// type names.
namespace target_detail {
template <typename T>
struct Shared : std::false_type {};
template <typename E>
struct Shared<std::shared_ptr<E>> : std::true_type {
  using element = E;
};
template <typename T>
struct SharedList : std::false_type {};
template <typename E>
struct SharedList<std::vector<std::shared_ptr<E>>> : std::true_type {
  using element = E;
};
}  // namespace target_detail

template <typename Rec, typename T>
LoadTarget ResolveTarget(bool single, const T& target) {
  using V = std::remove_cvref_t<T>;
  LoadTarget out;
  if (single) {
    if constexpr (std::is_pointer_v<V>) {
      using D = std::remove_cv_t<std::remove_pointer_t<V>>;
      if constexpr (std::is_base_of_v<Rec, D>) {
        out.absent = target == nullptr;
        out.records.push_back(static_cast<Rec*>(const_cast<D*>(target)));
        return out;
      }
    } else if constexpr (target_detail::Shared<V>::value) {
      using D = std::remove_cv_t<typename target_detail::Shared<V>::element>;
      if constexpr (std::is_base_of_v<Rec, D>) {
        out.absent = target == nullptr;
        out.records.push_back(static_cast<Rec*>(const_cast<D*>(target.get())));
        return out;
      }
    }
    out.error = Error("failed to set " + TypeName(typeid(Rec*)) + " from embedded struct " +
                      TypeName(typeid(V)))
                    .WithStack();
    return out;
  }
  if constexpr (std::is_pointer_v<V>) {
    using L = std::remove_cv_t<std::remove_pointer_t<V>>;
    if constexpr (target_detail::SharedList<L>::value) {
      if constexpr (std::is_base_of_v<Rec, typename target_detail::SharedList<L>::element>) {
        if (target == nullptr) {
          out.absent = true;
          return out;
        }
        for (const auto& p : *target) {
          out.absent = out.absent || p == nullptr;
          out.records.push_back(static_cast<Rec*>(p.get()));
        }
        return out;
      }
    }
  }
  out.error = Error("failed to set " + TypeName(typeid(std::vector<std::shared_ptr<Rec>>*)) +
                    " from embedded struct " + TypeName(typeid(V)))
                  .WithStack();
  return out;
}

// The link back to a record of table `t`, as every back-reference holds
// it: weak when a shared_ptr holds the record, else without ownership.
AnyLink BackLink(const TableDesc& t, void* record);

// The index of the table's relation with that name, or nothing.
std::optional<int> RelationIndex(const TableDesc& t, std::string_view name);

// The relation query of relation `rel` of the record: a query object's
// query on the other table (see ToOneRelationQuery, ToManyRelationQuery;
// many-to-many joins the link table). The caller's list is not changed.
Query RelationQuery(const TableDesc& t, int rel, const void* record,
                    std::span<const QueryMod> mods);

// Eager loader: gives each record an empty R, reads the related records of
// all of them with one statement (the modifiers apply on top) and attaches
// them on both sides. A to-one or to-many single load replaces nothing but
// what it attaches; a to-many or many-to-many single load replaces the
// record's list, the list forms append.
Result<void> LoadRelation(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                          bool single, const LoadTarget& target, std::span<const QueryMod> mods);

// To-one: inserts the other record first when asked, points the record's
// foreign key at it with a fresh UPDATE and links both sides.
Result<void> SetToOne(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                      void* record, bool insert, const std::shared_ptr<void>& other);
// To-one over a nullable key: clears the foreign key, writes it with
// Update and unlinks both sides (`other` may be null).
Result<void> RemoveToOne(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                         void* record, void* other);

// To-many and many-to-many: links the records to the record (inserting
// them first when asked) and appends them to its list.
Result<void> AddRelated(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                        void* record, bool insert, std::span<const std::shared_ptr<void>> others);
// Detaches every row related to the record, empties its list, then adds.
Result<void> SetRelated(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                        void* record, bool insert, std::span<const std::shared_ptr<void>> others);
// Unlinks the records from the record. Many-to-many deletes their link
// rows with one statement whatever their number (an array of keys past the
// parameter limit).
Result<void> RemoveRelated(const TableDesc& t, int rel, const Context& ctx, sql::Executor& ex,
                           void* record, std::span<const std::shared_ptr<void>> others);

// The eager loads a query's load modifiers ask for, on the records that
// One (BoundRows::kFirst) or All bound: each path's relations in turn, a later step on
// what the step before loaded. A loader's failure is wrapped as "failed to
// eager load <relation>"; a name the table has no relation for fails with
// "could not find Load<name> method for eager loading".
Result<void> EagerLoad(const TableDesc& t, const Context& ctx, sql::Executor& ex,
                       std::span<const LoadRequest> loads, BoundRows bound,
                       std::span<void* const> records);

// Helpers of the typed members.
template <typename Rec>
std::vector<std::shared_ptr<void>> Untyped(const std::vector<std::shared_ptr<Rec>>& list) {
  return {list.begin(), list.end()};
}

}  // namespace rv::db
