#include "sql/executor.h"

#include <charconv>

#include "base/format.h"

namespace rv::sql {

std::optional<std::string> ParamText(const Value& value) {
  struct Visitor {
    std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
    std::optional<std::string> operator()(int64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(uint64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(double v) const {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

template <typename T>
Result<T> ScanNumber(const Rows& rows, int index, const char* type) {
  const auto text = rows.Column(index);
  if (!text)
    return Fail(Errorf("sql: Scan error on column index %d: converting NULL to %s is unsupported",
                       index, type));
  T v{};
  const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size())
    return Fail(
        Errorf("sql: Scan error on column index %d: converting %q to %s", index, *text, type));
  return v;
}

}  // namespace

Result<uint64_t> ScanUint64(const Rows& rows, int index) {
  return ScanNumber<uint64_t>(rows, index, "uint64");
}

Result<int64_t> ScanInt64(const Rows& rows, int index) {
  return ScanNumber<int64_t>(rows, index, "int64");
}

Result<std::string> ScanText(const Rows& rows, int index) {
  const auto text = rows.Column(index);
  if (!text)
    return Fail(Errorf(
        "sql: Scan error on column index %d: converting NULL to string is unsupported", index));
  return std::string(*text);
}

}  // namespace rv::sql
