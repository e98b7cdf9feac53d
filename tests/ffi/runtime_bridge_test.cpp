// FfiRuntime and the blocking bridge: one runtime however many threads build it at
// once, the named workers, time-outs counted from the task's first run, the steps of one task
// each under its own time-out, tasks that end without a result, and exports called from inside
// a worker, and a worker blocked in a handler. The deadlines run on a clock that the tests move
// by hand.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lorq-ffi/bridge.h"
#include "lorq-ffi/runtime.h"
#include "lorq-runtime/packet.h"
#include "ffi/manual_time.h"

namespace lorq::ffi {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { drop_runtime(); }
  void TearDown() override { drop_runtime(); }
  static void drop_runtime() {
    if (auto runtime = FfiRuntime::take()) runtime->shutdown(1s);
  }
  // Puts the runtime on time that moves only when the test moves it.
  static std::shared_ptr<lorq::test::ManualTime> on_manual_time() {
    drop_runtime();
    auto time = std::make_shared<lorq::test::ManualTime>();
    FfiRuntime::handle_on(time->runtime_time());
    return time;
  }
};

// Waits on the runtime for `delay`, then answers `value`.
auto answer_after(std::chrono::milliseconds delay, int value) {
  return [delay, value]() -> asio::awaitable<RuntimeResult<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
  };
}

int named_runtime_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == runtime_thread_name) ++count;
  }
  return count;
}

TEST_F(RuntimeTest, ConcurrentFirstCallsBuildOneRuntimeOfTwoNamedWorkers) {
  constexpr int callers = 8;
  std::barrier start(callers);
  std::vector<std::optional<FfiRuntime::Handle>> handles(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      handles[i].emplace(FfiRuntime::handle());
    });
  for (auto& thread : threads) thread.join();
  for (const auto& handle : handles) EXPECT_TRUE(*handle == *handles[0]);
  EXPECT_EQ(named_runtime_threads(), runtime_worker_count);
  EXPECT_STREQ(runtime_thread_name, "lorq-ffi-transp");

  auto runtime = FfiRuntime::take();
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(FfiRuntime::take());
  runtime->shutdown(1s);
  EXPECT_EQ(named_runtime_threads(), 0);
  // The next caller builds a fresh runtime.
  EXPECT_FALSE(FfiRuntime::handle() == *handles[0]);
}

TEST_F(RuntimeTest, TasksRunOnTheWorkersAndKnowIt) {
  auto name = run_on_transport_runtime(
      []() -> asio::awaitable<RuntimeResult<std::string>> {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        const bool on_worker = FfiRuntime::handle().on_worker_thread();
        co_return std::string(buffer) + (on_worker ? "+worker" : "");
      },
      0, WriteHomePtr{});
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "lorq-ffi-transp+worker");
  EXPECT_FALSE(FfiRuntime::handle().on_worker_thread());
}

// A host thread's calls follow one another and take the same strand; a call made on a worker
// gets one of its own, since its task may be what a blocked handler on that worker waits for.
TEST_F(RuntimeTest, AHostThreadKeepsItsTaskStrandAndAWorkerTakesAFreshOneEachCall) {
  const auto runtime = FfiRuntime::handle();
  EXPECT_TRUE(runtime.task_strand() == runtime.task_strand());
  auto fresh_on_worker = run_on_transport_runtime(
      []() -> asio::awaitable<RuntimeResult<bool>> {
        const auto here = FfiRuntime::handle();
        co_return !(here.task_strand() == here.task_strand());
      },
      0, WriteHomePtr{});
  EXPECT_EQ(fresh_on_worker, StatusResult<bool>(true));
}

TEST_F(RuntimeTest, OutcomesOfTheOperation) {
  EXPECT_EQ(run_on_transport_runtime(answer_after(0ms, 7), 0, WriteHomePtr{}), StatusResult<int>(7));

  auto failed = run_on_transport_runtime(
      []() -> asio::awaitable<RuntimeStatus> { co_return unexpected(RuntimeError::io(IoErrorKind::Other, "x")); }, 0,
      WriteHomePtr{});
  EXPECT_EQ(failed, StatusResult<void>(unexpected(make_status(0xffff, 4, 0, 106))));

  auto refused = run_on_transport_runtime(
      []() -> asio::awaitable<StatusResult<int>> { co_return unexpected(make_status(3, 4, 0, 137)); }, 0,
      WriteHomePtr{});
  EXPECT_EQ(refused, StatusResult<int>(unexpected(make_status(3, 4, 0, 137))));
}

TEST_F(RuntimeTest, TimeOutCancelsTheOperationWhereItWaits) {
  auto time = on_manual_time();
  auto cancelled = std::make_shared<std::promise<std::error_code>>();
  auto waiting = [cancelled, time]() -> asio::awaitable<RuntimeResult<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    time->advance(20ms);  // the step's deadline passes
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    cancelled->set_value(ec);
    co_return unexpected(operation_abandoned_error());
  };
  EXPECT_EQ(run_on_transport_runtime(waiting, 20, WriteHomePtr{}), StatusResult<int>(unexpected(status_timed_out)));
  auto seen = cancelled->get_future();
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen.get(), asio::error::operation_aborted);

  // An operation that meets its deadline but still succeeds keeps its result.
  auto late_success = [time]() -> asio::awaitable<RuntimeResult<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    time->advance(10ms);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return 9;
  };
  EXPECT_EQ(run_on_transport_runtime(late_success, 10, WriteHomePtr{}), StatusResult<int>(9));
}

// Moves `time` on by `by` from a worker, and holds that worker until the runtime's deadline book
// has handled every deadline due by then: the expiry of the running step's deadline, if due, is
// then queued on the task's strand behind the handler that called this.
void pass_time(lorq::test::ManualTime& time, std::chrono::milliseconds by) {
  struct Marker final : DeadlineBook::Entry {
    std::atomic<bool> fired{false};
    void expire() override { fired = true; }
  };
  Marker marker;
  auto& book = FfiRuntime::handle().deadlines();
  book.add_after(marker, by);
  time.advance(by);
  // The book's timer may be queued behind this handler.
  const FfiRuntime::BlockingWait blocking;
  while (!marker.fired) std::this_thread::yield();
  book.remove(marker);
}

TEST_F(RuntimeTest, DeadlineCountsFromTheTaskFirstRun) {
  // Both workers are held while 300 ms pass; a task of 10 ms under a 200 ms time-out, queued
  // meanwhile, still succeeds, since its deadline starts only when a worker first runs it.
  auto time = on_manual_time();
  auto runtime = FfiRuntime::handle();
  std::barrier held(runtime_worker_count + 1);
  std::latch released(1);
  for (int i = 0; i < runtime_worker_count; ++i)
    asio::post(runtime.executor(), [&held, &released] {
      // A handler that waits for another one holds a blocking wait.
      const FfiRuntime::BlockingWait blocking;
      held.arrive_and_wait();
      released.wait();
    });
  held.arrive_and_wait();
  auto ten_ms = [time]() -> asio::awaitable<RuntimeResult<int>> {
    pass_time(*time, 10ms);
    // Behind the expiry of its deadline, had it passed.
    co_await asio::post(asio::use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return unexpected(operation_abandoned_error());
    co_return 3;
  };
  auto caller = std::async(std::launch::async, [&] { return run_on_transport_runtime(ten_ms, 200, WriteHomePtr{}); });
  while (runtime.tasks().size() == 0) std::this_thread::yield();
  time->advance(300ms);
  released.count_down();
  EXPECT_EQ(caller.get(), StatusResult<int>(3));
}

TEST_F(RuntimeTest, DeadlinesInFlightTogetherEachExpireAtTheirOwnTime) {
  auto time = on_manual_time();
  auto forever = []() -> asio::awaitable<RuntimeResult<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  const auto timed = [&](std::uint32_t timeout_ms) {
    auto caller = std::async(std::launch::async, [&forever, timeout_ms] {
      return run_on_transport_runtime(forever, timeout_ms, WriteHomePtr{});
    });
    // Each deadline is booked before the next caller starts: the book's one timer then moves to it.
    const std::uint64_t at = lorq::test::ManualTime::start + std::uint64_t{timeout_ms} * 1000000;
    while (time->earliest_armed() != at) std::this_thread::yield();
    return caller;
  };
  // The latest deadline first: the earlier ones that follow still expire on time.
  auto latest = timed(60000);
  auto later = timed(60);
  auto earliest = timed(20);
  time->advance(20ms);
  EXPECT_EQ(earliest.get(), StatusResult<int>(unexpected(status_timed_out)));
  EXPECT_EQ(later.wait_for(0ms), std::future_status::timeout);
  time->advance(40ms);
  EXPECT_EQ(later.get(), StatusResult<int>(unexpected(status_timed_out)));
  EXPECT_EQ(latest.wait_for(0ms), std::future_status::timeout);

  // The standing deadline does not keep the workers busy at a shutdown, which ends the last
  // caller at once: the shutdown cancels its timer, even while the runtime's state stays.
  ASSERT_TRUE(time->earliest_armed().has_value());
  const auto kept = FfiRuntime::handle();
  FfiRuntime::take()->shutdown(4s);
  EXPECT_FALSE(time->earliest_armed().has_value());
  EXPECT_EQ(latest.get(), StatusResult<int>(unexpected(status_no_result)));
}

std::string shown(const StatusResult<int>& outcome) {
  if (outcome) return "value " + std::to_string(*outcome);
  const lorq_status& s = outcome.error();
  return "status " + std::to_string(s.code) + "," + std::to_string(s.category) + "," + std::to_string(s.aux) + "," +
         std::to_string(s.detail);
}

TEST_F(RuntimeTest, EachStepOfATaskHasItsOwnDeadline) {
  auto time = on_manual_time();
  using Operation = std::function<asio::awaitable<RuntimeResult<int>>()>;
  // Completes after the handlers queued on the strand before it.
  const auto after_queued = [](int value) -> Operation {
    return [value]() -> asio::awaitable<RuntimeResult<int>> {
      co_await asio::post(asio::use_awaitable);
      co_return value;
    };
  };
  struct Case {
    const char* what;
    Operation first;  // under 1 ms
    StatusResult<int> first_outcome;
  };
  const Case cases[] = {
      {"finishes while its deadline's expiry waits to be handled",
       [after_queued, time]() -> asio::awaitable<RuntimeResult<int>> {
         pass_time(*time, 1ms);
         auto rest = after_queued(1);
         co_return co_await rest();
       },
       1},
      {"ends before its deadline's expiry is handled",
       [time]() -> asio::awaitable<RuntimeResult<int>> {
         pass_time(*time, 1ms);
         co_return 1;
       },
       1},
      {"times out where it waits",
       [time]() -> asio::awaitable<RuntimeResult<int>> {
         asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
         time->advance(1ms);
         co_await timer.async_wait(asio::use_awaitable);
         co_return 1;
       },
       unexpected(status_timed_out)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    using Outcomes = std::pair<StatusResult<int>, StatusResult<int>>;
    auto body = [&c, &after_queued](BridgeSteps<Outcomes>& steps) -> asio::awaitable<StatusResult<Outcomes>> {
      auto first_operation = c.first;
      auto first = co_await steps.run(std::move(first_operation), 1);
      // The second step waits behind whatever the first one left queued, and is not cancelled by it.
      auto second_operation = after_queued(2);
      auto second = co_await steps.run(std::move(second_operation), 60000);
      co_return Outcomes{first, second};
    };
    auto outcomes = run_steps_on_transport_runtime<Outcomes>(WriteHomePtr{}, body);
    ASSERT_TRUE(outcomes.has_value()) << shown(unexpected(outcomes.error()));
    EXPECT_EQ(shown(outcomes->first), shown(c.first_outcome));
    EXPECT_EQ(shown(outcomes->second), shown(2));
  }
}

TEST_F(RuntimeTest, TaskThatEndsWithoutAResult) {
  // A fault inside the task.
  auto faulty = []() -> asio::awaitable<RuntimeResult<int>> {
    throw std::runtime_error("task fault");
    co_return 1;
  };
  EXPECT_EQ(run_on_transport_runtime(faulty, 0, WriteHomePtr{}), StatusResult<int>(unexpected(status_no_result)));

  // A task the runtime drops at shutdown: its caller returns at once, not after the time-out.
  auto started = std::make_shared<std::promise<void>>();
  auto waiting = [started]() -> asio::awaitable<RuntimeResult<int>> {
    started->set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto caller = std::async(std::launch::async, [&] { return run_on_transport_runtime(waiting, 0, WriteHomePtr{}); });
  started->get_future().wait();
  FfiRuntime::take()->shutdown(1s);
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(caller.get(), StatusResult<int>(unexpected(status_no_result)));
}

TEST_F(RuntimeTest, ExportCalledOnAWorkerBlocksItOnlyWhileAnotherWorkerIsFree) {
  // Outer task on one worker calls the bridge: the other worker runs the inner task. A third
  // level would leave no worker free and is refused instead of deadlocking.
  auto one_deep = []() -> asio::awaitable<StatusResult<int>> {
    co_return run_on_transport_runtime(answer_after(0ms, 5), 0, WriteHomePtr{});
  };
  EXPECT_EQ(run_on_transport_runtime(one_deep, 0, WriteHomePtr{}), StatusResult<int>(5));

  // A handler the outer task queued on the runtime before it blocked runs meanwhile: the inner
  // task waits for it.
  auto queued_first = []() -> asio::awaitable<StatusResult<int>> {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    asio::post(FfiRuntime::handle().executor(), [ran] { ran->store(true); });
    co_return run_on_transport_runtime(
        [ran]() -> asio::awaitable<RuntimeResult<int>> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (!ran->load()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_return 6;
        },
        0, WriteHomePtr{});
  };
  EXPECT_EQ(run_on_transport_runtime(queued_first, 0, WriteHomePtr{}), StatusResult<int>(6));

  auto inner_status = std::make_shared<std::promise<StatusResult<int>>>();
  auto two_deep = [inner_status]() -> asio::awaitable<StatusResult<int>> {
    // On worker A: block in a bridge whose task, on worker B, calls the bridge again.
    auto middle = run_on_transport_runtime(
        [inner_status]() -> asio::awaitable<StatusResult<int>> {
          auto innermost = run_on_transport_runtime(answer_after(0ms, 5), 0, WriteHomePtr{});
          inner_status->set_value(innermost);
          co_return 1;
        },
        0, WriteHomePtr{});
    co_return middle;
  };
  EXPECT_EQ(run_on_transport_runtime(two_deep, 0, WriteHomePtr{}), StatusResult<int>(1));
  EXPECT_EQ(inner_status->get_future().get(), StatusResult<int>(unexpected(status_no_result)));
}

TEST_F(RuntimeTest, AWorkerBlockedInAHandlerLeavesTheRuntimeRunning) {
  // A handler that blocks under a BlockingWait (as a host callback may) holds its worker while a
  // host's call that needs the reactor (a timer) is served; once the wait ends, the runtime still
  // runs what hosts hand it, timers included, round after round.
  auto runtime = FfiRuntime::handle();
  // A host call that has not returned within 10 s counts as timed out (a runtime that no worker
  // runs would never answer it).
  auto answered = [](int value) {
    auto result = std::make_shared<std::promise<StatusResult<int>>>();
    auto future = result->get_future();
    std::thread([result, value] {
      result->set_value(run_on_transport_runtime(answer_after(1ms, value), 0, WriteHomePtr{}));
    }).detach();
    if (future.wait_for(10s) != std::future_status::ready) return StatusResult<int>(unexpected(status_timed_out));
    return future.get();
  };
  for (int round = 0; round < 20; ++round) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    asio::post(runtime.executor(), [&blocked, released] {
      const FfiRuntime::BlockingWait blocking;
      blocked = true;
      released.wait();
    });
    while (!blocked) std::this_thread::yield();
    EXPECT_EQ(answered(round), StatusResult<int>(round));
    release.set_value();
    EXPECT_EQ(answered(100 + round), StatusResult<int>(100 + round));
  }
}

// A process that ends with exit() and no shutdown: the workers are stopped before the statics
// that the process built ahead of the runtime are destroyed. The check is an exit handler
// registered before the runtime exists, so it runs after the runtime's own.
std::atomic<std::uint64_t> handlers_run{0};

void run_handlers_forever(asio::io_context::executor_type executor) {
  asio::post(executor, [executor] {
    ++handlers_run;
    run_handlers_forever(executor);
  });
}

void exit_if_handlers_still_run() {
  const std::uint64_t before = handlers_run.load();
  std::this_thread::sleep_for(50ms);
  std::_Exit(before > 0 && handlers_run.load() == before ? 0 : 3);
}

TEST(RuntimeAtExit, WorkersStopBeforeTheStaticsAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(exit_if_handlers_still_run);
        run_handlers_forever(FfiRuntime::handle().executor());
        while (handlers_run.load() < 1000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorq::ffi
