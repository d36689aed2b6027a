/*
 * Implements the three views declared in adapters.h: RAdapter answers each query about one review
 * by reading the record and the optional providers again, with no cache. RLAdapter's constructor
 * makes one RAdapter per review, then feeds each to RTree::Add, then calls RTree::Finish once.
 * Finish must follow every Add, because only it sorts and dedups the file lists and fills the
 * class list. The tree holds string views into the reviews' location texts and pointers into the
 * adapter vector, so neither may change while the tree is read. Server links go through IsWebLink
 * before Href hands them out.
 */
#include "report/html/adapters.h"

#include <algorithm>
#include <cassert>

#include "base/ascii.h"
#include "formats/markup_vocabulary.h"

namespace rv::report {
namespace {

// Whether a browser reads the link's scheme as http or https. It strips
// blanks and control bytes before the scheme and drops tabs and line breaks
// anywhere, and compares the scheme without regard to ASCII letter case; so
// does this test, so that no spelling of another scheme (javascript:,
// data:) passes. A link without a scheme is relative, and refused too.
bool IsWebLink(std::string_view link) {
  // Skips space and every control byte before the scheme, so " \x01\tJaVaScRiPt:..." is read from
  // its first letter.
  size_t i = 0;
  while (i < link.size() && static_cast<unsigned char>(link[i]) <= ' ') ++i;
  std::string scheme;
  // The scheme ends at the first ':'; tabs and line breaks inside it are dropped, so "ht\ntp:"
  // reads as "http".
  for (; i < link.size() && link[i] != ':'; ++i) {
    const char c = link[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // "https" has five letters, so a sixth one rules the link out at once: "javascript" stops at
    // its sixth letter.
    if (scheme.size() == 5) return false;
    scheme.push_back(ascii::Lower(c));
  }
  return i < link.size() && (scheme == "http" || scheme == "https");
}

}  // namespace

// A source found with id 0 still counts, which Source() alone cannot show because it also returns
// 0 when none is found.
bool RAdapter::HasSource() const {
  return providers_.links != nullptr && providers_.links->Source(review_->id()).has_value();
}

uint64_t RAdapter::Source() const {
  if (providers_.links == nullptr) return 0;
  return providers_.links->Source(review_->id()).value_or(0);
}

std::optional<std::string> RAdapter::Href(const SnapshotTriple& ids) const {
  // Without a provider the answer is an empty link, not nullopt.
  if (providers_.links == nullptr) return "";
  std::string link = providers_.links->Href(*review_, ids);
  // An empty link is passed through as it is; only a non-empty link with another scheme becomes
  // nullopt.
  if (!link.empty() && !IsWebLink(link)) return std::nullopt;
  return link;
}

std::string RAdapter::ID() const { return std::to_string(review_->id()); }

RStatus RAdapter::Status() const {
  // The fallback applies only when review data is absent; data that is present with empty texts
  // yields empty strings.
  if (!review_->has_review_data()) {
    return {std::string(formats::kUndecided), std::string(formats::kUnspecified),
            std::string(formats::kUndecided)};
  }
  const auto& data = review_->review_data();
  return {data.status(), data.severity(), data.action()};
}

// Class and file must match byte for byte, so "W" and "F" do not match "w" and "f".
std::vector<const Location*> RAdapter::LocationByContext(std::string_view warn_class,
                                                         std::string_view file) const {
  struct Keyed {
    const Location* location;
    std::string tie;  // lang.tool.function
  };
  std::vector<Keyed> keyed;
  for (const Location& l : review_->locations()) {
    if (l.warnclass() != warn_class || l.file() != file) continue;
    // Example: lang "c.t", tool "", function "a" gives "c.t..a", which sorts before "c.t.z"
    // because '.' is below 'z'.
    keyed.push_back({&l, l.lang() + "." + l.tool() + "." + l.function()});
  }
  // stable_sort keeps locations with equal line and text in record order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Lines compare as numbers, so 4000000000 sorts after 20.
    if (a.location->line() != b.location->line()) return a.location->line() < b.location->line();
    return a.tie < b.tie;
  });
  std::vector<const Location*> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.location);
  return out;
}

std::vector<const SnapshotEntry*> RAdapter::SnapshotEntries() const {
  std::vector<const SnapshotEntry*> out;
  if (providers_.snapshots == nullptr) return out;
  // Asked with a background context, so a cancelled page request does not stop this call; the key
  // is the review's invariant.
  const engine::SnapshotList* list =
      providers_.snapshots->GetSnapshots(Context::Background(), review_->invariant());
  // A null list means the provider has no answer, and the result is empty.
  if (list == nullptr) return out;
  out.reserve(list->snapshots_size());
  for (const SnapshotEntry& s : list->snapshots()) out.push_back(&s);
  return out;
}

// Each call asks the provider again. Both this and Snapshots walk the entries in list order, so
// index i of the two results describes the same snapshot when the provider answers the same both
// times.
std::vector<SnapshotTriple> RAdapter::SnapshotIDs() const {
  std::vector<SnapshotTriple> out;
  for (const SnapshotEntry* s : SnapshotEntries()) {
    out.push_back({s->project().id(), s->branch().id(), s->id()});
  }
  return out;
}

std::vector<SnapshotTriple> RAdapter::Snapshots() const {
  std::vector<SnapshotTriple> out;
  for (const SnapshotEntry* s : SnapshotEntries()) {
    out.push_back({s->project().name(), s->branch().name(), s->name()});
  }
  return out;
}

std::vector<std::string_view> RAdapter::WarnClasses() const {
  std::vector<std::string_view> out;
  for (const Location& l : review_->locations()) out.push_back(l.warnclass());
  // Sorting first lets unique, which only drops adjacent repeats, remove every duplicate; a review
  // without locations gives an empty result.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string RAdapter::Label() const {
  std::string out;
  for (std::string_view wc : WarnClasses()) {
    // The comma goes only between classes, so no classes give "" and one class gives just that
    // class.
    if (!out.empty()) out += ',';
    out += wc;
  }
  return out;
}

std::span<const std::string_view> RTree::FilesByWarnClass(std::string_view warn_class) const {
  auto it = warn2file_.find(warn_class);
  // Returns the list as it stands, which is sorted and deduped only after Finish.
  if (it == warn2file_.end()) return {};
  return it->second;
}

uint64_t RTree::NumReviews(std::string_view warn_class) const {
  auto it = reviews_by_warns_.find(warn_class);
  return it == reviews_by_warns_.end() ? 0 : it->second;
}

std::span<const RAdapter* const> RTree::Reviews(std::string_view warn_class,
                                                std::string_view file) const {
  // Looks up by the (class, file) pair through std::less<>, so no joined string is built.
  auto it = reviews_.find(PairKey(warn_class, file));
  if (it == reviews_.end()) return {};
  return it->second.reviews;
}

// Runs once per location. Example: two "b"/"a.c" locations in one review add 2 to the count for
// "b", push "a.c" twice and list the review once.
void RTree::Add(const RAdapter& review) {
  const uint64_t id = review.Raw().id();
  for (const Location& l : review.Raw().locations()) {
    const std::string_view wc = l.warnclass();
    const std::string_view file = l.file();
    ++reviews_by_warns_[wc];
    // Repeated files are kept here and removed in Finish.
    warn2file_[wc].push_back(file);
    Group& group = reviews_[PairKey(wc, file)];
    // insert reports true only for an id not yet in the group, so a later review with a repeated
    // id is not listed again under that pair.
    if (group.ids.insert(id).second) group.reviews.push_back(&review);
  }
}

// Must run once, after the last Add; a second run would append every class to warns_ again.
void RTree::Finish() {
  warns_.reserve(warn2file_.size());
  for (auto& [wc, files] : warn2file_) {
    // std::map orders string_view keys by bytes, so warns_ comes out sorted without a separate
    // sort.
    warns_.push_back(wc);  // the map's order: bytes
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
  }
}

RLAdapter::RLAdapter(std::string name, const engine::ReviewList& reviews, Providers providers)
    : name_(std::move(name)), raw_(&reviews) {
  // Reserving the full size means emplace_back never reallocates, so each adapter keeps its
  // address for the tree's pointers.
  adapters_.reserve(reviews.size());
  for (const engine::ReviewPtr& r : reviews) {
    assert(r != nullptr);
    adapters_.emplace_back(*r, providers);
  }
  // The tree is built only after every adapter is in place, and Finish follows the last Add.
  for (const RAdapter& a : adapters_) tree_.Add(a);
  tree_.Finish();
}

}  // namespace rv::report
