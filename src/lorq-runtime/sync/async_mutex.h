// A FIFO asynchronous mutex. The lock passes straight from the releasing owner to the first
// waiter still waiting (no barging). A waiter cancelled before it is handed the lock leaves the
// queue; one cancelled after it was handed the lock still receives its guard, and dropping that
// guard passes the lock on, so the lock is never lost.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <type_traits>

#include "lorq-runtime/sync/wait_list.h"

namespace lorq::sync {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it on destruction.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // Waits for the lock; nothing when the waiting coroutine was cancelled first. The mutex must
  // outlive the wait and the guard. It costs a coroutine frame even when the lock is free;
  // with_lock() below takes a free lock without one.
  asio::awaitable<std::optional<Guard>> lock() {
    if (auto guard = try_lock()) co_return std::move(guard);
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
    std::error_code ec;
    auto enlist = [this](WaitNodePtr node) {
      std::unique_lock lock(state_);
      if (!locked_) {
        locked_ = true;
        lock.unlock();
        node->finish({});
      } else {
        waiters_.push(std::move(node));
      }
    };
    co_await async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return Guard(this);
  }

 private:
  void release() {
    // The lock stays taken while it is handed over; the waiter woken now owns it. A waiter
    // cancelled between being taken off the queue and being woken refuses it: try the next.
    for (;;) {
      WaitNodePtr next;
      {
        std::lock_guard lock(state_);
        next = waiters_.pop_waiting();
        if (!next) {
          locked_ = false;
          return;
        }
      }
      if (next->finish({})) return;
    }
  }

  std::mutex state_;
  bool locked_ = false;
  WaitList waiters_;
};

// Runs `body` (a callable returning asio::awaitable<R>) with `mutex` held for its whole run, waits
// included, and answers what it answers; `abandoned()` (convertible to R) when the wait for the
// lock was cancelled first. A free lock is taken at once, without the frame of lock(). The mutex
// must outlive the call.
template <class Body, class Abandoned>
auto with_lock(AsyncMutex& mutex, Body body, Abandoned abandoned) -> std::invoke_result_t<Body&> {
  auto guard = mutex.try_lock();
  if (!guard) guard = co_await mutex.lock();
  if (!guard) co_return abandoned();
  co_return co_await body();
}

}  // namespace lorq::sync
