// For the tests that run every described table against the fixture: rows
// made from a table's description alone, and field values as text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/format.h"
#include "base/time.h"
#include "server/db/record.h"
#include "sql/executor.h"

namespace rv::test_support {

// Fills a field with a non-zero value of its kind. Records filled with
// different seeds differ in every text and number.
inline void FillField(const db::FieldRef& field, std::string_view column, int seed = 0) {
  std::visit(
      [&](auto* p) {
        using V = std::remove_cvref_t<decltype(*p)>;
        if constexpr (std::is_same_v<V, std::string>) {
          // UUID-shaped, since some text columns are uuid in the fixture;
          // distinct per column and seed.
          *p = Format("%08x-0000-4000-8000-%012x",
                      static_cast<uint32_t>(std::hash<std::string_view>{}(column)), seed);
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, int16_t>) {
          *p = static_cast<V>(3 + seed);
        } else if constexpr (std::is_same_v<V, bool>) {
          *p = true;
        } else if constexpr (std::is_same_v<V, Time>) {
          *p = ParseRFC3339("2024-03-01T10:20:30Z").value();
        } else if constexpr (std::is_same_v<V, db::Json>) {
          *p = db::Json{"{}"};
        }
      },
      field);
}

// A field's value as its statement parameter's text; nothing for NULL.
inline std::optional<std::string> Text(const db::TableDesc& t, const void* rec, int column) {
  return sql::ParamText(db::FieldParam(db::ReadField(t, rec, column)).value());
}
inline std::optional<std::string> Text(const db::TableDesc& t, const void* rec,
                                       std::string_view column) {
  return Text(t, rec, db::ColumnIndex(t, column).value());
}

// A new record of the table with its required columns filled.
inline std::shared_ptr<void> NewRow(const db::TableDesc& t, int seed = 0) {
  std::shared_ptr<void> rec = t.make();
  for (int c : t.required) FillField(t.field(rec.get(), c), t.columns[c].name, seed);
  return rec;
}

}  // namespace rv::test_support
