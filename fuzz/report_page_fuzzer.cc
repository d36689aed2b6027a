// The HTML report page over arbitrary review lists and server data. The
// input is a list of records separated by NUL bytes; a record's first byte
// says what it adds and the rest are its values, separated by \x01:
//   T id, invariant          a review of the target list (of the one list
//   S id, invariant          without source reviews); a review of the source
//                            list, which makes the page the two-list one
//   L class, file, line, lang, tool, function, mtid, details
//                            a location of the last review
//   M status, severity, action
//                            the markup of the last review
//   N invariant, project id, project, branch id, branch, snapshot id, name
//                            a snapshot that holds the invariant
//   H snapshot id, invariant, link
//                            the server's link of the invariant in the snapshot
//   C review id, source id   a copy's source
// (any other first byte picks one of these by its value; an id or a line is
// the value's first byte). The page must not let the data's markup through:
//   - the page of the data has as many <, >, " and ' as the page of the same
//     data with each of them replaced by a byte of no meaning to HTML (one
//     the data never holds, so that equal values stay equal): every one of
//     them is the renderer's own;
//   - every & starts one of the renderer's entities;
//   - every link target is in the page, or has the scheme http or https as
//     a browser reads it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "engine/review_matcher.h"
#include "fuzz_support.h"
#include "report/html/page.h"
#include "report/html/providers.h"
#include "report/html/render.h"

namespace {

using rv::report::SnapshotTriple;

struct LocationValues {
  std::string warn_class, file, lang, tool, function, mtid, details;
  uint32_t line = 0;
};
struct ReviewValues {
  uint64_t id = 0;
  std::string invariant;
  std::vector<LocationValues> locations;
  std::optional<std::array<std::string, 3>> markup;  // status, severity, action
};
struct SnapshotValues {
  std::string invariant;
  std::array<std::string, 6> entry;  // project id, project, branch id, branch, id, name
};
struct LinkValues {
  std::string snapshot_id, invariant, link;
};
struct PageData {
  std::vector<ReviewValues> target, source;
  std::vector<SnapshotValues> snapshots;
  std::vector<LinkValues> links;
  std::map<uint64_t, uint64_t> sources;
};

// The bytes that stand for < > " ' in the second page; the data never holds
// them. Like the four they stand for they are printable and neither a letter
// nor ":", so a link's scheme reads the same with either (control bytes
// before a scheme are dropped, and the link would be kept in one page and
// refused in the other).
constexpr std::string_view kSpecial = "<>\"'";
constexpr std::string_view kStandIn = "~^|`";

// A record's first n values, with the stand-ins replaced.
std::vector<std::string> Values(std::string_view record, size_t n) {
  std::vector<std::string> out;
  for (std::string_view piece : rv::fuzz::SplitInto(record, '\x01', n)) {
    std::string& v = out.emplace_back(piece);
    for (char& c : v)
      if (kStandIn.find(c) != std::string_view::npos) c = '\x0f';
  }
  return out;
}

uint32_t Byte(const std::string& v) { return v.empty() ? 0 : static_cast<unsigned char>(v[0]); }

PageData Parse(std::string_view input) {
  constexpr std::string_view kKinds = "TSLMNHC";
  PageData d;
  ReviewValues* last = nullptr;
  while (!input.empty()) {
    const size_t end = input.find('\0');
    std::string_view record = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (record.empty()) continue;
    size_t kind = kKinds.find(record[0]);
    if (kind == std::string_view::npos)
      kind = static_cast<unsigned char>(record[0]) % kKinds.size();
    record.remove_prefix(1);
    switch (kKinds[kind]) {
      case 'T':
      case 'S': {
        std::vector<std::string> v = Values(record, 2);
        auto& list = kKinds[kind] == 'T' ? d.target : d.source;
        list.push_back({.id = Byte(v[0]) % 32, .invariant = std::move(v[1])});
        last = &list.back();
        break;
      }
      case 'L': {
        if (last == nullptr) break;
        std::vector<std::string> v = Values(record, 8);
        last->locations.push_back({v[0], v[1], v[3], v[4], v[5], v[6], v[7], Byte(v[2])});
        break;
      }
      case 'M': {
        if (last == nullptr) break;
        std::vector<std::string> v = Values(record, 3);
        last->markup = {v[0], v[1], v[2]};
        break;
      }
      case 'N': {
        std::vector<std::string> v = Values(record, 7);
        d.snapshots.push_back({v[0], {v[1], v[2], v[3], v[4], v[5], v[6]}});
        break;
      }
      case 'H': {
        std::vector<std::string> v = Values(record, 3);
        d.links.push_back({v[0], v[1], v[2]});
        break;
      }
      case 'C': {
        std::vector<std::string> v = Values(record, 2);
        d.sources[Byte(v[0]) % 32] = Byte(v[1]) % 32;
        break;
      }
    }
  }
  return d;
}

class Links final : public rv::report::RLinkProvider {
 public:
  std::string Href(const proto::Review& review, const SnapshotTriple& ids) const override {
    auto it = links_.find({ids[2], review.invariant()});
    return it == links_.end() ? "" : it->second;
  }
  std::optional<uint64_t> Source(uint64_t review_id) const override {
    auto it = sources_.find(review_id);
    if (it == sources_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::pair<std::string, std::string>, std::string> links_;  // later ones replace
  std::map<uint64_t, uint64_t> sources_;
};

class Snapshots final : public rv::report::RSnapshotsInfoProvider {
 public:
  const rv::engine::SnapshotList* GetSnapshots(const rv::Context&,
                                               std::string_view invariant) const override {
    auto it = lists_.find(std::string(invariant));
    return it == lists_.end() ? nullptr : &it->second;
  }
  std::map<std::string, rv::engine::SnapshotList> lists_;
};

class StringSink final : public rv::ByteWriter {
 public:
  rv::Result<void> Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  rv::Result<void> Close() override { return {}; }
  std::string text_;
};

using Transform = std::function<std::string(const std::string&)>;

rv::engine::ReviewList Reviews(const std::vector<ReviewValues>& list, const Transform& t) {
  rv::engine::ReviewList out;
  for (const ReviewValues& v : list) {
    auto r = std::make_shared<proto::Review>();
    r->set_id(v.id);
    r->set_invariant(t(v.invariant));
    for (const LocationValues& lv : v.locations) {
      auto* l = r->add_locations();
      l->set_warnclass(t(lv.warn_class));
      l->set_file(t(lv.file));
      l->set_line(lv.line);
      l->set_lang(t(lv.lang));
      l->set_tool(t(lv.tool));
      l->set_function(t(lv.function));
      l->set_mtid(t(lv.mtid));
      l->set_details(t(lv.details));
    }
    if (v.markup) {
      r->mutable_review_data()->set_status(t((*v.markup)[0]));
      r->mutable_review_data()->set_severity(t((*v.markup)[1]));
      r->mutable_review_data()->set_action(t((*v.markup)[2]));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The page of the data with every value passed through t.
std::string Page(const PageData& d, const Transform& t) {
  auto links = std::make_shared<Links>();
  for (const LinkValues& l : d.links) links->links_[{t(l.snapshot_id), t(l.invariant)}] = t(l.link);
  links->sources_ = d.sources;
  auto snapshots = std::make_shared<Snapshots>();
  for (const SnapshotValues& s : d.snapshots) {
    auto* e = snapshots->lists_[t(s.invariant)].add_snapshots();
    e->mutable_project()->set_id(t(s.entry[0]));
    e->mutable_project()->set_name(t(s.entry[1]));
    e->mutable_branch()->set_id(t(s.entry[2]));
    e->mutable_branch()->set_name(t(s.entry[3]));
    e->set_id(t(s.entry[4]));
    e->set_name(t(s.entry[5]));
  }
  StringSink sink;
  std::vector<rv::report::HtmlRenderOption> options = {rv::report::WithOut(&sink),
                                                       rv::report::WithLinkProvider(links),
                                                       rv::report::WithSnapshotsInfo(snapshots)};
  if (d.source.empty()) {
    options.push_back(rv::report::WithReviews(Reviews(d.target, t)));
  } else {
    options.push_back(
        rv::report::WithSourceAndTargetReviews(Reviews(d.source, t), Reviews(d.target, t)));
  }
  auto render = rv::report::NewHtmlRender(std::move(options));
  rv::fuzz::Check(render.has_value(), "the renderer cannot be made");
  rv::Result<void> done = (*render)->Render(rv::Context::Background());
  if (!done) rv::fuzz::Finding("the page is not written: " + done.error().Message());
  return std::move(sink.text_);
}

std::string StandIns(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (const size_t at = kSpecial.find(c); at != std::string_view::npos) c = kStandIn[at];
  return out;
}

// The renderer's five entities and the characters they stand for.
constexpr std::pair<std::string_view, char> kEntities[] = {
    {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};

// The entity the text starts with, or nullptr.
const std::pair<std::string_view, char>* EntityAt(std::string_view text) {
  for (const auto& e : kEntities)
    if (text.starts_with(e.first)) return &e;
  return nullptr;
}

// The value of an attribute as the browser reads it: the entities replaced.
std::string Unescaped(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    if (const auto* e = EntityAt(v.substr(i))) {
      out += e->second;
      i += e->first.size();
    } else {
      out += v[i++];
    }
  }
  return out;
}

// A link target that stays in the page ("", "#<review id>", a source
// card's "#source-<review id>" or a list's "#target" and "#source"), or
// whose scheme a browser reads as http or https: it drops blanks and
// control bytes in front, tabs and line breaks anywhere, and ignores letter
// case.
bool SafeTarget(const std::string& href) {
  if (href.empty()) return true;
  if (href[0] == '#') {
    if (href == "#target" || href == "#source") return true;
    const size_t id = href.starts_with("#source-") ? 8 : 1;
    return href.size() > id && href.find_first_not_of("0123456789", id) == std::string::npos;
  }
  std::string read;
  size_t i = 0;
  while (i < href.size() && static_cast<unsigned char>(href[i]) <= ' ') ++i;
  for (; i < href.size(); ++i) {
    const char c = href[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    read += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return read.starts_with("http:") || read.starts_with("https:");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const PageData d = Parse(std::string_view(reinterpret_cast<const char*>(bytes), size));
  const std::string page = Page(d, [](const std::string& v) { return v; });
  const std::string plain = Page(d, StandIns);
  // Both pages start with the same fixed head and style text, which holds
  // quotes and > of its own; the data comes after it. (Comparing the style
  // text itself would cost more than the rest: the fuzzer traces memcmp.)
  const auto body = [](const std::string& text) {
    const size_t head = text.find("</head>");
    rv::fuzz::Check(head != std::string::npos, "the page has no head");
    return std::string_view(text).substr(head + 7 + rv::report::kStyleText.size());
  };
  const std::string_view page_body = body(page), plain_body = body(plain);
  for (const char c : kSpecial) {
    if (std::count(page_body.begin(), page_body.end(), c) !=
        std::count(plain_body.begin(), plain_body.end(), c)) {
      rv::fuzz::Finding(std::string("a ") + c + " of the data reaches the page:\n" +
                        std::string(page_body));
    }
  }
  for (size_t at = page.find('&'); at != std::string::npos; at = page.find('&', at + 1)) {
    const std::string_view rest = std::string_view(page).substr(at);
    if (EntityAt(rest) == nullptr)
      rv::fuzz::Finding("an & that starts no entity:\n" + std::string(rest.substr(0, 40)));
  }
  constexpr std::string_view kHref = " href=\"";
  for (size_t at = page.find(kHref); at != std::string::npos; at = page.find(kHref, at + 1)) {
    const size_t start = at + kHref.size();
    const std::string href =
        Unescaped(std::string_view(page).substr(start, page.find('"', start) - start));
    if (!SafeTarget(href)) rv::fuzz::Finding("a link target of another scheme: " + href);
  }
  return 0;
}
