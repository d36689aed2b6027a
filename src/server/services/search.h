// Start-up state of the search indexer: its queues, worker count, the two
// pattern replacers and the status expression.
#pragma once

#include <re2/re2.h>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace rv::services {

using IndexTaskKind = uint8_t;
using IndexTaskSpecifier = uint8_t;

// A full-text search request and result are the indexer's own values; the
// records only carry them.
struct TaskResult {
  IndexTaskKind kind = 0;
  IndexTaskSpecifier spec = 0;
  std::any raw_result;
};

struct IndexerTask {
  int64_t id = 0;
  Context ctx = Context::Background();
  IndexTaskKind kind = 0;
  IndexTaskSpecifier spec = 0;
  std::vector<std::string> selection;
  std::any query;
  std::shared_ptr<Channel<TaskResult>> result;
  std::shared_ptr<Channel<Error>> err_ch;
  std::atomic<bool> closed = false;
};

// Rewrites a text one byte at a time: a byte with a replacement becomes it,
// every other byte stays.
class CharReplacer {
 public:
  CharReplacer(std::initializer_list<std::pair<char, std::string_view>> replacements);
  std::string Replace(std::string_view text) const;

 private:
  std::array<std::string_view, 256> replacement_{};
  std::array<bool, 256> replaced_{};
};

// The worker count for a processor count: one less, but at least 4.
size_t SearchWorkerCount(int processors);

struct SearchState {
  explicit SearchState(int processors);

  std::array<Channel<std::vector<std::string>>, 5> lists{
      Channel<std::vector<std::string>>(128), Channel<std::vector<std::string>>(128),
      Channel<std::vector<std::string>>(128), Channel<std::vector<std::string>>(128),
      Channel<std::vector<std::string>>(128)};
  Channel<std::shared_ptr<IndexerTask>> tasks{0};  // hand-over, without buffering
  std::atomic<bool> flag = false;
  std::atomic<std::chrono::system_clock::time_point> started;
  const size_t worker_count;
  Channel<std::monostate> workers;  // room for worker_count, empty at start

  // "*" -> ".*", "?" -> ".", and "\" before each of + ( ) ^ $ . { } [ ] | \.
  const CharReplacer pattern_to_regex;
  // "*" -> "%", "?" -> "*", "%" -> "\%".
  const CharReplacer pattern_to_query;
  // The review statuses, in any letter case, anywhere in a text.
  const re2::RE2 status_expression;
};

// Builds the module state for ProcessorCount(), started now; later calls do
// nothing.
void SearchStartUp();
SearchState& Search();

}  // namespace rv::services
