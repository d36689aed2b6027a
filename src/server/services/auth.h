// Start-up state of the authorization module: the character set of
// generated secrets, the token queue, the action tables and the role cache.
#pragma once

#include <google/protobuf/descriptor.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "formats/rest/users.h"
#include "proto/roles.pb.h"

namespace rv::services {

using Action = proto::RolesActions;
// From an action to a list of actions that begins with the action itself.
using ActionTable = std::map<Action, std::vector<Action>>;

// "a".."z", "A".."Z", "0".."9".
inline constexpr std::string_view kAuthCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Which actions each action includes (six entries).
const ActionTable& ActionImplications();

// Which actions grant an action: one entry per number of the actions
// enumeration, listing the action itself first and then every action whose
// implication list holds it, in the order of the implication table.
ActionTable BuildGrantedBy(const ActionTable& implications,
                           const google::protobuf::EnumDescriptor& actions);

// A snapshot of what the server knows about users and permissions. Never
// changed once published; a refresh publishes a new one.
struct RoleCache {
  std::map<std::string, formats::User> users;
  std::map<std::string, std::map<std::string, int32_t>> user_role_permissions;
  std::map<std::string, std::map<std::string, int32_t>> user_indirect_permissions;
  std::map<std::string, std::vector<std::string>> container_creators;
};

// Holds the current role cache. Readers take a reference to the whole cache
// and keep it as long as they need; a refresh swaps in a new one at once.
class RoleHelper {
 public:
  RoleHelper() : cache_(std::make_shared<const RoleCache>()) {}

  std::shared_ptr<const RoleCache> Cache() const { return cache_.load(); }
  void Publish(std::shared_ptr<const RoleCache> cache) { cache_.store(std::move(cache)); }
  std::atomic<int32_t>& RefreshInProgress() { return refresh_in_progress_; }

 private:
  std::atomic<std::shared_ptr<const RoleCache>> cache_;
  std::atomic<int32_t> refresh_in_progress_ = 0;
};

// Builds the tables and the role helper with an empty cache, then puts the
// one token into the token queue; later calls do nothing. Needs the actions
// enumeration's descriptor, present once the schemas are registered.
void AuthStartUp();
const ActionTable& ActionGrantedBy();
RoleHelper& Roles();
// A queue with room for one token.
Channel<std::monostate>& AuthTokenQueue();

}  // namespace rv::services
