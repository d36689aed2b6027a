/*
 * Tests that exactly five characters are escaped, both into a string and through the writer, and
 * that start tags keep attribute order and escape values. It also checks that fixed fragments and
 * numbers go out unchanged, and that a cancelled context or a sink failure stops all later
 * writing.
 */
#include "report/html/html_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/report/html_fixtures.h"

namespace rv::report {
namespace {

TEST(HtmlWriterTest, EscapesExactlyFiveCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Among the cases, an existing entity is escaped again, non-ASCII text and a NUL byte pass
  // through, and tabs, slashes, backticks and '=' stay.
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"a&b'c<d>e\"f", "a&amp;b&#39;c&lt;d&gt;e&#34;f"},
      {"&amp;", "&amp;amp;"},
      {"Ошибка «№5» — тест", "Ошибка «№5» — тест"},
      {"Ж&ж<>", "Ж&amp;ж&lt;&gt;"},
      {"tab\tnew\nline/\\`=", "tab\tnew\nline/\\`="},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string appended;
    AppendEscaped(c.in, &appended);
    EXPECT_EQ(appended, c.want);
    LimitedSink sink;
    // The same case goes through the writer, whose output must match the string path.
    HtmlWriter w(Context::Background(), &sink);
    w.Text(c.in);
    EXPECT_EQ(sink.Text(), c.want);
  }
}

TEST(HtmlWriterTest, StartTagKeepsAttributeOrderAndEscapesValues) {
  LimitedSink sink;
  HtmlWriter w(Context::Background(), &sink);
  // An empty value is still written, as class="".
  w.Start("a", {{"href", "https://h/x?a=1&b=2"}, {"target", "_blank"}, {"class", ""}});
  w.Text("<b>");
  w.End("a");
  // Start without attributes writes just "<br>", and no end tag follows it.
  w.Start("br");
  w.Element("span", {{"id", "\"7'"}}, "x");
  ASSERT_TRUE(w.Status());
  EXPECT_EQ(sink.Text(),
            "<a href=\"https://h/x?a=1&amp;b=2\" target=\"_blank\" class=\"\">&lt;b&gt;</a>"
            "<br><span id=\"&#34;7&#39;\">x</span>");
}

TEST(HtmlWriterTest, FixedFragmentsAndNumbersAreWrittenAsTheyAre) {
  LimitedSink sink;
  HtmlWriter w(Context::Background(), &sink);
  w.Raw("<!doctype html>&");
  w.Text(uint64_t{18446744073709551615u});
  w.Text(uint64_t{0});
  EXPECT_EQ(sink.Text(), "<!doctype html>&184467440737095516150");
}

TEST(HtmlWriterTest, CancelledContextStopsAtTheNextComponent) {
  LimitedSink sink;
  const Context ctx = Context::Background().WithCancel();
  HtmlWriter w(ctx, &sink);
  ASSERT_TRUE(w.Enter());
  w.Raw("<div>");
  // The cancel takes effect at the next Enter; the "</div>" after it writes nothing because the
  // context error then sticks.
  ctx.Cancel();
  EXPECT_FALSE(w.Enter());
  w.Raw("</div>");
  EXPECT_EQ(sink.Text(), "<div>");
  auto status = w.Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "context canceled");
}

TEST(HtmlWriterTest, SinkFailureSticksAndStopsAllWriting) {
  // The sink keeps three bytes, so only "<di" of the start tag arrives and every later call writes
  // nothing.
  LimitedSink sink(3);
  HtmlWriter w(Context::Background(), &sink);
  w.Start("div", {{"id", "x"}});
  const int writes = sink.Writes();
  w.Text("more");
  w.End("div");
  EXPECT_FALSE(w.Enter());
  EXPECT_EQ(sink.Writes(), writes);
  EXPECT_EQ(sink.Text(), "<di");
  ASSERT_TRUE(w.Failed());
  EXPECT_EQ(w.Status().error().Message(), "disk full");
}

}  // namespace
}  // namespace rv::report
