/*
 * Tests Modifier's three runs and the helpers around them. Each test loads the five records of
 * kReviews with Load, builds options with Base, runs Replicate, Modify or Diff on a fresh
 * Modifier, and checks the records, the journal or the diff report. Records are shared pointers,
 * so a run writes into the lists the test holds, and a test calls Load again wherever it needs
 * untouched records. ReplicateReviewOn and SnapshotListAdapter are also tested on their own, the
 * adapter from several threads at once.
 */
#include "engine/modifier.h"

#include <gtest/gtest.h>

#include <thread>

#include "formats/review_file.h"
#include "support/formats/exchange_texts.h"

namespace rv::engine {
namespace {

// Five reviews: two triaged branch reviews (one with a comment), one with
// no markup, two untriaged ones of a new snapshot.
constexpr const char* kReviews[] = {
    R"({"invariant":"A","review_data":{"status":"Confirmed","severity":"Major","action":"Fix required","create_ts":"2024-05-06T10:00:00Z","created_by":"ann"},"comments":[{"text":"real <bug>","createdBy":"ann","review_id":"1"}],"locations":[{"warnClass":"NULL","file":"src/a.c","line":10}],"id":"1"})",
    R"({"invariant":"B","review_data":{"status":"False Positive","severity":"Minor","action":"Ignore"},"locations":[{"warnClass":"LEAK","file":"src/b.c","line":20}],"id":"2"})",
    R"({"invariant":"C","locations":[{"warnClass":"NULL","file":"src/c.c","line":30}],"id":"3"})",
    R"({"invariant":"A2","review_data":{"status":"Undecided","severity":"Unspecified","action":"Undecided"},"comments":[{"text":"old"}],"locations":[{"warnClass":"NULL","file":"lib/a.c","line":11}],"id":"4"})",
    R"({"invariant":"B2","review_data":{"status":"Undecided","severity":"Unspecified","action":"Undecided"},"locations":[{"warnClass":"LEAK","file":"lib/b.c","line":20}],"id":"5"})",
};

// Parses every line of kReviews into a new record, in order, so that index k holds id k+1. A line
// that fails to parse fails the test but its record is still added.
ReviewList Load() {
  ReviewList out;
  for (const char* line : kReviews) {
    auto r = std::make_shared<proto::Review>();
    EXPECT_TRUE(formats::ParseReviewLine(line, r.get()));
    out.push_back(r);
  }
  return out;
}

// Sets the modifier's logger, so that verbose lines never go to the process logger, and gives the
// engine a logger of its own.
ModifierOptions Base(std::vector<std::string> rules, ReviewList sources) {
  ModifierOptions o;
  o.rules = std::move(rules);
  o.sources = std::move(sources);
  o.logger = NewLogger({}, {});
  o.matcher.logger = NewLogger({}, {});
  return o;
}

// The rule any() admits every pair, so what a run leaves in targets depends only on how the sides
// are formed.
TEST(ModifierTest, SidesAreSplitOnlyWithoutATargetList) {
  ReviewList all = Load();
  ModifierOptions split = Base({"any()"}, all);
  std::optional<ReviewList> targets;
  ASSERT_TRUE(Modifier(split).Replicate(Context::Background(), &targets));
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);  // the two untriaged reviews
  EXPECT_EQ(targets->at(0)->id(), 4u);

  // Fresh records, because the first run already wrote markup onto ids 4 and 5.
  ReviewList fresh = Load();
  ModifierOptions none = Base({"any()"}, fresh);
  none.targets = ReviewList{};
  ASSERT_TRUE(Modifier(none).Replicate(Context::Background(), &targets));
  EXPECT_TRUE(targets->empty());
  EXPECT_EQ(fresh[3]->review_data().status(), "Undecided");

  // targets still holds the previous run's empty list here, so EXPECT_FALSE shows that the run
  // with both lists empty resets it.
  ModifierOptions empty = Base({"any()"}, {});
  ASSERT_TRUE(Modifier(empty).Replicate(Context::Background(), &targets));
  EXPECT_FALSE(targets);
}

TEST(ModifierTest, ReplicateJournalBytes) {
  ReviewList all = Load();
  proto::ReviewModificationJournal journal;
  // The first rule also needs equal lines; the second needs only the warning class, and only while
  // the target has fewer reviews than the source.
  ModifierOptions o = Base({"unprocessed() && match_loc(warnclass, line)",
                            "target_review_ct() < source_review_ct() && match_loc(warnclass)"},
                           all);
  o.journal = &journal;
  proto::ReviewModificationJournal::SnapshotList listing;
  auto* snap = listing.add_snapshots();
  snap->set_id("s1");
  snap->set_name("nightly");
  snap->mutable_project()->set_id("p");
  (*listing.mutable_invariants())["s1"].add_invariants("A");
  (*listing.mutable_invariants())["s1"].add_invariants("A2");
  o.snapshots = SnapshotInfoFromList(listing);
  // Only id 4 is admitted as a target, so id 5, though untriaged too, is neither in targets nor in
  // the journal.
  o.target_filter = FilterFunc([](const Context&, const proto::Review& r) { return r.id() == 4; });
  std::optional<ReviewList> targets;
  ASSERT_TRUE(Modifier(o).Replicate(Context::Background(), &targets));
  ASSERT_EQ(targets->size(), 1u);
  const proto::Review& t = *targets->at(0);
  EXPECT_EQ(t.review_data().status(), "Confirmed");
  ASSERT_EQ(t.comments_size(), 1);
  EXPECT_EQ(t.comments(0).text(), "real <bug>");
  // The copied comment keeps its text but loses the review_id it had on the source.
  EXPECT_FALSE(t.comments(0).has_review_id());
  EXPECT_EQ(t.invariant(), "A2");
  // A matches by class only (lines 10 and 11 differ). Once its markup is on
  // the target, B's (no time) and C's (no markup) are older, so neither applies.
  EXPECT_EQ(*test_support::JournalJson(journal),
            R"J({
    "actions": [
        {
            "source_invariant": "A",
            "target_invariant": "A2",
            "rule": "target_review_ct() < source_review_ct() && match_loc(warnclass)",
            "source_id": "1",
            "target_id": "4",
            "old": {
                "status": "Undecided",
                "severity": "Unspecified",
                "action": "Undecided"
            },
            "new": {
                "status": "Confirmed",
                "severity": "Major",
                "action": "Fix required",
                "create_ts": "2024-05-06T10:00:00Z",
                "created_by": "ann"
            }
        }
    ],
    "affected_source_snapshots": {
        "A": {
            "snapshots": [
                {
                    "project": {
                        "id": "p"
                    },
                    "id": "s1",
                    "name": "nightly"
                }
            ]
        }
    },
    "affected_target_snapshots": {
        "A2": {
            "snapshots": [
                {
                    "project": {
                        "id": "p"
                    },
                    "id": "s1",
                    "name": "nightly"
                }
            ]
        }
    }
})J");
}

// A journal kept only for its links holds each action's kind and ids, in
// the same actions as the full journal, and the records change alike.
TEST(ModifierTest, ALinksOnlyJournalHoldsTheKindsAndIdsOfTheFullOne) {
  // Every run gets its own adapter over this listing, so neither run can see the other's index.
  proto::ReviewModificationJournal::SnapshotList listing;
  (*listing.mutable_invariants())["s1"].add_invariants("A");
  (*listing.mutable_invariants())["s1"].add_invariants("A2");
  listing.add_snapshots()->set_id("s1");
  struct Run {
    proto::ReviewModificationJournal journal;
    std::vector<std::string> records;
  };
  // Both runs use the same rule on freshly loaded records, so any difference between them comes
  // from the journal detail alone.
  auto run = [&](bool replicate, JournalDetail detail) {
    Run out;
    ModifierOptions o = Base({replicate ? "unprocessed() && match_loc(warnclass)"
                                        : "set_status_if(unprocessed(), status(Confirmed))"},
                             Load());
    o.journal = &out.journal;
    o.journal_detail = detail;
    o.snapshots = SnapshotInfoFromList(listing);
    Modifier m(o);
    std::optional<ReviewList> targets;
    EXPECT_TRUE(replicate ? m.Replicate(Context::Background(), &targets)
                          : m.Modify(Context::Background()));
    // Serialized records are compared, so the detail level is shown to change nothing in the
    // results.
    for (const auto& r : replicate ? *targets : m.Sources())
      out.records.push_back(r->SerializeAsString());
    return out;
  };
  for (const bool replicate : {true, false}) {
    SCOPED_TRACE(replicate ? "replicate" : "modify");
    const Run full = run(replicate, JournalDetail::kFull);
    const Run links = run(replicate, JournalDetail::kLinks);
    EXPECT_EQ(links.records, full.records);
    ASSERT_GT(full.journal.actions_size(), 0);
    // The full journal does fill the snapshot maps, so their absence in the links journal is a
    // real difference.
    EXPECT_FALSE(full.journal.affected_source_snapshots().empty());
    // Keeps only kind and the two ids of every full action, in the same order; byte equality then
    // shows the links journal holds exactly these and no snapshot maps.
    proto::ReviewModificationJournal expected;
    for (const auto& a : full.journal.actions()) {
      auto* kept = expected.add_actions();
      kept->set_kind(a.kind());
      kept->set_source_id(a.source_id());
      kept->set_target_id(a.target_id());
    }
    EXPECT_EQ(links.journal.SerializeAsString(), expected.SerializeAsString());
  }
}

TEST(ModifierTest, TwoSourcesOnOneTargetTheLastWins) {
  ReviewList all = Load();
  proto::ReviewModificationJournal journal;
  // A and C both have warning class NULL, as A2 does, so both pair with the one target, A first.
  ModifierOptions o = Base({"match_loc(warnclass)"}, {all[0], all[2]});
  o.targets = ReviewList{all[3]};
  o.journal = &journal;
  std::optional<ReviewList> targets;
  ASSERT_TRUE(Modifier(o).Replicate(Context::Background(), &targets));
  ASSERT_EQ(journal.actions_size(), 2);
  const auto& first = journal.actions(0);
  const auto& second = journal.actions(1);
  // The second action's old markup is the first one's new markup: it sees the change the first
  // made.
  EXPECT_EQ(second.old().SerializeAsString(), first.new_().SerializeAsString());
  // C has no markup: the target keeps A's and takes C's comments (none).
  EXPECT_EQ(second.new_().SerializeAsString(), first.new_().SerializeAsString());
  EXPECT_EQ(all[3]->review_data().status(), "Confirmed");
  EXPECT_EQ(all[3]->comments_size(), 0);
  // No snapshot provider is set, so the maps stay empty even though actions are written.
  EXPECT_TRUE(journal.affected_source_snapshots().empty());
}

TEST(ModifierTest, CopyFlags) {
  struct Case {
    CopySkips skips;
    const char* status;
    int comments;
  } cases[] = {{{}, "Confirmed", 1},
               {CopySkip::kComments, "Confirmed", 0},
               {CopySkip::kReviewData, "Undecided", 1},
               {{CopySkip::kReviewData, CopySkip::kComments}, "Undecided", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.comments);
    // Fresh records per case, so that one case's copy does not feed the next.
    ReviewList all = Load();
    ASSERT_TRUE(ReplicateReviewOn(Context::Background(), *all[0], *all[3], c.skips));
    EXPECT_EQ(all[3]->review_data().status(), c.status);
    EXPECT_EQ(all[3]->comments_size(), c.comments);
    // The invariant is never copied, whatever is skipped.
    EXPECT_EQ(all[3]->invariant(), "A2");
  }
}

TEST(ModifierTest, ModifyJournalsTheFinalMarkupAndHonoursTheFilter) {
  ReviewList all = Load();
  // Kept to show by pointer equality that a review the filter rejects stays the very same record.
  const ReviewPtr loaded_b2 = all[4];
  proto::ReviewModificationJournal journal;
  ModifierOptions o = Base({"set_status_if(unprocessed(), status(Confirmed))",
                            "set_status_if(match_source_inv(\"A2\", \"B2\"), status(\"\", Major))"},
                           all);
  o.journal = &journal;
  // Rejecting id 5 leaves A2 the only Undecided review the rules may change.
  o.source_filter = FilterFunc([](const Context&, const proto::Review& r) { return r.id() != 5; });
  Modifier m(o);
  ASSERT_TRUE(m.Modify(Context::Background()));
  const ReviewList& out = m.Sources();
  EXPECT_EQ(out[3]->review_data().status(), "Confirmed");
  EXPECT_EQ(out[3]->review_data().severity(), "Major");
  EXPECT_EQ(out[4], loaded_b2);  // rejected by the filter: untouched
  EXPECT_EQ(out[4]->review_data().status(), "Undecided");
  // Both actions have old status Undecided; only ids 4 and 5 are Undecided and 5 is filtered out,
  // so both belong to A2, one per applied rule.
  ASSERT_EQ(journal.actions_size(), 2);
  for (const auto& a : journal.actions()) {
    EXPECT_EQ(a.kind(), proto::ReviewModificationJournal::Update);
    EXPECT_FALSE(a.has_target_invariant());
    EXPECT_EQ(a.old().status(), "Undecided");
    EXPECT_EQ(a.new_().status(), "Confirmed");
    EXPECT_EQ(a.new_().severity(), "Major") << "every action shows the final markup";
  }
}

TEST(ModifierTest, DiffListsPairsPerRuleAndTheRest) {
  // v1 holds A, B and C (ids 1 to 3); v2 holds A2 and B2 (ids 4 and 5).
  ReviewList v1 = Load(), v2 = Load();
  v1.resize(3);
  v2.erase(v2.begin(), v2.begin() + 3);
  ModifierOptions o = Base({"match_loc(warnclass)", "match_loc(line)"}, v1);
  o.targets = v2;
  auto report = Modifier(o).Diff(Context::Background());
  ASSERT_TRUE(report);
  // A~A2 (class), B~B2 (class, then line: listed twice), C~A2 (class).
  ASSERT_EQ(report->matched_size(), 4);
  EXPECT_EQ(report->matched(1).v1().invariant(), "B");
  EXPECT_EQ(report->matched(1).rule(), "match_loc(warnclass)");
  EXPECT_EQ(report->matched(2).rule(), "match_loc(line)");
  EXPECT_EQ(report->matched(3).v1().invariant(), "C");
  // Every review on both sides is in some pair, so neither side has any left over.
  EXPECT_EQ(report->only_v1_size(), 0);
  EXPECT_EQ(report->only_v2_size(), 0);

  // No rules, and both sides the same list: matching by invariants could only pair each record
  // with itself.
  ModifierOptions inv = Base({}, v1);
  inv.targets = v1;
  inv.matcher.match_by_invariants = true;
  auto by_inv = Modifier(inv).Diff(Context::Background());
  ASSERT_TRUE(by_inv);
  EXPECT_EQ(by_inv->matched_size(), 0) << "a record is never paired with itself";

  auto empty = Modifier(Base({"any()"}, {})).Diff(Context::Background());
  ASSERT_TRUE(empty);
  // No sources and no targets give a report with no field set, hence zero bytes.
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
}

TEST(SnapshotListAdapterTest, AnswersFromOneIndex) {
  proto::ReviewModificationJournal::SnapshotList listing;
  // Two snapshots share id s1; only the later one has a name.
  for (const char* id : {"s2", "s1", "s1"}) listing.add_snapshots()->set_id(id);
  listing.mutable_snapshots(2)->set_name("later s1 wins");
  (*listing.mutable_invariants())["s2"].add_invariants("x");
  (*listing.mutable_invariants())["s1"].add_invariants("x");
  (*listing.mutable_invariants())["s1"].add_invariants("x");
  (*listing.mutable_invariants())["gone"].add_invariants("y");
  auto adapter = SnapshotInfoFromList(listing);
  // Eight slots, one per thread; each thread writes only its own, so no lock is needed.
  std::vector<const SnapshotList*> seen(8);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < seen.size(); ++k)
    threads.emplace_back([&, k] { seen[k] = adapter->GetSnapshots(Context::Background(), "x"); });
  for (auto& t : threads) t.join();
  // The same pointer for every thread shows that they all got one shared list.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  // Three entries, one for each listed snapshot: the named later s1 comes first and s2 last.
  ASSERT_EQ(seen[0]->snapshots_size(), 3);
  EXPECT_EQ(seen[0]->snapshots(0).name(), "later s1 wins");
  EXPECT_EQ(seen[0]->snapshots(2).id(), "s2");
  // y's only snapshot id names no snapshot, so y gets null, just as an invariant never listed
  // does.
  EXPECT_EQ(adapter->GetSnapshots(Context::Background(), "y"), nullptr);
  EXPECT_EQ(adapter->GetSnapshots(Context::Background(), "nowhere"), nullptr);
}

}  // namespace
}  // namespace rv::engine
