#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bulk_size.h"
#include "lorq-runtime/sync/task_set.h"
#include "lorq-runtime/sync/unbounded_channel.h"

namespace {

using namespace lorq;
using namespace lorq::sync;
using namespace std::chrono_literals;

// A shared token whose last release fulfils `released`: every task that captures a copy has let
// go of it once the future is ready.
std::shared_ptr<int> released_token(std::promise<void>& released) {
  return std::shared_ptr<int>(new int(0), [&released](int* value) {
    delete value;
    released.set_value();
  });
}

// Waits on a timer that only a cancellation ends; counts the cancellations.
asio::awaitable<void> wait_for_cancellation(std::shared_ptr<std::atomic<int>> cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) ++*cancelled;
}

// A task started elsewhere: cancelling it notes its number.
struct Entered {
  int number = 0;
  std::vector<int>* cancelled = nullptr;
};
EntryHook hook_of(const std::shared_ptr<Entered>& task) {
  return {task, [](std::shared_ptr<void> held) {
            auto* entered = static_cast<Entered*>(held.get());
            entered->cancelled->push_back(entered->number);
          }};
}

TEST(TaskSet, RunsEachTaskOnAStrandOfItsOwnAndEmptiesAsTheyEnd) {
  asio::thread_pool pool(2);
  TaskSet tasks;
  auto [gate_tx, gate_rx] = make_unbounded_channel<int>();
  auto gate = std::make_shared<UnboundedReceiver<int>>(std::move(gate_rx));
  std::mutex mutex;
  std::vector<asio::any_io_executor> strands;
  auto [started_tx, started_rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 3; ++i) {
    tasks.spawn(pool.get_executor(), [&, gate, tx = started_tx]() mutable -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      EXPECT_TRUE(running_in_strand(executor));
      {
        std::lock_guard lock(mutex);
        strands.push_back(executor);
      }
      (void)tx.send(1);
      (void)co_await gate->recv();
    });
  }
  EXPECT_EQ(tasks.size(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(asio::co_spawn(pool, started_rx.recv(), asio::use_future).get());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(strands.size(), 3u);
    EXPECT_FALSE(strands[0] == strands[1] || strands[0] == strands[2] || strands[1] == strands[2]);
  }
  auto empty = asio::co_spawn(pool, tasks.wait_empty(), asio::use_future);
  EXPECT_EQ(empty.wait_for(0ms), std::future_status::timeout);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate_tx.send(int{i}));
  ASSERT_EQ(empty.wait_for(test::step_limit), std::future_status::ready);
  EXPECT_TRUE(empty.get());
  EXPECT_EQ(tasks.size(), 0u);
  // An empty set is waited on at once.
  EXPECT_TRUE(asio::co_spawn(pool, tasks.wait_empty(), asio::use_future).get());
}

TEST(TaskSet, DestroyingTheSetCancelsWhatItHoldsAndTheTasksLetGoOfTheirCaptures) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 20; ++round) {
    std::promise<void> released;
    auto done = released.get_future();
    auto cancelled = std::make_shared<std::atomic<int>>(0);
    {
      auto token = released_token(released);
      TaskSet tasks;
      // Spawned and destroyed at once, from a thread beside the pool's, while the tasks start.
      for (int i = 0; i < 16; ++i) {
        tasks.spawn(pool.get_executor(), [token, cancelled]() { return wait_for_cancellation(cancelled); });
      }
    }
    ASSERT_EQ(done.wait_for(test::step_limit), std::future_status::ready) << round;
    // A task reached by its cancellation before its first wait ends without waiting.
    EXPECT_LE(cancelled->load(), 16) << round;
  }
  // Once started and waiting, every task is cancelled.
  std::promise<void> released;
  auto done = released.get_future();
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  {
    auto token = released_token(released);
    auto tasks = std::make_unique<TaskSet>();
    auto [started_tx, started_rx] = make_unbounded_channel<int>();
    for (int i = 0; i < 4; ++i) {
      tasks->spawn(pool.get_executor(), [token, cancelled, tx = started_tx]() mutable -> asio::awaitable<void> {
        (void)tx.send(1);
        co_await wait_for_cancellation(cancelled);
      });
    }
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(asio::co_spawn(pool, started_rx.recv(), asio::use_future).get());
    tasks.reset();
  }
  ASSERT_EQ(done.wait_for(test::step_limit), std::future_status::ready);
  EXPECT_EQ(cancelled->load(), 4);
}

TEST(TaskSet, AFaultGoesToTheTasksOwnHandlerElseToTheSets) {
  asio::thread_pool pool(2);
  std::promise<std::string> set_heard;
  std::promise<std::string> own_heard;
  auto message = [](std::exception_ptr fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("not a std::exception");
  };
  TaskSet tasks([&](std::exception_ptr fault) { set_heard.set_value(message(fault)); });
  tasks.spawn(pool.get_executor(), []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("set");
  });
  tasks.spawn(
      pool.get_executor(), []() -> asio::awaitable<void> { throw std::runtime_error("own"); co_return; },
      [&](std::exception_ptr fault) { own_heard.set_value(message(fault)); });
  auto set_fault = set_heard.get_future();
  auto own_fault = own_heard.get_future();
  ASSERT_EQ(set_fault.wait_for(test::step_limit), std::future_status::ready);
  ASSERT_EQ(own_fault.wait_for(test::step_limit), std::future_status::ready);
  EXPECT_EQ(set_fault.get(), "set");
  EXPECT_EQ(own_fault.get(), "own");
  EXPECT_TRUE(asio::co_spawn(pool, tasks.wait_empty(), asio::use_future).get());
}

// Tasks started elsewhere: hooks called once for the entries held, nothing spawned or entering
// once the set is closed, and a host thread's wait for the set to empty.
TEST(TaskSet, CancelReachesTheEntriesHeldNowAndCloseRefusesNewOnes) {
  asio::thread_pool pool(1);
  TaskSet set;
  std::vector<int> cancelled;
  std::vector<std::shared_ptr<Entered>> tasks;
  for (int number = 1; number <= 5; ++number) tasks.push_back(std::make_shared<Entered>(Entered{number, &cancelled}));
  auto first = set.enter(hook_of(tasks[0]));
  auto second = set.enter(hook_of(tasks[1]));
  ASSERT_TRUE(first && second);
  second->end();
  EXPECT_EQ(set.size(), 1u);
  // A later entry takes the place the second left; its hook is its own.
  auto third = set.enter(hook_of(tasks[2]));
  ASSERT_TRUE(third);
  EXPECT_EQ(set.size(), 2u);
  second->end();
  EXPECT_EQ(set.size(), 2u);
  // A task gone before the cancellation, its entry still held, is not called.
  auto gone = set.enter(hook_of(tasks[3]));
  tasks[3].reset();

  set.close();
  EXPECT_FALSE(set.enter(hook_of(tasks[4])));
  bool started = false;
  EXPECT_FALSE(set.spawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  }));
  set.cancel();
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (std::vector<int>{1, 3}));
  // A hook is called once, however often the set is cancelled.
  set.cancel();
  EXPECT_EQ(cancelled.size(), 2u);
  third.reset();
  gone.reset();
  // An entry is the task's until it leaves: ending twice, or moving the entry, leaves once.
  auto moved = std::move(*first);
  first.reset();
  EXPECT_EQ(set.size(), 1u);
  moved.end();
  moved.end();
  EXPECT_EQ(set.size(), 0u);
  pool.join();
  EXPECT_FALSE(started);
}

TEST(TaskSet, WaitEndsWhenTheLastTaskLeavesOrAtTheDeadline) {
  asio::thread_pool pool(2);
  TaskSet set;
  EXPECT_TRUE(set.wait_empty_until(std::chrono::steady_clock::time_point::min()));
  auto entry = set.enter({});
  ASSERT_TRUE(entry);
  // A deadline passed already: the wait reports the task still held.
  EXPECT_FALSE(set.wait_empty_until(std::chrono::steady_clock::now()));

  std::thread leaver([&] { entry.reset(); });
  EXPECT_TRUE(set.wait_empty_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  leaver.join();

  // A spawned task holds the set as an entry does, and the coroutine wait sees entries too.
  auto [gate_tx, gate_rx] = make_unbounded_channel<int>();
  auto gate = std::make_shared<UnboundedReceiver<int>>(std::move(gate_rx));
  ASSERT_TRUE(set.spawn(pool.get_executor(), [gate]() -> asio::awaitable<void> { (void)co_await gate->recv(); }));
  auto held = set.enter({});
  ASSERT_TRUE(held);
  EXPECT_FALSE(set.wait_empty_until(std::chrono::steady_clock::now()));
  auto empty = asio::co_spawn(pool, set.wait_empty(), asio::use_future);
  ASSERT_TRUE(gate_tx.send(1));
  EXPECT_FALSE(set.wait_empty_until(std::chrono::steady_clock::now()));
  EXPECT_EQ(empty.wait_for(0ms), std::future_status::timeout);
  held.reset();
  EXPECT_TRUE(set.wait_empty_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  ASSERT_EQ(empty.wait_for(test::step_limit), std::future_status::ready);
  EXPECT_TRUE(empty.get());
}

}  // namespace
