// Time that moves only when a test moves it. A VirtualTime keeps one scale and a queue of events
// ordered by their instants; clocks and timers made from it give that scale to QUIC endpoints,
// and a Sim runs a test coroutine on one thread: every handler that is ready runs, and when none
// is, time jumps to the next event. Nothing waits for real time, so a test takes only the
// processor time its work needs and does the same thing on a loaded machine.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "lorq-transport-quic/timer.h"
#include "quic/quic_support.h"

namespace lorq::test {

class VirtualTime {
 public:
  // Far from any reading of the system's monotonic clock, so a timer or timestamp taken from
  // that clock by mistake is off by years.
  static constexpr std::uint64_t start = 1'000'000'000'000'000'000ull;

  std::uint64_t now() const { return now_; }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(now_ - start); }

  using EventId = std::uint64_t;
  // Runs `fn` when time reaches `when` (at the next move, if it has already).
  EventId at(std::uint64_t when, std::function<void()> fn) {
    const EventId id = ++last_id_;
    const Key key{std::max(when, now_), id};
    events_.emplace(key, std::move(fn));
    keys_.emplace(id, key);
    return id;
  }
  // Takes back an event that has not run: its function, or an empty one.
  std::function<void()> cancel(EventId id) {
    const auto it = keys_.find(id);
    if (it == keys_.end()) return {};
    auto node = events_.extract(it->second);
    keys_.erase(it);
    return std::move(node.mapped());
  }

  bool idle() const { return events_.empty(); }
  // Drops every event unrun.
  void clear() {
    auto events = std::move(events_);
    events_.clear();
    keys_.clear();
  }
  // The instant of the next event; only when there is one.
  std::uint64_t next() const { return events_.begin()->first.first; }

  // Moves time to the next event and runs every event due then, in the order they were made;
  // false when there is none.
  bool step() {
    if (events_.empty()) return false;
    now_ = next();
    while (!events_.empty() && events_.begin()->first.first <= now_) {
      auto node = events_.extract(events_.begin());
      keys_.erase(node.key().second);
      node.mapped()();
    }
    return true;
  }

 private:
  using Key = std::pair<std::uint64_t, EventId>;
  std::uint64_t now_ = start;
  EventId last_id_ = 0;
  std::map<Key, std::function<void()>> events_;
  std::unordered_map<EventId, Key> keys_;
};

// A clock on virtual time, `offset` ahead of it.
class VirtualClock final : public quic::Clock {
 public:
  VirtualClock(std::shared_ptr<VirtualTime> time, std::chrono::nanoseconds offset)
      : time_(std::move(time)), offset_(static_cast<std::uint64_t>(offset.count())) {}
  std::uint64_t now_ns() const override { return time_->now() + offset_; }

 private:
  std::shared_ptr<VirtualTime> time_;
  std::uint64_t offset_;
};

// A timer on a VirtualClock's scale: an event of the virtual time that posts the completion to
// the timer's executor.
class VirtualTimer final : public quic::Timer {
 public:
  VirtualTimer(std::shared_ptr<VirtualTime> time, std::uint64_t offset, asio::any_io_executor executor)
      : time_(std::move(time)), offset_(offset), executor_(std::move(executor)), arming_(std::make_shared<std::uint64_t>(0)) {}
  ~VirtualTimer() override { cancel(); }

  void arm(std::uint64_t at, std::function<void()> done) override {
    cancel();
    const std::uint64_t arming = *arming_;
    const std::uint64_t when = at >= offset_ ? at - offset_ : 0;
    event_ = time_->at(when, [executor = executor_, weak = std::weak_ptr<std::uint64_t>(arming_), arming,
                              done = std::move(done)]() mutable {
      asio::post(executor, [weak, arming, done = std::move(done)] {
        // Cancelled or armed again after the event ran and before this did.
        if (auto current = weak.lock(); current && *current == arming) done();
      });
    });
  }

  void cancel() override {
    ++*arming_;
    if (!event_) return;
    // The completion is released on the executor, as a real timer's aborted wait does.
    if (auto fn = time_->cancel(*event_)) asio::post(executor_, [fn = std::move(fn)] {});
    event_.reset();
  }

 private:
  std::shared_ptr<VirtualTime> time_;
  std::uint64_t offset_;
  asio::any_io_executor executor_;
  std::shared_ptr<std::uint64_t> arming_;
  std::optional<VirtualTime::EventId> event_;
};

class VirtualTimerSource final : public quic::TimerSource {
 public:
  VirtualTimerSource(std::shared_ptr<VirtualTime> time, std::chrono::nanoseconds offset)
      : time_(std::move(time)), offset_(static_cast<std::uint64_t>(offset.count())) {}
  std::unique_ptr<quic::Timer> make_timer(const asio::any_io_executor& executor) override {
    return std::make_unique<VirtualTimer>(time_, offset_, executor);
  }

 private:
  std::shared_ptr<VirtualTime> time_;
  std::uint64_t offset_;
};

// Runs test coroutines on virtual time, on one thread.
class Sim {
 public:
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  asio::io_context io;

  Sim() = default;
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  // Events still queued may hold connections, whose timers would reach back into the queue.
  ~Sim() { time->clear(); }

  // Runs `task` until it ends, for at most `limit` of virtual time; a task still running then, or
  // waiting with nothing left to wake it, fails the test. Afterwards time runs on until the
  // connections made meanwhile and closing in the background have ended (for up to a minute),
  // as run_quic does.
  void run(asio::awaitable<void> task, std::chrono::nanoseconds limit = 60s) {
    const std::size_t connections_before = quic::live_connection_count();
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    const std::uint64_t deadline = time->now() + static_cast<std::uint64_t>(limit.count());
    while (poll(), !done && !time->idle() && time->next() <= deadline) time->step();
    EXPECT_TRUE(done) << (time->idle() ? "the test coroutine waits for nothing that can come"
                                       : "the test coroutine did not finish in time");
    const std::uint64_t drain_deadline = time->now() + 60'000'000'000ull;
    while (poll(), quic::live_connection_count() > connections_before && !time->idle() &&
                       time->next() <= drain_deadline)
      time->step();
    EXPECT_EQ(quic::live_connection_count(), connections_before) << "connections still open after the test";
    poll();
    if (failure) std::rethrow_exception(failure);
  }

  // Waits for `d` of virtual time.
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer signal(executor, asio::steady_timer::time_point::max());
    VirtualTimer timer(time, 0, executor);
    timer.arm(time->now() + static_cast<std::uint64_t>(d.count()), [&signal] { signal.cancel(); });
    std::error_code ec;
    co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Runs `op` until it completes or `timeout` of virtual time passes; at the time-out it is
  // abandoned through its cancellation slot and its own result is returned.
  template <class T>
  asio::awaitable<T> within(asio::awaitable<T> op, std::chrono::nanoseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    // Waits until the virtual timer cancels it; a real timer that never expires.
    asio::steady_timer signal(executor, asio::steady_timer::time_point::max());
    VirtualTimer timer(time, 0, executor);
    timer.arm(time->now() + static_cast<std::uint64_t>(timeout.count()), [&signal] { signal.cancel(); });
    co_return co_await until_timer(std::move(op), signal);
  }

 private:
  void poll() {
    if (io.stopped()) io.restart();
    io.poll();
  }
};

}  // namespace lorq::test
