// The record layer's "models: " messages, one table for every table: each
// message names the table, its record type, its alias (the record type with
// a lower-case first letter), its query type or its list type, as the
// message's row says.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rv::db {

struct TableDesc;

// In the order of the operations: FindRec; Insert; Update; Upsert; Delete;
// RecExists (and Exists of a record); the query object's finishers; the
// list operations. kUpdateAllNoColumns serves both UpdateAll forms: an
// empty change map is refused before anything is sent.
enum class Msg {
  kSelect,
  kInsertNoRecord,
  kInsert,
  kUpdateNoWhitelist,
  kUpdateRow,
  kUpdateRowsAffected,
  kUpsertNoRecord,
  kUpsertNoUpdateList,
  kUpsertNoConflictList,
  kUpsert,
  kDeleteNoRecord,
  kDelete,
  kDeleteRowsAffected,
  kRecExists,
  kOne,
  kAll,
  kCount,
  kQueryExists,
  kQueryUpdateAll,
  kQueryUpdateAllRowsAffected,
  kQueryDeleteAllNoQuery,
  kQueryDeleteAll,
  kDeleteAllRowsAffected,  // query object and list
  kUpdateAllNoColumns,
  kSliceUpdateAll,
  kSliceUpdateAllRowsAffected,
  kSliceDeleteAll,
  kReloadAll,
};

// The message text with the table's names put in.
std::string MessageText(const TableDesc& t, Msg msg);
// The record layer's errors, made or wrapped, record the call stack where
// they were made (Error::Stack); the driver's no-rows error is passed on as
// it came, with none, so the not-found path costs no unwind.

// A new error with the message.
Error NewError(const TableDesc& t, Msg msg);
// The message, ": " and the cause's message; the cause stays retrievable.
Error WrapError(const TableDesc& t, Msg msg, const Error& cause);
// The same with a text of its own for a message (a step of an operation,
// a relation's loader).
Error WrapText(std::string_view text, const Error& cause);

}  // namespace rv::db
