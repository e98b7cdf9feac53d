#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lorq-core/ascending_map.h"

namespace {

using lorq::AscendingMap;

// Small chunks, so that every order below splits, fills and empties many of them.
using Small = AscendingMap<std::uint32_t, std::uint64_t, 4>;

struct Order {
  const char* name;
  std::vector<std::uint32_t> keys;
};

std::vector<Order> orders() {
  std::vector<std::uint32_t> ascending, descending, gaps_filled, random;
  for (std::uint32_t k = 1; k <= 200; ++k) ascending.push_back(k);
  for (std::uint32_t k = 200; k >= 1; --k) descending.push_back(k);
  // Every other key first, then the ones between: each of those splits a full chunk.
  for (std::uint32_t k = 2; k <= 200; k += 2) gaps_filled.push_back(k);
  for (std::uint32_t k = 1; k <= 200; k += 2) gaps_filled.push_back(k);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> pick(0, 300);
  for (int i = 0; i < 400; ++i) random.push_back(pick(rng));  // repeats included
  return {{"ascending", ascending}, {"descending", descending}, {"gaps filled", gaps_filled}, {"random", random}};
}

// The map against std::map after every step: the same answers to insert, find, lower_bound and
// erase, and the same entries in the same order.
TEST(AscendingMap, AgreesWithAnOrderedMapInEveryInsertionOrder) {
  for (const auto& order : orders()) {
    SCOPED_TRACE(order.name);
    Small map;
    std::map<std::uint32_t, std::uint64_t> model;
    auto same = [&] {
      ASSERT_EQ(map.size(), model.size());
      ASSERT_TRUE(std::equal(map.begin(), map.end(), model.begin(), model.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
    };
    for (std::uint32_t key : order.keys) {
      ASSERT_EQ(map.insert(key, key * 10ull), model.emplace(key, key * 10ull).second) << key;
      same();
    }
    for (std::uint32_t key = 0; key <= 301; ++key) {
      const auto* found = map.find(key);
      ASSERT_EQ(found != nullptr, model.contains(key)) << key;
      if (found) {
        EXPECT_EQ(*found, key * 10ull);
      }
      const auto lower = map.lower_bound(key);
      const auto model_lower = model.lower_bound(key);
      ASSERT_EQ(lower == map.end(), model_lower == model.end()) << key;
      if (lower != map.end()) {
        EXPECT_EQ(lower->first, model_lower->first);
      }
    }
    // Erase from the front, the back and the middle in turn; values found stay writable.
    std::vector<std::uint32_t> keys;
    for (const auto& [key, value] : model) keys.push_back(key);
    for (std::size_t i = 0; i < keys.size(); i += 3) {
      ASSERT_TRUE(map.erase(keys[i]));
      model.erase(keys[i]);
      ASSERT_FALSE(map.erase(keys[i]));
      same();
    }
    if (!model.empty()) {
      *map.find(model.rbegin()->first) = 1;
      model.rbegin()->second = 1;
      same();
    }
    // Refilled after erasure, and emptied, the map still agrees; an emptied map keeps a chunk,
    // and fills again from it.
    for (int round = 0; round < 2; ++round) {
      for (std::uint32_t key : order.keys) {
        ASSERT_EQ(map.insert(key, key * 10ull), model.emplace(key, key * 10ull).second) << key;
        if (round == 1) same();
      }
      same();
      for (const auto& [key, value] : std::map(model)) {
        ASSERT_TRUE(map.erase(key));
        model.erase(key);
      }
      same();
      EXPECT_TRUE(map.empty());
      EXPECT_TRUE(map.begin() == map.end());
      EXPECT_TRUE(map.lower_bound(0) == map.end());
      EXPECT_EQ(map.find(order.keys.front()), nullptr);
      EXPECT_EQ(map, Small{});
    }
  }
}

TEST(AscendingMap, ComparesByEntries) {
  Small built_up{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}};
  Small built_down;
  for (std::uint32_t key = 5; key >= 1; --key) built_down.insert(key, key * 10);
  EXPECT_EQ(built_up, built_down);  // chunked differently
  built_down.erase(3);
  EXPECT_NE(built_up, built_down);
  EXPECT_EQ(Small{}, Small{});
}

}  // namespace
