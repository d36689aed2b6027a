# Compresses INPUT with gzip (no file name, no time stamp in the header, so
# the output depends on the input alone) and writes OUTPUT, a C++ source
# defining NAMESPACE::SYMBOL (the bytes) and NAMESPACE::SYMBOL##Size.
# Run at build time: cmake -DGZIP=... -DINPUT=... -DOUTPUT=... -DNAMESPACE=...
# -DSYMBOL=... -P embed_gzip.cmake
execute_process(
  COMMAND "${GZIP}" -n -c "${INPUT}"
  OUTPUT_FILE "${OUTPUT}.gz"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${INPUT} failed: ${rc}")
endif()
file(READ "${OUTPUT}.gz" hex HEX)
file(SIZE "${OUTPUT}.gz" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
alignas(16) const unsigned char ${SYMBOL}[] = {
${bytes}
};
const std::size_t ${SYMBOL}Size = ${size};
}  // namespace ${NAMESPACE}
")
file(REMOVE "${OUTPUT}.gz")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
