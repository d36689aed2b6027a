#include "client/expand_url.h"

#include <gtest/gtest.h>

namespace rv::client {
namespace {

TEST(ExpandUrlTest, FillsPlaceholdersOrFailsWithTheTemplate) {
  const std::map<std::string, std::string> values = {{"project_id", "p1"}, {"branch_id", "b 2"}};
  EXPECT_EQ(*ExpandURL("/api/projects/{{.project_id}}/branch/{{.branch_id}}", values),
            "/api/projects/p1/branch/b 2");
  EXPECT_EQ(*ExpandURL("/x/{{.missing}}", values), "/x/<no value>");
  auto bad = ExpandURL("/api/{{.project_id", values);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("cannot parse /api/{{.project_id:"))
      << bad.error().Message();
  ASSERT_NE(bad.error().Cause(), nullptr);
  auto failed = ExpandURL("{{range .project_id}}x{{end}}", values);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "cannot apply template {{range .project_id}}x{{end}} to map[branch_id:b 2 project_id:p1]:"))
      << failed.error().Message();
}

}  // namespace
}  // namespace rv::client
