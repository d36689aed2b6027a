// ColumnChoice and the column sets it gives, and the statement-cache keys.
// Column sets are lists of column indices of one table; every name a caller
// gives is checked against the table first (CheckChoice), so a set never
// holds an unknown column and a key never mixes one caller's names with
// another's.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/db/sql_fragment.h"

namespace rv::db {

struct TableDesc;

// The kind numbers enter the cache keys.
enum class ChoiceKind {
  kNone = 0,       // no column
  kInfer = 1,      // the columns follow from the table and the record
  kWhitelist = 2,  // exactly the listed columns, in the listed order
  kGreylist = 3,   // inferred plus the listed columns
  kBlacklist = 4,  // inferred minus the listed columns
};

struct ColumnChoice {
  ChoiceKind kind = ChoiceKind::kNone;
  std::vector<std::string> names;

  static ColumnChoice None() { return {ChoiceKind::kNone, {}}; }
  static ColumnChoice Infer() { return {ChoiceKind::kInfer, {}}; }
  static ColumnChoice Whitelist(std::vector<std::string> names) {
    return {ChoiceKind::kWhitelist, std::move(names)};
  }
  static ColumnChoice Greylist(std::vector<std::string> names) {
    return {ChoiceKind::kGreylist, std::move(names)};
  }
  static ColumnChoice Blacklist(std::vector<std::string> names) {
    return {ChoiceKind::kBlacklist, std::move(names)};
  }
};

// Fails with "unknown column %q" when a listed name is no column of the
// table (also for kinds 0 and 1, whose names still enter the keys).
Result<void> CheckChoice(const TableDesc& t, const ColumnChoice& choice);

// The defaulted columns, in defaultedColumns order, whose field in the
// record is not its kind's zero.
std::vector<int> NonZeroDefaulted(const TableDesc& t, const void* record);

struct InsertSets {
  std::vector<int> insert;    // written by the insert
  std::vector<int> returned;  // read back (RETURNING)
};
// Insert and returned sets of an Insert (and the insert set of an Upsert).
// The choice must have passed CheckChoice.
InsertSets InsertColumns(const TableDesc& t, const ColumnChoice& choice,
                         std::span<const int> non_zero_defaulted);
// The set columns of an Update (and the update list of an Upsert).
std::vector<int> UpdateColumns(const TableDesc& t, const ColumnChoice& choice);
// What an Upsert reads back: tableColumns minus (insert ∩ update), in table
// order.
std::vector<int> UpsertReturnColumns(const TableDesc& t, std::span<const int> insert,
                                     std::span<const int> update);

// The names of a column set.
std::vector<std::string> ColumnNames(const TableDesc& t, std::span<const int> columns);

// The kind in decimal, the choice's names concatenated, then, when names
// is not empty, "." and those names concatenated. Insert passes the
// non-zero defaulted columns, Update nothing.
std::string MakeCacheKey(const ColumnChoice& choice, std::span<const std::string> names);

// The two texts an upsert's option functions can set.
struct UpsertOptions {
  std::string conflict_target;  // written after ON CONFLICT in place of the column list
  std::string update_set;       // written after DO UPDATE SET in place of the assignments
};
using UpsertOptionFunc = std::function<void(UpsertOptions&)>;
// Both texts are written verbatim, so they are SQL of the caller's own
// (see sql_fragment.h).
UpsertOptionFunc UpsertConflictTarget(SqlFragment text);
UpsertOptionFunc UpsertUpdateSet(SqlFragment text);
// The options that the functions set, applied in order to empty ones.
UpsertOptions ApplyUpsertOptions(std::span<const UpsertOptionFunc> funcs);

// "t" or "f", ".", the conflict names, ".", the update kind and names, ".",
// the insert kind and names, ".", the non-zero defaulted names: four dots
// always. When the options set a text, a separator byte that no column name
// holds follows, then each text with its length in front, so that calls
// with other options never share a statement.
std::string UpsertCacheKey(bool update_on_conflict, std::span<const std::string> conflict,
                           const ColumnChoice& update, const ColumnChoice& insert,
                           std::span<const std::string> non_zero_defaulted,
                           const UpsertOptions& options);

}  // namespace rv::db
