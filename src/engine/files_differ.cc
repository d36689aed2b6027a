#include "engine/files_differ.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace rv::engine {
namespace {

std::string_view LastSegment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory segments: all segments but the last.
std::vector<std::string_view> DirectorySegments(std::string_view path) {
  std::vector<std::string_view> segments = SplitPath(path);
  segments.pop_back();
  return segments;
}

}  // namespace

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1)
    segments.push_back(path.substr(start, slash - start));
  segments.push_back(path.substr(start));
  return segments;
}

size_t MinEditDistance(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  // One row of the table at a time: row[j] is the distance between the
  // first i elements of a and the first j elements of b.
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t upper_left = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({upper_left + (a[i - 1] == b[j - 1] ? 0 : 1), row[j - 1] + 1, above + 1});
      upper_left = above;
    }
  }
  return row.back();
}

FilesDiff DiffFiles(std::span<const std::string> v1, std::span<const std::string> v2,
                    std::string_view strategy) {
  FilesDiff diff;
  diff.strategy = std::string(strategy);
  const bool suffix = strategy == kSuffixStrategy;
  const bool med = strategy == kMedStrategy;

  // Second-list indexes by last segment, in list order within a bucket, so
  // that the pairs come in the order the full cross product finds them.
  std::unordered_map<std::string_view, std::vector<size_t>> buckets;
  for (size_t j = 0; j < v2.size(); ++j) buckets[LastSegment(v2[j])].push_back(j);

  // Matching is by text: a repeated file is matched wherever it stands.
  std::unordered_set<std::string_view> matched_v1;
  std::unordered_set<std::string_view> matched_v2;
  for (const std::string& p : v1) {
    auto bucket = buckets.find(LastSegment(p));
    if (bucket == buckets.end()) continue;
    std::optional<std::vector<std::string_view>> p_directories;  // once p meets a candidate
    for (size_t j : bucket->second) {
      const std::string& q = v2[j];
      double score;
      if (p == q) {
        score = kIdenticalPathsScore;
      } else if (suffix) {
        if (!p.ends_with(q)) continue;  // implies |q| <= |p|
        score = static_cast<double>(p.size() - q.size());
      } else if (med) {
        if (!p_directories) p_directories = DirectorySegments(p);
        const std::vector<std::string_view> q_directories = DirectorySegments(q);
        score = static_cast<double>(MinEditDistance(*p_directories, q_directories));
      } else {
        continue;
      }
      diff.similar.push_back({score, p, q});
      if (matched_v2.contains(q)) diff.multiple_v2[q].push_back(p);
      matched_v1.insert(p);
      matched_v2.insert(q);
    }
  }

  for (const std::string& p : v1)
    if (!matched_v1.contains(p)) diff.only_v1.push_back(p);
  for (const std::string& q : v2)
    if (!matched_v2.contains(q)) diff.only_v2.push_back(q);

  if (med) {
    std::ranges::stable_sort(diff.similar, std::less<>{}, &FileSimilarity::score);
  } else {
    std::ranges::stable_sort(diff.similar, std::greater<>{}, &FileSimilarity::score);
  }
  for (auto& [q, files] : diff.multiple_v2) std::ranges::sort(files);
  return diff;
}

}  // namespace rv::engine
