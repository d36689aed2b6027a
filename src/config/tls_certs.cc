#include "config/tls_certs.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/io.h"
#include "base/logger.h"

namespace rv::config {
namespace {

void Log(const TlsLogSink& sink, const std::string& message) {
  if (sink) sink(message);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto reader = RV_TRY(OpenFileReader(path));
  return ReadAll(*reader);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names of the folder's entries that are not folders themselves (a link
// counts as what it is, not as its target), in byte order.
Result<std::vector<std::string>> ListNonFolders(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return Fail(Errorf("open %s: %s", folder, std::strerror(errno)));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return Fail(Errorf("readdirent %s: %s", folder, std::strerror(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      // An entry that vanished since the listing is kept: reading it fails
      // and is reported like any other unreadable file.
      is_folder = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    if (!is_folder) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The pattern as a regular expression: the folder part literally, the file
// part as expression syntax with each "*" standing for ".*".
std::string PatternExpression(std::string_view folder, std::string_view file) {
  std::string expr = RE2::QuoteMeta(folder);
  for (char c : file) {
    if (c == '*') {
      expr += ".*";
    } else {
      expr += c;
    }
  }
  return expr;
}

}  // namespace

void TlsStderrSink(std::string_view message) {
  (void)WriteLine(STDERR_FILENO, message);  // best effort: a sink has no one to tell
}

Result<std::vector<CertFile>> LoadCertFilesByPath(std::string_view path, const TlsLogSinks& log) {
  const size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = path.substr(folder.size());
  if (file.empty()) return Fail(Errorf("wrong source format: %v", path));
  if (folder.find('*') != std::string_view::npos) {
    return Fail(Errorf("wildcard is not supported in dir name: %v", path));
  }

  std::vector<CertFile> loaded;
  if (file.find('*') == std::string_view::npos) {
    std::string file_path(path);
    auto text = ReadWholeFile(file_path);
    if (!text) {
      Log(log.warn,
          TrovirLogger::Message("Error reading file %v; error: %v", file_path, text.error()));
      return Fail(std::move(text).error());
    }
    loaded.push_back({std::move(file_path), *std::move(text)});
  } else {
    RE2::Options options;
    options.set_log_errors(false);
    // File names are bytes: in UTF-8 mode "." would not match a byte of a
    // name that is not valid UTF-8, and "*" would miss such files.
    options.set_encoding(RE2::Options::EncodingLatin1);
    const RE2 expr(PatternExpression(folder, file), options);
    if (!expr.ok()) {
      return Fail(Errorf("invalid certificate pattern %v: %v", path, expr.error()));
    }
    const std::string folder_path(folder);
    const auto names = RV_TRY(ListNonFolders(folder_path));
    for (const std::string& name : names) {
      // The folder part as written, so that the literal folder part of the
      // expression matches it (a cleaned "./certs/" would lose its "./").
      std::string file_path = folder_path + name;
      if (!RE2::PartialMatch(file_path, expr)) continue;
      auto text = ReadWholeFile(file_path);
      if (!text) {
        Log(log.warn,
            TrovirLogger::Message("Error reading file %v; error: %v", file_path, text.error()));
        continue;
      }
      loaded.push_back({std::move(file_path), *std::move(text)});
    }
  }
  Log(log.info, TrovirLogger::Message("added %v ca certs from %v", loaded.size(), path));
  return loaded;
}

Result<std::vector<std::string>> LoadCertsByPath(std::string_view path, const TlsLogSinks& log) {
  auto files = RV_TRY(LoadCertFilesByPath(path, log));
  std::vector<std::string> texts;
  texts.reserve(files.size());
  for (CertFile& f : files) texts.push_back(std::move(f.text));
  return texts;
}

}  // namespace rv::config
