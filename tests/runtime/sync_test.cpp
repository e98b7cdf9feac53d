#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "lorq-runtime/sync/async_mutex.h"
#include "lorq-runtime/sync/oneshot.h"
#include "lorq-runtime/sync/strand.h"
#include "lorq-runtime/sync/unbounded_channel.h"
#include "lorq-runtime/sync/wait_list.h"

namespace {

using namespace lorq;
using namespace lorq::sync;
using namespace std::chrono_literals;

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Spawns `task` with a cancellation slot from `signal`; its result lands in `out`.
template <class T>
void spawn_cancellable(asio::io_context& io, asio::cancellation_signal& signal, asio::awaitable<T> task,
                       std::optional<T>& out) {
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, T value) {
                   if (e) lorq::fatal("test task threw");
                   out = std::move(value);
                 }));
}

int test_value(asio::io_context& io, OneShotReceiver<int>& rx) {
  io.restart();
  auto got = asio::co_spawn(io, rx.recv(), asio::use_future);
  io.run();
  auto v = got.get();
  return v ? *v : -1;
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await yield_once();
    }, asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());
  first.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock());
}

// Coroutine parameters by value: a lambda invoked in place would leave its captures dangling.
asio::awaitable<bool> lock_and_release(AsyncMutex* mutex) {
  auto guard = co_await mutex->lock();
  co_return guard.has_value();  // the guard is dropped here
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueOrPassesTheLockOn) {
  for (bool cancel_after_handover : {false, true}) {
    SCOPED_TRACE(cancel_after_handover);
    asio::io_context io;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    asio::cancellation_signal signal;
    std::optional<bool> b_locked, c_locked;
    spawn_cancellable(io, signal, lock_and_release(&mutex), b_locked);
    asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
      auto guard = co_await mutex.lock();
      co_return guard.has_value();
    }, [&](std::exception_ptr, bool v) { c_locked = v; });
    io.poll();
    if (cancel_after_handover) {
      holder.reset();  // B is handed the lock ...
      signal.emit(asio::cancellation_type::terminal);  // ... and cancelled before it runs
    } else {
      signal.emit(asio::cancellation_type::terminal);
      io.poll();
      EXPECT_EQ(b_locked, false);
      holder.reset();
    }
    io.run();
    EXPECT_EQ(b_locked, cancel_after_handover);
    EXPECT_EQ(c_locked, true);
    EXPECT_TRUE(mutex.try_lock());
  }
}

// with_lock: a free lock is taken at once and held over the body's waits; a held one is waited
// for; a wait cancelled before the lock comes answers abandoned() and never runs the body.
asio::awaitable<int> locked_body(AsyncMutex* mutex, int* runs) {
  return with_lock(
      *mutex,
      [mutex, runs]() -> asio::awaitable<int> {
        ++*runs;
        co_await yield_once();
        co_return mutex->try_lock() ? -1 : 1;  // still held across the wait
      },
      [] { return 0; });
}

TEST(AsyncMutex, WithLockHoldsTheLockOverTheBodyOrAnswersAbandoned) {
  asio::io_context io;
  AsyncMutex mutex;
  int runs = 0;
  std::optional<int> free_run, waited, cancelled;
  asio::cancellation_signal never, signal;
  spawn_cancellable(io, never, locked_body(&mutex, &runs), free_run);
  io.run();
  EXPECT_EQ(free_run, 1);
  EXPECT_TRUE(mutex.try_lock());  // released after the body

  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  io.restart();
  spawn_cancellable(io, signal, locked_body(&mutex, &runs), cancelled);
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(cancelled, 0);
  io.restart();
  spawn_cancellable(io, never, locked_body(&mutex, &runs), waited);
  io.poll();
  EXPECT_FALSE(waited);
  holder.reset();
  io.restart();
  io.run();
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(runs, 2);
}

TEST(AsyncMutex, ExcludesAcrossTwoThreads) {
  asio::thread_pool pool(2);
  AsyncMutex mutex;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  int counter = 0;
  std::vector<std::future<void>> done;
  for (int task = 0; task < 8; ++task)
    done.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await mutex.lock();
        if (inside.exchange(true)) ++overlaps;
        ++counter;
        co_await yield_once();
        inside = false;
      }
    }, asio::use_future));
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 1600);
}

TEST(UnboundedChannel, DrainsAfterSendersCloseAndRefusesWithoutReceiver) {
  auto [tx, rx] = make_unbounded_channel<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2.send("b"));
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), "a");
  tx2.reset();
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), UnboundedReceiver<std::string>::Empty::Closed);

  auto [tx3, rx3] = make_unbounded_channel<int>();
  EXPECT_EQ(rx3.try_recv().error(), UnboundedReceiver<int>::Empty::Pending);
  EXPECT_TRUE(tx3.receiver_alive());
  rx3.reset();
  EXPECT_FALSE(tx3.receiver_alive());
  EXPECT_FALSE(tx3.send(1));
}

TEST(UnboundedChannel, WaitsWakeOnSendOrCloseAndCancelledWaitsLoseNothing) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>();
  std::optional<Expected<int, WaitError>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<Expected<int, WaitError>> { co_return co_await rx.recv(); },
                 [&](std::exception_ptr, Expected<int, WaitError> v) { got = std::move(v); });
  io.poll();
  EXPECT_FALSE(got);
  tx.send(7);
  io.run();
  EXPECT_EQ(got->value(), 7);

  // A cancelled wait and a cancelled recv, then an item: it stays queued for the next taker.
  io.restart();
  asio::cancellation_signal s1, s2;
  std::optional<bool> ready;
  std::optional<Expected<int, WaitError>> cancelled;
  spawn_cancellable(io, s1, rx.wait_ready(), ready);
  spawn_cancellable(io, s2, rx.recv(), cancelled);
  io.poll();
  s1.emit(asio::cancellation_type::terminal);
  s2.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(ready, false);
  EXPECT_EQ(cancelled->error(), WaitError::Cancelled);
  tx.send(8);
  EXPECT_EQ(rx.try_recv().value(), 8);

  // Closing wakes a waiter, which then sees the end.
  io.restart();
  got.reset();
  asio::co_spawn(io, [&]() -> asio::awaitable<Expected<int, WaitError>> { co_return co_await rx.recv(); },
                 [&](std::exception_ptr, Expected<int, WaitError> v) { got = std::move(v); });
  io.poll();
  tx.reset();
  io.run();
  EXPECT_EQ(got->error(), WaitError::Closed);
}

// A channel made to resume in the waker's context hands the item over inside send() when the
// sender runs where the receiver may run; from a thread outside the executor, and by default,
// the receiver resumes later through its executor.
TEST(UnboundedChannel, DispatchResumesTheReceiverInsideSend) {
  for (const Resume resume : {Resume::Post, Resume::Dispatch}) {
    asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<int>(resume);
    bool resumed = false;
    std::vector<int> got;
    auto receive = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto item = co_await rx.recv();
        resumed = true;
        got.push_back(item.value());
      }
    };
    asio::co_spawn(io, receive(), asio::detached);
    io.poll();
    bool inside = true;
    asio::post(io, [&] {
      tx.send(5);
      inside = resumed;
      resumed = false;
    });
    io.run_one();
    EXPECT_EQ(inside, resume == Resume::Dispatch);
    io.poll();
    resumed = false;
    tx.send(6);  // from this thread, while the executor is not running
    EXPECT_FALSE(resumed);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{5, 6}));
  }
}

TEST(UnboundedChannel, ManyProducersOnTwoThreadsKeepPerSenderOrder) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_unbounded_channel<std::pair<int, int>>();
  constexpr int producers = 4, items = 2000;
  for (int p = 0; p < producers; ++p)
    asio::post(pool, [p, tx = tx]() mutable {
      for (int i = 0; i < items; ++i) tx.send({p, i});
    });
  tx.reset();
  auto consumer = asio::co_spawn(pool, [&rx]() -> asio::awaitable<bool> {
    std::vector<int> next(producers, 0);
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return item.error() == WaitError::Closed &&
                           std::all_of(next.begin(), next.end(), [](int n) { return n == items; });
      if (item->second != next[item->first]) co_return false;
      ++next[item->first];
    }
  }, asio::use_future);
  ASSERT_EQ(consumer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(consumer.get());
  pool.join();
}

TEST(OneShot, AnsweredDroppedAndCancelled) {
  asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(rx.try_recv().value().has_value());
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(test_value(io, rx), 5);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::optional<Expected<int, WaitError>> got;
    asio::co_spawn(io, rx.recv(), [&](std::exception_ptr, Expected<int, WaitError> v) { got = std::move(v); });
    io.restart();
    io.poll();
    { auto dropped = std::move(tx); }
    io.run();
    EXPECT_EQ(got->error(), WaitError::Closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    asio::cancellation_signal signal;
    std::optional<Expected<int, WaitError>> got;
    io.restart();
    spawn_cancellable(io, signal, rx.recv(), got);
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(got->error(), WaitError::Cancelled);
    EXPECT_TRUE(tx.send(9));  // the answer still reaches a later wait
    EXPECT_EQ(rx.try_recv().value(), 9);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    rx.reset();
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, AnswerFromAnotherThread) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    auto got = asio::co_spawn(pool, [rx = std::move(rx)]() mutable -> asio::awaitable<int> {
      auto v = co_await rx.recv();
      co_return v ? *v : -1;
    }, asio::use_future);
    asio::post(pool, [tx = std::move(tx), round]() mutable { tx.send(round); });
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(got.get(), round);
  }
  pool.join();
}

// Waiters that test their own condition: an owner hands out units from a stock, each waiter's
// step takes one when there is one. The owner steps its list in its own context.
// Runs what is ready; waiters still waiting keep the context busy, so run() would not return.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

struct StockOwner {
  WaitList list;
  int stock = 0;

  // Waits for one unit; true when the step took it, false when the wait was cancelled first.
  // `on_step` runs inside every step before it looks at the stock.
  asio::awaitable<bool> take(int& steps, std::function<void()> on_step = {}) {
    auto step = [this, &steps, on_step = std::move(on_step)] {
      ++steps;
      if (on_step) on_step();
      if (stock == 0) return false;
      --stock;
      return true;
    };
    auto enlist = [this](WaitNodePtr node) {
      if (!node->try_step()) list.push(std::move(node));
    };
    std::error_code ec;
    co_await async_wait_until(std::move(enlist), std::move(step), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
};

TEST(StepWait, StepsOnArrivalAndAtEveryStepAllInArrivalOrder) {
  asio::io_context io;
  asio::cancellation_signal unused[3];
  StockOwner owner;
  owner.stock = 1;
  int steps[3] = {};
  std::optional<bool> got[3];
  for (int i = 0; i < 3; ++i) spawn_cancellable(io, unused[i], owner.take(steps[i]), got[i]);
  drain(io);
  EXPECT_EQ(got[0], true);  // took the unit on arrival
  EXPECT_FALSE(got[1] || got[2]);
  EXPECT_EQ(steps[1], 1);

  owner.list.step_all();
  EXPECT_EQ(steps[1], 2);
  EXPECT_EQ(steps[2], 2);
  owner.stock = 1;
  owner.list.step_all();
  drain(io);
  EXPECT_EQ(got[1], true);
  EXPECT_FALSE(got[2]);
  owner.stock = 1;
  owner.list.step_all();
  drain(io);
  EXPECT_EQ(got[2], true);
  EXPECT_EQ(steps[0], 1);  // a completed waiter's step never runs again
  EXPECT_EQ(steps[1], 3);
  EXPECT_TRUE(owner.list.empty());
}

// A step that changes the state and steps the list from inside itself: the running step_all
// goes over the list again, so a waiter stepped earlier in the same pass sees the change.
TEST(StepWait, StepAllFromInsideAStepGoesOverTheListAgain) {
  asio::io_context io;
  asio::cancellation_signal unused[2];
  StockOwner owner;
  int steps[2] = {};
  std::optional<bool> got[2];
  bool armed = false;
  auto restock = [&] {
    if (!armed) return;
    armed = false;
    owner.stock = 2;
    owner.list.step_all();
  };
  spawn_cancellable(io, unused[0], owner.take(steps[0]), got[0]);
  spawn_cancellable(io, unused[1], owner.take(steps[1], restock), got[1]);
  drain(io);
  armed = true;
  owner.list.step_all();
  drain(io);
  EXPECT_EQ(got[0], true);
  EXPECT_EQ(got[1], true);
  EXPECT_EQ(steps[0], 3);
  EXPECT_EQ(owner.stock, 0);
}

// A cancelled wait completes at once and its step never runs again; a cancellation that arrives
// while the step runs leaves the outcome to the step, so a unit it takes is never lost.
TEST(StepWait, CancelledBeforeOrDuringItsStep) {
  struct Case {
    const char* name;
    bool during_step;
    int stock;
    bool expected;
  };
  const Case cases[] = {
      {"while waiting", false, 1, false},
      {"during a step that takes a unit", true, 1, true},
      {"during a step that finds none", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::cancellation_signal signal;
    StockOwner owner;
    int steps = 0;
    bool emit = false;
    auto on_step = [&] {
      if (std::exchange(emit, false)) signal.emit(asio::cancellation_type::terminal);
    };
    std::optional<bool> got;
    spawn_cancellable(io, signal, owner.take(steps, on_step), got);
    drain(io);
    owner.stock = c.stock;
    if (c.during_step) {
      emit = true;
    } else {
      signal.emit(asio::cancellation_type::terminal);
    }
    owner.list.step_all();
    drain(io);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(steps, c.during_step ? 2 : 1);
    EXPECT_EQ(owner.stock, c.stock - (c.expected ? 1 : 0));
    owner.stock = 1;
    owner.list.step_all();
    EXPECT_EQ(steps, c.during_step ? 2 : 1);
    EXPECT_TRUE(owner.list.empty());
  }
}

// A waiter that only records its completion, numbered to check the order of a list.
class NumberedNode final : public WaitNode {
 public:
  explicit NumberedNode(int n) : number(n) {}
  const int number;

 private:
  void complete(std::error_code, Resume) override {}
};

std::vector<int> numbers(WaitNodes& nodes) {
  std::vector<int> out;
  for (auto& node : nodes) out.push_back(static_cast<const NumberedNode&>(*node).number);
  return out;
}

// The list keeps the first waiters in place and the rest on the heap: every size across that
// border, with finished waiters among them, keeps arrival order through push, pop_waiting and
// take_all, and a taken list leaves an empty one that fills again.
TEST(WaitList, KeepsArrivalOrderAcrossEverySize) {
  for (int size = 0; size <= 5; ++size) {
    for (int finished_at : {-1, 0, 1, 2, 4}) {
      SCOPED_TRACE(std::to_string(size) + " waiters, finished at " + std::to_string(finished_at));
      WaitList list;
      std::vector<WaitNodePtr> nodes;
      std::vector<int> waiting;
      for (int i = 0; i < size; ++i) {
        nodes.push_back(std::make_shared<NumberedNode>(i));
        list.push(nodes.back());
        if (i != finished_at) waiting.push_back(i);
      }
      if (finished_at >= 0 && finished_at < size) nodes[static_cast<std::size_t>(finished_at)]->finish({});

      WaitList copy;
      for (int i = 0; i < size; ++i) copy.push(nodes[static_cast<std::size_t>(i)]);
      std::vector<int> popped;
      while (auto node = copy.pop_waiting()) popped.push_back(static_cast<const NumberedNode&>(*node).number);
      EXPECT_EQ(popped, waiting);
      EXPECT_TRUE(copy.empty());

      WaitNodes taken = list.take_all();
      std::vector<int> all(static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) all[static_cast<std::size_t>(i)] = i;
      EXPECT_EQ(numbers(taken), all);
      EXPECT_TRUE(list.empty());
      // A push drops the finished waiters first; a moved list keeps its order.
      for (auto& node : nodes) list.push(node);
      list.push(std::make_shared<NumberedNode>(size));
      WaitNodes again = list.take_all();
      WaitNodes moved = std::move(again);
      std::vector<int> expected_again = waiting;
      expected_again.push_back(size);
      EXPECT_EQ(numbers(moved), expected_again);
    }
  }
}

// A task's strand sits straight over the runtime's executor, whatever the spawning task ran on,
// and tells whether the calling thread runs inside it.
TEST(NewStrand, OverTheBaseExecutorAndKnowsItsOwnThread) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const asio::any_io_executor io_base = io.get_executor();
  const asio::any_io_executor pool_base = pool.get_executor();
  struct Case {
    const char* name;
    asio::any_io_executor from;
    asio::any_io_executor base;
  };
  const Case cases[] = {
      {"an io_context", io_base, io_base},
      {"a strand of an io_context", asio::make_strand(io.get_executor()), io_base},
      {"a strand of an io_context's any_io_executor", asio::make_strand(io_base), io_base},
      {"a thread pool", pool_base, pool_base},
      {"a strand of a thread pool", asio::make_strand(pool.get_executor()), pool_base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const asio::any_io_executor strand = new_strand(c.from);
    EXPECT_TRUE(base_executor(strand) == c.base);
    EXPECT_FALSE(running_in_strand(strand));
    EXPECT_FALSE(running_in_strand(c.base));
    std::promise<std::pair<bool, bool>> inside;
    asio::post(strand, [&] { inside.set_value({running_in_strand(strand), running_in_strand(new_strand(strand))}); });
    io.restart();
    io.run();
    EXPECT_EQ(inside.get_future().get(), std::make_pair(true, false));
  }
  pool.join();
}

}  // namespace
