// The views the report page reads review lists through: RAdapter (one
// review), RTree (the class -> file -> reviews grouping of one list) and
// RLAdapter (one list with its tree). They reference the review records and
// the providers, never copy them, and live only while one page is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/review_matcher.h"
#include "proto/exchange_pub.pb.h"
#include "report/html/providers.h"

namespace rv::report {

using Location = proto::Review::Location;
using SnapshotEntry = proto::ReviewModificationJournal::Snapshot;

// The markup shown on a card.
struct RStatus {
  std::string status;
  std::string severity;
  std::string action;
};

// Either provider may be null.
struct Providers {
  const RLinkProvider* links = nullptr;
  const RSnapshotsInfoProvider* snapshots = nullptr;
};

class RAdapter {
 public:
  // review and the providers must outlive the adapter.
  RAdapter(const proto::Review& review, Providers providers)
      : review_(&review), providers_(providers) {}

  // True when the link provider knows a review this one was copied from.
  bool HasSource() const;
  // The link provider's link for the snapshot ids; empty without a
  // provider or when it has none. None at all for a link whose scheme is not
  // http or https (a server's link could run script in the page otherwise):
  // such an entry is shown without a link.
  std::optional<std::string> Href(const SnapshotTriple& ids) const;
  // The review id in decimal.
  std::string ID() const;
  // WarnClasses() joined by ",".
  std::string Label() const;
  // The locations of exactly this class and file, by line, then by
  // lang + "." + tool + "." + function (bytes); equal keys keep their order.
  std::vector<const Location*> LocationByContext(std::string_view warn_class,
                                                 std::string_view file) const;
  const proto::Review& Raw() const { return *review_; }
  // The snapshot provider's entries for the review's invariant (asked with
  // a background context); empty without a provider or an answer. The
  // page asks once per location row and reads names and ids from the same
  // entries.
  std::vector<const SnapshotEntry*> SnapshotEntries() const;
  // (project id, branch id, snapshot id) of each entry.
  std::vector<SnapshotTriple> SnapshotIDs() const;
  // (project name, branch name, snapshot name) of each entry.
  std::vector<SnapshotTriple> Snapshots() const;
  // The review the markup was copied from, 0 when none.
  uint64_t Source() const;
  // The review data as it is; "Undecided", "Unspecified", "Undecided"
  // without review data.
  RStatus Status() const;
  // The distinct classes of the review's locations, sorted by bytes.
  std::vector<std::string_view> WarnClasses() const;

 private:
  const proto::Review* review_;
  Providers providers_;
};

class RTree {
 public:
  // The list's distinct classes, sorted by bytes.
  const std::vector<std::string_view>& Warns() const { return warns_; }
  // The distinct files of the class, sorted by bytes; empty for an unknown
  // class.
  std::span<const std::string_view> FilesByWarnClass(std::string_view warn_class) const;
  // The number of locations of the class in the whole list (not of
  // reviews); 0 for an unknown class.
  uint64_t NumReviews(std::string_view warn_class) const;
  // The reviews with a location of this class and file, in list order,
  // each review id once.
  std::span<const RAdapter* const> Reviews(std::string_view warn_class,
                                           std::string_view file) const;

 private:
  friend class RLAdapter;
  // Files are grouped by the (class, file) pair itself, so that no two
  // pairs can share a group.
  using PairKey = std::pair<std::string_view, std::string_view>;
  struct Group {
    std::vector<const RAdapter*> reviews;
    std::unordered_set<uint64_t> ids;  // of reviews, to list each id once
  };
  void Add(const RAdapter& review);
  void Finish();

  std::vector<std::string_view> warns_;
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> warn2file_;
  std::map<PairKey, Group, std::less<>> reviews_;
  std::map<std::string_view, uint64_t, std::less<>> reviews_by_warns_;
};

class RLAdapter {
 public:
  // name: "report", "source" or "target". reviews and the providers must
  // outlive the adapter; null entries are not allowed.
  RLAdapter(std::string name, const engine::ReviewList& reviews, Providers providers);
  RLAdapter(const RLAdapter&) = delete;
  RLAdapter& operator=(const RLAdapter&) = delete;

  const std::vector<RAdapter>& List() const { return adapters_; }
  std::string_view Name() const { return name_; }
  // The number of reviews, also those without locations.
  int64_t Num() const { return static_cast<int64_t>(adapters_.size()); }
  const engine::ReviewList& Raw() const { return *raw_; }
  const RTree& Tree() const { return tree_; }

 private:
  std::string name_;
  const engine::ReviewList* raw_;
  std::vector<RAdapter> adapters_;  // never resized after construction: tree_ points into it
  RTree tree_;
};

}  // namespace rv::report
