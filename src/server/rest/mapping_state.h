// Start-up state of the project-mapping module: its queues and the
// containers cache. Nothing in the tool reads them.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "base/channel.h"
#include "base/time.h"
#include "formats/rest/json_fields.h"
#include "formats/rest/projects.h"

namespace rv::formats {

// One change of the mapping journal.
struct JournalEntry {
  int32_t kind = 0;
  Json data;
  Time time;  // when the entry was recorded; never in JSON
};

// One write or deletion to pass on to the key-value store.
struct SyncTask {
  std::string key;
  std::string value;
  bool del = false;
};

// Asks for pending work to be written out; done is closed when it is.
struct FlushRequest {
  std::shared_ptr<Channel<std::monostate>> done;
};

// Containers by id. Readers and writers of entries take mu; a refresh of the
// whole cache holds refresh_mu exclusively, lookups hold it shared.
struct ContainersCache {
  std::shared_mutex refresh_mu;
  std::mutex mu;
  std::unordered_map<std::string, NamedEntity> containers;
};

struct MappingState {
  // Two token queues of capacity 1, each holding its one token.
  std::array<Channel<std::monostate>, 2> tokens{Channel<std::monostate>(1),
                                                Channel<std::monostate>(1)};
  Channel<JournalEntry> journal{1};
  Channel<FlushRequest> flushes{0};
  Channel<SyncTask> sync_tasks{16};
  ContainersCache containers;
};

// The state, built by the first call (MappingStartUp).
MappingState& MappingModule();

// clang-format off
template <>
inline constexpr auto kJsonKeys<JournalEntry> = std::tuple{
    Always("kind", &JournalEntry::kind),
    Always("data", &JournalEntry::data),
    NotInJson(&JournalEntry::time),
};
// clang-format on

}  // namespace rv::formats

namespace rv::server_rest {

// Builds the mapping state (MappingModule) and puts the tokens in; later
// calls do nothing.
void MappingStartUp();

}  // namespace rv::server_rest
