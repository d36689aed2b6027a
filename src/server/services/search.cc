/*
 * Builds the search module's single process-wide state on first use. It holds the queues, the
 * worker count, two byte replacers and a case-insensitive expression matching any review status.
 * One replacer turns a wildcard pattern into a regular expression, the other into a query pattern.
 */
#include "server/services/search.h"

#include <algorithm>

#include "base/parallel.h"
#include "formats/markup_vocabulary.h"

namespace rv::services {
namespace {

// Joins the statuses with "|" inside "(?i)(...)". For example, statuses a and b give "(?i)(a|b)".
std::string StatusPattern() {
  std::string pattern = "(?i)(";
  for (size_t i = 0; i < formats::kReviewStatuses.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += formats::kReviewStatuses[i];
  }
  return pattern + ")";
}

}  // namespace

CharReplacer::CharReplacer(std::initializer_list<std::pair<char, std::string_view>> replacements) {
  for (const auto& [from, to] : replacements) {
    // The unsigned cast puts bytes above 127 at indices 128..255. A byte listed twice keeps its
    // last replacement.
    const auto byte = static_cast<unsigned char>(from);
    replacement_[byte] = to;
    replaced_[byte] = true;
  }
}

std::string CharReplacer::Replace(std::string_view text) const {
  std::string out;
  // Reserves a quarter more than the input, since a replacement can be longer than one byte.
  out.reserve(text.size() + text.size() / 4);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (replaced_[byte]) {
      out.append(replacement_[byte]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

size_t SearchWorkerCount(int processors) {
  // For example, 8 processors give 7 workers, and 2 processors give 4.
  return static_cast<size_t>(std::max(processors - 1, 4));
}

// worker_count is declared before workers, so it is already set when workers is sized from it.
SearchState::SearchState(int processors)
    : started(std::chrono::system_clock::now()),
      worker_count(SearchWorkerCount(processors)),
      workers(worker_count),
      pattern_to_regex({{'*', ".*"},
                        {'?', "."},
                        {'+', "\\+"},
                        {'(', "\\("},
                        {')', "\\)"},
                        {'^', "\\^"},
                        {'$', "\\$"},
                        {'.', "\\."},
                        {'{', "\\{"},
                        {'}', "\\}"},
                        {'[', "\\["},
                        {']', "\\]"},
                        {'|', "\\|"},
                        {'\\', "\\\\"}}),
      pattern_to_query({{'*', "%"}, {'?', "*"}, {'%', "\\%"}}),
      status_expression(StatusPattern()) {}

// The state is never deleted, and it is built with the processor count at the first call.
SearchState& Search() {
  static SearchState* state = new SearchState(ProcessorCount());
  return *state;
}

void SearchStartUp() { (void)Search(); }

}  // namespace rv::services
