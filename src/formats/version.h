// The build stamp and the version texts made from it.
#pragma once

#include <string>
#include <string_view>

namespace rv::formats {

// The three lines of a build stamp: "YYYY-MM-DD@HH:MM:SS", the short commit
// and the version ("DEVELOPMENT" when the stamp has no version line).
struct VersionInfo {
  std::string date;
  std::string commit;
  std::string version;
};

// Product identification; JSON keys "name", "copyright", "version".
struct About {
  std::string name;
  std::string copyright;
  std::string version;
};

// Decodes a stamp: carriage returns and line feeds are trimmed at both ends,
// the rest is split at line feeds; lines after the third are ignored and
// missing ones are empty.
VersionInfo DecodeStamp(std::string_view stamp);
About MakeAbout(const VersionInfo& info);

// Decodes the stamp written into this program on the first call; later
// calls change nothing. Called from one thread, at start-up.
void DecodeVersion();
const VersionInfo& BuildVersion();
const About& BuildAbout();

// "version.date.commit", the version shown by the command line.
std::string CommandLineVersion(const VersionInfo& info);

}  // namespace rv::formats
