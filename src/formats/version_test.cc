/*
 * Pins how DecodeStamp trims, splits and fills lines. It checks the exact texts CommandLineVersion
 * and MakeAbout produce. It also checks that the program's own stamp decodes and that a second
 * DecodeVersion call changes nothing.
 */
#include "formats/version.h"

#include <gtest/gtest.h>

namespace rv::formats {
namespace {

TEST(VersionTest, DecodesStamps) {
  struct Case {
    const char* stamp;
    VersionInfo want;
  } cases[] = {
      {"\n2024-05-06@07:08:09\n0a1b2c3d\ndevel\n", {"2024-05-06@07:08:09", "0a1b2c3d", "devel"}},
      {"2024-05-06@07:08:09\n0a1b2c3d", {"2024-05-06@07:08:09", "0a1b2c3d", "DEVELOPMENT"}},
      {"d\nc\n1.2.3\nextra\nmore", {"d", "c", "1.2.3"}},
      {"\r\n\n\nd\r\nc\r\nv\r\n", {"d\r", "c\r", "v"}},
      {"d\n\nv", {"d", "", "v"}},
      {"only", {"only", "", "DEVELOPMENT"}},
      {"", {"", "", "DEVELOPMENT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    const VersionInfo got = DecodeStamp(c.stamp);
    EXPECT_EQ(got.date, c.want.date);
    EXPECT_EQ(got.commit, c.want.commit);
    EXPECT_EQ(got.version, c.want.version);
  }
}

TEST(VersionTest, TextsKeepTheirLiteralMarkers) {
  const VersionInfo info = DecodeStamp("\n2024-05-06@07:08:09\n0a1b2c3d\ndevel\n");
  EXPECT_EQ(CommandLineVersion(info), "devel.2024-05-06@07:08:09.0a1b2c3d");
  const About about = MakeAbout(info);
  EXPECT_EQ(about.name, "Trovi History Server");
  EXPECT_EQ(about.version, "devel, {{date}}: 2024-05-06@07:08:09, {{backend}}: 0a1b2c3d");
}

TEST(VersionTest, TheProgramsOwnStampDecodesOnce) {
  DecodeVersion();
  const VersionInfo first = BuildVersion();
  // A date of "YYYY-MM-DD@HH:MM:SS" is 19 characters with '@' at index 10.
  EXPECT_EQ(first.date.size(), 19u);
  EXPECT_EQ(first.date[10], '@');
  EXPECT_EQ(first.commit.size(), 8u);
  EXPECT_FALSE(first.version.empty());
  DecodeVersion();
  EXPECT_EQ(BuildVersion().date, first.date);
  // The About version text must begin with the version line itself.
  EXPECT_EQ(BuildAbout().version.find(first.version), 0u);
}

}  // namespace
}  // namespace rv::formats
