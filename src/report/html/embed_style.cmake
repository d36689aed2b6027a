# Writes OUTPUT, a C++ source defining rv::report::kStyleText: the whole
# style text of the report page (two style elements). SHEETS lists the
# published sheets separated by "|", in page order; OWN_RULES is the page's
# own rule file. Of the sheets only the licence headers ("/*! ... */") of
# their comments stay; trailing blanks and empty lines are dropped, so every
# declaration keeps a line of its own.
# Run at build time: cmake -DSHEETS=a|b -DOWN_RULES=... -DOUTPUT=... -P embed_style.cmake
string(REPLACE "|" ";" sheets "${SHEETS}")
set(text "<style>\n")
foreach(sheet IN LISTS sheets)
  file(READ "${sheet}" css)
  # A comment that does not open with "/*!": "/*", then a first character
  # other than "!" (or a run of stars), then up to the first "*/".
  string(REGEX REPLACE "/\\*([^!*][^*]*\\*+|\\*+)([^/*][^*]*\\*+)*/" "" css "${css}")
  string(REGEX REPLACE "[ \t\r]+\n" "\n" css "${css}")
  string(REGEX REPLACE "\n\n+" "\n" css "${css}")
  string(REGEX REPLACE "^\n+" "" css "${css}")
  string(REGEX REPLACE "\n+$" "" css "${css}")
  string(APPEND css "\n")
  string(APPEND text "${css}")
endforeach()
file(READ "${OWN_RULES}" own)
string(REGEX REPLACE "\n+$" "" own "${own}")
string(APPEND text "\n        </style><style>\n        \n" "${own}" "\n</style>")

set(delim "rvstyle")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the style text holds the raw-string delimiter ${delim}")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from the report's style sheets; do not edit.
#include <string_view>

namespace rv::report {
extern const std::string_view kStyleText;
const std::string_view kStyleText = R\"${delim}(${text})${delim}\";
}  // namespace rv::report
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
