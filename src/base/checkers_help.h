// The warning-class help catalogue: help texts by warning-class name.
//
// The catalogue is embedded in the program as gzip-compressed UTF-8 JSON:
// one object whose members map a warning-class name (upper-case words joined
// by "_", with "." before each sub-class word, e.g. "NULL_DEREF.RETURN") to
// its help text. Help texts are markdown: paragraphs, heading lines that
// begin with "#", code spans, and lines "(INCLUDE <path>)" standing for an
// example source file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace rv::checkers {

using HelpMap = std::map<std::string, std::string, std::less<>>;

// The markup of the help texts, as regular expressions, for code that renders
// them. Nothing applies them yet.
inline constexpr std::string_view kHeadingPattern = R"(^\s*(#+)\s*(.+?)\s*$)";
inline constexpr std::string_view kIncludePattern = R"(^\(INCLUDE\s+(.+?)\)$)";
inline constexpr std::string_view kWarnAnchorPattern = R"(\(\s*TROVI_WARN_ANCHOR\s+[^\(\)]+\))";
inline constexpr std::string_view kWarnReferencePattern = R"(\(TROVI_WARN\s+([\w\._]+)\))";
inline constexpr std::string_view kLinkPattern = R"(\[(.*?)\]\([^)]*\))";
// Help texts may refer to these catalogues of weakness names by key; the
// value is the name of the resource that would hold it.
inline constexpr std::pair<std::string_view, std::string_view> kNameCatalogues[] = {
    {"cwe", "cwe-names-v4.13.json.gz"},
};

// Decodes a catalogue (gzip of the JSON object described above) into the
// process-wide help map. On failure writes "Cannot read checkers help <error>"
// to standard error and ends the process with status 1: it runs before the
// process logger exists.
void LoadHelp(std::string_view gzip_json);

// Decodes a catalogue without touching the process-wide map.
Result<HelpMap> DecodeHelp(std::string_view gzip_json);

// The help text of a warning class, or nothing for an unknown class or
// before start-up. The text stays valid until the process ends (or the next
// LoadHelp). Safe from any thread after start-up.
std::optional<std::string_view> Help(std::string_view warn_class);

// The number of warning classes in the help map.
size_t HelpCount();

// The embedded catalogue, still compressed.
std::string_view EmbeddedCatalogue();

}  // namespace rv::checkers

namespace rv::base {

// The base module's start-up step: decodes the embedded warning-class help
// catalogue into the process-wide help map. Called once, on the main thread,
// before anything looks a text up. A catalogue that does not decode ends the
// process.
void StartUp();

}  // namespace rv::base
