// The HTML report of replicate and modify, and the render command, run as
// the user runs them: on review files and against the fake history server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "base/gzip.h"
#include "e2e/review_fixtures.h"
#include "e2e/run_binary.h"
#include "formats/proto_json.h"
#include "proto/exchange_pub.pb.h"
#include "support/fake_server.h"
#include "support/report/page_cards.h"

namespace rv::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::FakeServer;
using test_support::FakeSnapshot;
using test_support::JsonEqualInOrder;

// Reviews with one location each, so that every review has a card.
#define RV_LOC(cls, file) "\"locations\":[{\"warnClass\":\"" cls "\",\"file\":\"" file "\"}]"

constexpr const char* kSource =
    "{\"invariant\":\"inv-a\",\"review_data\":{\"status\":\"Confirmed\",\"severity\":\"Major\"}," RV_LOC(
        "NULL_DEREF", "a.c") ",\"id\":\"1\"}\n"
                             "{\"invariant\":\"inv-b\",\"review_data\":{\"status\":\"False "
                             "Positive\"}," RV_LOC("LEAK", "b.c") ",\"id\":\"2\"}\n";
constexpr const char* kTarget =
    "{\"invariant\":\"inv-a\"," RV_DEFAULT_MARKUP "," RV_LOC("NULL_DEREF", "a.c") ",\"id\":\"11\"}\n"
    "{\"invariant\":\"inv-x\"," RV_DEFAULT_MARKUP "," RV_LOC("LEAK", "x.c") ",\"id\":\"19\"}\n";

// The marks of the two pages: only the two-list page has the heading.
constexpr const char* kTwoListHeading = "<h1>Результат репликации разметки</h1>";
constexpr const char* kPageStart = "<!doctype html><html><head>";

// A gzip stream of a short text in one stored block: its bytes are the
// same whatever compressor the machine has, so that a message that quotes
// them is known.
std::string StoredGzip(std::string_view text) {
  const auto put = [](std::string& out, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : text) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  const auto n = static_cast<uint32_t>(text.size());
  std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\x01", 11);
  put(out, n, 2);
  put(out, ~n, 2);
  out += text;
  put(out, ~crc, 4);
  put(out, n, 4);
  return out;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HtmlReportE2E : public ::testing::Test {
 protected:
  void SetUp() override { home_ = dir_.Fresh(); }
  std::string Write(const std::string& name, std::string_view bytes) {
    fs::create_directories((dir_.path() / name).parent_path());
    return dir_.Write(name, bytes);
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  RunResult Run(const std::vector<std::string>& args) { return RunReviewer(args, home_); }
  // replicate of kSource onto kTarget by equal invariants, plus the args.
  RunResult Replicate(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"replicate",
                                     "--file",
                                     Write("in/src.json", kSource),
                                     "--target-file",
                                     Write("in/tgt.json", kTarget),
                                     "--rule",
                                     Write("in/rules.txt", "match_inv()")};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  TestDir dir_;
  std::string home_;
};

TEST_F(HtmlReportE2E, ReplicateWritesTheTwoListPageBesideAGzipResult) {
  const std::string out = Path("out/r.json.gz");
  fs::create_directories(Path("out"));
  RunResult r = Replicate({"--html", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = ReadFile(Path("out/r.json.html"));
  EXPECT_TRUE(page.starts_with(kPageStart)) << page.substr(0, 200);
  EXPECT_TRUE(page.ends_with("</html>")) << page.substr(page.size() - 100);
  EXPECT_TRUE(Has(page, kTwoListHeading));
  EXPECT_TRUE(Has(page, "Перенесенная разметка (1)"));
  EXPECT_TRUE(Has(page, "Исходная разметка (1)"));
  // The changed target names the source it was copied from, which is on the page.
  EXPECT_TRUE(Has(page, "<a href=\"#source-1\">Перенесено с 1</a>")) << page;
  EXPECT_TRUE(Has(page, "<div id=\"source-1\" ") && Has(page, "<div id=\"11\" "));
  EXPECT_FALSE(Has(page, "<div id=\"19\" "));  // an unchanged target
  // No server: the snapshot column says so.
  EXPECT_TRUE(Has(page, "no info"));
  EXPECT_TRUE(Has(r.err, "Generated HTML report for the result in " + Path("out/r.json.html")));
  // The report is written before the result, which is still whole.
  EXPECT_LT(r.err.find("Generated HTML report"), r.err.find("Writing result to"));
  auto in = OpenGzipReader(NewMemoryReader(ReadFile(out)));
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(Has(*ReadAll(**in), "\"inv-a\""));

  // Nothing changed: still the two-list page, with empty lists.
  RunResult none =
      Replicate({"--html", "--rule", Write("in/never.txt", "match_inv() && !match_inv()"),
                 Path("out/none.json")});
  ASSERT_EQ(none.status, 0) << none.err;
  const std::string empty = ReadFile(Path("out/none.html"));
  EXPECT_TRUE(Has(empty, kTwoListHeading));
  EXPECT_TRUE(Has(empty, "Перенесенная разметка (0)"));
}

// The README's main job, replicating a branch's triaged export onto a newer
// export of the same branch, keeps most review ids: each copied-from link
// must lead to the source card of the review the journal names, not to the
// target card of the same id.
TEST_F(HtmlReportE2E, BundledExampleLinksEveryCopyToItsSourceCard) {
  const std::string examples = std::string(RV_SOURCE_DIR) + "/examples/";
  const std::string out = Path("r.json");
  RunResult r = Run({"replicate", "--file", examples + "triaged.json", "--target-file",
                     examples + "snapshot.json", "--rule", examples + "rules.txt", "--journal",
                     Path("journal.json"), "--html", out});
  ASSERT_EQ(r.status, 0) << r.err;
  proto::ReviewModificationJournal journal;
  ASSERT_TRUE(formats::MessageFromJson(ReadFile(Path("journal.json")), &journal));
  std::map<std::string, std::string> source_of;  // a later action on a target wins
  for (const auto& action : journal.actions()) {
    source_of[std::to_string(action.target_id())] = std::to_string(action.source_id());
  }
  ASSERT_FALSE(source_of.empty());

  const std::string page = ReadFile(Path("r.html"));
  const std::vector<report::PageCard> cards = report::PageCards(page);
  std::set<std::string> targets_shown, sources_shown;
  for (const report::PageCard& card : cards) {
    (card.list == "target" ? targets_shown : sources_shown).insert(card.review);
  }
  std::set<std::string> shared;
  std::set_intersection(targets_shown.begin(), targets_shown.end(), sources_shown.begin(),
                        sources_shown.end(), std::inserter(shared, shared.end()));
  EXPECT_FALSE(shared.empty()) << "the example keeps ids, which is what misled the links";

  std::set<std::string> targets_linked;
  for (const report::PageCard& card : cards) {
    SCOPED_TRACE(card.list + " card " + card.id);
    if (card.list == "source") {
      EXPECT_FALSE(card.copied_from) << *card.copied_from;
      continue;
    }
    ASSERT_EQ(card.list, "target");
    ASSERT_TRUE(source_of.count(card.review)) << "a target the journal does not name";
    const std::string& from = source_of.at(card.review);
    ASSERT_TRUE(card.copied_from);
    ASSERT_TRUE(card.copied_from->starts_with("#")) << *card.copied_from;
    targets_linked.insert(card.review);
    const std::string anchor = card.copied_from->substr(1);
    EXPECT_EQ(card.copied_from_text, "Перенесено с " + from);
    EXPECT_EQ(report::ElementsWithId(page, anchor), 1u) << anchor;
    const auto found = std::find_if(cards.begin(), cards.end(),
                                    [&](const report::PageCard& c) { return c.id == anchor; });
    ASSERT_NE(found, cards.end()) << anchor;
    EXPECT_EQ(found->list, "source");
    EXPECT_EQ(found->review, from);
  }
  // Every target the journal names has its card, and each card its link.
  std::set<std::string> targets_named;
  for (const auto& [target, source] : source_of) targets_named.insert(target);
  EXPECT_EQ(targets_linked, targets_named);
}

TEST_F(HtmlReportE2E, ModifyWritesTheOneListPageOfTheChangedReviews) {
  const std::string src = Write("src.json", kTarget);
  const std::string rules =
      Write("rules.txt", "set_status_if(match_source_re(file, \"^a\"), status(Confirmed))");
  RunResult r = Run({"modify", "--file", src, "--rule", rules, "--html", Path("m.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = ReadFile(Path("m.html"));
  EXPECT_TRUE(page.starts_with(kPageStart));
  EXPECT_FALSE(Has(page, kTwoListHeading));
  EXPECT_TRUE(Has(page, "<div id=\"11\" ")) << page;
  EXPECT_FALSE(Has(page, "<div id=\"19\" "));
  EXPECT_TRUE(Has(page, "<span class=\"tag tag-confirmed\">Confirmed</span>"));
  EXPECT_FALSE(Has(page, "Перенесено с"));  // modify copies from nowhere
}

TEST_F(HtmlReportE2E, WithoutAResultFileTheRunEndsBeforeItsJournal) {
  const std::string journal = Path("j.json");
  RunResult r = Replicate({"--html", "--journal", journal});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("\tfatal\tCannot generate HTML report no output file name specified\n"))
      << r.err;
  EXPECT_FALSE(Has(r.err, "Failed with error"));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(journal));
  // Refused before the lists are loaded and the rules run.
  EXPECT_FALSE(Has(r.err, "Processing ")) << r.err;

  r = Run({"modify", "--file", Write("in/m.json", kTarget), "--rule",
           Write("in/set.txt", "set_status_if(match_source_re(file, \"a\"), status(Confirmed))"),
           "--html", "--journal", journal});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("\tfatal\tCannot generate HTML report no output file name specified\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(Has(r.err, "Processing ")) << r.err;
}

// A report beside a result that is no regular file (it would be a new file
// among the devices) is refused before anything is loaded.
TEST_F(HtmlReportE2E, ReportBesideADeviceIsRefused) {
  const std::string journal = Path("dev/j.json");
  fs::create_directories(Path("dev/folder.json"));
  for (const std::string& result : {std::string("/dev/null"), Path("dev/folder.json")}) {
    SCOPED_TRACE(result);
    RunResult r = Replicate({"--html", "--journal", journal, result});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(
        r.err, "Failed with error:reviewer failed: cannot write an HTML report beside " + result))
        << r.err;
    EXPECT_FALSE(Has(r.err, "Processing ")) << r.err;
    EXPECT_FALSE(fs::exists(result + ".html"));
    EXPECT_FALSE(fs::exists(Path("dev/folder.html")));
    EXPECT_FALSE(fs::exists(journal));
  }
  // Without the report the same result is fine.
  EXPECT_EQ(Replicate({"/dev/null"}).status, 0);
}

// So is a report in a folder that is not there, or is a file: the run
// would end only after all its work.
TEST_F(HtmlReportE2E, ReportInAMissingFolderIsRefusedBeforeLoading) {
  const std::string journal = Path("gone/j.json");
  Write("plain-file", "");
  const struct {
    std::string result, folder, reason;
  } cases[] = {
      {Path("gone/r.json"), Path("gone"), "No such file or directory"},
      {Path("plain-file/r.json"), Path("plain-file"), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    RunResult r = Replicate({"--html", "--journal", journal, c.result});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        Has(r.err, "Failed with error:reviewer failed: cannot write an HTML report beside " +
                       c.result + ": folder " + c.folder + ": " + c.reason))
        << r.err;
    EXPECT_FALSE(Has(r.err, "Processing ")) << r.err;
  }
}

// A report that would land on a file the run reads or writes is refused
// before anything is written.
TEST_F(HtmlReportE2E, ReportPathCollisionsAreRefused) {
  const std::string src = Write("c/src.html", kSource);
  const std::string tgt = Write("c/tgt.json", kTarget);
  const std::string rules = Write("c/rules.txt", "match_inv()");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"report over the source",
       {"--file", src, "--target-file", tgt, Path("c/src.json")},
       "the source file \"{c}/src.html\" and the HTML report \"{c}/src.html\" are the same file"},
      {"report over the result",
       {"--file", Path("c/tgt.json"), Path("c/r.html")},
       "the result file \"{c}/r.html\" and the HTML report \"{c}/r.html\" are the same file"},
      {"report over the journal",
       {"--file", Path("c/tgt.json"), "--journal", Path("c/j.html"), Path("c/j.json")},
       "the journal \"{c}/j.html\" and the HTML report \"{c}/j.html\" are the same file"},
  };
  const std::string c_dir = Path("c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"replicate", "--rule", rules, "--html"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    std::string message = c.message;
    for (size_t at; (at = message.find("{c}")) != std::string::npos;) message.replace(at, 3, c_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Failed with error:reviewer failed: " + message)) << r.err;
    EXPECT_EQ(ReadFile(src), kSource);
    EXPECT_FALSE(fs::exists(Path("c/r.html")) || fs::exists(Path("c/src.json")) ||
                 fs::exists(Path("c/j.json")));
  }
  // Without --html there is no report, so nothing collides.
  RunResult plain =
      Run({"replicate", "--rule", rules, "--file", src, "--target-file", tgt, Path("c/src.json")});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(ReadFile(src), kSource);
}

TEST_F(HtmlReportE2E, RenderFromFiles) {
  const std::string lines = "\n{\"invariant\":\"i1\"," RV_LOC("NULL_DEREF", "a.c") ",\"id\":\"1\"}\r\n\n"
                            "{\"invariant\":\"i2\"," RV_LOC("LEAK", "b.c") ",\"id\":\"2\"}\n\n";
  const std::string from = Write("a/b.json", lines);
  RunResult r = Run({"render", "--from", from});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string page = ReadFile(Path("a/b.html"));
  EXPECT_TRUE(page.starts_with(kPageStart));
  EXPECT_FALSE(Has(page, kTwoListHeading));
  // Empty lines are no reviews: two cards, each its review's.
  EXPECT_EQ(Count(page, "<span class=\"tag tag-id\">"), 2u) << page;
  EXPECT_TRUE(Has(page, "<span class=\"tag tag-id\">#1</span>"));
  EXPECT_TRUE(Has(page, "<span class=\"tag tag-id\">#2</span>"));
  EXPECT_TRUE(Has(page, "no info"));  // a file has no snapshots
  EXPECT_FALSE(Has(page, "target=\"_blank"));

  // With `to`, the page goes there; its folder must exist.
  RunResult to = Run({"render", "--from", from, "--to", Path("x/page.html")});
  EXPECT_EQ(to.status, 1);
  EXPECT_TRUE(Has(to.err, "Failed with error:reviewer failed: cannot create file " +
                              Path("x/page.html") + " :open " + Path("x/page.html") +
                              ": No such file or directory"))
      << to.err;
  fs::create_directories(Path("x"));
  to = Run({"render", "--from", from, "--to", Path("x/page.html")});
  ASSERT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(ReadFile(Path("x/page.html")), page);
}

TEST_F(HtmlReportE2E, RenderInputFailures) {
  const std::string good = "{\"invariant\":\"i1\",\"id\":\"1\"}\n";
  // 32 MiB with the line feed is the longest line a list may hold.
  const std::string head = "{\"invariant\":\"a\",\"id\":\"1\",\"locations\":[{\"details\":\"";
  const std::string tail = "\"}]}";
  const std::string longest(33554432 - 1 - head.size() - tail.size() + 1, 'x');
  ASSERT_EQ(test_support::Gunzip(StoredGzip(good)).value_or(""), good);
  struct Case {
    const char* name;
    std::string from;
    std::string message;
  };
  const Case cases[] = {
      // The parser quotes the first 20 bytes, escaped.
      {"gzip is not decompressed", Write("r.json.gz", StoredGzip(good)),
       R"(cannot reaq data: Encountered non UTF-8 code points. \u001f\x8b\u0008\u0000\u0000)"
       R"(\u0000\u0000\u0000\u0000\u0003\u0001\u001c\u0000\xe3\xff{"inv ^)"
       "\n"},
      {"line that does not parse", Write("bad.json", good + "{\"invariant\":tru}\n" + good),
       "cannot reaq data: Unexpected token. tru} ^"},
      {"line over the limit", Write("long.json", good + head + longest + tail + "\n"),
       "cannot reaq data: "},
      {"missing file", Path("none.json"),
       "cannot open file " + Path("none.json") + " :open " + Path("none.json") +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = Path(fs::path(c.from).stem().string() + ".html");
    RunResult r = Run({"render", "--from", c.from});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Failed with error:reviewer failed: " + c.message))
        << r.err.substr(0, 500);
    // Nothing is rendered from a list that was not read whole.
    EXPECT_FALSE(fs::exists(page)) << page;
  }
}

TEST_F(HtmlReportE2E, RenderRefusesToWriteOverItsInput) {
  const std::string from = Write("x.html", "{\"invariant\":\"i1\",\"id\":\"1\"}\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"render", "--from", from},
        std::vector<std::string>{"render", "--from", from, "--to", from}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "the source file \"" + from + "\" and the output file \"" + from +
                               "\" are the same file"))
        << r.err;
    EXPECT_EQ(ReadFile(from), "{\"invariant\":\"i1\",\"id\":\"1\"}\n");
  }
}

TEST_F(HtmlReportE2E, AReportThatCannotBeWrittenWholeIsAFailure) {
  // Writes to /dev/full fail: the page did not reach the disk.
  fs::create_directories(Path("out"));
  fs::create_symlink("/dev/full", Path("out/r.html"));
  RunResult r = Replicate({"--html", Path("out/r.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "\tfatal\tCannot ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("/out/r.html: No space left on device\n")) << r.err;
  EXPECT_FALSE(fs::exists(Path("out/r.json")));

  const std::string from = Write("in.json", "{\"invariant\":\"i1\",\"id\":\"1\"}\n");
  r = Run({"render", "--from", from, "--to", Path("out/r.html")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Failed with error:reviewer failed: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("/out/r.html: No space left on device\n")) << r.err;
}

// Project "Core" (p1), branch "master" (b1) with snapshots s1 ("nightly-1",
// inv-a) and s2 ("nightly-2", inv-a, inv-x); the branch's markup holds
// reviews of inv-a and inv-x.
class HtmlReportServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddUser("admin", "pw");
    server_.AddProject("p1", "Core").AddBranch("p1", "b1", "master");
    server_.AddSnapshot("b1", FakeSnapshot{.id = "s1", .name = "nightly-1"});
    server_.AddSnapshot("b1", FakeSnapshot{.id = "s2", .name = "nightly-2"});
    server_.AddMarker("s1", Marker("m1", "inv-a"));
    server_.AddMarker("s2", Marker("m2", "inv-a"));
    server_.AddMarker("s2", Marker("m3", "inv-x"));
    server_.SetMarkup(
        "b1",
        std::string("{\"invariant\":\"inv-a\",\"review_data\":{\"status\":"
                    "\"Confirmed\"}," RV_LOC(
                        "NULL_DEREF", "a.c") ",\"id\":\"1\"}\n"
                                             "{\"invariant\":\"inv-x\"," RV_DEFAULT_MARKUP
                                             "," RV_LOC("NULL_DEREF", "a.c") ",\"id\":\"2\"}\n"));
    server_.Start();
    home_ = dir_.Fresh();
  }
  static formats::Marker Marker(std::string id, std::string invariant) {
    formats::Marker m;
    m.id = std::move(id);
    m.invariant = std::move(invariant);
    return m;
  }
  RunResult Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--host", server_.Url(), "--password", "pw"};
    all.insert(all.end(), args.begin(), args.end());
    return RunReviewer(all, home_);
  }
  std::string Link(const std::string& snapshot, const std::string& invariant) const {
    return "<a href=\"" + server_.Url() + "/link/" + snapshot + "/" + invariant +
           "\" target=\"_blank\">Core / master / " +
           (snapshot == "s1" ? "nightly-1" : "nightly-2") + "</a>";
  }
  static std::string ExportBody(const std::string& filters) {
    return R"({"source":["Core","master"],"source_id":"","skip_comments":false,)"
           R"("skip_review":false,"format":"json","compressed":false,"export_all":true,)"
           R"("review_list":false,"include_artifacts":false)" +
           filters + "}";
  }

  FakeServer server_;
  TestDir dir_;
  std::string home_;
};

TEST_F(HtmlReportServerE2E, ReplicateAndModifyReportsLinkIntoTheServer) {
  const std::string rules = dir_.Write("rules.txt", "match_inv() || match_loc(file)");
  RunResult r =
      Run({"replicate", "--project", "Core", "--rule", rules, "--html", dir_.str() + "/r.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = ReadFile(dir_.path() / "r.html");
  // The changed review (inv-x, seen in s2 only) links into its snapshot.
  EXPECT_TRUE(Has(page, Link("s2", "inv-x"))) << page;
  EXPECT_TRUE(Has(page, "<a href=\"#source-1\">Перенесено с 1</a>"));
  // The source (inv-a) is seen in both snapshots.
  EXPECT_TRUE(Has(page, Link("s1", "inv-a")) && Has(page, Link("s2", "inv-a")));

  // modify asks for links only for its report.
  const std::string set = dir_.Write(
      "set.txt", "unprocessed() && set_status_if(match_source_re(file, \"a\"), status(Confirmed))");
  server_.ClearRequests();
  r = Run({"modify", "--project", "Core", "--rule", set, dir_.str() + "/m.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(server_.Only("POST", "/api/generatelink").empty());
  r = Run({"modify", "--project", "Core", "--rule", set, "--html", dir_.str() + "/m.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_.Only("POST", "/api/generatelink").size(), 2u);
  const std::string one = ReadFile(dir_.path() / "m.html");
  EXPECT_TRUE(Has(one, Link("s2", "inv-x"))) << one;
  EXPECT_FALSE(Has(one, "<div id=\"1\" "));  // unchanged
}

TEST_F(HtmlReportServerE2E, RenderTheExport) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string filters;  // of the export body
  };
  const Case cases[] = {
      {"whole branch", {}, ""},
      {"snapshot id",
       {"--snapshot", "0190A5C4-7D2B-7C3A-9E1F-123456789ABC"},
       R"(,"filters":[{"ids":["0190A5C4-7D2B-7C3A-9E1F-123456789ABC"]}])"},
      {"snapshot name", {"--snapshot", "nightly-*"}, R"(,"filters":[{"pattern":"nightly-*"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    std::vector<std::string> args = {"render", "--project", "Core"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto exports = server_.Only("POST", "/api/public/markup/export");
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_TRUE(JsonEqualInOrder(exports[0].body, ExportBody(c.filters)));
    // The page's snapshots are every snapshot of the branch, whatever the filter.
    EXPECT_EQ(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s1/markers").size(), 1u);
    EXPECT_EQ(server_.Only("GET", "/api/projects/p1/branch/b1/snapshots/s2/markers").size(), 1u);
    EXPECT_EQ(server_.Only("POST", "/api/generatelink").size(), 2u);
    // The page goes to standard output, with links and without copy sources.
    EXPECT_TRUE(r.out.starts_with(kPageStart));
    EXPECT_TRUE(Has(r.out, Link("s1", "inv-a")) && Has(r.out, Link("s2", "inv-x"))) << r.out;
    EXPECT_EQ(Count(r.out, "<span class=\"tag tag-id\">"), 2u);
    EXPECT_FALSE(Has(r.out, "Перенесено с"));
  }

  server_.SetMarkup("b1", "{\"invariant\":\"inv-a\",\"id\":\"1\"}\nnot json\n");
  RunResult bad = Run({"render", "--project", "Core"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Has(bad.err, "Failed with error:reviewer failed: cannot reaq data: ")) << bad.err;
  EXPECT_EQ(bad.out, "");

  server_.Inject("POST", "/api/public/markup/export", {.status = 500, .body = "{}"});
  RunResult failed = Run({"render", "--project", "Core"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(Has(failed.err, "Failed with error:reviewer failed: cannot export review request "))
      << failed.err;
}

TEST_F(HtmlReportServerE2E, RenderWithoutAServerAsksForNothing) {
  server_.ClearRequests();
  // A token alone is no connection.
  RunOptions options{.env = {{"TROVIR_AUTH_TOKEN", "t"}}};
  RunResult r = RunReviewer({"render", "--project", "Core"}, home_, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("\tfatal\tNo server URL provided\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "Failed with error"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_.None());
}

}  // namespace
}  // namespace rv::e2e
