// Pairing of the source files of two file lists, to show which files of one
// analysis correspond to which files of another when paths have moved.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rv::engine {

// The score of a pair of identical paths: 2^63, exact as a double. Every
// other score is far smaller (a byte count or an edit distance).
inline constexpr double kIdenticalPathsScore = 0x1p63;

// The strategies with a pairing rule of their own; any other text pairs only
// identical paths.
inline constexpr std::string_view kSuffixStrategy = "suffix";
inline constexpr std::string_view kMedStrategy = "med";

// One pair of files. JSON keys "score", "v1", "v2".
struct FileSimilarity {
  double score = 0;
  std::string v1;  // the file of the first list
  std::string v2;  // the file of the second list

  friend bool operator==(const FileSimilarity&, const FileSimilarity&) = default;
};

struct FilesDiff {
  std::string strategy;  // as passed
  // Every pair found: by score descending (ascending under "med", so that
  // identical paths come last); pairs of equal score in the order they were
  // found, which is first-list order, then second-list order.
  std::vector<FileSimilarity> similar;
  // The files that take part in no pair, in list order (repeats repeated).
  std::vector<std::string> only_v1;
  std::vector<std::string> only_v2;
  // For a second-list file that several first-list files matched: all of
  // those files but the first match, in ascending byte order. Keyed in
  // ascending byte order, which is the order it is printed in.
  std::map<std::string, std::vector<std::string>> multiple_v2;

  friend bool operator==(const FilesDiff&, const FilesDiff&) = default;
};

// Pairs every file p of `v1` with every file q of `v2`, the path split at "/"
// into segments (an empty path is one empty segment, a path ending in "/"
// has an empty last segment):
// - p == q scores kIdenticalPathsScore, whatever the strategy;
// - "suffix": equal last segments, q no longer than p and p ending with the
//   text q (not necessarily at a "/") score |p| - |q| in bytes;
// - "med": equal last segments score the edit distance between the
//   directory segments of p and of q;
// - any other strategy records nothing more.
// A q recorded again files that later p under multiple_v2[q].
//
// Every recordable pair has equal last segments, so the second list is
// bucketed by last segment and each p meets only its bucket; the result is
// the one the full cross product gives. Never fails.
FilesDiff DiffFiles(std::span<const std::string> v1, std::span<const std::string> v2,
                    std::string_view strategy);

// The least number of insertions, deletions and replacements of whole
// elements (compared as exact texts) that turn `a` into `b`.
size_t MinEditDistance(std::span<const std::string_view> a, std::span<const std::string_view> b);

// The segments of a path split at every "/"; views into `path`.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace rv::engine
