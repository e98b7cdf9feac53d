// An unbounded multi-producer, single-consumer queue. The receiver learns when every sender is
// gone and still drains the items queued before; senders learn when the receiver is gone.
//
// Consume with "wait until ready, then take": wait_ready() takes nothing, so abandoning it (for
// instance as the losing branch of a parallel group) can lose no item; try_recv() then takes
// synchronously. recv() combines the two for callers that do not race it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "lorq-core/expected.h"
#include "lorq-runtime/sync/wait_list.h"

namespace lorq::sync {

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;

// `resume` is how a waiting receiver resumes when an item arrives or the senders are gone.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel(Resume resume = Resume::Post);

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList waiters;
  Resume resume = Resume::Post;
};

}  // namespace detail

// Copyable; the channel closes for the receiver when the last copy is dropped.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) *this = UnboundedSender(other);
    return *this;
  }
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { reset(); }

  // Queues the item; false (the item left with the caller) when the receiver is gone or this
  // sender was reset.
  bool send(T&& item) { return send(std::move(item), state_ ? state_->resume : Resume::Post); }
  // The same, resuming a waiting receiver as `resume` says instead of as the channel does.
  bool send(T&& item, Resume resume) {
    if (!state_) return false;
    WaitNodes woken;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      woken = state_->waiters.take_all();
    }
    wake_all(std::move(woken), resume);
    return true;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // Drops this sender.
  void reset() {
    if (!state_) return;
    WaitNodes woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    const Resume resume = state_->resume;
    state_.reset();
    wake_all(std::move(woken), resume);
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel<T>(Resume);
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Move-only; used by one task at a time.
template <class T>
class UnboundedReceiver {
 public:
  // An empty queue: Pending while senders remain, Closed once they are all gone.
  enum class Empty : std::uint8_t { Pending, Closed };

  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { reset(); }

  // The next queued item without waiting.
  Expected<T, Empty> try_recv() {
    if (!state_) return unexpected(Empty::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    return unexpected(state_->senders == 0 ? Empty::Closed : Empty::Pending);
  }

  // True when an item is queued or every sender is gone: try_recv() would not say Pending.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
  }

  // Completes once an item is queued or every sender is gone; takes nothing. False when the
  // waiting coroutine was cancelled.
  asio::awaitable<bool> wait_ready() {
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    std::error_code ec;
    co_await async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // The next item, waiting for it; Closed once the senders are gone and the queue is drained.
  asio::awaitable<Expected<T, WaitError>> recv() {
    for (;;) {
      auto item = try_recv();
      if (item) co_return std::move(*item);
      if (item.error() == Empty::Closed) co_return unexpected(WaitError::Closed);
      if (is_cancelled(co_await asio::this_coro::cancellation_state))
        co_return unexpected(WaitError::Cancelled);
      std::error_code ec;
      co_await async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return unexpected(WaitError::Cancelled);
    }
  }

  // The operation under wait_ready(), for callers that compose it themselves. Completion
  // signature void(std::error_code); operation_aborted when cancelled.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return async_wait([state = state_](WaitNodePtr node) { enlist(state, std::move(node)); },
                      std::forward<Token>(token));
  }

  // Enlists `node` to be finished once an item is queued or every sender is gone, at once when
  // that holds already; the channel's lock is never held while it is finished.
  void watch(WaitNodePtr node) { enlist(state_, std::move(node)); }

  // Drops the receiver: later sends fail; queued items are released.
  void reset() { (void)reset_taking(); }
  // The same, handing the items still queued to the caller: none can arrive afterwards.
  std::deque<T> reset_taking() {
    std::deque<T> left;
    if (!state_) return left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->items);
    }
    state_.reset();
    return left;
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel<T>(Resume);

  static void enlist(const std::shared_ptr<detail::ChannelState<T>>& state, WaitNodePtr node) {
    if (!state) {
      node->finish({});
      return;
    }
    std::unique_lock lock(state->mutex);
    if (!state->items.empty() || state->senders == 0) {
      lock.unlock();
      node->finish({});
    } else {
      state->waiters.push(std::move(node));
    }
  }

  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel(Resume resume) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->resume = resume;
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace lorq::sync
