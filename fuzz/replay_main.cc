// The entry point of a fuzz target in the normal build: feeds every file of
// the folders (or the files) named on the command line to the target once,
// so that the seed corpus and the saved regressions stay tested without a
// fuzzing compiler. A folder that does not exist is skipped (a target may
// have no regressions yet); finding no input at all fails, so that a wrong
// path cannot make the test pass vacuously. A finding aborts the process.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The regular files of a folder in name order, dot files (.gitkeep) left out.
std::vector<fs::path> FilesOf(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && !e.path().filename().string().starts_with('.'))
      files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool RunFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exactly sized copy, as the fuzzer hands it over, so that a sanitizer
  // build sees a read past the end.
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  std::fprintf(stderr, "replaying %s\n", path.c_str());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const fs::path& file : FilesOf(arg)) {
        if (!RunFile(file)) return 1;
        ++count;
      }
    } else if (fs::exists(arg, ec)) {
      if (!RunFile(arg)) return 1;
      ++count;
    } else {
      std::fprintf(stderr, "skipping %s: no such file or folder\n", argv[i]);
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::fprintf(stderr, "replayed %zu inputs\n", count);
  return 0;
}
