// File-system cases of certificate loading: each test works in its own
// temporary folder.
#include "config/tls_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace rv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class CertLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.str() + "/";
    log_.info = [this](std::string_view m) { infos_.emplace_back(m); };
    log_.warn = [this](std::string_view m) { warns_.emplace_back(m); };
  }
  void TearDown() override {
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
  }

  // Creates a file under the temporary folder; its text is its name unless
  // given.
  void Write(const std::string& name, std::optional<std::string> text = std::nullopt) {
    std::ofstream(dir_ + name) << text.value_or(name);
  }
  void MkDir(const std::string& name) { ASSERT_EQ(::mkdir((dir_ + name).c_str(), 0755), 0); }
  void Symlink(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + name).c_str()), 0);
  }
  // Makes the temporary folder the working folder until the test ends.
  void EnterDir() {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }

  static std::vector<std::string> Paths(const std::vector<CertFile>& files) {
    std::vector<std::string> out;
    for (const CertFile& f : files) out.push_back(f.path);
    return out;
  }

  test_support::TempFolder folder_{"rv-certs"};
  std::string dir_;  // ends in "/"
  std::string old_cwd_;
  TlsLogSinks log_;
  std::vector<std::string> infos_;
  std::vector<std::string> warns_;
};

TEST_F(CertLoadTest, PathErrors) {
  MkDir("sub");
  Write("a.pem");
  struct Case {
    std::string path;
    std::string want_error;  // a part of the message
    bool want_warning;       // the read failure is also logged
  } cases[] = {
      {"", "wrong source format: ", false},
      {dir_, "wrong source format: " + dir_, false},
      {dir_ + "c*/a.pem", "wildcard is not supported in dir name: " + dir_ + "c*/a.pem", false},
      {dir_ + "*/*", "wildcard is not supported in dir name: ", false},
      {dir_ + "missing.pem", "open " + dir_ + "missing.pem: No such file or directory", true},
      {dir_ + "sub", "Is a directory", true},
      {dir_ + "nope/*.pem", "open " + dir_ + "nope/: No such file or directory", false},
      // No folder part: the empty folder cannot be listed.
      {"*.pem", "open : No such file or directory", false},
      {dir_ + "ca(*.pem", "invalid certificate pattern " + dir_ + "ca(*.pem: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    warns_.clear();
    auto got = LoadCertsByPath(c.path, log_);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error));
    if (c.want_warning) {
      EXPECT_THAT(warns_, ElementsAre("Error reading file " + c.path +
                                      "; error: " + got.error().Message()));
    } else {
      EXPECT_THAT(warns_, IsEmpty());
    }
  }
  EXPECT_THAT(infos_, IsEmpty());
}

TEST_F(CertLoadTest, SingleFileIsReadLiterally) {
  // Without "*" the name is not a pattern: "(" and "." stand for themselves.
  Write("ca(1).pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  Write("ca(1)Xpem");
  auto got = LoadCertFilesByPath(dir_ + "ca(1).pem", log_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].path, dir_ + "ca(1).pem");
  EXPECT_EQ((*got)[0].text, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_THAT(infos_, ElementsAre("added 1 ca certs from " + dir_ + "ca(1).pem"));
  EXPECT_THAT(warns_, IsEmpty());
}

TEST_F(CertLoadTest, PatternsSelectFilesInNameOrder) {
  for (const char* name : {"b.pem", "ca2.crt.bak", "a.crt", "ca1.crt", "caXcrt", "myca.crt",
                           "ca.pem", "c", "\xff.pem"}) {
    Write(name);
  }
  MkDir("ca3.crt");  // folders are never candidates
  MkDir("d.pem");
  struct Case {
    std::string pattern;
    std::vector<std::string> want;  // names, in order
  } cases[] = {
      {"*",
       {"a.crt", "b.pem", "c", "ca.pem", "ca1.crt", "ca2.crt.bak", "caXcrt", "myca.crt",
        "\xff.pem"}},
      // Unanchored: a longer name that contains a match is taken; "." of the
      // file part is expression syntax and matches any character.
      {"ca*.crt", {"ca1.crt", "ca2.crt.bak", "caXcrt"}},
      // A name that is not valid UTF-8 is matched byte by byte.
      {"*.pem", {"b.pem", "ca.pem", "\xff.pem"}},
      {"zz*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    infos_.clear();
    auto got = LoadCertFilesByPath(dir_ + c.pattern, log_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::string> want_paths;
    for (const std::string& name : c.want) want_paths.push_back(dir_ + name);
    EXPECT_THAT(Paths(*got), ElementsAreArray(want_paths));
    for (const CertFile& f : *got) EXPECT_EQ(dir_ + f.text, f.path);
    EXPECT_THAT(infos_, ElementsAre("added " + std::to_string(c.want.size()) + " ca certs from " +
                                    dir_ + c.pattern));
  }
  EXPECT_THAT(warns_, IsEmpty());
}

TEST_F(CertLoadTest, UnreadableEntriesAreSkippedWithAWarning) {
  Write("a.pem");
  Write("e.pem");
  MkDir("real-folder.pem");                    // not a candidate: no warning
  Symlink(dir_ + "nowhere", "b.pem");          // dangling
  Symlink(dir_ + "real-folder.pem", "c.pem");  // a link is judged as itself
  auto got = LoadCertsByPath(dir_ + "*.pem", log_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("a.pem", "e.pem"));
  ASSERT_EQ(warns_.size(), 2u);
  EXPECT_EQ(warns_[0], "Error reading file " + dir_ + "b.pem; error: open " + dir_ +
                           "b.pem: No such file or directory");
  EXPECT_THAT(warns_[1], HasSubstr("Error reading file " + dir_ + "c.pem; error: "));
  EXPECT_THAT(warns_[1], HasSubstr("Is a directory"));
  EXPECT_THAT(infos_, ElementsAre("added 2 ca certs from " + dir_ + "*.pem"));
}

// Patterns whose folder part is relative or holds expression characters
// load the files the folder part names.
TEST_F(CertLoadTest, FolderPartIsTakenAsWritten) {
  MkDir("certs");
  MkDir("ca+(old)");
  MkDir("other");
  MkDir("серты");
  Write("серты/ё.pem");
  Write("certs/a.pem");
  Write("certs/b.txt");
  Write("ca+(old)/x.pem");
  Write("top.pem");
  EnterDir();
  struct Case {
    std::string pattern;
    std::vector<std::string> want;  // paths, in order
  } cases[] = {
      {"./certs/*.pem", {"./certs/a.pem"}},
      {"certs/*.pem", {"certs/a.pem"}},
      {"other/../certs/*", {"other/../certs/a.pem", "other/../certs/b.txt"}},
      {".//certs/*.pem", {".//certs/a.pem"}},
      {"ca+(old)/*.pem", {"ca+(old)/x.pem"}},
      {"серты/*.pem", {"серты/ё.pem"}},
      {"./*.pem", {"./top.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = LoadCertFilesByPath(c.pattern, log_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(Paths(*got), ElementsAreArray(c.want));
  }
  // Without a folder part nothing is listed, even where matches exist.
  EXPECT_FALSE(LoadCertsByPath("*.pem", log_).has_value());
  EXPECT_THAT(warns_, IsEmpty());
}

}  // namespace
}  // namespace rv::config
