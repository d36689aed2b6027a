#include "base/ordered_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_json.h"

namespace rv {
namespace {

using nlohmann::ordered_json;

// {"k0":0,...}: `count` members, and every `repeat_every`-th key given once
// more at the end with another value (0: none repeated).
std::string Members(int count, int repeat_every = 0) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  for (int i = 0; repeat_every > 0 && i < count; i += repeat_every) {
    text += ",\"k" + std::to_string(i) + "\":[\"again\"," + std::to_string(i) + "]";
  }
  return text + "}";
}

// Both dumps the debug records and the text forms use, or the parse failure.
template <typename BasicJson>
std::string Shown(std::string_view text) {
  Result<BasicJson> value = ParseBoundedJson<BasicJson>(text);
  if (!value) return value.error().Message();
  return value->dump() + "\n" + value->dump(2, ' ', false, BasicJson::error_handler_t::replace);
}

// Objects of every size on both sides of the index, repeated keys, keys
// that differ only past a NUL, objects inside arrays and objects: the same
// text as ordered_json, or the same failure.
TEST(OrderedJsonTest, ParsesAndDumpsAsOrderedJson) {
  const std::string cases[] = {
      "{}",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":{"x":1,"y":2},"b":0,"a":[true,null]})",
      R"({"":1,"a\u0000b":2,"a":3,"a\u0000":4,"a":5})",
      R"({"\u00e9":1,"e\u0301":2,"\ud83d\ude00":3})",
      Members(15, 4),
      Members(16, 4),
      Members(17, 5),
      Members(3000, 7),
      "[" + Members(40) + "," + Members(2) + "," + Members(500, 3) + "]",
      R"({"outer":)" + Members(200, 9) + R"(,"outer":)" + Members(30) + "}",
      R"({"a":1,"a")",
      R"({"a":"\ud800"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(Shown<OrderedJson>(text), Shown<ordered_json>(text));
  }
}

// A repeated key stays at its first place with its last value, whether the
// object is searched member by member or through its index.
TEST(OrderedJsonTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(OrderedJson::parse(R"({"b":1,"a":2,"b":{"c":3}})").dump(), R"({"b":{"c":3},"a":2})");

  std::string text = "{";
  std::string want = "{";
  for (int i = 99; i >= 0; --i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + (i == 50 ? "\"last\"" : std::to_string(i)) +
            (i > 0 ? "," : "}");
  }
  text += R"("k50":"first again","k50":"last"})";
  const OrderedJson parsed = OrderedJson::parse(text);
  EXPECT_EQ(parsed.dump(), want);
  EXPECT_EQ(parsed.size(), 100u);
  EXPECT_EQ(parsed.at("k50"), "last");
}

// Random edits through basic_json, the same on both: every insertion,
// lookup and removal path of the map, with objects growing past the index
// size and shrinking below it. After each step the text and the lookups of
// every key of the pool agree.
TEST(OrderedJsonTest, EditsMatchOrderedJson) {
  std::mt19937 rng(36);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto key = [&] { return "k" + std::to_string(pick(60)); };
  OrderedJson ours = OrderedJson::object();
  ordered_json theirs = ordered_json::object();
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const int value = step;
    switch (pick(9)) {
      case 0:
      case 1:
      case 2: {
        const std::string k = key();
        ours[k] = value;
        theirs[k] = value;
        break;
      }
      case 3: {
        const std::string k = key();
        EXPECT_EQ(ours.emplace(k, value).second, theirs.emplace(k, value).second);
        break;
      }
      case 4: {
        const std::string k = key();
        EXPECT_EQ(ours.erase(k), theirs.erase(k));
        break;
      }
      case 5: {
        const std::string k = key();
        auto ours_at = ours.find(k);
        auto theirs_at = theirs.find(k);
        ASSERT_EQ(ours_at == ours.end(), theirs_at == theirs.end());
        if (ours_at != ours.end()) {
          ours.erase(ours_at);
          theirs.erase(theirs_at);
        }
        break;
      }
      case 6: {
        if (ours.empty()) break;
        const int first = pick(static_cast<int>(ours.size()));
        const int last = first + pick(static_cast<int>(ours.size()) - first + 1);
        ours.erase(std::next(ours.begin(), first), std::next(ours.begin(), last));
        theirs.erase(std::next(theirs.begin(), first), std::next(theirs.begin(), last));
        break;
      }
      case 7: {
        const std::string a = key();
        const std::string b = key();
        ours.update(OrderedJson{{a, value}, {b, -value}});
        theirs.update(ordered_json{{a, value}, {b, -value}});
        break;
      }
      case 8:
        if (pick(20) == 0) {
          ours.clear();
          theirs.clear();
        }
        break;
    }
    ASSERT_EQ(ours.dump(), theirs.dump());
    for (int i = 0; i < 60; ++i) {
      const std::string k = "k" + std::to_string(i);
      ASSERT_EQ(ours.contains(k), theirs.contains(k)) << k;
      ASSERT_EQ(ours.count(std::string_view(k)), theirs.count(k)) << k;
      if (theirs.contains(k)) {
        ASSERT_EQ(ours.at(k).dump(), theirs.at(k).dump()) << k;
      }
    }
  }
}

// Objects compare member by member in order, as ordered_json's do; a copy
// is equal, keeps its own lookups, and changes apart from the original.
TEST(OrderedJsonTest, ComparisonsAndCopies) {
  const std::string texts[] = {R"({"a":1,"b":2})", R"({"b":2,"a":1})", R"({"a":1,"b":3})",
                               R"({"a":1})",       Members(40),        Members(41)};
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      SCOPED_TRACE(x + " " + y);
      const OrderedJson a = OrderedJson::parse(x), b = OrderedJson::parse(y);
      const ordered_json c = ordered_json::parse(x), d = ordered_json::parse(y);
      EXPECT_EQ(a == b, c == d);
      EXPECT_EQ(a < b, c < d);
    }
  }

  auto original = std::make_unique<OrderedJson>(OrderedJson::parse(Members(100)));
  OrderedJson copy = *original;
  EXPECT_EQ(copy, *original);
  copy.erase("k10");
  copy["k100"] = "new";
  EXPECT_NE(copy, *original);
  EXPECT_TRUE(original->contains("k10"));
  EXPECT_FALSE(original->contains("k100"));
  original.reset();
  EXPECT_FALSE(copy.contains("k10"));
  EXPECT_EQ(copy.at("k99"), 99);
  EXPECT_EQ(copy.at("k100"), "new");
  EXPECT_EQ(copy.begin().key(), "k0");
}

// The map on its own, as nlohmann::ordered_map: members given with a
// repeated key keep both, the first is found, and removing it uncovers the
// second; lookups take a string_view or a C string as well.
TEST(OrderedJsonTest, MapGivenRepeatedKeys) {
  for (int size : {4, 40}) {
    SCOPED_TRACE(size);
    std::vector<std::pair<const std::string, int>> members;
    for (int i = 0; i < size; ++i) members.emplace_back("k" + std::to_string(i), i);
    members.emplace_back("k2", -2);
    OrderedMap<std::string, int> ours(members.begin(), members.end());
    nlohmann::ordered_map<std::string, int> theirs(members.begin(), members.end());
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(ours.find("k2")->second, theirs.find("k2")->second);
    EXPECT_EQ(ours.find(std::string_view("k2"))->second, 2);
    EXPECT_EQ(ours.count("k2"), 1u);
    EXPECT_EQ(ours.erase("k2"), 1u);
    EXPECT_EQ(theirs.erase("k2"), 1u);
    EXPECT_EQ(ours.find("k2")->second, theirs.find("k2")->second);
    EXPECT_EQ(ours.find("k2")->second, -2);
    EXPECT_TRUE(ours.emplace(std::string_view("new"), 7).second);
    EXPECT_FALSE(ours.emplace(std::string("new"), 8).second);
    EXPECT_EQ(ours["new"], 7);
    EXPECT_EQ(std::prev(ours.end())->first, "new");
    EXPECT_EQ(ours.find("absent"), ours.end());
  }
}

}  // namespace
}  // namespace rv
