/*
 * Checks two start-up tables: the immutable-key rule against sample keys, and the base-36 digits
 * and review-anchor pattern of the readers tables.
 */
#include <gtest/gtest.h>

#include "server/services/readers_tables.h"
#include "server/services/storage_keys.h"

namespace rv::services {
namespace {

TEST(StorageKeysTest, ImmutabilityRule) {
  struct Case {
    const char* key;
    bool immutable;
  } cases[] = {
      {"#anything", true}, {"mtb/x", true}, {"cmnt/1", true},   {"s/", true},
      {"mt/x", false},     {"", false},     {"abcdef/", false}, {"xs/", false},
  };
  // "abcdef/" has its '/' at index 6, past the six bytes tried, so it is mutable; "xs/" begins
  // with no listed prefix; the empty key is mutable.
  for (const Case& c : cases) EXPECT_EQ(IsImmutableKey(c.key), c.immutable) << c.key;
  StorageStartUp();  // every listed prefix passes; a failure would end the process
}

TEST(ReadersTablesTest, Base36AndAnchor) {
  ReadersStartUp();
  EXPECT_EQ(Base36(0), "0");
  EXPECT_EQ(Base36(35), "z");
  EXPECT_EQ(Base36(36), "10");
  EXPECT_EQ(Base36(1296), "100");
  // 65535 = 1·36³ + 14·36² + 20·36 + 15, which gives the digits 1, e, k, f.
  EXPECT_EQ(Base36(65535), "1ekf");
  std::string word;
  EXPECT_TRUE(re2::RE2::PartialMatch("x //trovir_review y", ReviewAnchor(), &word));
  EXPECT_EQ(word, "trovir_review");
  // A single slash before the word must not match, so the anchor needs two.
  EXPECT_FALSE(re2::RE2::PartialMatch("x /trovir_review y", ReviewAnchor()));
}

}  // namespace
}  // namespace rv::services
