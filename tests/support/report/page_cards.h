// The review cards of a report page as its reader meets them: each card's
// id attribute, the list it stands in, the review id its tag shows and its
// copied-from link. Reads the page's own fixed markup, not HTML at large.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rv::report {

struct PageCard {
  std::string id;      // the card's id attribute
  std::string list;    // "target" or "source" on the two-list page, "" on the one-list page
  std::string review;  // the id tag's text, without its "#"
  // The copied-from link's href and text, when the card has one.
  std::optional<std::string> copied_from;
  std::string copied_from_text;
};

namespace page_cards_detail {

// The text between `from` + open and the next `close`; empty when absent.
inline std::string Between(std::string_view page, size_t from, std::string_view open,
                           std::string_view close) {
  const size_t at = page.find(open, from);
  if (at == std::string_view::npos) return {};
  const size_t start = at + open.size();
  const size_t end = page.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

}  // namespace page_cards_detail

// Every card in document order.
inline std::vector<PageCard> PageCards(std::string_view page) {
  using page_cards_detail::Between;
  constexpr std::string_view kCard = "<div id=\"";
  constexpr std::string_view kCardStyle = "\" style=\"gap: 6px; flex-direction: column;\"";
  const size_t target_list = page.find("<h2 id=\"target\">");
  const size_t source_list = page.find("<h2 id=\"source\">");
  std::vector<PageCard> cards;
  for (size_t at = page.find(kCard); at != std::string_view::npos; at = page.find(kCard, at + 1)) {
    const size_t value = at + kCard.size();
    const size_t quote = page.find('"', value);
    if (quote == std::string_view::npos ||
        page.compare(quote, kCardStyle.size(), kCardStyle) != 0) {
      continue;  // another element with an id
    }
    PageCard card;
    card.id = std::string(page.substr(value, quote - value));
    if (source_list != std::string_view::npos && at > source_list) {
      card.list = "source";
    } else if (target_list != std::string_view::npos && at > target_list) {
      card.list = "target";
    }
    card.review = Between(page, quote, "<span class=\"tag tag-id\">#", "</span>");
    // The tags end where the location table starts.
    const size_t table = page.find("<table", quote);
    const std::string tag = "<div style=\"background-color: bisque;\" class=\"tag\"><a href=\"";
    const size_t link = page.find(tag, quote);
    if (link != std::string_view::npos && link < table) {
      card.copied_from = Between(page, link, tag, "\"");
      card.copied_from_text = Between(page, link + tag.size(), "\">", "</a>");
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

// The number of elements whose id attribute is exactly `value`.
inline size_t ElementsWithId(std::string_view page, std::string_view value) {
  const std::string attr = " id=\"" + std::string(value) + "\"";
  size_t n = 0;
  for (size_t at = page.find(attr); at != std::string_view::npos; at = page.find(attr, at + 1)) ++n;
  return n;
}

}  // namespace rv::report
