// What the tests of the record layer's text forms share: the fixture that
// starts the layer and prepares the test tables, a gadget at the edges of
// its columns' values, and a record's columns compared field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/db/startup.h"
#include "server/db/tables.h"
#include "support/test_tables.h"

namespace rv::db {

class TextFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartUp();
    for (const TableDesc* t : test_tables::TestTables()) PrepareTable(*t);
  }
};

inline test_tables::Gadget EdgeGadget() {
  test_tables::Gadget g;
  g.ID = std::numeric_limits<int64_t>::min();
  g.Label = "true";
  g.Size = -32768;
  g.Amount = 0;
  g.Spec = Json{R"({"a":[1,"x"],"b":{"c":null}})"};
  g.Tags = std::vector<std::string>{"a\"b", "c,d", "", "ü"};
  g.MadeAt = Time{.seconds = 1714979289, .nanos = 500000000, .offset_seconds = 3 * 3600};
  g.Flag = false;
  return g;
}

// Reads `text` in `form` into a gadget: refused with the whole message
// `error` when one is given, else read with the JSON column `spec`.
inline void ExpectSpecRead(TextForm form, const std::string& text, const std::string& spec,
                           const std::string& error) {
  test_tables::Gadget g;
  auto read = g.FromText(form, text);
  if (!error.empty()) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), error);
    return;
  }
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(g.Spec.text, spec);
}

// Field by field, times with their offsets.
inline void ExpectSameColumns(const TableDesc& t, const void* want, const void* got) {
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    SCOPED_TRACE(t.columns[i].name);
    std::visit(
        [](auto* w, auto* g) {
          if constexpr (std::is_same_v<decltype(w), decltype(g)>) {
            EXPECT_EQ(*w, *g);
            using V = std::remove_pointer_t<decltype(w)>;
            if constexpr (std::is_same_v<V, Time>) {
              EXPECT_EQ(w->offset_seconds, g->offset_seconds);
            }
            if constexpr (std::is_same_v<V, std::optional<Time>>) {
              if (*w && *g) {
                EXPECT_EQ((*w)->offset_seconds, (*g)->offset_seconds);
              }
            }
          } else {
            ADD_FAILURE() << "fields of different types";
          }
        },
        ReadField(t, want, i), ReadField(t, got, i));
  }
}

}  // namespace rv::db
