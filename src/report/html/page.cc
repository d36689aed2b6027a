/*
 * Writes the report page as HTML in one pass through an HtmlWriter. There are two forms: a
 * one-list page, and a two-list page that shows a target list and then its source list. Each form
 * writes the head and the style text. Then, for each list, it writes a tree of collapsible
 * warning-class and file groups whose leaves are review cards, each with a row of tags and a
 * location table. A CardList value decides how the cards of a list name themselves and how they
 * link to their copy sources. The top-level writers and the style, tag, card and tree steps first
 * ask w.Enter() and return without writing when it refuses.
 */
#include "report/html/page.h"

#include <array>
#include <utility>

#include "formats/markup_vocabulary.h"

namespace rv::report {
namespace {

// The class of each status's tag, the statuses in their vocabulary order;
// matched exactly, case-sensitive.
constexpr std::array<std::pair<std::string_view, std::string_view>, formats::kReviewStatuses.size()>
    kStatusClasses = {{
        {formats::kConfirmed, "tag tag-confirmed"},
        {formats::kWontFix, "tag tag-wontfix"},
        {formats::kFalsePositive, "tag tag-fp"},
        {formats::kUnclear, "tag tag-unclear"},
        {formats::kUndecided, "tag"},
    }};
// Runs at compile time. The array's size already equals the vocabulary's, and this loop also
// requires each entry to name the vocabulary status at the same index. So renaming or reordering a
// status fails the build instead of giving a tag the wrong class.
static_assert(
    [] {
      for (size_t i = 0; i < kStatusClasses.size(); ++i)
        if (kStatusClasses[i].first != formats::kReviewStatuses[i]) return false;
      return true;
    }(),
    "kStatusClasses lists every status, in the vocabulary's order");

// The rules of the two-list page's header and table of contents.
constexpr std::string_view kTwoListStyle = R"(<style>
.highlight-with-fade {
    background-color: #ffdeb3;
    transition: background-color 0.3s ease;
}
#top-section {
    background-color: #f4f4f4;
    padding: 20px;
    position: sticky;
    top: 0;
    z-index: 1000;
    border-bottom: 1px solid #ccc;
    border-radius: 4px;
}
#table-of-contents a {
    text-decoration: none;
    color: #333;
    margin: 5px 0;
    font-size: 18px;
}
#table-of-contents a:hover {
    color: #007BFF;
}
</style>)";

// Each heading is written twice, as the link text in the table of contents and as the text of its
// section's h2, so the two always read alike.
constexpr std::string_view kTargetHeading = "Перенесенная разметка";
constexpr std::string_view kSourceHeading = "Исходная разметка";

// How the cards of one list name themselves and link to their copy
// sources. In the two-list page a source and a target review often share an
// id (a branch's triaged export replicated onto a newer export of the same
// branch), and a link leads to the first element with its id: so the source
// cards' ids carry a prefix, the target cards link to that prefixed id, and
// only a target card asks for a source, since the link provider knows
// sources by target id alone.
struct CardList {
  std::string_view id_prefix;      // of the card's own id
  std::string_view source_prefix;  // of the id its copied-from link leads to
  bool shows_source;
};
// Serves both as the source cards' id prefix and as the target cards' link prefix, so a link and
// the id it leads to stay in step.
constexpr std::string_view kSourceCardPrefix = "source-";
// In the one-list page, cards carry the bare id and link to the bare source id. For example,
// review 7 copied from 3 links to "#3", which only reaches a card if this same list holds review
// 3.
constexpr CardList kOneList{"", "", true};
constexpr CardList kTargetList{"", kSourceCardPrefix, true};
constexpr CardList kSourceList{kSourceCardPrefix, "", false};

void StyleSection(HtmlWriter& w) {
  if (!w.Enter()) return;
  // Written after the head has closed and before the body opens. Its two style elements carry the
  // card, tag and table rules the markup below names.
  w.Raw(kStyleText);
}

void Head(HtmlWriter& w) {
  w.Raw("<!doctype html>");
  w.Start("html");
  w.Start("head");
  // The meta elements are opened with Start and never ended, so only their start tags appear in
  // the page.
  w.Start("meta", {{"http-equiv", "Content-Type"}, {"content", "text/html; charset=utf-8"}});
  w.Start("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  w.End("head");
  StyleSection(w);
}

void StatusTags(HtmlWriter& w, std::string_view id, const RStatus& st) {
  if (!w.Enter()) return;
  w.Start("div", {{"class", "tag-group"}});
  w.Start("span", {{"class", "tag tag-id"}});
  w.Raw("#");
  w.Text(id);
  w.End("span");
  w.Raw(" ");
  // The status tag's class comes from StatusClass, so a status outside the vocabulary still shows
  // its escaped text under class="".
  w.Element("span", {{"class", StatusClass(st.status)}}, st.status);
  w.Raw(" ");
  w.Element("span", {{"class", "tag"}}, st.severity);
  w.Raw(" ");
  w.Element("span", {{"class", "tag"}}, st.action);
  w.End("div");
}

void SnapshotCell(HtmlWriter& w, const RAdapter& r) {
  // One provider call gives both the names shown and the ids linked, so
  // the two always describe the same snapshot.
  const std::vector<const SnapshotEntry*> entries = r.SnapshotEntries();
  // A review without snapshot entries shows a small "no info" note instead of an empty list.
  if (entries.empty()) {
    w.Element("span", {{"style", "font-size: smaller;"}}, "no info");
    return;
  }
  w.Start("div");
  w.Start("ul", {{"style", "padding: 0px;"}});
  for (const SnapshotEntry* s : entries) {
    const std::optional<std::string> href = r.Href({s->project().id(), s->branch().id(), s->id()});
    w.Start("li");
    // Without a value from Href the names are plain text; an empty string still yields an anchor,
    // with an empty href.
    if (href) w.Start("a", {{"href", *href}, {"target", "_blank"}});
    w.Text(s->project().name());
    w.Raw(" / ");
    w.Text(s->branch().name());
    w.Raw(" / ");
    w.Text(s->name());
    if (href) w.End("a");
    w.End("li");
  }
  w.End("ul");
  w.End("div");
}

void LocationRow(HtmlWriter& w, const RAdapter& r, const Location& x) {
  w.Start("tr");
  w.Start("th");
  w.Text(x.line());
  w.End("th");
  w.Start("th");
  w.Text(x.lang());
  w.Raw(".");
  w.Text(x.tool());
  w.End("th");
  w.Start("th");
  w.Element("pre", {}, x.mtid());
  w.End("th");
  w.Start("th");
  w.Element("code", {}, x.function());
  w.End("th");
  w.Start("th");
  w.Element("pre", {}, x.details());
  w.End("th");
  w.Start("th");
  // The snapshot cell belongs to the review, not the location, so each row of a card repeats it
  // and asks the provider again.
  SnapshotCell(w, r);
  w.End("th");
  w.End("tr");
}

void ReviewCard(HtmlWriter& w, const CardList& list, const RAdapter& r, std::string_view warn_class,
                std::string_view file) {
  if (!w.Enter()) return;
  const std::string id = r.ID();
  // Only the element id takes the list's prefix; the "#" tag keeps the bare id, e.g. id "source-3"
  // with tag "#3".
  w.Start("div", {{"id", std::string(list.id_prefix) + id},
                  {"style", "gap: 6px; flex-direction: column;"},
                  {"class", "pure-g"}});
  w.Start("div", {{"style", "margin-left: 12px; gap: 6px;"}, {"class", "pure-g"}});
  StatusTags(w, id, r.Status());
  // Source cards never ask for a source: the provider knows sources by target id, so a source card
  // sharing a target's id would be answered as that target.
  if (list.shows_source && r.HasSource()) {
    const std::string source = std::to_string(r.Source());
    w.Start("div", {{"style", "background-color: bisque;"}, {"class", "tag"}});
    w.Start("a", {{"href", "#" + std::string(list.source_prefix) + source}});
    w.Raw("Перенесено с ");
    w.Text(source);
    w.End("a");
    w.End("div");
  }
  w.End("div");
  w.Start("div", {{"style", "margin-left: 24px; margin-bottom: 6px;"}});
  w.Start("table", {{"class", "pure-table pure-table-bordered loc-table"}});
  w.Raw(
      "<thead><tr><th>Line</th><th>Lang/Tool</th><th>MTid</th><th>Function</th><th>Details</th>"
      "<th>Snapshots</th></tr></thead> ");
  w.Start("tbody");
  // Only the locations under this card's class and file are listed, so a review found in several
  // places gets one card in each, all with the same element id.
  for (const Location* x : r.LocationByContext(warn_class, file)) LocationRow(w, r, *x);
  w.End("tbody");
  w.End("table");
  w.End("div");
  w.End("div");
}

void ReviewTree(HtmlWriter& w, const CardList& list, const RTree& tree) {
  if (!w.Enter()) return;
  w.Start("div");
  for (std::string_view wc : tree.Warns()) {
    w.Start("details", {{"class", "card-details"}});
    w.Start("summary", {{"class", "card-header"}});
    w.Text(wc);
    w.Raw(" (");
    // The class count comes from NumReviews while the file count is the number of reviews listed,
    // and they can differ: one review with two locations in W/x.c gives "W (2)" but "[1] x.c".
    w.Text(tree.NumReviews(wc));
    w.Raw(")");
    w.End("summary");
    w.Start("div", {{"class", "card-body"}});
    for (std::string_view file : tree.FilesByWarnClass(wc)) {
      const auto reviews = tree.Reviews(wc, file);
      w.Start("details");
      w.Start("summary", {{"class", "file-summary"}});
      w.Raw("[");
      w.Text(reviews.size());
      w.Raw("] ");
      w.Text(file);
      w.End("summary");
      w.Raw(" ");
      for (const RAdapter* r : reviews) ReviewCard(w, list, *r, wc, file);
      w.End("details");
    }
    w.End("div");
    w.End("details");
  }
  w.End("div");
}

void ListSection(HtmlWriter& w, std::string_view id, std::string_view heading,
                 const CardList& cards, const RLAdapter& list) {
  w.Start("section");
  // The id is what the table of contents links to. The count is the list's Num, which includes
  // reviews without locations: two source reviews, one with no locations, give "(2)".
  w.Start("h2", {{"id", id}});
  w.Text(heading);
  w.Raw(" (");
  w.Text(static_cast<uint64_t>(list.Num()));
  w.Raw(")");
  w.End("h2");
  ReviewTree(w, cards, list.Tree());
  w.End("section");
}

}  // namespace

std::string_view StatusClass(std::string_view status) {
  // A linear, exact, case-sensitive scan, so near misses such as "confirmed" or "Confirmed " find
  // nothing.
  for (const auto& [text, cls] : kStatusClasses) {
    if (text == status) return cls;
  }
  return {};
}

void WriteReport(HtmlWriter& w, const RLAdapter& list) {
  if (!w.Enter()) return;
  Head(w);
  w.Start("body", {{"class", "report-viewer"}});
  w.Start("main", {{"class", "pure-g"}});
  ReviewTree(w, kOneList, list.Tree());
  w.End("main");
  w.End("body");
  w.End("html");
}

void WriteReportWithSourceAndTarget(HtmlWriter& w, const RLAdapter& target,
                                    const RLAdapter& source) {
  if (!w.Enter()) return;
  Head(w);
  // A third style element, holding the header and contents rules, placed after the shared style
  // text and before the body.
  w.Raw(kTwoListStyle);
  w.Start("body", {{"class", "report-viewer"}});
  w.Start("main", {{"class", "pure-g"}, {"style", "flex-direction: column;"}});
  w.Start("section", {{"id", "top-section"}});
  w.Element("h1", {}, "Результат репликации разметки");
  w.Start("div", {{"id", "table-of-contents"}});
  w.Element("h2", {}, "Оглавление");
  w.Start("ol");
  w.Start("li");
  // "#target" and "#source" match the ids that ListSection gives the two headings.
  w.Element("a", {{"href", "#target"}}, kTargetHeading);
  w.End("li");
  w.Start("li");
  w.Element("a", {{"href", "#source"}}, kSourceHeading);
  w.End("li");
  w.End("ol");
  w.End("div");
  w.End("section");
  // Target first; its cards link down to the prefixed source cards, which carry no links of their
  // own.
  ListSection(w, "target", kTargetHeading, kTargetList, target);
  ListSection(w, "source", kSourceHeading, kSourceList, source);
  w.End("main");
  w.End("body");
  w.End("html");
}

}  // namespace rv::report
