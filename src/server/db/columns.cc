/*
 * Turns a table description and a ColumnChoice into lists of column indices for inserts, updates
 * and upserts, and builds the text keys under which statements are cached. CheckChoice has to pass
 * before InsertColumns or UpdateColumns, because both resolve the listed names through Listed,
 * which relies on every name resolving. For an insert, NonZeroDefaulted first reads the record to
 * find the present defaulted fields. InsertColumns then picks the insert set and returns the
 * remaining defaulted columns for reading back. ColumnNames turns the index sets into names, and
 * the key builders concatenate kinds and names into one string.
 */
#include "server/db/columns.h"

#include <algorithm>

#include "server/db/record.h"

namespace rv::db {
namespace {

bool Contains(std::span<const int> set, int column) {
  return std::find(set.begin(), set.end(), column) != set.end();
}

// The listed names as column indices, in the caller's order.
std::vector<int> Listed(const TableDesc& t, const ColumnChoice& choice) {
  std::vector<int> out;
  out.reserve(choice.names.size());
  for (const std::string& name : choice.names) {
    // CheckChoice has vouched for every name.
    out.push_back(*ColumnIndex(t, name));
  }
  return out;
}

// The columns of the table, in table order, for which keep() holds.
template <typename Pred>
std::vector<int> InTableOrder(const TableDesc& t, Pred keep) {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    if (keep(i)) out.push_back(i);
  }
  return out;
}

}  // namespace

Result<void> CheckChoice(const TableDesc& t, const ColumnChoice& choice) {
  return CheckColumns(t, choice.names);
}

// Follows t.defaulted order; for a Snapshot with only CRByID set this gives just the cr_by_id
// index.
std::vector<int> NonZeroDefaulted(const TableDesc& t, const void* record) {
  std::vector<int> out;
  for (int column : t.defaulted) {
    if (!IsZero(ReadField(t, record, column))) out.push_back(column);
  }
  return out;
}

InsertSets InsertColumns(const TableDesc& t, const ColumnChoice& choice,
                         std::span<const int> non_zero_defaulted) {
  InsertSets sets;
  // kNone leaves both sets empty, so nothing is written and nothing is read back, not even the
  // defaulted columns.
  if (choice.kind == ChoiceKind::kNone) return sets;
  const std::vector<int> listed = Listed(t, choice);
  auto inferred = [&](int c) { return Contains(t.required, c) || Contains(non_zero_defaulted, c); };
  switch (choice.kind) {
    case ChoiceKind::kNone: break;
    // Required columns plus present defaulted ones: a bare Snapshot gets its five required
    // columns.
    case ChoiceKind::kInfer: sets.insert = InTableOrder(t, inferred); break;
    case ChoiceKind::kWhitelist: sets.insert = listed; break;
    case ChoiceKind::kGreylist:
      sets.insert = InTableOrder(t, [&](int c) { return inferred(c) || Contains(listed, c); });
      break;
    case ChoiceKind::kBlacklist:
      sets.insert = InTableOrder(t, [&](int c) { return inferred(c) && !Contains(listed, c); });
      break;
  }
  // Every defaulted column that is not written is returned, in defaulted order; required columns
  // are never returned, so a Whitelist can leave one out of both sets.
  for (int column : t.defaulted) {
    if (!Contains(sets.insert, column)) sets.returned.push_back(column);
  }
  return sets;
}

std::vector<int> UpdateColumns(const TableDesc& t, const ColumnChoice& choice) {
  const std::vector<int> listed = Listed(t, choice);
  auto non_key = [&](int c) { return !Contains(t.keys, c); };
  switch (choice.kind) {
    case ChoiceKind::kNone: return {};
    // Every non-key column: for Snapshots, the thirteen columns other than id.
    case ChoiceKind::kInfer: return InTableOrder(t, non_key);
    case ChoiceKind::kWhitelist: return listed;
    case ChoiceKind::kGreylist:
      return InTableOrder(t, [&](int c) { return non_key(c) || Contains(listed, c); });
    case ChoiceKind::kBlacklist:
      return InTableOrder(t, [&](int c) { return non_key(c) && !Contains(listed, c); });
  }
  return {};
}

// A column comes back unless it is both inserted and updated: Traces with the document set inserts
// id and trace and updates trace, so only id returns.
std::vector<int> UpsertReturnColumns(const TableDesc& t, std::span<const int> insert,
                                     std::span<const int> update) {
  return InTableOrder(t, [&](int c) { return !(Contains(insert, c) && Contains(update, c)); });
}

std::vector<std::string> ColumnNames(const TableDesc& t, std::span<const int> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (int c : columns) out.emplace_back(t.columns[c].name);
  return out;
}

namespace {

void AppendKindAndNames(std::string* key, const ColumnChoice& choice) {
  key->append(std::to_string(static_cast<int>(choice.kind)));
  for (const std::string& name : choice.names) key->append(name);
}

void AppendConcatenated(std::string* key, std::span<const std::string> names) {
  for (const std::string& name : names) key->append(name);
}

}  // namespace

std::string MakeCacheKey(const ColumnChoice& choice, std::span<const std::string> names) {
  std::string key;
  AppendKindAndNames(&key, choice);
  if (!names.empty()) {
    key.push_back('.');
    AppendConcatenated(&key, names);
  }
  return key;
}

// The text is copied into the function. ApplyUpsertOptions runs the functions in order, so a later
// one that sets the same field wins.
UpsertOptionFunc UpsertConflictTarget(SqlFragment text) {
  return [text = text.str()](UpsertOptions& o) { o.conflict_target = text; };
}

UpsertOptionFunc UpsertUpdateSet(SqlFragment text) {
  return [text = text.str()](UpsertOptions& o) { o.update_set = text; };
}

UpsertOptions ApplyUpsertOptions(std::span<const UpsertOptionFunc> funcs) {
  UpsertOptions options;
  for (const UpsertOptionFunc& f : funcs) f(options);
  return options;
}

std::string UpsertCacheKey(bool update_on_conflict, std::span<const std::string> conflict,
                           const ColumnChoice& update, const ColumnChoice& insert,
                           std::span<const std::string> non_zero_defaulted,
                           const UpsertOptions& options) {
  // With update on conflict, conflict {id}, both choices Infer and nothing non-zero, the key is
  // "t.id.1.1.".
  std::string key = update_on_conflict ? "t." : "f.";
  AppendConcatenated(&key, conflict);
  key.push_back('.');
  AppendKindAndNames(&key, update);
  key.push_back('.');
  AppendKindAndNames(&key, insert);
  key.push_back('.');
  AppendConcatenated(&key, non_zero_defaulted);
  if (!options.conflict_target.empty() || !options.update_set.empty()) {
    // Column names are identifiers (checked before a key is made), so the
    // unit separator cannot occur before this point; the lengths keep the
    // two texts apart whatever they hold.
    key.push_back('\x1f');
    // Both texts are written, an empty one as "0:", so each text keeps a fixed place in the key.
    for (const std::string* text : {&options.conflict_target, &options.update_set}) {
      key.append(std::to_string(text->size()));
      key.push_back(':');
      key.append(*text);
    }
  }
  return key;
}

}  // namespace rv::db
