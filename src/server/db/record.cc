#include "server/db/record.h"

#include <cassert>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace rv::db {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;

// The alternative of each kind, non-null and nullable.
template <typename T>
constexpr bool Holds(ValueKind kind, bool nullable) {
  using V = std::remove_pointer_t<T>;
  switch (kind) {
    case ValueKind::kText:
      return nullable ? std::is_same_v<V, std::optional<std::string>>
                      : std::is_same_v<V, std::string>;
    case ValueKind::kInt16:
      return nullable ? std::is_same_v<V, std::optional<int16_t>> : std::is_same_v<V, int16_t>;
    case ValueKind::kInt64:
      return nullable ? std::is_same_v<V, std::optional<int64_t>> : std::is_same_v<V, int64_t>;
    case ValueKind::kBool:
      return nullable ? std::is_same_v<V, std::optional<bool>> : std::is_same_v<V, bool>;
    case ValueKind::kTime:
      return nullable ? std::is_same_v<V, std::optional<Time>> : std::is_same_v<V, Time>;
    case ValueKind::kJson:
      return nullable ? std::is_same_v<V, std::optional<Json>> : std::is_same_v<V, Json>;
    case ValueKind::kTextArray: return std::is_same_v<V, std::optional<std::vector<std::string>>>;
  }
  return false;
}

bool IsZeroValue(const std::string& v) { return v.empty(); }
bool IsZeroValue(int16_t v) { return v == 0; }
bool IsZeroValue(int64_t v) { return v == 0; }
bool IsZeroValue(bool v) { return !v; }
bool IsZeroValue(const Time& v) { return v.IsZero(); }
bool IsZeroValue(const Json& v) { return v.text.empty(); }

Result<sql::Value> Param(const std::string& v) { return sql::Value(v); }
Result<sql::Value> Param(int16_t v) { return sql::Value(int64_t{v}); }
Result<sql::Value> Param(int64_t v) { return sql::Value(v); }
Result<sql::Value> Param(bool v) { return sql::Value(v); }
Result<sql::Value> Param(const Time& v) {
  return sql::Value(RV_TRY(FormatRFC3339(v, Fraction::kTrimmed)));
}
Result<sql::Value> Param(const Json& v) {
  if (!nlohmann::json::accept(v.text)) {
    return Fail(Errorf("json: invalid document %q", v.text));
  }
  return sql::Value(v.text);
}

Error ScanError(int index, std::string_view text, std::string_view type) {
  return Errorf("sql: Scan error on column index %d: converting %q to %s", index, text, type);
}

Result<void> Scan(std::string* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanText(rows, i));
  return {};
}
Result<void> Scan(std::optional<std::string>* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanOptionalText(rows, i));
  return {};
}
Result<void> Scan(int64_t* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanInt64(rows, i));
  return {};
}
Result<void> Scan(int16_t* f, const sql::Rows& rows, int i) {
  const int64_t v = RV_TRY(sql::ScanInt64(rows, i));
  if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()) {
    return Fail(ScanError(i, *rows.Column(i), "int16"));
  }
  *f = static_cast<int16_t>(v);
  return {};
}
Result<void> Scan(bool* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanBool(rows, i));
  return {};
}
Result<void> Scan(Time* f, const sql::Rows& rows, int i) {
  auto t = RV_TRY(sql::ScanOptionalTime(rows, i));
  if (!t) {
    return Fail(Errorf(
        "sql: Scan error on column index %d: converting NULL to time.Time is unsupported", i));
  }
  *f = *t;
  return {};
}
Result<void> Scan(Json* f, const sql::Rows& rows, int i) {
  const auto text = rows.Column(i);
  if (!text) return Fail(Error("incompatible type for json"));
  f->text = std::string(*text);
  return {};
}
Result<void> Scan(std::optional<std::vector<std::string>>* f, const sql::Rows& rows, int i) {
  *f = RV_TRY(sql::ScanTextArray(rows, i));
  return {};
}
// The nullable forms other than text: NULL is absent, else the plain read.
template <typename T>
Result<void> Scan(std::optional<T>* f, const sql::Rows& rows, int i) {
  if (!rows.Column(i)) {
    f->reset();
    return {};
  }
  T v{};
  RV_TRY(Scan(&v, rows, i));
  *f = std::move(v);
  return {};
}

}  // namespace

bool FieldMatches(const FieldRef& field, ValueKind kind, bool nullable) {
  return std::visit([&](auto* p) { return Holds<decltype(p)>(kind, nullable); }, field);
}

bool IsZero(const FieldRef& field) {
  return std::visit(
      [](auto* p) {
        using V = std::remove_cvref_t<decltype(*p)>;
        if constexpr (kIsOptional<V>) {
          return !p->has_value();
        } else {
          return IsZeroValue(*p);
        }
      },
      field);
}

Result<sql::Value> FieldParam(const FieldRef& field) {
  return std::visit(Overloaded{
                        [](std::optional<std::vector<std::string>>* p) -> Result<sql::Value> {
                          if (!p->has_value()) return sql::Value{};
                          return sql::Value(sql::TextArrayParam(**p));
                        },
                        [](std::optional<Json>* p) -> Result<sql::Value> {
                          // A nullable document is sent as it is.
                          if (!p->has_value()) return sql::Value{};
                          return sql::Value((*p)->text);
                        },
                        [](auto* p) -> Result<sql::Value> {
                          using V = std::remove_cvref_t<decltype(*p)>;
                          if constexpr (kIsOptional<V>) {
                            if (!p->has_value()) return sql::Value{};
                            return Param(**p);
                          } else {
                            return Param(*p);
                          }
                        },
                    },
                    field);
}

Result<void> ScanField(const FieldRef& field, const sql::Rows& rows, int index) {
  return std::visit([&](auto* p) { return Scan(p, rows, index); }, field);
}

std::optional<int> ColumnIndex(const TableDesc& t, std::string_view name) {
  assert(t.state->prepared);
  const auto& mapping = t.state->column_mapping;
  auto it = mapping.find(name);
  if (it == mapping.end()) return std::nullopt;
  return it->second;
}

Result<void> CheckColumns(const TableDesc& t, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (!ColumnIndex(t, name)) return Fail(Errorf("unknown column %q", name));
  }
  return {};
}

void PrepareTable(const TableDesc& t) {
  TableState& s = *t.state;
  s.column_mapping.clear();
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    s.column_mapping.emplace(std::string(t.columns[i].name), i);
  }
  s.key_mapping.clear();
  for (int k : t.keys) s.key_mapping.push_back(s.column_mapping.at(std::string(t.columns[k].name)));
  s.insert_cache.Clear();
  s.update_cache.Clear();
  s.upsert_cache.Clear();
  for (auto& list : s.hooks.lists) list.clear();
  s.prepared = true;
}

}  // namespace rv::db
