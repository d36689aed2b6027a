// A fresh folder for one test, removed with everything in it when the
// object goes. Made by mkdtemp under $TMPDIR ("/tmp" when unset or empty),
// so test programs running side by side, or the same program in two build
// trees, never share a file.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace rv::test_support {

class TempFolder {
 public:
  // The folder's name starts with the prefix (a hint for whoever finds one
  // left behind by a killed test).
  explicit TempFolder(std::string_view prefix = "rv-test") {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    // Absolute, so that a test may change its working folder meanwhile.
    std::string name =
        (std::filesystem::absolute(base) / (std::string(prefix) + "-XXXXXX")).lexically_normal();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    }
    path_ = std::move(name);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path below the folder (nothing is created there).
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace rv::test_support
