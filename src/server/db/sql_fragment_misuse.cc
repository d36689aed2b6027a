// Compiled by the tests of CMakeLists.txt, not built into anything: with no
// macro it must compile; each MISUSE_* macro adds one use of a runtime text
// as SQL, which must not compile (the constructors are consteval).
#include <string>

#include "server/db/sql_fragment.h"

namespace {

int Use(rv::db::SqlFragment f) { return static_cast<int>(f.text().size()); }

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kConstant = "id = ?";
  int n = Use("id = ?") + Use(kConstant) + Use(rv::db::UnsafeRaw(std::string(argv[0])));
#ifdef MISUSE_POINTER
  const char* runtime = argc > 1 ? argv[1] : "id = ?";
  n += Use(runtime);
#endif
#ifdef MISUSE_C_STR
  const std::string input = argv[0];
  n += Use(input.c_str());
#endif
#ifdef MISUSE_COLUMN
  n += Use(rv::db::ColumnName(argv[0]));
#endif
  return n == 0 ? argc : 0;
}
