/*
 * Splits a build stamp into date, commit and version lines and builds the product texts from them.
 * DecodeVersion decodes kBuildStamp into file-level statics that BuildVersion and BuildAbout
 * return. Until it runs, those hold empty strings. No lock guards them, so the single start-up
 * call must come before any reader.
 */
#include "formats/version.h"

#include "base/format.h"

namespace rv::formats {

extern const char kBuildStamp[];

namespace {
bool decoded = false;
VersionInfo build_version;
About build_about;
}  // namespace

VersionInfo DecodeStamp(std::string_view stamp) {
  // Only carriage returns and line feeds are trimmed, and only at the ends. An inner "d\r\nc"
  // keeps "d\r".
  auto trim = [](char c) { return c == '\r' || c == '\n'; };
  while (!stamp.empty() && trim(stamp.front())) stamp.remove_prefix(1);
  while (!stamp.empty() && trim(stamp.back())) stamp.remove_suffix(1);
  std::string_view lines[3];
  size_t count = 0;
  // At most three lines are taken, and anything after the third line feed is dropped. "d\nc" stops
  // at count 2.
  while (count < 3) {
    const size_t nl = stamp.find('\n');
    lines[count++] = stamp.substr(0, nl);
    if (nl == std::string_view::npos) break;
    stamp.remove_prefix(nl + 1);
  }
  VersionInfo info;
  info.date = lines[0];
  info.commit = lines[1];
  // Only a missing third line gives "DEVELOPMENT"; an empty third line gives an empty version.
  info.version = count >= 3 ? std::string(lines[2]) : "DEVELOPMENT";
  return info;
}

About MakeAbout(const VersionInfo& info) {
  return About{
      .name = "Trovi History Server",
      .copyright = "Copyright (C) The Trovi History Server authors. All rights reserved.",
      .version = Format("%v, {{date}}: %v, {{backend}}: %v", info.version, info.date, info.commit),
  };
}

void DecodeVersion() {
  if (decoded) return;
  build_version = DecodeStamp(kBuildStamp);
  decoded = true;
  build_about = MakeAbout(build_version);
}

const VersionInfo& BuildVersion() { return build_version; }
const About& BuildAbout() { return build_about; }

std::string CommandLineVersion(const VersionInfo& info) {
  return info.version + "." + info.date + "." + info.commit;
}

}  // namespace rv::formats
