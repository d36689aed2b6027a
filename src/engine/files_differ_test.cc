/*
 * Checks DiffFiles, which pairs the paths of two file lists and orders the pairs by score, against
 * fixed cases and against NaiveDiffFiles, a cross-product version built from the same rules.
 * MinEditDistance and SplitPath, which that reference relies on, get their own case tables. On a
 * mismatch, both comparisons print the two results through Show. The random test draws paths from
 * a small vocabulary, so the edge cases of the fixed table also come up in bulk.
 */
#include "engine/files_differ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace rv::engine {
namespace {

using Files = std::vector<std::string>;
// The score of a pair of identical paths under every strategy. The cases place it before a suffix
// score of 9 in descending order and after a distance of 2 in ascending order.
constexpr double kSame = kIdenticalPathsScore;

// A readable dump of every part of a FilesDiff, for failure messages; scores print through
// std::to_string, so 4 shows as "4.000000".
std::string Show(const FilesDiff& d) {
  std::string s = "strategy=" + d.strategy + "\nsimilar:";
  for (const auto& p : d.similar)
    s += " (" + std::to_string(p.score) + " " + p.v1 + " " + p.v2 + ")";
  s += "\nonly_v1:";
  for (const auto& f : d.only_v1) s += " [" + f + "]";
  s += "\nonly_v2:";
  for (const auto& f : d.only_v2) s += " [" + f + "]";
  s += "\nmultiple_v2:";
  // Each second-list path, followed by the first-list paths recorded under it.
  for (const auto& [q, ps] : d.multiple_v2) {
    s += " " + q + "<-";
    for (const auto& p : ps) s += "[" + p + "]";
  }
  return s;
}

// The comparison over the full cross product, written straight from its
// definition, as the reference the bucketed one must equal.
FilesDiff NaiveDiffFiles(const Files& v1, const Files& v2, std::string_view strategy) {
  // Pairs are found in v1 order, then v2 order, and the stable sort below keeps that order among
  // equal scores.
  FilesDiff d;
  d.strategy = std::string(strategy);
  std::set<std::string> matched_v1, matched_v2;
  for (const std::string& p : v1) {
    // SplitPath yields at least one segment ("" gives {""}), so back() and first(size - 1) below
    // are applied to a non-empty list.
    std::vector<std::string_view> ps = SplitPath(p);
    for (const std::string& q : v2) {
      std::vector<std::string_view> qs = SplitPath(q);
      bool recorded = true;
      double score = 0;
      // Identical paths pair under any strategy, including names no branch knows, such as "strict"
      // or "Suffix".
      if (p == q) {
        score = kSame;
      } else if (strategy == "suffix" && ps.back() == qs.back() && q.size() <= p.size() &&
                 p.ends_with(q)) {
        // Only the suffix test reaches here. For example, "src/a/b.c" (9 characters) against
        // "a/b.c" (5) scores 4, and "xa/b.c" against "a/b.c" scores 1, since the suffix need not
        // start at a slash.
        score = static_cast<double>(p.size() - q.size());
      } else if (strategy == "med" && ps.back() == qs.back()) {
        // The distance between the directory segments, with the equal last segment left out:
        // "a/f.c" against "b/c/f.c" compares {"a"} with {"b","c"}, one replacement and one
        // insertion, so 2. With trailing slashes, "a/b/" against "" compares {"a","b"} with {},
        // also 2.
        score = static_cast<double>(MinEditDistance(std::span(ps).first(ps.size() - 1),
                                                    std::span(qs).first(qs.size() - 1)));
      } else {
        // Any other pair is not a candidate and leaves both paths unmatched, unless they pair
        // elsewhere.
        recorded = false;
      }
      if (!recorded) continue;
      d.similar.push_back({score, p, q});
      // A second-list path enters multiple_v2 only on its second and later matches, so the first
      // path it paired with is not listed: three first-list paths on "q/f.c" list two.
      if (matched_v2.contains(q)) d.multiple_v2[q].push_back(p);
      matched_v1.insert(p);
      matched_v2.insert(q);
    }
  }
  // Walks the input lists rather than the sets, so an unmatched path given twice is reported
  // twice.
  for (const auto& p : v1)
    if (!matched_v1.contains(p)) d.only_v1.push_back(p);
  for (const auto& q : v2)
    if (!matched_v2.contains(q)) d.only_v2.push_back(q);
  // An edit distance ranks best when smallest, so med sorts ascending; suffix scores sort
  // descending. Under other strategies every score is kSame, so pairs stay in found order.
  std::stable_sort(d.similar.begin(), d.similar.end(), [&](const auto& a, const auto& b) {
    return strategy == "med" ? a.score < b.score : a.score > b.score;
  });
  // Sorting makes the multiple_v2 lists independent of the order of v1.
  for (auto& [q, ps] : d.multiple_v2) std::sort(ps.begin(), ps.end());
  return d;
}

TEST(DiffFilesTest, Cases) {
  struct Case {
    const char* name;
    Files v1, v2;
    const char* strategy;
    FilesDiff want;  // strategy filled from the case
  };
  const Case cases[] = {
      {"two empty lists", {}, {}, "suffix", {}},
      {"empty first list", {}, {"a/x.c", "b.c"}, "med", {.only_v2 = {"a/x.c", "b.c"}}},
      {"other strategy pairs identical paths only",
       {"a/f.c", "b/f.c", "g.c"},
       {"a/f.c", "c/f.c", "g.c"},
       "strict",
       {.similar = {{kSame, "a/f.c", "a/f.c"}, {kSame, "g.c", "g.c"}},
        .only_v1 = {"b/f.c"},
        .only_v2 = {"c/f.c"}}},
      {"strategy names match exactly",
       {"src/a/b.c"},
       {"a/b.c"},
       "Suffix",
       {.only_v1 = {"src/a/b.c"}, .only_v2 = {"a/b.c"}}},
      {"suffix scores the length difference",
       {"src/a/b.c"},
       {"a/b.c"},
       "suffix",
       {.similar = {{4, "src/a/b.c", "a/b.c"}}}},
      {"suffix refuses a longer second path",
       {"a/b.c"},
       {"src/a/b.c"},
       "suffix",
       {.only_v1 = {"a/b.c"}, .only_v2 = {"src/a/b.c"}}},
      {"suffix need not start at a slash",
       {"xa/b.c"},
       {"a/b.c"},
       "suffix",
       {.similar = {{1, "xa/b.c", "a/b.c"}}}},
      {"suffix needs equal last segments",
       {"a/xb.c"},
       {"b.c"},
       "suffix",
       {.only_v1 = {"a/xb.c"}, .only_v2 = {"b.c"}}},
      {"suffix sorts descending, identical first",
       {"a/b.c", "long/dir/b.c"},
       {"b.c", "a/b.c"},
       "suffix",
       {.similar = {{kSame, "a/b.c", "a/b.c"}, {9, "long/dir/b.c", "b.c"}, {2, "a/b.c", "b.c"}},
        .multiple_v2 = {{"b.c", {"long/dir/b.c"}}}}},
      {"med scores one replaced directory",
       {"x/y/f.c"},
       {"x/z/f.c"},
       "med",
       {.similar = {{1, "x/y/f.c", "x/z/f.c"}}}},
      {"med scores a replacement and an insertion; other names never pair",
       {"a/f.c"},
       {"b/c/f.c", "a/g.c"},
       "med",
       {.similar = {{2, "a/f.c", "b/c/f.c"}}, .only_v2 = {"a/g.c"}}},
      {"med sorts ascending, identical last, ties in the order found",
       {"a/f.c", "x/y/f.c"},
       {"b/c/f.c", "x/y/f.c", "x/z/f.c", "x/y/g.c"},
       "med",
       {.similar = {{1, "x/y/f.c", "x/z/f.c"},
                    {2, "a/f.c", "b/c/f.c"},
                    {2, "a/f.c", "x/y/f.c"},
                    {2, "a/f.c", "x/z/f.c"},
                    {2, "x/y/f.c", "b/c/f.c"},
                    {kSame, "x/y/f.c", "x/y/f.c"}},
        .only_v2 = {"x/y/g.c"},
        .multiple_v2 = {{"b/c/f.c", {"x/y/f.c"}},
                        {"x/y/f.c", {"x/y/f.c"}},
                        {"x/z/f.c", {"x/y/f.c"}}}}},
      {"three first-list files on one second-list file",
       {"z/f.c", "b/f.c", "a/f.c"},
       {"q/f.c"},
       "med",
       {.similar = {{1, "z/f.c", "q/f.c"}, {1, "b/f.c", "q/f.c"}, {1, "a/f.c", "q/f.c"}},
        .multiple_v2 = {{"q/f.c", {"a/f.c", "b/f.c"}}}}},
      {"trailing slashes give equal empty last segments",
       {"a/b/", ""},
       {"a/c/", ""},
       "med",
       {.similar = {{1, "a/b/", "a/c/"}, {2, "a/b/", ""}, {2, "", "a/c/"}, {kSame, "", ""}},
        .multiple_v2 = {{"", {""}}, {"a/c/", {""}}}}},
      {"trailing slash under suffix", {"x/a/"}, {"a/"}, "suffix", {.similar = {{2, "x/a/", "a/"}}}},
      {"repeated unmatched files stay repeated",
       {"a/f.c", "a/f.c"},
       {"b.c"},
       "strict",
       {.only_v1 = {"a/f.c", "a/f.c"}, .only_v2 = {"b.c"}}},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the case name.
    SCOPED_TRACE(c.name);
    FilesDiff want = c.want;
    // The expected result takes the case's strategy, so the table need not repeat it.
    want.strategy = c.strategy;
    const FilesDiff got = DiffFiles(c.v1, c.v2, c.strategy);
    EXPECT_EQ(got, want) << "got:\n" << Show(got) << "\nwant:\n" << Show(want);
  }
}

// Compares against the reference over 300 random list pairs per strategy, including an empty
// strategy name.
TEST(DiffFilesTest, BucketedEqualsCrossProductOnRandomLists) {
  // Few segment names, so that last segments collide often and suffixes,
  // repeats, empty segments and trailing slashes all occur.
  const std::string_view dirs[] = {"a", "b", "src", "xa", ""};
  // An empty name makes a trailing slash, just as an empty directory makes a "//" with an empty
  // segment between.
  const std::string_view names[] = {"f.c", "a", "b.c", "bb.c", "ab.c", "fa", ""};
  // A fixed seed, so a failing round reproduces on every run.
  std::mt19937 rng(20240517);
  auto pick = [&](auto& options) {
    // A uniform index over the whole array, both ends included.
    return options[std::uniform_int_distribution<size_t>(0, std::size(options) - 1)(rng)];
  };
  auto random_path = [&] {
    std::string path;
    // Depth 0 gives a bare name with no slash.
    const int depth = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < depth; ++i) path.append(pick(dirs)).append("/");
    path.append(pick(names));
    return path;
  };
  auto random_list = [&] {
    // Lists of 0 to 25 paths, so empty lists occur too.
    Files files(std::uniform_int_distribution<size_t>(0, 25)(rng));
    for (auto& f : files) f = random_path();
    // Mostly sorted and unique, as the caller gives them; sometimes not.
    if (rng() % 4 != 0) {
      // Three rounds in four sort the list and drop repeats; the rest keep repeats and random
      // order.
      std::sort(files.begin(), files.end());
      files.erase(std::unique(files.begin(), files.end()), files.end());
    }
    return files;
  };
  for (const char* strategy : {"suffix", "med", "strict", ""}) {
    for (int round = 0; round < 300; ++round) {
      const Files v1 = random_list();
      const Files v2 = random_list();
      const FilesDiff got = DiffFiles(v1, v2, strategy);
      const FilesDiff want = NaiveDiffFiles(v1, v2, strategy);
      // ASSERT_EQ stops at the first mismatch, so one failing round is shown instead of hundreds.
      ASSERT_EQ(got, want) << "strategy " << strategy << " round " << round << "\ngot:\n"
                           << Show(got) << "\nwant:\n"
                           << Show(want);
    }
  }
}

// MinEditDistance counts insertions, deletions and replacements of whole list elements.
TEST(MinEditDistanceTest, Cases) {
  using L = std::vector<std::string_view>;
  struct Case {
    L a, b;
    size_t want;
  };
  // Swapped neighbours cost 2, as the distance has no transposition step; kitten to sitting costs
  // 3.
  const Case cases[] = {
      {{}, {}, 0},
      {{}, {"a", "b", "c"}, 3},
      {{"a", "b"}, {}, 2},
      {{"a", "b", "c"}, {"a", "c"}, 1},
      {{"a", "b"}, {"b", "a"}, 2},
      {{"ab"}, {"a", "b"}, 2},  // whole elements, not characters
      {{"k", "i", "t", "t", "e", "n"}, {"s", "i", "t", "t", "i", "n", "g"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " -> " + ::testing::PrintToString(c.b));
    EXPECT_EQ(MinEditDistance(c.a, c.b), c.want);
    // Each case also runs reversed, since the distance is the same both ways.
    EXPECT_EQ(MinEditDistance(c.b, c.a), c.want);
  }
}

TEST(SplitPathTest, Cases) {
  using L = std::vector<std::string_view>;
  // Every slash splits, keeping the empty segments before, between and after slashes.
  const std::pair<std::string_view, L> cases[] = {
      {"", {""}}, {"f.c", {"f.c"}}, {"a/", {"a", ""}}, {"/a", {"", "a"}}, {"a//b", {"a", "", "b"}},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(SplitPath(path), want);
  }
}

}  // namespace
}  // namespace rv::engine
