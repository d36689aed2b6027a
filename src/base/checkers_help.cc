/*
 * Turns the gzip-compressed JSON catalogue into a map from warning-class name to help text, kept
 * in one function-local static map. StartUp passes the embedded bytes to LoadHelp, which decodes
 * them with DecodeHelp (gunzip, then ParseJson) and ends the process on failure. Help and
 * HelpCount only read the map afterwards.
 */
#include "base/checkers_help.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/gzip_buffer.h"
#include "base/io.h"

namespace rv::checkers {

// Generated at build time from checkers_help.json.
extern const unsigned char kEmbeddedHelpGz[];
extern const std::size_t kEmbeddedHelpGzSize;

namespace {

// Filled at start-up on the main thread and read-only afterwards.
HelpMap& HelpTexts() {
  // Built on first call, so a lookup before LoadHelp sees an empty map.
  static HelpMap help;
  return help;
}

Result<HelpMap> ParseJson(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("checkers help: %s", e.what()));
  }
  if (!doc.is_object()) return Fail(Error("checkers help: not a JSON object"));
  HelpMap out;
  // Keys of one JSON object are distinct, so emplace never meets a name already there; each text
  // is moved out of the parsed document.
  for (auto& [name, help] : doc.items()) {
    if (!help.is_string()) return Fail(Errorf("checkers help: help of %q is not a text", name));
    out.emplace(name, std::move(help.get_ref<std::string&>()));
  }
  return out;
}

}  // namespace

Result<HelpMap> DecodeHelp(std::string_view gzip_json) {
  const std::string json = RV_TRY(GUnzipData(gzip_json));
  return ParseJson(json);
}

void LoadHelp(std::string_view gzip_json) {
  auto help = DecodeHelp(gzip_json);
  if (!help) Die(Format("Cannot read checkers help %v", help.error()), 1);
  // Replaces the whole map, so views that Help returned before this point dangle.
  HelpTexts() = *std::move(help);
}

std::optional<std::string_view> Help(std::string_view warn_class) {
  const HelpMap& help = HelpTexts();
  if (auto it = help.find(warn_class); it != help.end()) return it->second;
  return std::nullopt;
}

size_t HelpCount() { return HelpTexts().size(); }

std::string_view EmbeddedCatalogue() {
  return std::string_view(reinterpret_cast<const char*>(kEmbeddedHelpGz), kEmbeddedHelpGzSize);
}

}  // namespace rv::checkers

namespace rv::base {

void StartUp() { checkers::LoadHelp(checkers::EmbeddedCatalogue()); }

}  // namespace rv::base
