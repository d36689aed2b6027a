/*
 * Tests the report page by rendering it into a LimitedSink through an HtmlWriter and comparing the
 * text. Most checks compare the whole page with each style body masked to "*", so that the style
 * text is checked on its own. RenderOne and RenderTwo build list adapters from engine review lists
 * and optional link and snapshot providers, and expect the writer to finish without error.
 * Link-provider fakes give fixed hrefs and copy sources, and one of them also records which ids it
 * was asked about. The cases cover escaping in every data slot, status classes, copied-from links
 * reaching a unique element, cancellation, and the layout of the generated style text.
 */
#include "report/html/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/report/html_fixtures.h"
#include "support/report/page_cards.h"

namespace rv::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Replaces the body of every style element by "*".
std::string MaskStyles(std::string page) {
  // The search resumes at the body just replaced, right before "*", so each style element is
  // masked once; a style element without a closing tag ends the loop and stays unmasked.
  size_t at = 0;
  while ((at = page.find("<style>", at)) != std::string::npos) {
    // 7 is the length of "<style>", so the body starts right after the opening tag.
    const size_t body = at + 7;
    const size_t end = page.find("</style>", body);
    if (end == std::string::npos) break;
    page.replace(body, end - body, "*");
    at = body;
  }
  return page;
}

std::string RenderOne(const engine::ReviewList& reviews, Providers providers = {}) {
  LimitedSink sink;
  HtmlWriter w(Context::Background(), &sink);
  const RLAdapter list("report", reviews, providers);
  WriteReport(w, list);
  EXPECT_TRUE(w.Status());
  // A failed status is only recorded; whatever reached the sink is still returned and compared.
  return sink.Text();
}

std::string RenderTwo(const engine::ReviewList& target, const engine::ReviewList& source,
                      Providers providers = {}) {
  LimitedSink sink;
  HtmlWriter w(Context::Background(), &sink);
  const RLAdapter s("source", source, providers);
  const RLAdapter t("target", target, providers);
  WriteReportWithSourceAndTarget(w, t, s);
  EXPECT_TRUE(w.Status());
  return sink.Text();
}

// The fixed start of both page forms, style bodies masked.
constexpr std::string_view kHead =
    "<!doctype html><html><head>"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "</head><style>*</style><style>*</style>";
// The two-list page up to its first list section.
constexpr std::string_view kTwoListTop =
    "<style>*</style>"
    "<body class=\"report-viewer\"><main class=\"pure-g\" style=\"flex-direction: column;\">"
    "<section id=\"top-section\"><h1>Результат репликации разметки</h1>"
    "<div id=\"table-of-contents\"><h2>Оглавление</h2><ol>"
    "<li><a href=\"#target\">Перенесенная разметка</a></li>"
    "<li><a href=\"#source\">Исходная разметка</a></li></ol></div></section>";
// ReviewCard writes this raw at the top of every location table, trailing space included.
constexpr std::string_view kThead =
    "<thead><tr><th>Line</th><th>Lang/Tool</th><th>MTid</th><th>Function</th><th>Details</th>"
    "<th>Snapshots</th></tr></thead> ";

TEST(PageTest, OneListPageOfAnEmptyList) {
  const std::string page = RenderOne({});
  // An empty list still writes the tree's outer div, empty.
  EXPECT_EQ(MaskStyles(page), std::string(kHead) +
                                  "<body class=\"report-viewer\"><main class=\"pure-g\">"
                                  "<div></div></main></body></html>");
  // The style text stands whole between the head and the body.
  EXPECT_NE(page.find(std::string("</head>") + std::string(kStyleText) + "<body"),
            std::string::npos);
}

TEST(PageTest, TwoListPageOfEmptyLists) {
  const std::string page = RenderTwo({}, {});
  EXPECT_EQ(MaskStyles(page),
            std::string(kHead) + std::string(kTwoListTop) +
                "<section><h2 id=\"target\">Перенесенная разметка (0)</h2><div></div></section>"
                "<section><h2 id=\"source\">Исходная разметка (0)</h2><div></div></section>"
                "</main></body></html>");
  // 7 is the length of "</head>". The unmasked style text must start exactly there, and what
  // follows it up to the body is the two-list page's own style element.
  const size_t head_end = page.find("</head>") + 7;
  ASSERT_EQ(page.compare(head_end, kStyleText.size(), kStyleText), 0);
  const std::string own =
      page.substr(head_end + kStyleText.size(), page.find("<body") - head_end - kStyleText.size());
  // Each selector must be inside that third element, not merely somewhere in the page.
  for (const char* selector : {".highlight-with-fade {", "#top-section {", "#table-of-contents a {",
                               "#table-of-contents a:hover {"}) {
    EXPECT_THAT(own, HasSubstr(selector));
  }
}

// A link provider with one fixed link and one copy source.
class FixedLinks final : public RLinkProvider {
 public:
  std::string Href(const proto::Review&, const SnapshotTriple& ids) const override {
    // Only the triple p1/b1/s1 gets a link, and that link holds an ampersand, so escaping inside
    // an href attribute is seen.
    return ids == SnapshotTriple{"p1", "b1", "s1"} ? "https://h/x?a=1&b=2" : "";
  }
  std::optional<uint64_t> Source(uint64_t id) const override {
    // Review 7 was copied from 3; every other id has no source.
    if (id == 7) return 3;
    return std::nullopt;
  }
};

TEST(PageTest, OneCardWithSourceSnapshotLinkAndEscapedValues) {
  // The location fields run class, file, line, lang, tool, function, mtid, details, as the
  // expected row shows, and several hold a character that must be escaped.
  auto review = MakeReview(7, {{"NULL<1>", "a&b.c", 12, "c", "t", "f'x", "M\"1", "d"}});
  review->mutable_review_data()->set_status("Won't fix");
  review->mutable_review_data()->set_severity("Major");
  review->mutable_review_data()->set_action("Ignore");
  FixedLinks links;
  FakeSnapshots snapshots;
  snapshots.Add("inv7", {"p1", "P", "b1", "B", "s1", "S"});
  const std::string page = RenderOne({review}, {&links, &snapshots});
  // "Won't fix" gets tag-wontfix, the one-list copied-from link is the bare "#3", and & < > ' "
  // come out as &amp; &lt; &gt; &#39; &#34;, in the href as well.
  EXPECT_EQ(
      MaskStyles(page),
      std::string(kHead) +
          "<body class=\"report-viewer\"><main class=\"pure-g\">"
          "<div><details class=\"card-details\"><summary class=\"card-header\">NULL&lt;1&gt; "
          "(1)</summary><div class=\"card-body\"><details><summary class=\"file-summary\">[1] "
          "a&amp;b.c</summary> <div id=\"7\" style=\"gap: 6px; flex-direction: column;\" "
          "class=\"pure-g\"><div style=\"margin-left: 12px; gap: 6px;\" class=\"pure-g\"><div "
          "class=\"tag-group\"><span class=\"tag tag-id\">#7</span> <span class=\"tag "
          "tag-wontfix\">Won&#39;t fix</span> <span class=\"tag\">Major</span> <span "
          "class=\"tag\">Ignore</span></div><div style=\"background-color: bisque;\" "
          "class=\"tag\"><a href=\"#3\">Перенесено с 3</a></div></div><div style=\"margin-left: "
          "24px; margin-bottom: 6px;\"><table class=\"pure-table pure-table-bordered "
          "loc-table\">" +
          std::string(kThead) +
          "<tbody><tr><th>12</th><th>c.t</th><th><pre>M&#34;1</pre></th><th><code>f&#39;x</"
          "code></th><th><pre>d</pre></th><th><div><ul style=\"padding: 0px;\"><li><a "
          "href=\"https://h/x?a=1&amp;b=2\" target=\"_blank\">P / B / "
          "S</a></li></ul></div></th></tr></tbody></table></div></div></details></div></"
          "details></div>"
          "</main></body></html>");
  // One location row means one SnapshotEntries call; a card with more rows asks once for each.
  EXPECT_EQ(snapshots.Calls(), 1) << "one provider call per location row";
}

// A card of the two-list page without snapshot information.
std::string NoInfoRow(int line) {
  return "<tr><th>" + std::to_string(line) +
         "</th><th>c.t</th><th><pre>M</pre></th><th><code>f</code></th><th><pre>d</pre></th>"
         "<th><span style=\"font-size: smaller;\">no info</span></th></tr>";
}

TEST(PageTest, TwoListPageWithACopiedReview) {
  const engine::ReviewList target = {
      MakeReview(7, {{"W", "x.c", 5}, {"W", "x.c", 2}}, "Confirmed")};
  // Source review 4 has no locations and so no card, yet the source heading counts it: "(2)".
  const engine::ReviewList source = {MakeReview(3, {{"W", "x.c", 2}}), MakeReview(4, {})};
  const FakeLinks links("", {{7, 3}});
  // No snapshot provider is given, so every row shows the "no info" note.
  const std::string page = RenderTwo(target, source, {&links, nullptr});
  const std::string card_start =
      " style=\"gap: 6px; flex-direction: column;\" class=\"pure-g\">"
      "<div style=\"margin-left: 12px; gap: 6px;\" class=\"pure-g\">";
  const std::string table_start =
      "<div style=\"margin-left: 24px; margin-bottom: 6px;\"><table class=\"pure-table "
      "pure-table-bordered loc-table\">" +
      std::string(kThead) + "<tbody>";
  const std::string table_end = "</tbody></table></div></div>";
  EXPECT_EQ(MaskStyles(page),
            std::string(kHead) + std::string(kTwoListTop) +
                "<section><h2 id=\"target\">Перенесенная разметка (1)</h2>"
                "<div><details class=\"card-details\"><summary class=\"card-header\">W "
                "(2)</summary><div class=\"card-body\"><details><summary "
                "class=\"file-summary\">[1] x.c</summary> "
                "<div id=\"7\"" +
                card_start +
                "<div class=\"tag-group\"><span class=\"tag tag-id\">#7</span> <span "
                "class=\"tag tag-confirmed\">Confirmed</span> <span class=\"tag\">Major</span> "
                "<span class=\"tag\">Fix</span></div>"
                "<div style=\"background-color: bisque;\" class=\"tag\"><a "
                "href=\"#source-3\">Перенесено с 3</a></div></div>" +
                table_start + NoInfoRow(2) + NoInfoRow(5) + table_end +
                "</details></div></details></div></section>"
                "<section><h2 id=\"source\">Исходная разметка (2)</h2>"
                "<div><details class=\"card-details\"><summary class=\"card-header\">W "
                "(1)</summary><div class=\"card-body\"><details><summary "
                "class=\"file-summary\">[1] x.c</summary> "
                "<div id=\"source-3\"" +
                card_start +
                "<div class=\"tag-group\"><span class=\"tag tag-id\">#3</span> <span "
                "class=\"tag\">Undecided</span> <span class=\"tag\">Unspecified</span> "
                "<span class=\"tag\">Undecided</span></div></div>" +
                table_start + NoInfoRow(2) + table_end +
                "</details></div></details></div></section>"
                "</main></body></html>");
}

// FakeLinks that notes every id it is asked a copy source for.
class AskedLinks final : public RLinkProvider {
 public:
  // Takes its answers from FakeLinks and only adds the record of asked ids.
  explicit AskedLinks(std::map<uint64_t, uint64_t> sources) : links_("", std::move(sources)) {}
  std::string Href(const proto::Review& review, const SnapshotTriple& ids) const override {
    return links_.Href(review, ids);
  }
  std::optional<uint64_t> Source(uint64_t id) const override {
    // asked_ is mutable because Source is const; the set keeps each id once however many cards ask
    // for it.
    asked_.insert(id);
    return links_.Source(id);
  }
  const std::set<uint64_t>& Asked() const { return asked_; }

 private:
  FakeLinks links_;
  mutable std::set<uint64_t> asked_;
};

// A triaged branch replicated onto a newer export of itself: reviews keep
// their ids, so target 7 was copied from source 7, and target 9 from
// source 7 although a source 9 exists, whose id the provider knows as a
// target's. The links lead to the source cards, and the source cards, for
// which the provider knows no source, show none.
TEST(PageTest, CopiedFromLinksLeadToTheSourceCardOfASharedId) {
  const engine::ReviewList target = {
      MakeReview(7, {{"A", "x.c"}}, "Confirmed"),
      MakeReview(9, {{"A", "x.c"}, {"B", "y.c"}}, "Confirmed"),
      MakeReview(5, {{"B", "y.c"}}, "Unclear"),
  };
  const engine::ReviewList source = {
      MakeReview(7, {{"A", "x.c"}}, "Confirmed"),
      MakeReview(9, {{"B", "y.c"}}, "Unclear"),
      MakeReview(4, {{"C", "z.c"}}),
  };
  // Target 9 comes from source 7 although a source 9 exists, and target 5 comes from source 9. A
  // link to a bare id would therefore reach the target card with that number first.
  const std::map<uint64_t, uint64_t> copies = {{7, 7}, {9, 7}, {5, 9}};
  const AskedLinks links(copies);
  const std::string page = RenderTwo(target, source, {&links, nullptr});
  // PageCards parses the page into cards, giving each its list, element id, review id, copied-from
  // href and link text.
  const std::vector<PageCard> cards = PageCards(page);
  size_t target_cards = 0;
  for (const PageCard& card : cards) {
    SCOPED_TRACE(card.list + " card " + card.id);
    if (card.list == "source") {
      EXPECT_EQ(card.id, "source-" + card.review);
      // The streamed value is only built when the check fails, which is exactly when a link is
      // present.
      EXPECT_FALSE(card.copied_from) << *card.copied_from;
      continue;
    }
    ASSERT_EQ(card.list, "target");
    ++target_cards;
    EXPECT_EQ(card.id, card.review);
    // The expected source comes from the same map the provider answers from.
    const std::string from = std::to_string(copies.at(std::stoull(card.review)));
    ASSERT_TRUE(card.copied_from);
    EXPECT_EQ(*card.copied_from, "#source-" + from);
    EXPECT_EQ(card.copied_from_text, "Перенесено с " + from);
    // Exactly one element answers the link: the source card of that review.
    EXPECT_EQ(ElementsWithId(page, card.copied_from->substr(1)), 1u);
    // That single element is a source card of the expected review, not the target card of the same
    // number.
    const auto found = std::find_if(cards.begin(), cards.end(), [&](const PageCard& c) {
      return c.id == card.copied_from->substr(1);
    });
    ASSERT_NE(found, cards.end());
    EXPECT_EQ(found->list, "source");
    EXPECT_EQ(found->review, from);
  }
  EXPECT_EQ(target_cards, 4u) << "7 under A, 9 under A and B, 5 under B";
  // Four target cards, two of them for review 9, plus three source cards, source 4 included
  // although no target came from it.
  EXPECT_EQ(cards.size(), target_cards + 3);
  // No copied-from text appears anywhere after the source heading.
  EXPECT_EQ(page.find("Перенесено с", page.find("<h2 id=\"source\">")), std::string::npos);
  // Only the target list asks: source 4 is no one's target.
  EXPECT_EQ(links.Asked(), (std::set<uint64_t>{5, 7, 9}));
}

TEST(PageTest, EveryDataSlotIsEscaped) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  // Each raw value goes into every slot. "&amp;" checks that an existing entity is escaped again,
  // and the last value mixes Cyrillic with all five special characters.
  const Case cases[] = {
      {"a&b", "a&amp;b"},
      {"it's", "it&#39;s"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"&amp;", "&amp;amp;"},
      {"Ошибка «№5»", "Ошибка «№5»"},
      {"Ж&'<>\"ж", "Ж&amp;&#39;&lt;&gt;&#34;ж"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string& v = c.raw;
    const std::string& e = c.escaped;
    // The status is v as well, which is outside the vocabulary, so the status span is expected
    // with class="".
    auto review = MakeReview(1, {{v, v, 9, v, v, v, v, v}});
    review->mutable_review_data()->set_status(v);
    review->mutable_review_data()->set_severity(v);
    review->mutable_review_data()->set_action(v);
    review->set_invariant(v);
    FakeSnapshots snapshots;
    snapshots.Add(v, {"p", v, "b", v, "s", v});
    // The link prefix carries v, so the href attribute is checked for escaping too.
    const FakeLinks links("https://h/" + v, {});
    const std::string page = MaskStyles(RenderOne({review}, {&links, &snapshots}));
    EXPECT_THAT(page, HasSubstr("<summary class=\"card-header\">" + e + " (1)</summary>"));
    EXPECT_THAT(page, HasSubstr("<summary class=\"file-summary\">[1] " + e + "</summary> "));
    EXPECT_THAT(page, HasSubstr("<span class=\"\">" + e + "</span> <span class=\"tag\">" + e +
                                "</span> <span class=\"tag\">" + e + "</span></div>"));
    EXPECT_THAT(
        page, HasSubstr("<tr><th>9</th><th>" + e + "." + e + "</th><th><pre>" + e +
                        "</pre></th><th><code>" + e + "</code></th><th><pre>" + e + "</pre></th>"));
    EXPECT_THAT(page, HasSubstr("<li><a href=\"https://h/" + e + "s/" + e +
                                "\" target=\"_blank\">" + e + " / " + e + " / " + e + "</a></li>"));
    // Only when escaping changes the value must the raw text be absent from the whole masked page.
    // This is skipped for the Cyrillic case and for "&amp;", whose escaped form contains it.
    if (e.find(v) == std::string::npos) {
      EXPECT_THAT(page, Not(HasSubstr(v)));
    }
  }
}

TEST(PageTest, StatusClasses) {
  struct Case {
    std::string status;
    std::string cls;
    std::string shown;
  };
  // The five exact statuses get their classes. A different case, a trailing space, a typographic
  // apostrophe, a lower-case word and the empty status all get an empty class.
  const Case cases[] = {
      {"Confirmed", "tag tag-confirmed", "Confirmed"},
      {"Won't fix", "tag tag-wontfix", "Won&#39;t fix"},
      {"False Positive", "tag tag-fp", "False Positive"},
      {"Unclear", "tag tag-unclear", "Unclear"},
      {"Undecided", "tag", "Undecided"},
      {"confirmed", "", "confirmed"},
      {"Confirmed ", "", "Confirmed "},
      {"Won’t fix", "", "Won’t fix"},
      {"False positive", "", "False positive"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusClass(c.status), c.cls);
    // The rendered tag must carry the same class StatusClass returns, with the status text
    // escaped.
    const std::string page = RenderOne({MakeReview(1, {{"w", "f"}}, c.status)});
    EXPECT_THAT(page, HasSubstr("<span class=\"tag tag-id\">#1</span> <span class=\"" + c.cls +
                                "\">" + c.shown + "</span> "));
  }
}

// Every value of href="#X" in the page, and every value of id="X".
std::pair<std::vector<std::string>, std::set<std::string>> Anchors(const std::string& page) {
  std::vector<std::string> hrefs;
  std::set<std::string> ids;
  // The leading space in each pattern matches only a whole attribute name, and a value runs to the
  // next double quote. Hrefs stay a list so every link is counted, while ids are a set since only
  // presence matters.
  for (const auto& [attr, is_href] : {std::pair{" href=\"#", true}, std::pair{" id=\"", false}}) {
    const std::string a = attr;
    for (size_t at = page.find(a); at != std::string::npos; at = page.find(a, at + 1)) {
      const size_t start = at + a.size();
      const std::string value = page.substr(start, page.find('"', start) - start);
      if (is_href) {
        hrefs.push_back(value);
      } else {
        ids.insert(value);
      }
    }
  }
  return {hrefs, ids};
}

TEST(PageTest, EveryInPageLinkHasItsTarget) {
  // Two copies from one source, a review under two classes and two files
  // (one card in each place, the same id on each), a source without copies.
  const engine::ReviewList target = {
      MakeReview(10, {{"A", "x.c"}, {"B", "y.c"}, {"A", "z.c"}}, "Confirmed"),
      MakeReview(11, {{"A", "x.c"}}, "Unclear"),
  };
  const engine::ReviewList source = {
      MakeReview(1, {{"A", "x.c"}}, "Confirmed"),
      MakeReview(2, {{"C", "x.c"}}),
  };
  const FakeLinks links("", {{10, 1}, {11, 1}});
  const std::string page = RenderTwo(target, source, {&links, nullptr});
  const auto [hrefs, ids] = Anchors(MaskStyles(page));
  EXPECT_EQ(hrefs.size(), 2u + 3u + 1u) << "table of contents, three cards of 10, one of 11";
  for (const std::string& h : hrefs) {
    SCOPED_TRACE(h);
    // Every in-page link, including each of review 10's three copies, must find an element with
    // its id.
    EXPECT_TRUE(ids.count(h)) << "no element with this id";
  }
  EXPECT_THAT(page, HasSubstr("<div id=\"10\""));
  size_t cards_of_10 = 0;
  // Review 10 sits under A/x.c, B/y.c and A/z.c, so three cards share id 10.
  for (size_t at = page.find("<div id=\"10\""); at != std::string::npos;
       at = page.find("<div id=\"10\"", at + 1)) {
    ++cards_of_10;
  }
  EXPECT_EQ(cards_of_10, 3u);
}

TEST(PageTest, SnapshotLinksWithoutALinkProviderHaveAnEmptyTarget) {
  FakeSnapshots snapshots;
  snapshots.Add("inv1", {"p", "P", "b", "B", "s", "S"});
  snapshots.Add("inv1", {"p2", "P2", "b2", "B2", "s2", "S2"});
  // Without a link provider each snapshot still gets an anchor with an empty href. Two entries for
  // one invariant give two items in the order added, and empty lang and tool leave a lone ".".
  const std::string page =
      RenderOne({MakeReview(1, {{"w", "f", 0, "", "", "", "", ""}})}, {nullptr, &snapshots});
  EXPECT_THAT(page, HasSubstr("<tr><th>0</th><th>.</th><th><pre></pre></th><th><code></code></"
                              "th><th><pre></pre></th><th><div><ul style=\"padding: 0px;\">"
                              "<li><a href=\"\" target=\"_blank\">P / B / S</a></li>"
                              "<li><a href=\"\" target=\"_blank\">P2 / B2 / S2</a></li>"
                              "</ul></div></th></tr>"));
}

TEST(PageTest, CancelledContextWritesNothing) {
  LimitedSink sink;
  const Context ctx = Context::Background().WithCancel();
  // Cancelled before the writer is built, so WriteReport's first Enter refuses, the sink stays
  // empty and the status carries the cancellation message.
  ctx.Cancel();
  HtmlWriter w(ctx, &sink);
  const engine::ReviewList reviews = {MakeReview(1, {{"w", "f"}})};
  const RLAdapter list("report", reviews, {});
  WriteReport(w, list);
  EXPECT_EQ(sink.Text(), "");
  EXPECT_EQ(w.Status().error().Message(), "context canceled");
}

TEST(StyleTextTest, EmbedsThePublishedSheetsThenTheOwnRules) {
  const std::string style(kStyleText);
  EXPECT_THAT(style, StartsWith("<style>\n/*!\nPure v3.0.0\n"));
  EXPECT_THAT(style, HasSubstr("/*! normalize.css v8.0.1 |"));
  // Only licence headers are left of the comments.
  for (size_t at = style.find("/*"); at != std::string::npos; at = style.find("/*", at + 1)) {
    EXPECT_EQ(style.compare(at, 3, "/*!"), 0) << style.substr(at, 40);
  }
  // No two blank lines in a row remain anywhere in the text.
  EXPECT_THAT(style, Not(HasSubstr("\n\n\n")));
  // The grids module stands twice: in the complete sheet and on its own.
  const size_t first_grid = style.find("\n.pure-g {");
  ASSERT_NE(first_grid, std::string::npos);
  const size_t second_grid = style.find("\n.pure-g {", first_grid + 1);
  ASSERT_NE(second_grid, std::string::npos);
  // The table module must come before the grid's second, standalone copy.
  EXPECT_LT(style.find(".pure-table-bordered"), second_grid);
  // Then the responsive units, narrow to wide.
  size_t at = second_grid;
  for (const char* width : {"35.5em", "48em", "64em", "80em", "120em", "160em", "240em"}) {
    SCOPED_TRACE(width);
    // Each breakpoint is searched from the previous one's position, which checks the
    // narrow-to-wide order.
    const size_t next = style.find(std::string("(min-width: ") + width + ")", at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
  for (const char* prefix : {"sm", "md", "lg", "xl", "xxl", "xxxl", "x4k"}) {
    EXPECT_THAT(style, HasSubstr(std::string(".pure-u-") + prefix + "-1-2"));
  }
  // The literal join of the two style elements, which must come after the last breakpoint.
  const std::string joint = "}\n\n        </style><style>\n        \n";
  const size_t own = style.find(joint);
  ASSERT_NE(own, std::string::npos);
  EXPECT_GT(own, at);
  at = own;
  for (const char* selector :
       {".report-viewer {", ".card-details {", ".card-header {", ".card-header::after {",
        ".card-details[open] .card-header::after {", ".card-details[open] .card-header {",
        ".card-body {", ".tag-confirmed {", ".tag-fp {", ".tag-wontfix {", ".tag-unclear {",
        ".tag-id {", ".tag-group {", ".tag {", ".file-summary {", ".loc-table * {"}) {
    SCOPED_TRACE(selector);
    // The page's own rules, each selector alone on its line, in this order.
    const size_t next = style.find(std::string("\n") + selector + "\n", at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
  EXPECT_THAT(style, HasSubstr("content: '\u25BC';"));
  EXPECT_THAT(style, testing::EndsWith("}\n</style>"));
  // The joint's "</style>" starts 11 characters in: a brace, two newlines and eight spaces. Being
  // the first "</style>" in the text shows that the sheets close no element before it.
  EXPECT_EQ(style.find("</style>"), own + 11) << "two style elements only";
}

}  // namespace
}  // namespace rv::report
