// The timers of the QUIC layer, on the scale of a Clock. The engine arms a timer for an instant
// read from its endpoint's clock; the real timers wait on Asio's steady_timer for the distance to
// that instant, and a test can give timers of its own that fire when it moves a clock by hand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lorq-transport-quic/clock.h"

namespace lorq::quic {

// One timer, used only on the executor it was made for. Armed for `at` (nanoseconds on its
// clock's scale; an instant passed already fires at once), it calls `done` once on that
// executor. Arming it again or cancelling it first drops the earlier completion unrun; what that
// completion holds is released on the executor soon after, never inside arm() or cancel().
// Destroying the timer cancels it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void arm(std::uint64_t at, std::function<void()> done) = 0;
  virtual void cancel() = 0;
};

// Makes the timers of an endpoint, each for the executor given.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::unique_ptr<Timer> make_timer(const asio::any_io_executor& executor) = 0;
};

// A timer over Asio's steady_timer, armed for the distance between `clock`'s reading and the
// instant asked for; `clock` must advance at the pace of real time. Its calls may also come from
// several threads of its executor one at a time (under a lock that its user holds).
class SteadyTimer final : public Timer {
 public:
  SteadyTimer(const asio::any_io_executor& executor, std::shared_ptr<const Clock> clock)
      : state_(std::make_shared<State>(executor)), clock_(std::move(clock)) {}
  ~SteadyTimer() override { cancel(); }

  void arm(std::uint64_t at, std::function<void()> done) override {
    State& state = *state_;
    const std::uint64_t arming = ++state.arming;
    const std::uint64_t now = clock_->now_ns();
    // Moving the expiry aborts the wait under way; its handler then drops its completion.
    state.timer.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
    state.timer.async_wait([state = state_, arming, done = std::move(done)](std::error_code ec) {
      // A wait that expired just before the timer moved or was cancelled still completes
      // without an error: the arming tells it from the current one.
      if (ec || state->arming != arming) return;
      done();
    });
  }

  void cancel() override {
    ++state_->arming;
    state_->timer.cancel();
  }

 private:
  // Shared with the handler of the wait, which may run after the timer is gone.
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::atomic<std::uint64_t> arming{0};
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<const Clock> clock_;
};

class SteadyTimerSource final : public TimerSource {
 public:
  explicit SteadyTimerSource(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
  std::unique_ptr<Timer> make_timer(const asio::any_io_executor& executor) override {
    return std::make_unique<SteadyTimer>(executor, clock_);
  }

 private:
  std::shared_ptr<const Clock> clock_;
};

}  // namespace lorq::quic
