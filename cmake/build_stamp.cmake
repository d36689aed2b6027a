# Writes the build stamp source OUT: "\n<date>@<time>\n<commit>\n<version>\n".
# Run at build time; the file is rewritten only when the commit or the
# version changed, so an unchanged checkout does not relink.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=8 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "00000000")
endif()
string(SUBSTRING "${commit}" 0 8 commit)
set(key "// stamp-key: ${commit} ${VERSION}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" old LIMIT_COUNT 1)
  if(old STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP when "%Y-%m-%d@%H:%M:%S" UTC)
file(WRITE "${OUT}.tmp" "${key}
namespace rv::formats {
extern const char kBuildStamp[];
const char kBuildStamp[] = \"\\n${when}\\n${commit}\\n${VERSION}\\n\";
}  // namespace rv::formats
")
file(RENAME "${OUT}.tmp" "${OUT}")
