// For the tests of the table descriptions: the statements the record
// layer's operations write for a table, and column lists as text.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "server/db/columns.h"
#include "server/db/ops.h"
#include "server/db/record.h"
#include "server/db/statements.h"
#include "support/fake_executor.h"

namespace rv::test_support {

// The names of the columns, blank-separated.
inline std::string Joined(const db::TableDesc& t, std::span<const int> columns) {
  std::string out;
  for (int c : columns) {
    if (!out.empty()) out += ' ';
    out += t.columns[c].name;
  }
  return out;
}

// Every column of the table, in table order.
inline std::vector<int> AllColumns(const db::TableDesc& t) {
  std::vector<int> all(t.columns.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  return all;
}

// The statements of the inferred column selection (kind 1) for a record.
inline std::string InferredInsert(const db::TableDesc& t, const void* record) {
  const db::InsertSets sets =
      db::InsertColumns(t, db::ColumnChoice::Infer(), db::NonZeroDefaulted(t, record));
  return db::InsertStatement(t, sets.insert, sets.returned);
}

inline std::string InferredUpdate(const db::TableDesc& t) {
  return db::UpdateStatement(t, db::UpdateColumns(t, db::ColumnChoice::Infer()));
}

// The statement Upsert sends for the record, both selections inferred and
// no options. The fake executor has no answer for it, so the call fails
// once the statement is sent.
inline std::string SentUpsert(const db::TableDesc& t, void* record, bool update_on_conflict,
                              std::vector<std::string> conflict = {}) {
  FakeExecutor fake;
  auto r = db::UpsertRecord(t, Context::Background(), fake, record, update_on_conflict, conflict,
                            db::ColumnChoice::Infer(), db::ColumnChoice::Infer(), {});
  EXPECT_FALSE(r);
  EXPECT_EQ(fake.Calls().size(), 1u) << t.table;
  return fake.Calls().empty() ? std::string() : fake.Calls().back().query;
}

}  // namespace rv::test_support
