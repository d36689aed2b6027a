// Every relation's generated members, reached without their types: one
// entry per relation of a schema description, written by gen_tables.py
// (--relation-members) beside the tables it generates, for tests only. Each
// entry point casts at the edge and calls the named member of the record
// type (Get<Rel>, <Rel>, L.Load<Rel>, Set<Rel>, Remove<Rel>, Add<Rel>), so a
// test driven by this table runs the very members callers use, relation by
// relation, without a near-copy per relation.
//
// Records are passed as they are held: `void*` or `std::shared_ptr<void>`
// of the record type of the entry's table (the relation's own side), and of
// the relation's other table for the related records.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/db/ops.h"
#include "server/db/query.h"
#include "server/db/record.h"
#include "sql/executor.h"

namespace rv::test_support {

struct RelationMembers {
  using Records = std::vector<std::shared_ptr<void>>;
  using Mods = std::vector<db::QueryMod>;

  // The relation: relation `relation` of table `table()`.
  const db::TableDesc& (*table)();
  int relation;

  // Get<Rel> of the record: to-one as none or one record.
  Records (*get)(const void* record);
  // Get<Rel> through the references: <alias>R::Get<Rel> of the record's R
  // and <Type>::Get<Rel> of the record, which may be absent.
  Records (*get_of_r)(const void* record);
  Records (*get_of_record)(const std::shared_ptr<void>& record);
  // <Rel>(mods): the relation query, not yet run.
  db::QueryObject (*query)(const void* record, const Mods& mods);
  // L.Load<Rel> in the single form on the record and in the list form on
  // a list of records.
  Result<void> (*load_single)(const Context& ctx, sql::Executor& ex,
                              const std::shared_ptr<void>& record, const Mods& mods);
  Result<void> (*load_list)(const Context& ctx, sql::Executor& ex, const Records& records,
                            const Mods& mods);
  // To-one: Set<Rel>, and Remove<Rel> over a nullable key (else null).
  Result<void> (*set_one)(const Context& ctx, sql::Executor& ex, void* record, bool insert,
                          const std::shared_ptr<void>& other) = nullptr;
  Result<void> (*remove_one)(const Context& ctx, sql::Executor& ex, void* record,
                             const std::shared_ptr<void>& other) = nullptr;
  // To-many and many-to-many: Add<Rel>, and Set<Rel> and Remove<Rel> where
  // the shape has them (else null).
  Result<void> (*add)(const Context& ctx, sql::Executor& ex, void* record, bool insert,
                      const Records& others) = nullptr;
  Result<void> (*set_many)(const Context& ctx, sql::Executor& ex, void* record, bool insert,
                           const Records& others) = nullptr;
  Result<void> (*remove_many)(const Context& ctx, sql::Executor& ex, void* record,
                              const Records& others) = nullptr;
};

// The relations of src/server/db/schema.toml, in the order of its tables
// and of each table's relations (generated, library rv_test_db_members).
std::span<const RelationMembers> RegisteredRelationMembers();

// The entry of `all` for the relation that points back at m's, or nullptr.
inline const RelationMembers* BackMembers(const RelationMembers& m,
                                          std::span<const RelationMembers> all) {
  const db::RelationDesc& rel = m.table().relations[m.relation];
  for (const RelationMembers& b : all) {
    if (&b.table() == rel.other && b.table().relations[b.relation].name == rel.back_reference) {
      return &b;
    }
  }
  return nullptr;
}

}  // namespace rv::test_support
