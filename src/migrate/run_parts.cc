#include "migrate/run_parts.h"

namespace rv::migrate {

Error AtStep(std::string_view step, Error e) {
  if (!(e.Is(ErrorKind::kConnectionLost) || IsKvNoSpace(e))) return e;
  return Errorf("%v: %w", step, std::move(e));
}

Result<std::optional<RelationRow>> NextRelationRow(sql::Rows& rows) {
  if (!RV_TRY(rows.Next())) return std::nullopt;
  RelationRow row;
  row.first = RV_TRY(sql::ScanTextArray(rows, 0));
  row.second = RV_TRY(sql::ScanTextArray(rows, 1));
  return row;
}

}  // namespace rv::migrate
