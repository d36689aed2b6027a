#include "support/fake_executor.h"

#include "base/format.h"

namespace rv::test_support {
namespace {

class TableRows final : public sql::Rows {
 public:
  explicit TableRows(FakeExecutor::Table table) : table_(std::move(table)) {}
  Result<bool> Next() override {
    if (closed_ || next_ >= table_.size()) return false;
    current_ = next_++;
    return true;
  }
  int ColumnCount() const override {
    return table_.empty() ? 0 : static_cast<int>(table_.front().size());
  }
  std::optional<std::string_view> Column(int index) const override {
    const auto& cell = table_.at(current_).at(index);
    if (!cell) return std::nullopt;
    return std::string_view(*cell);
  }
  void Close() override { closed_ = true; }

 private:
  FakeExecutor::Table table_;
  size_t next_ = 0, current_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<sql::Rows>> FakeExecutor::Query(const Context&, std::string_view query,
                                                       std::span<const sql::Value> args) {
  Call call{std::string(query), {}};
  for (const sql::Value& v : args) call.args.push_back(sql::ParamText(v));
  calls_.push_back(std::move(call));
  auto it = answers_.find(query);
  if (it == answers_.end()) return Fail(Errorf("fake executor: no answer for %q", query));
  if (!it->second) return Fail(it->second.error());
  return std::unique_ptr<sql::Rows>(std::make_unique<TableRows>(*it->second));
}

Result<int64_t> FakeExecutor::Exec(const Context& ctx, std::string_view query,
                                   std::span<const sql::Value> args) {
  auto rows = RV_TRY(Query(ctx, query, args));
  int64_t n = 0;
  while (RV_TRY(rows->Next())) ++n;
  return n;
}

}  // namespace rv::test_support
