// The tasks a runtime shutdown cancels and waits for: hooks called once for the tasks held,
// nothing entering once the set is closed, and the wait for the set to empty.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lorq-ffi/runtime_tasks.h"

namespace lorq::ffi {
namespace {

TEST(RuntimeTaskSet, CancelReachesTheTasksHeldNowAndCloseRefusesNewOnes) {
  RuntimeTaskSet set;
  std::vector<int> cancelled;
  auto first = set.enter([&] { cancelled.push_back(1); });
  auto second = set.enter([&] { cancelled.push_back(2); });
  ASSERT_TRUE(first && second);
  second->end();
  EXPECT_EQ(set.size(), 1u);

  set.close();
  EXPECT_FALSE(set.enter([&] { cancelled.push_back(3); }));
  set.cancel();
  EXPECT_EQ(cancelled, std::vector<int>{1});
  // A hook is the task's until it leaves: ending twice, or moving the entry, leaves once.
  auto moved = std::move(*first);
  first.reset();
  EXPECT_EQ(set.size(), 1u);
  moved.end();
  moved.end();
  EXPECT_EQ(set.size(), 0u);
}

TEST(RuntimeTaskSet, WaitEndsWhenTheLastTaskLeavesOrAtTheDeadline) {
  RuntimeTaskSet set;
  EXPECT_TRUE(set.wait_empty_until(std::chrono::steady_clock::time_point::min()));
  auto entry = set.enter([] {});
  ASSERT_TRUE(entry);
  // A deadline passed already: the wait reports the task still held.
  EXPECT_FALSE(set.wait_empty_until(std::chrono::steady_clock::now()));

  std::thread leaver([&] { entry.reset(); });
  EXPECT_TRUE(set.wait_empty_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  leaver.join();
}

}  // namespace
}  // namespace lorq::ffi
