// A single answer from one task to another. The receiver tells an answer from a sender dropped
// unanswered.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lorq-core/expected.h"
#include "lorq-runtime/sync/wait_list.h"

namespace lorq::sync {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

// `resume` is how a waiting receiver resumes when the answer comes or the sender is dropped.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Resume resume = Resume::Post);

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // answered or dropped
  bool receiver_alive = true;
  WaitList waiters;
  Resume resume = Resume::Post;
};

}  // namespace detail

// Move-only. Dropping it unanswered tells the receiver so.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }

  // Answers; false when the receiver is gone (the value dropped) or this sender was used.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(Resume);
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    bool delivered = false;
    WaitNodes woken;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (value && state->receiver_alive) {
        state->value = std::move(value);
        delivered = true;
      }
      woken = state->waiters.take_all();
    }
    wake_all(std::move(woken), state->resume);
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Move-only; used by one task at a time.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { reset(); }

  // The answer without waiting: nothing while unanswered, Closed when dropped unanswered.
  Expected<std::optional<T>, WaitError> try_recv() {
    if (!state_) return unexpected(WaitError::Closed);
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      std::optional<T> value = std::move(state_->value);
      state_->value.reset();
      state_->sender_done = true;
      return value;
    }
    if (state_->sender_done) return unexpected(WaitError::Closed);
    return std::optional<T>{};
  }

  // Waits for the answer. Cancelled leaves the one-shot usable for another wait.
  asio::awaitable<Expected<T, WaitError>> recv() {
    for (;;) {
      auto answer = try_recv();
      if (!answer) co_return unexpected(answer.error());
      if (*answer) co_return std::move(**answer);
      if (is_cancelled(co_await asio::this_coro::cancellation_state))
        co_return unexpected(WaitError::Cancelled);
      auto state = state_;
      std::error_code ec;
      auto enlist = [state](WaitNodePtr node) {
        std::unique_lock lock(state->mutex);
        if (state->sender_done) {
          lock.unlock();
          node->finish({});
        } else {
          state->waiters.push(std::move(node));
        }
      };
      co_await async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return unexpected(WaitError::Cancelled);
    }
  }

  void reset() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(Resume);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Resume resume) {
  auto state = make_recycled_shared<detail::OneShotState<T>>();
  state->resume = resume;
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace lorq::sync
