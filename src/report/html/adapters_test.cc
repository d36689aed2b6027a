/*
 * Tests the adapters against reviews built by the fixtures. The tree cases check class and file
 * order, location counts, lookups of missing keys and that each review id is listed once per pair.
 * The RAdapter cases check location filtering and sorting, the status fallback, the answers with
 * and without providers, and class labels. The last case runs the snapshot provider built from an
 * engine listing.
 */
#include "report/html/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/report/html_fixtures.h"

namespace rv::report {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the views into strings so that ElementsAre compares texts.
std::vector<std::string> Strings(std::span<const std::string_view> v) {
  return {v.begin(), v.end()};
}

// Maps adapters to their review ids, so order and membership can be checked.
std::vector<uint64_t> Ids(std::span<const RAdapter* const> v) {
  std::vector<uint64_t> out;
  for (const RAdapter* a : v) out.push_back(a->Raw().id());
  return out;
}

TEST(RTreeTest, GroupsByClassThenFileInByteOrder) {
  // Review 3 has no locations; review 2 repeats "b"/"a.c".
  const engine::ReviewList reviews = {
      MakeReview(1, {{"b", "z.c"}, {"b", "a.c"}, {"Б", "a.c"}}),
      MakeReview(2, {{"B", "a.c"}, {"b", "a.c"}, {"b", "a.c"}}),
      MakeReview(3, {}),
  };
  const RLAdapter list("report", reviews, {});
  const RTree& tree = list.Tree();
  // Upper case before lower case before Cyrillic (UTF-8 bytes >= 0xD0).
  EXPECT_THAT(Strings(tree.Warns()), ElementsAre("B", "b", "Б"));
  // Before Finish, "a.c" stood three times under "b"; it comes out once, in byte order.
  EXPECT_THAT(Strings(tree.FilesByWarnClass("b")), ElementsAre("a.c", "z.c"));
  EXPECT_THAT(Strings(tree.FilesByWarnClass("missing")), IsEmpty());
  // Locations, not reviews: 1 + 1 + 2 + ... of class "b".
  EXPECT_EQ(tree.NumReviews("b"), 4u);
  EXPECT_EQ(tree.NumReviews("B"), 1u);
  EXPECT_EQ(tree.NumReviews("missing"), 0u);
  // Review 2 has two "b"/"a.c" locations but is listed once.
  EXPECT_THAT(Ids(tree.Reviews("b", "a.c")), ElementsAre(1, 2));
  EXPECT_THAT(Ids(tree.Reviews("b", "z.c")), ElementsAre(1));
  EXPECT_THAT(Ids(tree.Reviews("b", "nowhere.c")), IsEmpty());
  // The review without locations counts in the list but stands nowhere.
  EXPECT_EQ(list.Num(), 3);
  EXPECT_EQ(list.Name(), "report");
  EXPECT_EQ(list.List().size(), 3u);
  EXPECT_EQ(&list.Raw(), &reviews);
}

// Keying by pair keeps these apart; joining each pair's texts would give "ABC" for both.
TEST(RTreeTest, PairsWhoseTextsRunTogetherStayApart) {
  const engine::ReviewList reviews = {
      MakeReview(1, {{"AB", "C"}}),
      MakeReview(2, {{"A", "BC"}}),
  };
  const RLAdapter list("report", reviews, {});
  EXPECT_THAT(Ids(list.Tree().Reviews("AB", "C")), ElementsAre(1));
  EXPECT_THAT(Ids(list.Tree().Reviews("A", "BC")), ElementsAre(2));
}

// Review id 5 appears at list positions 0 and 2.
TEST(RTreeTest, RepeatedReviewIdIsListedOncePerPair) {
  const engine::ReviewList reviews = {
      MakeReview(5, {{"w", "f"}}),
      MakeReview(6, {{"w", "f"}}),
      MakeReview(5, {{"w", "f"}, {"w", "g"}}),
  };
  const RLAdapter list("report", reviews, {});
  ASSERT_THAT(Ids(list.Tree().Reviews("w", "f")), ElementsAre(5, 6));
  // The group keeps the first adapter with the id, at position 0.
  EXPECT_EQ(list.Tree().Reviews("w", "f")[0], &list.List()[0]) << "the first of the two stays";
  // Under a pair the first review lacks, the later one is listed.
  ASSERT_THAT(Ids(list.Tree().Reviews("w", "g")), ElementsAre(5));
  EXPECT_EQ(list.Tree().Reviews("w", "g")[0], &list.List()[2]);
  // Four locations of class "w" across the three reviews, although only two distinct ids appear.
  EXPECT_EQ(list.Tree().NumReviews("w"), 4u);
}

TEST(RAdapterTest, LocationByContextFiltersExactlyAndSortsByLineThenText) {
  const auto review = MakeReview(1, {
                                        {"w", "f", 20, "c", "t", "x"},
                                        {"w", "f", 3, "c", "u", "a"},
                                        {"w", "f", 3, "c", "t", "z"},
                                        {"w", "F", 1},
                                        {"W", "f", 1},
                                        {"w", "f", 3, "c.t", "", "a"},
                                        {"w", "f", 4000000000u},
                                    });
  const RAdapter a(*review, {});
  std::vector<std::string> got;
  for (const Location* l : a.LocationByContext("w", "f")) {
    got.push_back(std::to_string(l->line()) + " " + l->lang() + "|" + l->tool() + "|" +
                  l->function());
  }
  // "c.t..a" < "c.t.z" < "c.u.a" as whole texts; lines compare unsigned.
  EXPECT_THAT(got, ElementsAre("3 c.t||a", "3 c|t|z", "3 c|u|a", "20 c|t|x", "4000000000 c|t|f"));
  // A file with no locations gives an empty result, not a failure.
  EXPECT_THAT(a.LocationByContext("w", "missing"), IsEmpty());
}

TEST(RAdapterTest, StatusFallsBackWithoutReviewData) {
  const auto bare = MakeReview(1, {});
  RStatus st = RAdapter(*bare, {}).Status();
  EXPECT_EQ(st.status, "Undecided");
  EXPECT_EQ(st.severity, "Unspecified");
  EXPECT_EQ(st.action, "Undecided");

  // Review data present but with every field empty must not fall back to the defaults.
  const auto empty_data = MakeReview(2, {});
  empty_data->mutable_review_data();  // present, all texts empty
  st = RAdapter(*empty_data, {}).Status();
  EXPECT_EQ(st.status, "");
  EXPECT_EQ(st.severity, "");
  EXPECT_EQ(st.action, "");

  // The fixture's "Confirmed" review also carries severity "Major" and action "Fix", which Status
  // returns unchanged.
  const auto decided = MakeReview(3, {}, "Confirmed");
  st = RAdapter(*decided, {}).Status();
  EXPECT_EQ(st.status, "Confirmed");
  EXPECT_EQ(st.severity, "Major");
  EXPECT_EQ(st.action, "Fix");
}

TEST(RAdapterTest, WithoutProvidersThereAreNoLinksOrSnapshots) {
  // The largest uint64 id must print as its full decimal text.
  const auto review = MakeReview(18446744073709551615u, {{"w", "f"}});
  const RAdapter a(*review, {});
  EXPECT_EQ(a.ID(), "18446744073709551615");
  EXPECT_FALSE(a.HasSource());
  EXPECT_EQ(a.Source(), 0u);
  // Without a link provider, Href gives an empty link, not nullopt.
  EXPECT_EQ(a.Href({"p", "b", "s"}), "");
  EXPECT_THAT(a.Snapshots(), IsEmpty());
  EXPECT_THAT(a.SnapshotIDs(), IsEmpty());
}

TEST(RAdapterTest, ProvidersGiveSourceLinksAndMatchingSnapshotTriples) {
  // The fake maps review 7 to source 3 and review 8 to source 0; review 9 is not mapped.
  const FakeLinks links("https://h/", {{7, 3}, {8, 0}});
  FakeSnapshots snapshots;
  snapshots.Add("inv7", {"p1", "P", "b1", "B", "s1", "S"});
  snapshots.Add("inv7", {"p2", "Q", "b2", "C", "s2", "T"});
  const auto copied = MakeReview(7, {});
  const RAdapter a(*copied, {&links, &snapshots});
  EXPECT_TRUE(a.HasSource());
  EXPECT_EQ(a.Source(), 3u);
  // As the test expects, the fake builds the link from its base, the snapshot id and the review's
  // invariant.
  EXPECT_EQ(a.Href({"p1", "b1", "s1"}), "https://h/s1/inv7");
  EXPECT_THAT(a.Snapshots(),
              ElementsAre(SnapshotTriple{"P", "B", "S"}, SnapshotTriple{"Q", "C", "T"}));
  EXPECT_THAT(a.SnapshotIDs(),
              ElementsAre(SnapshotTriple{"p1", "b1", "s1"}, SnapshotTriple{"p2", "b2", "s2"}));

  // A source id 0 that is found still counts as a source.
  const auto from_zero = MakeReview(8, {});
  // Review 8's source is 0, yet HasSource is true because the provider found an entry.
  EXPECT_TRUE(RAdapter(*from_zero, {&links, &snapshots}).HasSource());
  const auto unknown = MakeReview(9, {});
  const RAdapter u(*unknown, {&links, &snapshots});
  EXPECT_FALSE(u.HasSource());
  EXPECT_EQ(u.Source(), 0u);
  EXPECT_THAT(u.Snapshots(), IsEmpty());
}

TEST(RAdapterTest, WarnClassesAreDistinctAndSorted) {
  const auto review = MakeReview(1, {{"z", "f"}, {"a", "f"}, {"z", "g"}, {"m", "f"}});
  const RAdapter a(*review, {});
  EXPECT_THAT(a.WarnClasses(), ElementsAre("a", "m", "z"));
  EXPECT_EQ(a.Label(), "a,m,z");
  const auto none = MakeReview(2, {});
  EXPECT_EQ(RAdapter(*none, {}).Label(), "");
}

// Snapshot s1 lists only invariant "inv1", so review 1 gets the snapshot and review 2 gets none.
TEST(ProvidersTest, EngineSnapshotListServesTheReport) {
  engine::SnapshotList listing;
  auto* s = listing.add_snapshots();
  s->set_id("s1");
  s->set_name("S");
  s->mutable_project()->set_name("P");
  s->mutable_branch()->set_name("B");
  (*listing.mutable_invariants())["s1"].add_invariants("inv1");
  const auto provider = SnapshotsInfoFromEngine(engine::SnapshotInfoFromList(listing));
  ASSERT_NE(provider, nullptr);
  const auto review = MakeReview(1, {});
  EXPECT_THAT(RAdapter(*review, {nullptr, provider.get()}).Snapshots(),
              ElementsAre(SnapshotTriple{"P", "B", "S"}));
  const auto other = MakeReview(2, {});
  EXPECT_THAT(RAdapter(*other, {nullptr, provider.get()}).Snapshots(), IsEmpty());
  // Engine info that is null gives a null provider.
  EXPECT_EQ(SnapshotsInfoFromEngine(nullptr), nullptr);
}

}  // namespace
}  // namespace rv::report
