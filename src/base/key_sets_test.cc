#include "base/key_sets.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>
#include <vector>

namespace rv {
namespace {

// The answers of one thread walking the list with a node set.
std::vector<uint8_t> TakenByOneThread(const std::vector<uint64_t>& keys,
                                      const std::vector<uint64_t>* wanted) {
  std::unordered_set<uint64_t> want;
  if (wanted) want.insert(wanted->begin(), wanted->end());
  std::unordered_set<uint64_t> seen;
  std::vector<uint8_t> taken;
  for (uint64_t k : keys) {
    const bool in = !wanted || want.contains(k);
    taken.push_back(in && seen.insert(k).second ? 1 : 0);
  }
  return taken;
}

struct Case {
  const char* name;
  size_t keys;
  uint64_t range;  // keys are drawn from [0, range) and then spread
  size_t repeats;  // keys copied to later places (range 0: keys distinct)
};

// Keys with the given repeats, spread over the whole 64-bit range, 0 and the
// largest value among them.
std::vector<uint64_t> KeysOf(const Case& c, std::mt19937_64& rng) {
  std::vector<uint64_t> keys(c.keys);
  for (size_t i = 0; i < keys.size(); ++i)
    keys[i] = c.range ? rng() % c.range * 0x9E3779B97F4A7C15ULL : i * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t r = 0; r < c.repeats && keys.size() > 1; ++r) {
    const size_t from = rng() % (keys.size() - 1);
    keys[from + 1 + rng() % (keys.size() - from - 1)] = keys[from];
  }
  if (keys.size() > 2) {
    keys[keys.size() / 3] = 0;
    keys[keys.size() / 2] = UINT64_MAX;
  }
  return keys;
}

const Case kCases[] = {
    {"empty", 0, 0, 0},
    {"small distinct", 100, 0, 0},
    {"small with repeats", 1000, 300, 0},
    {"big distinct", 200000, 0, 0},
    {"big with a few repeats", 200000, 0, 3},
    {"big mostly repeats", 300000, 5000, 0},
};

TEST(KeySetsTest, TakeEachOnceAnswersAsOneThread) {
  std::mt19937_64 rng(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint64_t> keys = KeysOf(c, rng);
    EXPECT_EQ(TakeEachOnce(keys), TakenByOneThread(keys, nullptr));
    // Wanted: every third key, and keys the list does not hold.
    std::vector<uint64_t> wanted;
    for (size_t i = 0; i < keys.size(); i += 3) wanted.push_back(keys[i]);
    for (int i = 0; i < 1000; ++i) wanted.push_back(rng() | 1);
    EXPECT_EQ(TakeEachOnce(keys, wanted), TakenByOneThread(keys, &wanted));
    EXPECT_EQ(TakeEachOnce(keys, std::span<const uint64_t>()),
              std::vector<uint8_t>(keys.size(), 0));
  }
}

TEST(KeySetsTest, FirstRepeatedKeyIsTheEarliestRepeat) {
  std::mt19937_64 rng(11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint64_t> keys = KeysOf(c, rng);
    std::optional<size_t> want;
    std::unordered_set<uint64_t> seen;
    for (size_t i = 0; i < keys.size() && !want; ++i)
      if (!seen.insert(keys[i]).second) want = i;
    EXPECT_EQ(FirstRepeatedKey(keys), want);
  }
  // Parts find their repeats at different places: the earliest wins.
  std::vector<uint64_t> keys(150000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i + 1;
  keys[149999] = 5;
  keys[120000] = 99999;
  keys[100001] = 100000;
  EXPECT_EQ(FirstRepeatedKey(keys), 100001u);
}

// Every probe, repeated ones too, is among the keys exactly when one thread
// finds it there.
TEST(KeySetsTest, KeysAmongAnswersAsOneThread) {
  std::mt19937_64 rng(11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint64_t> probes = KeysOf(c, rng);
    // Every third probe's key (0 and the largest among them), and keys no
    // probe holds.
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < probes.size(); i += 3) keys.push_back(probes[i]);
    for (int i = 0; i < 1000; ++i) keys.push_back(rng() | 1);
    const std::unordered_set<uint64_t> in(keys.begin(), keys.end());
    std::vector<uint8_t> expected;
    for (uint64_t p : probes) expected.push_back(in.contains(p) ? 1 : 0);
    EXPECT_EQ(KeysAmong(probes, keys), expected);
    EXPECT_EQ(KeysAmong(probes, {}), std::vector<uint8_t>(probes.size(), 0));
  }
}

TEST(KeySetsTest, AnyKeyAmongFindsOneSharedKey) {
  std::mt19937_64 rng(13);
  for (size_t size : {10u, 100000u}) {
    SCOPED_TRACE(size);
    std::vector<uint64_t> a, b;
    for (size_t i = 0; i < size; ++i) {
      a.push_back(2 * rng());
      b.push_back(2 * rng() + 1);
    }
    EXPECT_FALSE(AnyKeyAmong(a, b));
    EXPECT_FALSE(AnyKeyAmong(b, a));
    EXPECT_FALSE(AnyKeyAmong(a, {}));
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      SCOPED_TRACE(at);
      std::vector<uint64_t> c = b;
      c[at] = a[size - 1 - at];
      EXPECT_TRUE(AnyKeyAmong(c, a));
      EXPECT_TRUE(AnyKeyAmong(a, c));
    }
  }
}

}  // namespace
}  // namespace rv
