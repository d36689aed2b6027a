/*
 * Gives a run its held store folder as /proc/self/fd names and words those names back into texts
 * and errors for the user. It also holds small checks on paths, the naming of a failed step's
 * error and the reading of relation query rows. HeldFolder::Of builds the names once; Shown then
 * undoes them, the store's name first and then the parent's.
 */
#include "migrate/run_parts.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

namespace rv::migrate {

Error AtStep(std::string_view step, Error e) {
  // Only a lost connection or a full disk gets the step's name; every other error is returned as
  // it came.
  if (!(e.Is(ErrorKind::kConnectionLost) || IsKvNoSpace(e))) return e;
  return Errorf("%v: %w", step, std::move(e));
}

namespace {

std::string DescriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Each whole `name` in `text` (not the start of a longer number) as `shown`.
std::string Replaced(std::string_view text, const std::string& name, const std::string& shown) {
  if (name.empty()) return std::string(text);
  std::string out;
  size_t from = 0;
  // A match followed by a digit is skipped, so the name "/proc/self/fd/3" leaves
  // "/proc/self/fd/31" as it is. After a replacement `at` is set to end-1, so the next search
  // starts at end and never looks inside the replaced text.
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) continue;
    out.append(text.substr(from, at - from));
    out.append(shown);
    from = end;
    at = end - 1;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

HeldFolder HeldFolder::Of(const FolderLock* lock, const std::string& given,
                          const std::string& real) {
  const int folder = lock != nullptr ? lock->FolderDescriptor() : -1;
  if (folder < 0) return HeldFolder(given, real, given);
  const std::filesystem::path resolved(real);
  // Opened from the held descriptor, so this is the folder's parent now, whatever the path says.
  UniqueFd parent(::openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The folder's name as the kernel knows it now, else as resolved.
  std::string name = resolved.filename().string();
  char link[PATH_MAX];
  const ssize_t n = ::readlink(DescriptorName(folder).c_str(), link, sizeof link);
  // n equal to the buffer size may mean a cut-off link, so the resolved name is kept then.
  if (n > 0 && static_cast<size_t>(n) < sizeof link) {
    const std::filesystem::path now(std::string(link, static_cast<size_t>(n)));
    if (now.is_absolute() && !now.filename().empty()) name = now.filename().string();
  }
  // Without the parent, what is beside the folder goes by its path.
  if (!parent.Valid() || name.empty() || name == "." || name == "..")
    return HeldFolder(DescriptorName(folder), real, given);
  HeldFolder held(DescriptorName(folder), DescriptorName(parent.Get()) + "/" + name, given);
  held.parent_ = std::move(parent);
  // With no parent part, as for a `real` of "store", the parent is worded as ".".
  held.parent_shown_ = resolved.has_parent_path() ? resolved.parent_path().string() : ".";
  return held;
}

std::string HeldFolder::Shown(std::string_view text) const {
  std::string shown = Replaced(text, store_, given_);
  if (!parent_.Valid()) return shown;
  return Replaced(shown, DescriptorName(parent_.Get()), parent_shown_);
}

Error HeldFolder::Shown(const Error& error) const {
  Error shown(Shown(error.Message()), error.Kind());
  if (!error.Parts().empty()) {
    std::vector<Error> parts;
    for (const Error& part : error.Parts()) parts.push_back(Shown(part));
    // Join builds a new error from the worded parts, so the kind is set again on it.
    shown = Error::Join(std::move(parts));
    shown.WithKind(error.Kind());
  }
  shown.WithCode(error.Code());
  if (error.Cause() != nullptr) shown.WithCause(Shown(*error.Cause()));
  return shown;
}

bool NothingAt(const std::string& path) {
  struct stat st;
  // Any other failure of stat, such as no permission, counts as something being there.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool IsReadOnlyFolder(const std::string& path) { return ::access(path.c_str(), W_OK) != 0; }

Result<std::optional<RelationRow>> NextRelationRow(sql::Rows& rows) {
  // Next returning false means the last row was read, so the result is an empty optional.
  if (!RV_TRY(rows.Next())) return std::nullopt;
  RelationRow row;
  row.first = RV_TRY(sql::ScanTextArray(rows, 0));
  row.second = RV_TRY(sql::ScanTextArray(rows, 1));
  return row;
}

}  // namespace rv::migrate
