// Time that moves only when a test moves it, for the deadlines of a runtime: a clock that any
// thread may read, and timers that fire, each on its own executor, once the test has moved the
// clock to their instant. A test that puts a runtime on it waits for no real time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lorq-ffi/runtime.h"
#include "lorq-transport-quic/clock.h"
#include "lorq-transport-quic/timer.h"

namespace lorq::test {

class ManualTime final : public quic::Clock,
                         public quic::TimerSource,
                         public std::enable_shared_from_this<ManualTime> {
 public:
  // Far from any reading of the system's monotonic clock, so an instant taken from that clock by
  // mistake is off by years.
  static constexpr std::uint64_t start = 1'000'000'000'000'000'000ull;

  std::uint64_t now_ns() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moves the clock on by `by`; every timer due by then is handed its completion on its executor.
  void advance(std::chrono::nanoseconds by) {
    std::vector<std::pair<std::uint64_t, Armed>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += static_cast<std::uint64_t>(by.count());
      for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->second.at <= now_) {
          due.emplace_back(it->first, std::move(it->second));
          it = armed_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [timer, armed] : due) complete(timer, std::move(armed));
  }

  // The earliest instant a timer is armed for; nothing when none is.
  std::optional<std::uint64_t> earliest_armed() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> earliest;
    for (const auto& [timer, armed] : armed_)
      if (!earliest || armed.at < *earliest) earliest = armed.at;
    return earliest;
  }

  std::unique_ptr<quic::Timer> make_timer(const asio::any_io_executor& executor) override {
    std::lock_guard lock(mutex_);
    return std::make_unique<ManualTimer>(shared_from_this(), executor, ++last_timer_);
  }

  ffi::RuntimeTime runtime_time() { return {shared_from_this(), shared_from_this()}; }

 private:
  struct Armed {
    std::uint64_t at = 0;
    std::uint64_t arming = 0;
    asio::any_io_executor executor;
    std::function<void()> done;
  };

  class ManualTimer final : public quic::Timer {
   public:
    ManualTimer(std::shared_ptr<ManualTime> time, asio::any_io_executor executor, std::uint64_t id)
        : time_(std::move(time)), executor_(std::move(executor)), id_(id) {}
    ~ManualTimer() override {
      cancel();
      std::lock_guard lock(time_->mutex_);
      time_->armings_.erase(id_);
    }

    void arm(std::uint64_t at, std::function<void()> done) override {
      cancel();
      std::unique_lock lock(time_->mutex_);
      Armed armed{at, time_->armings_[id_], executor_, std::move(done)};
      if (at > time_->now_) {
        time_->armed_.emplace(id_, std::move(armed));
        return;
      }
      lock.unlock();
      time_->complete(id_, std::move(armed));
    }

    void cancel() override {
      std::function<void()> dropped;
      {
        std::lock_guard lock(time_->mutex_);
        ++time_->armings_[id_];
        auto it = time_->armed_.find(id_);
        if (it == time_->armed_.end()) return;
        dropped = std::move(it->second.done);
        time_->armed_.erase(it);
      }
      // Released on the executor, as a real timer's aborted wait is.
      asio::post(executor_, [dropped = std::move(dropped)] {});
    }

   private:
    std::shared_ptr<ManualTime> time_;
    asio::any_io_executor executor_;
    std::uint64_t id_;
  };

  // Posts a completion that runs unless its timer was armed again or cancelled meanwhile.
  void complete(std::uint64_t timer, Armed armed) {
    auto executor = armed.executor;
    asio::post(executor, [self = shared_from_this(), timer, arming = armed.arming, done = std::move(armed.done)] {
      {
        std::lock_guard lock(self->mutex_);
        auto current = self->armings_.find(timer);
        if (current == self->armings_.end() || current->second != arming) return;
      }
      done();
    });
  }

  mutable std::mutex mutex_;
  std::uint64_t now_ = start;                      // guarded by mutex_
  std::uint64_t last_timer_ = 0;                   // guarded by mutex_
  std::map<std::uint64_t, std::uint64_t> armings_;  // each timer's current arming; guarded by mutex_
  std::map<std::uint64_t, Armed> armed_;            // timers waiting for their instant; guarded by mutex_
};

}  // namespace lorq::test
