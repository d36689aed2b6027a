/*
 * Builds the record layer's error messages from one constant table indexed by Msg, putting one of
 * the table's names into the row's single %s. Turns the text into a new error with a stack, or
 * into a wrapper around a cause.
 */
#include "server/db/errors.h"

#include <cassert>

#include "base/format.h"
#include "server/db/record.h"

namespace rv::db {
namespace {

// Which of the table's names a message carries.
enum class Name { kNone, kTable, kRecord, kAlias, kQuery, kSlice };

struct MessageRow {
  Msg msg;
  const char* format;  // one %s for the name, or none
  Name name;
};

// Each row must sit at the index of its Msg value, in the enum's order, because RowOf indexes
// directly; a Msg added without its row at the same position fails RowOf's assert.
constexpr MessageRow kMessages[] = {
    {Msg::kSelect, "models: unable to select from %s", Name::kTable},
    {Msg::kInsertNoRecord, "models: no %s provided for insertion", Name::kTable},
    {Msg::kInsert, "models: unable to insert into %s", Name::kTable},
    {Msg::kUpdateNoWhitelist, "models: unable to update %s, could not build whitelist",
     Name::kTable},
    {Msg::kUpdateRow, "models: unable to update %s row", Name::kTable},
    {Msg::kUpdateRowsAffected, "models: failed to get rows affected by update for %s",
     Name::kTable},
    {Msg::kUpsertNoRecord, "models: no %s provided for upsert", Name::kTable},
    {Msg::kUpsertNoUpdateList, "models: unable to upsert %s, could not build update column list",
     Name::kTable},
    {Msg::kUpsertNoConflictList,
     "models: unable to upsert %s, could not build conflict column list", Name::kTable},
    {Msg::kUpsert, "models: unable to upsert %s", Name::kTable},
    {Msg::kDeleteNoRecord, "models: no %s provided for delete", Name::kRecord},
    {Msg::kDelete, "models: unable to delete from %s", Name::kTable},
    {Msg::kDeleteRowsAffected, "models: failed to get rows affected by delete for %s",
     Name::kTable},
    {Msg::kRecExists, "models: unable to check if %s exists", Name::kTable},
    {Msg::kOne, "models: failed to execute a one query for %s", Name::kTable},
    {Msg::kAll, "models: failed to assign all query results to %s slice", Name::kRecord},
    {Msg::kCount, "models: failed to count %s rows", Name::kTable},
    {Msg::kQueryExists, "models: failed to check if %s exists", Name::kTable},
    {Msg::kQueryUpdateAll, "models: unable to update all for %s", Name::kTable},
    {Msg::kQueryUpdateAllRowsAffected, "models: unable to retrieve rows affected for %s",
     Name::kTable},
    {Msg::kQueryDeleteAllNoQuery, "models: no %s provided for delete all", Name::kQuery},
    {Msg::kQueryDeleteAll, "models: unable to delete all from %s", Name::kTable},
    {Msg::kDeleteAllRowsAffected, "models: failed to get rows affected by deleteall for %s",
     Name::kTable},
    {Msg::kUpdateAllNoColumns, "models: update all requires at least one column argument",
     Name::kNone},
    {Msg::kSliceUpdateAll, "models: unable to update all in %s slice", Name::kAlias},
    {Msg::kSliceUpdateAllRowsAffected,
     "models: unable to retrieve rows affected all in update all %s", Name::kAlias},
    {Msg::kSliceDeleteAll, "models: unable to delete all from %s slice", Name::kAlias},
    {Msg::kReloadAll, "models: unable to reload all in %s", Name::kSlice},
};

const MessageRow& RowOf(Msg msg) {
  const MessageRow& row = kMessages[static_cast<int>(msg)];
  assert(row.msg == msg);
  return row;
}

// Picks the description's name that the row asks for; kNone gives an empty view.
std::string_view NameOf(const TableDesc& t, Name name) {
  switch (name) {
    case Name::kNone: return {};
    case Name::kTable: return t.table;
    case Name::kRecord: return t.record;
    case Name::kAlias: return t.alias;
    case Name::kQuery: return t.query;
    case Name::kSlice: return t.slice;
  }
  // Reached only for a value outside the enum.
  return {};
}

}  // namespace

std::string MessageText(const TableDesc& t, Msg msg) {
  const MessageRow& row = RowOf(msg);
  // kUpdateAllNoColumns is the only row with kNone; its format has no %s, so it is returned as it
  // stands instead of going through Format.
  if (row.name == Name::kNone) return row.format;
  // For example, kInsert on a table named organizations gives models: unable to insert into
  // organizations.
  return Format(row.format, NameOf(t, row.name));
}

Error NewError(const TableDesc& t, Msg msg) { return Error(MessageText(t, msg)).WithStack(); }

Error WrapError(const TableDesc& t, Msg msg, const Error& cause) {
  return WrapText(MessageText(t, msg), cause);
}

Error WrapText(std::string_view text, const Error& cause) {
  // The %w keeps the cause wrapped, and the stack is recorded at this call, e.g. models: unable to
  // upsert organizations: followed by the cause's message.
  return Errorf("%s: %w", text, cause).WithStack();
}

}  // namespace rv::db
