/*
 * Tests HtmlRender against an in-memory sink. They cover: one render per renderer, even under
 * concurrent calls; the checks for lists and output; the choice between the one-list and two-list
 * page; which snapshot links become anchors; and the final flush. They also cover failures that
 * leave a page prefix, cancellation, faults thrown by a provider and failing options. Expected
 * pages come from FullPage, a plain successful render of one fixed list.
 */
#include "report/html/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "report/html/html_writer.h"
#include "support/report/html_fixtures.h"

namespace rv::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixed input, so two renders of it can be compared byte for byte.
engine::ReviewList SomeReviews() {
  return {MakeReview(1, {{"W1", "a.c", 3}, {"W2", "b.c", 4}}, "Confirmed"),
          MakeReview(2, {{"W1", "a.c", 1}})};
}

std::unique_ptr<HtmlRender> Make(std::vector<HtmlRenderOption> options) {
  auto r = NewHtmlRender(std::move(options));
  EXPECT_TRUE(r) << r.error().Message();
  // A failed construction is recorded as a test failure and gives nullptr.
  return r ? std::move(*r) : nullptr;
}

// The whole page of SomeReviews() as a one-list page.
std::string FullPage() {
  LimitedSink sink;
  auto r = Make({WithOut(&sink), WithReviews(SomeReviews())});
  EXPECT_TRUE(r->Render(Context::Background()));
  return sink.Text();
}

TEST(HtmlRenderTest, RendersOnceOnly) {
  LimitedSink sink;
  auto r = Make({WithOut(&sink), WithReviews(SomeReviews())});
  ASSERT_TRUE(r->Render(Context::Background()));
  const std::string first = sink.Text();
  // Counted so the refused second call can be shown to write nothing, not even a flush.
  const int writes = sink.Writes();
  EXPECT_THAT(first, StartsWith("<!doctype html>"));
  EXPECT_THAT(first, testing::EndsWith("</main></body></html>"));
  auto again = r->Render(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "render must be called only once");
  EXPECT_EQ(sink.Writes(), writes) << "neither page nor flush the second time";
}

TEST(HtmlRenderTest, ConcurrentCallsRenderOnce) {
  LimitedSink sink;
  auto r = Make({WithOut(&sink), WithReviews(SomeReviews())});
  // Atomic because the four threads count into them at the same time.
  std::atomic<int> ok = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto done = r->Render(Context::Background());
      (done ? ok : refused)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 3);
  // The one page written equals a sequential render, so the refused calls added nothing to it.
  EXPECT_EQ(sink.Text(), FullPage());
}

TEST(HtmlRenderTest, MissingListsAreAnError) {
  struct Case {
    const char* name;
    std::vector<HtmlRenderOption> lists;
  };
  // Providers alone do not count as review information.
  Case cases[] = {
      {"no list", {}},
      {"providers only",
       {WithLinkProvider(std::make_shared<FakeLinks>("", std::map<uint64_t, uint64_t>{})),
        WithSnapshotsInfo(std::make_shared<FakeSnapshots>())}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedSink sink;
    std::vector<HtmlRenderOption> options = {WithOut(&sink)};
    for (auto& o : c.lists) options.push_back(std::move(o));
    auto r = Make(std::move(options));
    auto done = r->Render(Context::Background());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "failed to render html: no review information provided");
    // The inner message survives as the cause, since the wrapper uses %w.
    ASSERT_NE(done.error().Cause(), nullptr);
    EXPECT_EQ(done.error().Cause()->Message(), "no review information provided");
    // The list check comes before any write, and the final flush of an empty buffer is expected to
    // write nothing, so the sink sees no write at all.
    EXPECT_EQ(sink.Text(), "");
    EXPECT_EQ(sink.Writes(), 0);
  }
}

TEST(HtmlRenderTest, PicksThePageByTheListsGiven) {
  struct Case {
    const char* name;
    std::vector<HtmlRenderOption> lists;
    bool two_lists;
  };
  // WithReviews wins whenever it is given, because RenderPage checks it first; only the two-list
  // page carries the "top-section" id.
  Case cases[] = {
      {"empty one list", {WithReviews(engine::ReviewList{})}, false},
      {"one list wins", {WithSourceAndTargetReviews({}, {}), WithReviews(SomeReviews())}, false},
      {"two empty lists", {WithSourceAndTargetReviews(engine::ReviewList{}, {})}, true},
      {"two lists", {WithSourceAndTargetReviews(SomeReviews(), SomeReviews())}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedSink sink;
    std::vector<HtmlRenderOption> options = {WithOut(&sink)};
    for (auto& o : c.lists) options.push_back(std::move(o));
    ASSERT_TRUE(Make(std::move(options))->Render(Context::Background()));
    EXPECT_EQ(sink.Text().find("id=\"top-section\"") != std::string::npos, c.two_lists);
    EXPECT_THAT(sink.Text(), testing::EndsWith("</main></body></html>"));
  }
}

TEST(HtmlRenderTest, OnlyWebLinksBecomeLinkTargets) {
  struct Case {
    std::string link;
    bool linked;
  };
  // Only http and https targets are expected to become anchors. The scheme is matched without
  // regard to case, after skipping leading blanks and control bytes and ignoring a tab inside it.
  // Javascript, data, vbscript, file and unknown schemes, scheme-relative links and relative links
  // stay plain text.
  const Case cases[] = {
      {"https://h/view?a=1", true},
      {"http://h/view", true},
      {"HTTPS://h/view", true},
      {"hTtP://h/view", true},
      {" \t\x01\x1fhttps://h/view", true},
      {"ht\ttp://h/view", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" \x01\x1f\tjavascript:alert(1)", false},
      {"java\nscr\ript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox(1)", false},
      {"file:///etc/passwd", false},
      {"httpx://h/view", false},
      {"https", false},
      {"//h/view", false},
      {"/view/1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto snapshots = std::make_shared<FakeSnapshots>();
    snapshots->Add("inv1", {"p", "P", "b", "B", "s1", "S"});
    auto links = std::make_shared<FakeLinks>("", std::map<uint64_t, uint64_t>{},
                                             std::map<std::string, std::string>{{"s1", c.link}});
    LimitedSink sink;
    ASSERT_TRUE(Make({WithOut(&sink), WithReviews({MakeReview(1, {{"W", "a.c"}})}),
                      WithLinkProvider(links), WithSnapshotsInfo(snapshots)})
                    ->Render(Context::Background()));
    // The snapshot cell only: the rest of the page holds no link.
    const std::string& page = sink.Text();
    const size_t cell = page.find("<ul style=\"padding: 0px;\">");
    ASSERT_NE(cell, std::string::npos);
    std::string escaped;
    // The anchor is expected to hold the link as AppendEscaped renders it, not raw.
    AppendEscaped(c.link, &escaped);
    // A refused link leaves its entry as plain text.
    EXPECT_EQ(page.substr(cell, page.find("</ul>", cell) + 5 - cell),
              c.linked ? "<ul style=\"padding: 0px;\"><li><a href=\"" + escaped +
                             "\" target=\"_blank\">P / B / S</a></li></ul>"
                       : "<ul style=\"padding: 0px;\"><li>P / B / S</li></ul>");
  }
}

// The size of the piece that only the final flush hands over.
size_t FlushedTail() {
  LimitedSink sink;
  auto r = Make({WithOut(&sink), WithReviews(SomeReviews())});
  EXPECT_TRUE(r->Render(Context::Background()));
  // Taken as the size of the sink's last write.
  return sink.LastWriteSize();
}

TEST(HtmlRenderTest, TheFinalFlushWritesTheTail) {
  const std::string page = FullPage();
  const size_t tail = FlushedTail();
  // A positive tail shows the final flush had something left to hand over.
  EXPECT_GT(tail, 0u);
  EXPECT_LT(tail, BufferedWriter::kDefaultSize) << "a partly filled buffer";
  EXPECT_THAT(page, testing::EndsWith("</main></body></html>"));
}

TEST(HtmlRenderTest, SinkFailingAfterNBytesKeepsThePrefixAndFails) {
  const std::string page = FullPage();
  // Where the final flush's piece begins in the full page.
  const size_t tail_start = page.size() - FlushedTail();
  // At the start, inside the first buffer, on a buffer boundary, deep in
  // the page, and inside the tail that only the final flush hands over.
  for (size_t n : {size_t{0}, size_t{100}, BufferedWriter::kDefaultSize, size_t{20000}, tail_start,
                   page.size() - 1}) {
    SCOPED_TRACE(n);
    // The sink accepts n bytes and then fails. Whatever the cut, the error is "disk full" and the
    // sink holds exactly the page's first n bytes.
    LimitedSink sink(n);
    auto r = Make({WithOut(&sink), WithReviews(SomeReviews())});
    auto done = r->Render(Context::Background());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "failed to render html: disk full");
    EXPECT_EQ(sink.Text(), page.substr(0, n));
  }
}

TEST(HtmlRenderTest, CancelledContextWritesNothing) {
  LimitedSink sink;
  auto r = Make({WithOut(&sink), WithReviews(SomeReviews())});
  const Context ctx = Context::Background().WithCancel();
  // Cancelled before Render, so not even the start of the page is written.
  ctx.Cancel();
  auto done = r->Render(ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "failed to render html: context canceled");
  EXPECT_EQ(sink.Text(), "");
}

// Fails the way a programming error below the page would.
class PanickingLinks final : public RLinkProvider {
 public:
  std::string Href(const proto::Review&, const SnapshotTriple&) const override { return {}; }
  // Only the copy-source lookup throws, while Href returns an empty link.
  std::optional<uint64_t> Source(uint64_t) const override { throw LogPanic("broken provider"); }
};

TEST(HtmlRenderTest, FaultIsLoggedAndReportedWithThePrefixFlushed) {
  auto log = std::make_shared<StringLogSink>();
  const TrovirLogger saved = GlobalLogger();
  // The global logger is replaced to capture the recovery line. It is restored before any
  // assertion, so a failed assertion cannot leave it replaced.
  GlobalLogger() = NewLogger({}, {log});
  LimitedSink sink;
  auto r = Make({WithOut(&sink), WithReviews(SomeReviews()),
                 WithLinkProvider(std::make_shared<PanickingLinks>())});
  auto done = r->Render(Context::Background());
  GlobalLogger() = saved;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "failed to render html: broken provider");
  EXPECT_THAT(log->Text(), HasSubstr("recover in html render: broken provider"));
  // Everything up to the first card's tag group reached the sink.
  const std::string page = FullPage();
  // 13 is the length of "</span></div>", so the expected prefix ends just after that closing pair.
  const size_t cut = page.find("</span></div>") + 13;
  EXPECT_EQ(sink.Text(), page.substr(0, cut));
}

TEST(HtmlRenderTest, GivenBufferedWriterIsUsedAndFlushed) {
  LimitedSink sink;
  // 8192 bytes is at least the renderer's buffer size, so this writer is used directly and
  // Render's flush empties it.
  BufferedWriter buffered(&sink, 8192);
  auto r = Make({WithOut(&buffered), WithReviews(SomeReviews())});
  ASSERT_TRUE(r->Render(Context::Background()));
  EXPECT_EQ(buffered.Buffered(), 0u);
  EXPECT_EQ(sink.Text(), FullPage());
  // A smaller one gets a buffer of the renderer's size in front of it.
  LimitedSink small_sink;
  BufferedWriter small(&small_sink, 16);
  auto s = Make({WithOut(&small), WithReviews(SomeReviews())});
  ASSERT_TRUE(s->Render(Context::Background()));
  // Render flushes only the buffer it put in front, so the small writer is flushed here.
  ASSERT_TRUE(small.Flush());
  EXPECT_EQ(small_sink.Text(), FullPage());
  // The bound allows one sink write per full 4096-byte chunk plus two, so the page must not reach
  // the sink in 16-byte pieces.
  EXPECT_LE(small_sink.Writes(), static_cast<int>(FullPage().size() / 4096) + 2);
}

TEST(HtmlRenderTest, OptionErrorStopsConstruction) {
  // Counts calls of the second option, which must never run.
  int later = 0;
  auto r = NewHtmlRender({[](HtmlRender&) -> Result<void> { return Fail("bad option"); },
                          [&later](HtmlRender&) -> Result<void> {
                            ++later;
                            return {};
                          }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create render: bad option");
  EXPECT_EQ(later, 0);
}

TEST(HtmlRenderTest, WithoutOutputRenderFails) {
  auto r = Make({WithReviews(SomeReviews())});
  auto done = r->Render(Context::Background());
  ASSERT_FALSE(done);
  // Lists are given, so the check that fails is the missing output.
  EXPECT_EQ(done.error().Message(), "failed to render html: no output stream provided");
}

}  // namespace
}  // namespace rv::report
