/*
 * Builds the authorization module's state once, on the first call of any accessor. That state
 * holds the granted-by table derived from the implication table and the actions enumeration, a
 * role helper with an empty cache, and a one-slot token queue that is filled during construction.
 * The state object is never freed, so the references handed out stay valid for the life of the
 * process.
 */
#include "server/services/auth.h"

namespace rv::services {
namespace {

using proto::Branches;
using proto::ExportMarkup;
using proto::GlobalFilters;
using proto::Import;
using proto::ImportMarkup;
using proto::Projects;
using proto::ReadAction;
using proto::ReviewAction;

struct State {
  ActionTable granted_by;
  RoleHelper roles;
  Channel<std::monostate> token_queue{1};
};

State& Module() {
  // A function-local static is initialized exactly once even with concurrent first callers, so the
  // token is sent only once.
  static State* state = [] {
    auto* s = new State;
    s->granted_by = BuildGrantedBy(ActionImplications(), *proto::RolesActions_descriptor());
    // The token goes in once the role cache exists.
    s->token_queue.TrySend(std::monostate{});
    return s;
  }();
  return *state;
}

}  // namespace

const ActionTable& ActionImplications() {
  static const ActionTable* table = new ActionTable{
      {Projects,
       {Projects, Branches, Import, ReadAction, GlobalFilters, ImportMarkup, ExportMarkup}},
      {Branches, {Branches, Import, ReadAction, GlobalFilters, ImportMarkup, ExportMarkup}},
      {ReviewAction, {ReviewAction, ReadAction}},
      {ExportMarkup, {ExportMarkup, ReadAction}},
      {Import, {Import, ReadAction}},
      {ImportMarkup, {ImportMarkup, ReadAction}},
  };
  return *table;
}

ActionTable BuildGrantedBy(const ActionTable& implications,
                           const google::protobuf::EnumDescriptor& actions) {
  ActionTable granted_by;
  for (int i = 0; i < actions.value_count(); ++i) {
    const auto action = static_cast<Action>(actions.value(i)->number());
    // try_emplace keeps the first list if two enumeration values share a number.
    granted_by.try_emplace(action, std::vector<Action>{action});
  }
  for (const auto& [granting, included] : implications) {
    for (const Action action : included) {
      // Self entries are skipped because every list already begins with its own action.
      if (action == granting) continue;
      std::vector<Action>& list = granted_by[action];
      // operator[] creates an empty list for an action without an entry, so the action is put
      // first to keep the lead-with-self rule.
      if (list.empty()) list.push_back(action);  // an action outside the enumeration
      list.push_back(granting);
    }
  }
  return granted_by;
}

void AuthStartUp() { (void)Module(); }
const ActionTable& ActionGrantedBy() { return Module().granted_by; }
RoleHelper& Roles() { return Module().roles; }
Channel<std::monostate>& AuthTokenQueue() { return Module().token_queue; }

}  // namespace rv::services
