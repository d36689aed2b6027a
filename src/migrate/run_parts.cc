#include "migrate/run_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace rv::migrate {

Error AtStep(std::string_view step, Error e) {
  if (!(e.Is(ErrorKind::kConnectionLost) || IsKvNoSpace(e))) return e;
  return Errorf("%v: %w", step, std::move(e));
}

bool NothingAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool IsReadOnlyFolder(const std::string& path) { return ::access(path.c_str(), W_OK) != 0; }

Result<std::optional<RelationRow>> NextRelationRow(sql::Rows& rows) {
  if (!RV_TRY(rows.Next())) return std::nullopt;
  RelationRow row;
  row.first = RV_TRY(sql::ScanTextArray(rows, 0));
  row.second = RV_TRY(sql::ScanTextArray(rows, 1));
  return row;
}

}  // namespace rv::migrate
