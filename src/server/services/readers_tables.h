// Start-up tables of the server's source readers.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rv::services {

// The review-anchor expression: finds "//trovir_review" anywhere in a line.
const re2::RE2& ReviewAnchor();

// i written in base 36 ("0".."9", "a".."z"), for i in 0..65535.
const std::string& Base36(uint16_t i);

// A rule of a prefix mapper: gives the path a source path maps to.
using PathRule = std::function<std::string(std::string_view path)>;

// Maps source paths by their prefixes to the server's paths. The tool holds
// no operation on it.
struct PrefixMapper {
  struct Candidate {
    std::string prefix;
    PathRule rule;
  };
  // Safe for concurrent use.
  struct ProcessedPaths {
    std::mutex mu;
    std::unordered_map<std::string, std::string> paths;
  };

  std::map<std::string, PathRule> rules;
  std::string rules_def;
  std::string prefix;
  bool no_safe_path = false;
  ProcessedPaths processed_paths;
  std::vector<Candidate> rules_vec;
};

// Builds the expression, the shared line list and the base-36 table.
void ReadersStartUp();

}  // namespace rv::services
