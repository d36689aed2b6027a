// Reading whole results in tests of SQL drivers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sql/executor.h"

namespace rv::test_support {

// One row's cells; nothing is NULL.
using Cells = std::vector<std::optional<std::string>>;

// Every row left, or the first failure.
inline Result<std::vector<Cells>> ReadAll(sql::Rows& rows) {
  std::vector<Cells> out;
  while (RV_TRY(rows.Next())) {
    Cells row;
    for (int i = 0; i < rows.ColumnCount(); ++i) {
      const auto cell = rows.Column(i);
      row.push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
    }
    out.push_back(std::move(row));
  }
  return out;
}

inline Result<std::vector<Cells>> QueryAll(sql::Executor& db, std::string_view query,
                                           std::span<const sql::Value> args = {}) {
  auto rows = RV_TRY(db.Query(Context::Background(), query, args));
  return ReadAll(*rows);
}

}  // namespace rv::test_support
