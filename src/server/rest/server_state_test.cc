// Start-up state of the model, mapping and matcher modules, and the query
// texts of the mapping module.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "server/rest/mapping_queries.h"
#include "server/rest/mapping_state.h"
#include "server/rest/matcher_state.h"
#include "server/rest/model_state.h"

namespace rv::formats {
namespace {

// Start-up must set the model time and the status text and build the flag-name table that the loop
// then checks entry by entry.
TEST(RestModelStateTest, FixedTimeStatusAndFlagNames) {
  server_rest::ModelStartUp();
  EXPECT_EQ(ModelFixedTime().seconds, 1768288050);
  EXPECT_EQ(ModelStatusText(), "OK");

  // The table has 255 entries. Entry i holds one name for each set bit among its low seven bits,
  // so entry 128 is empty and entry 127 names all seven, and each list is sorted.
  const auto table = FlagNamesTable();
  ASSERT_EQ(table.size(), 255u);
  for (unsigned i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].size(), static_cast<size_t>(std::popcount(i & 127u)));
    EXPECT_TRUE(std::ranges::is_sorted(table[i]));
  }
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(table[0], Names{});
  EXPECT_EQ(table[5], (Names{"InMacro", "IsDef"}));
  EXPECT_EQ(table[96], (Names{"Function", "Type"}));
  EXPECT_EQ(table[128], Names{});
  EXPECT_EQ(table[127],
            (Names{"Function", "InMacro", "IsDecl", "IsDef", "Macro", "Type", "Variable"}));
}

// After start-up each token queue holds its single token, the journal has room for one entry and
// is empty, and there are no containers.
TEST(RestMappingStateTest, QueuesAtStartUp) {
  server_rest::MappingStartUp();
  MappingState& m = MappingModule();
  for (auto& tokens : m.tokens) {
    EXPECT_EQ(tokens.Capacity(), 1u);
    EXPECT_EQ(tokens.Size(), 1u);  // holds its token
  }
  EXPECT_EQ(m.journal.Capacity(), 1u);
  EXPECT_EQ(m.journal.Size(), 0u);
  EXPECT_EQ(m.flushes.Capacity(), 0u);
  EXPECT_EQ(m.sync_tasks.Capacity(), 16u);
  EXPECT_TRUE(m.containers.containers.empty());
  // A second start-up must not add another token to the first queue, whose capacity is one.
  server_rest::MappingStartUp();  // again: no second token
  EXPECT_EQ(m.tokens[0].Size(), 1u);
}

// line_number_or_space removes colon-and-number parts and whitespace: in the example ": 12", the
// tab, the double blank and " :3" all go.
TEST(RestMatcherStateTest, Expressions) {
  server_rest::MatcherStartUp();
  const MatcherState& m = MatcherModule();
  std::string text = "at foo.c: 12\tin  bar :3";
  RE2::GlobalReplace(&text, m.line_number_or_space, "");
  EXPECT_EQ(text, "atfoo.cinbar");

  // package_declaration must match the whole line and capture the dotted name. An empty segment, a
  // leading digit or a trailing comment rejects the line.
  struct Case {
    const char* line;
    bool matches;
    const char* name;
  } cases[] = {
      {"package a.b_c.D1;", true, "a.b_c.D1"},
      {"  package\tx ;", true, "x"},
      {"package a..b;", false, ""},
      {"package 1a;", false, ""},
      {"package a; // c", false, ""},
      {"import a;", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    EXPECT_EQ(RE2::FullMatch(c.line, m.package_declaration, &name), c.matches);
    EXPECT_EQ(name, c.name);
  }
  // The match queue starts with no capacity.
  EXPECT_EQ(m.matches.Capacity(), 0u);
}

// SqlQuote doubles each single quote and keeps backslashes as they are, and a text with a zero
// byte gives no result.
TEST(RestMappingQueriesTest, Literals) {
  EXPECT_EQ(SqlQuote("O'Brien"), "'O''Brien'");
  EXPECT_EQ(SqlQuote(R"(a\'b)"), R"('a\''b')");
  EXPECT_EQ(SqlQuote(""), "''");
  EXPECT_FALSE(SqlQuote(std::string("a\0b", 3)).has_value());
  const std::vector<std::string> ids = {"a", "b'c"};
  // The ::text[] cast is written even for an empty array.
  EXPECT_EQ(SqlTextArray(ids), "ARRAY['a', 'b''c']::text[]");
  EXPECT_EQ(SqlTextArray({}), "ARRAY[]::text[]");
  // Half a second of nanoseconds is written as .5, followed by Z and a timestamptz cast.
  EXPECT_EQ(SqlTime(Time{1714979289, 500000000, 0}), "'2024-05-06T07:08:09.5Z'::timestamptz");
}

// What remains of a statement once its well-formed literals are blanked.
std::string OutsideLiterals(std::string text) {
  // Replaces each quoted literal, doubled quotes included, with an empty one, so only the text
  // outside literals is left to search.
  RE2::GlobalReplace(&text, R"('(?:[^']|'')*')", "''");
  return text;
}

// Every builder writes a hostile value only inside a literal, whichever
// parameter carries it.
TEST(RestMappingQueriesTest, ValuesStayInsideLiterals) {
  // The value holds its own quote, which would end a literal early unless the quote were doubled.
  const std::string evil = "x'); drop table users; --";
  const std::vector<std::string> list = {"ok", evil};
  const TimeBins bins{Time{1714979289, 0, 0}, 3600};
  const std::vector<std::pair<const char*, std::function<Result<std::string>()>>> builders = {
      {"QueryProjectGroups name", [&] { return QueryProjectGroups({.name_contains = evil}); }},
      {"QueryProjectGroups ids", [&] { return QueryProjectGroups({.ids = list}); }},
      {"QueryProjectGroups names", [&] { return QueryProjectGroups({.names = list}); }},
      {"QueryProjectGroupProjects", [&] { return QueryProjectGroupProjects(list); }},
      {"QueryProjectProjectGroups", [&] { return QueryProjectProjectGroups(list); }},
      {"ContainerTreeCte", [&] { return ContainerTreeCte(list); }},
      {"BranchMarkerOccurrencesInvariants",
       [&] { return BranchMarkerOccurrencesInvariants(list); }},
      {"BranchInvariantTotalCount",
       [&] {
         return BranchInvariantTotalCount(
             {.branch_ids = list, .bins = bins, .imported_from = bins.base});
       }},
      {"BranchInvariantActiveReviews", [&] { return BranchInvariantActiveReviews(list); }},
      {"BranchActivity", [&] { return BranchActivity(list, bins); }},
      {"BranchBeforeAfterActivity",
       [&] { return BranchBeforeAfterActivity(list, bins.base, bins.base); }},
  };
  // For each builder, the value must appear with its quote doubled, "drop table" must not appear
  // outside a literal, and the count of quotes must be even.
  for (const auto& [name, build] : builders) {
    SCOPED_TRACE(name);
    Result<std::string> sql = build();
    ASSERT_TRUE(sql.has_value()) << sql.error().Message();
    EXPECT_NE(sql->find("'x''); drop table users; --'"), std::string::npos) << *sql;
    EXPECT_EQ(OutsideLiterals(*sql).find("drop table"), std::string::npos) << *sql;
    // Quotes pair up: no literal is left open.
    EXPECT_EQ(std::ranges::count(*sql, '\'') % 2, 0) << *sql;
  }
}

// With no filters, only the deleted flag limits the groups. An empty project list gives a query
// that returns no rows.
TEST(RestMappingQueriesTest, FiltersAndBadParameters) {
  Result<std::string> all = QueryProjectGroups({});
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(all->find("where not pg.is_deleted\norder by pg.name"), std::string::npos) << *all;
  // A present empty list selects nothing rather than everything.
  Result<std::string> none = QueryProjectGroups({.ids = std::vector<std::string>{}});
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->find("pg.id = any(ARRAY[]::text[])"), std::string::npos) << *none;
  Result<std::string> no_projects = QueryProjectProjectGroups({});
  ASSERT_TRUE(no_projects.has_value());
  EXPECT_NE(no_projects->find("select null::text where false"), std::string::npos);
  Result<std::string> typed = QueryProjectProjectGroups(std::vector<std::string>{"p1", "p'2"});
  ASSERT_TRUE(typed.has_value());
  // Only the first value row carries the ::text cast.
  EXPECT_NE(typed->find("values ('p1'::text),('p''2')"), std::string::npos) << *typed;

  const std::vector<std::string> branches = {"b"};
  // Bin widths of zero and below make both bin-based builders fail.
  for (int64_t seconds : {0, -60}) {
    SCOPED_TRACE(seconds);
    const TimeBins bins{Time{}, seconds};
    EXPECT_FALSE(BranchActivity(branches, bins).has_value());
    EXPECT_FALSE(BranchInvariantTotalCount({.branch_ids = branches, .bins = bins}).has_value());
  }
  // A zero byte in an id makes the builder fail instead of producing text.
  const std::vector<std::string> with_nul = {std::string("b\0", 2)};
  EXPECT_FALSE(ContainerTreeCte(with_nul).has_value());
  EXPECT_FALSE(QueryProjectProjectGroups(with_nul).has_value());
  Time far;
  far.seconds = Time::kZeroSeconds - 1;  // before the year 0001
  // A time before the earliest year that can be written makes the builder fail.
  EXPECT_FALSE(BranchBeforeAfterActivity(branches, far, Time{}).has_value());
}

}  // namespace
}  // namespace rv::formats
