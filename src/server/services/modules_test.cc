// Start-up state of the server-side modules.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "server/services/auth.h"
#include "server/services/auth_rest.h"
#include "server/services/automigrate_tasks.h"
#include "server/services/cleanup.h"
#include "server/services/interrupt.h"
#include "server/services/kv.h"
#include "server/services/metrics_registry.h"
#include "server/services/policy.h"
#include "server/services/qmetrics.h"
#include "server/services/search.h"
#include "server/services/serverstore.h"
#include "server/services/sources.h"

namespace rv::services {
namespace {

// By these cases the small pool is capped at 4, the large pool equals the processor count, and
// workers number one fewer than the count but never fewer than 4.
TEST(ServicesSizingTest, PoolsAndWorkersByProcessorCount) {
  struct Case {
    int processors;
    size_t small, large, workers;
  } cases[] = {
      {1, 1, 1, 4}, {5, 4, 5, 4}, {6, 4, 6, 5}, {8, 4, 8, 7}, {16, 4, 16, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    const TokenPoolSizes sizes = SourcesPoolSizes(c.processors);
    EXPECT_EQ(sizes.small, c.small);
    EXPECT_EQ(sizes.large, c.large);
    EXPECT_EQ(SearchWorkerCount(c.processors), c.workers);
    // The pools are full: every token is in, and there is room for no more.
    auto state = NewSourcesState(c.processors);
    EXPECT_EQ(state->small_tokens.Size(), c.small);
    EXPECT_EQ(state->large_tokens.Size(), c.large);
    EXPECT_FALSE(state->small_tokens.TrySend({}));
    EXPECT_FALSE(state->large_tokens.TrySend({}));
    // The search worker channel is sized to the worker count but starts empty.
    const SearchState search(c.processors);
    EXPECT_EQ(search.workers.Capacity(), c.workers);
    EXPECT_EQ(search.workers.Size(), 0u);
  }
}

TEST(ServicesAuthTest, GrantedBySets) {
  const ActionTable& granted = ActionGrantedBy();
  const auto* actions = proto::RolesActions_descriptor();
  // The granted-by table must hold one entry for each of the 25 enumeration values.
  ASSERT_EQ(actions->value_count(), 25);
  EXPECT_EQ(granted.size(), 25u);
  using Set = std::set<Action>;
  const Set projects_and_branches = {proto::Projects, proto::Branches};
  for (int i = 0; i < actions->value_count(); ++i) {
    const auto action = static_cast<Action>(actions->value(i)->number());
    SCOPED_TRACE(actions->value(i)->name());
    ASSERT_TRUE(granted.contains(action));
    const std::vector<Action>& list = granted.at(action);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), action);  // the only entry with a fixed place
    const Set rest(list.begin() + 1, list.end());
    EXPECT_EQ(rest.size(), list.size() - 1);  // no action twice
    Set want;
    // Every action not listed falls to the default, so only the action itself may grant it, as
    // with Projects and ReviewAction.
    switch (action) {
      case proto::ReadAction:
        want = {proto::Projects,     proto::Branches, proto::ReviewAction,
                proto::ExportMarkup, proto::Import,   proto::ImportMarkup};
        break;
      case proto::Branches: want = {proto::Projects}; break;
      case proto::Import:
      case proto::GlobalFilters:
      case proto::ImportMarkup:
      case proto::ExportMarkup: want = projects_and_branches; break;
      default: break;
    }
    EXPECT_EQ(rest, want);
  }
  // Numbers 16 through 19 get no entry, which holds as long as none of them is an enumeration
  // value or appears in an implication list.
  for (int n = 16; n <= 19; ++n) EXPECT_FALSE(granted.contains(static_cast<Action>(n))) << n;
}

// "ёж" fails because ё lies outside the а to я range, and "abc\n" fails because $ matches only at
// the very end of the text.
TEST(ServicesAuthRestTest, NameRule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"user_1", true}, {"Иван-2", true}, {"admin", true}, {"Яя-Аа_09", true},
      {"", false},      {"a b", false},   {"a.b", false},  {"ёж", false},
      {"Ёж", false},    {"abc\n", false}, {"ab$", false},  {"Ω", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(re2::RE2::FullMatch(c.name, NameRule()), c.valid);
    EXPECT_EQ(re2::RE2::PartialMatch(c.name, NameRule()), c.valid);  // anchored either way
  }
}

// The cases show "*" becoming ".*" in the regex and "%" in the query, "?" becoming "." and "*", a
// literal "%" escaped for the query, and regex metacharacters backslashed.
TEST(ServicesSearchTest, ReplacersAndStatusExpression) {
  const SearchState s(1);
  struct Case {
    const char* pattern;
    const char* regex;
    const char* query;
  } cases[] = {
      {"a*.c?", R"(a.*\.c.)", "a%.c*"},
      {"50%*", "50%.*", R"(50\%%)"},
      {"a?", "a.", "a*"},
      {R"(+()^$.{}[]|\)", R"(\+\(\)\^\$\.\{\}\[\]\|\\)", R"(+()^$.{}[]|\)"},
      {"Ёж*_-", "Ёж.*_-", "Ёж%_-"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(s.pattern_to_regex.Replace(c.pattern), c.regex);
    EXPECT_EQ(s.pattern_to_query.Replace(c.pattern), c.query);
  }
  // The regex text matches what the pattern means, metacharacters literally.
  const re2::RE2 re(s.pattern_to_regex.Replace("f(x)+?.[c]"));
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(re2::RE2::FullMatch("f(x)+y.[c]", re));
  EXPECT_FALSE(re2::RE2::FullMatch("fxxy.c", re));

  EXPECT_EQ(s.status_expression.pattern(),
            "(?i)(Confirmed|Won't fix|False Positive|Unclear|Undecided)");
  std::string found;
  // The case-insensitive match captures the text as written, "won't FIX", not the alternative's
  // own spelling.
  EXPECT_TRUE(re2::RE2::PartialMatch("marked as won't FIX by admin", s.status_expression, &found));
  EXPECT_EQ(found, "won't FIX");
  // "confirm" is only a prefix of "Confirmed", so no alternative matches.
  EXPECT_FALSE(re2::RE2::PartialMatch("confirm", s.status_expression));
}

// The service modules' steps, in the order of the start-up table.
void StartUpServices() {
  PolicyStartUp();
  InterruptStartUp();
  KvStartUp();
  ServerStoreStartUp();
  QMetricsStartUp();
  AutomigrateStartUp();
  AuthRestStartUp();
  AuthStartUp();
  SourcesStartUp();
  SearchStartUp();
  CleanupStartUp();
}

TEST(ServicesStartUpTest, StateAfterStartUp) {
  StartUpServices();
  // Running the steps again creates and registers nothing twice.
  StartUpServices();

  EXPECT_TRUE(KvNotFound().Is(ErrorKind::kNotFound));
  // The test expects an error with KvNotFound as its cause to count as not found, while a plain
  // error does not.
  EXPECT_TRUE(IsKvNotFound(Error("x").WithCause(KvNotFound())));
  EXPECT_FALSE(IsKvNotFound(Error("x")));
  EXPECT_FALSE(KvFlag());
  // try_lock succeeds only if no reader or writer holds the lock; unlocking leaves it free for
  // later tests.
  EXPECT_TRUE(KvStoreLock().lock.try_lock());
  KvStoreLock().lock.unlock();
  EXPECT_FALSE(ServerStoreFlag());
  EXPECT_EQ(ServerStoreSeparator(), std::string(80, '='));
  EXPECT_FALSE(CleanupFlag());
  // Capacity 0 marks the unbuffered hand-over queue.
  EXPECT_EQ(automigrate_tasks::Events().Capacity(), 0u);

  EXPECT_EQ(AuthTokenQueue().Capacity(), 1u);
  // The single token sent at start-up is still queued; the second run sent none because the module
  // was built only once.
  EXPECT_EQ(AuthTokenQueue().Size(), 1u);
  const auto cache = Roles().Cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->users.empty() && cache->user_role_permissions.empty() &&
              cache->user_indirect_permissions.empty() && cache->container_creators.empty());
  EXPECT_EQ(Roles().RefreshInProgress(), 0);

  const int n = ProcessorCount();
  EXPECT_GE(n, 1);
  // The large pool holds one token per processor.
  EXPECT_EQ(Sources().large_tokens.Size(), static_cast<size_t>(n));
  EXPECT_EQ(Sources().small_tokens.Size(), SourcesPoolSizes(n).small);
  EXPECT_EQ(Sources().lists.Capacity(), 16u);
  EXPECT_EQ(Sources().signals.Capacity(), 0u);
  EXPECT_EQ(Sources().pending.Capacity(), 1u);
  EXPECT_EQ(Search().worker_count, SearchWorkerCount(n));
  for (const auto& list : Search().lists) EXPECT_EQ(list.Capacity(), 128u);
  EXPECT_EQ(Search().tasks.Capacity(), 0u);
  // The start time is taken during start-up, so it cannot be later than now.
  EXPECT_LE(Search().started.load(), std::chrono::system_clock::now());

  // The start-up steps leave 17 metrics in the process registry, and the second run adds none.
  EXPECT_EQ(ProcessMetricsRegistry().Metrics().size(), 17u);
}

TEST(ServicesRoleHelperTest, PublishedCacheReplacesTheWholeCache) {
  RoleHelper roles;
  const auto before = roles.Cache();
  auto next = std::make_shared<RoleCache>();
  next->container_creators["c"] = {"u"};
  roles.Publish(next);
  EXPECT_EQ(roles.Cache()->container_creators.size(), 1u);
  // The earlier snapshot is a separate shared object, so Publish does not change what it holds.
  EXPECT_TRUE(before->container_creators.empty());  // a reader's snapshot stays as it was
}

}  // namespace
}  // namespace rv::services
