// The waiting machinery under the asynchronous primitives: a list of suspended waiters, each
// completed exactly once, either woken by its owner or cancelled through its cancellation slot.
//
// A woken waiter's handler is posted to its own executor, never run inline and never while the
// owner's lock is held, unless its owner was made to resume waiters in the waker's own context
// (Resume::Dispatch): then the handler is dispatched, and runs at once when the waker already
// runs where the waiter may run. Cancellation (any type) completes a waiter that has not been woken yet
// with asio::error::operation_aborted; once woken, a later cancellation changes nothing, so
// the owner's hand-over (an item, a lock) is never lost between the two. As with every Asio
// operation, the cancellation slot must be emitted on the waiter's executor (its strand).
#pragma once

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

namespace lorq::sync {

// Why a wait on a primitive ended without its value.
enum class WaitError : std::uint8_t {
  // Every sender is gone (for a one-shot: dropped unanswered).
  Closed = 0,
  // The waiting coroutine was cancelled.
  Cancelled = 1,
};

// How a woken waiter resumes. Dispatch suits an owner whose wakers finish their step right after
// the wake-up and hold nothing the waiter could need: a waiter that may run in the waker's
// context then continues there, without a trip through its executor's queue. Completions from
// an initiation or a cancellation are always posted.
enum class Resume : std::uint8_t { Post, Dispatch };

class WaitNode {
 public:
  virtual ~WaitNode() = default;

  // Completes the waiter with `ec` unless it has been completed already; true if this call did.
  bool finish(std::error_code ec, Resume resume = Resume::Post) {
    bool expected = false;
    if (!finished_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    complete(ec, resume);
    return true;
  }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  virtual void complete(std::error_code ec, Resume resume) = 0;

  std::atomic<bool> finished_{false};
};

using WaitNodePtr = std::shared_ptr<WaitNode>;

// Waiters in arrival order. Not locked itself: the owner guards it with its own mutex.
class WaitList {
 public:
  // Appends a waiter, dropping the ones that were cancelled meanwhile.
  void push(WaitNodePtr node) {
    nodes_.erase(
        std::remove_if(nodes_.begin(), nodes_.end(), [](const WaitNodePtr& n) { return n->finished(); }),
        nodes_.end());
    nodes_.push_back(std::move(node));
  }
  // Removes and returns the first waiter still waiting, or null.
  WaitNodePtr pop_waiting() {
    while (!nodes_.empty()) {
      WaitNodePtr node = std::move(nodes_.front());
      nodes_.pop_front();
      if (!node->finished()) return node;
    }
    return nullptr;
  }
  // Takes every waiter out, to be woken after the owner's lock is released.
  std::deque<WaitNodePtr> take_all() { return std::exchange(nodes_, {}); }

 private:
  std::deque<WaitNodePtr> nodes_;
};

inline void wake_all(std::deque<WaitNodePtr> nodes, Resume resume = Resume::Post) {
  for (auto& node : nodes) node->finish({}, resume);
}

namespace detail {

template <class Handler>
class HandlerNode final : public WaitNode, public std::enable_shared_from_this<HandlerNode<Handler>> {
 public:
  explicit HandlerNode(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void attach_cancellation() {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (!slot_.is_connected()) return;
    slot_.template emplace<CancelHandler>(this->shared_from_this());
  }

 private:
  struct CancelHandler {
    std::shared_ptr<HandlerNode> node;
    void operator()(asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) node->finish(asio::error::operation_aborted);
    }
  };

  void complete(std::error_code ec, Resume resume) override {
    auto executor = asio::get_associated_executor(handler_);
    auto run = [handler = std::move(handler_), slot = slot_, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    };
    auto work = std::move(work_);
    if (resume == Resume::Dispatch) {
      asio::dispatch(executor, std::move(run));
    } else {
      asio::post(executor, std::move(run));
    }
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  asio::cancellation_slot slot_;
};

}  // namespace detail

// True when the coroutine whose cancellation state this is has been asked to stop. Test it
// before each wait with `is_cancelled(co_await asio::this_coro::cancellation_state)`: in a
// cancelled coroutine Asio refuses to start any further operation (it throws), including the
// co_await of another awaitable.
inline bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Starts a wait. `enlist(node)` runs inside the initiation: under the owner's lock it either
// finishes the node at once (the condition already holds) or pushes it on the owner's list.
// Completion signature: void(std::error_code).
namespace detail {

template <class Enlist>
struct WaitInitiation {
  Enlist enlist;

  template <class Handler>
  void operator()(Handler handler) {
    auto node = std::make_shared<HandlerNode<Handler>>(std::move(handler));
    node->attach_cancellation();
    enlist(WaitNodePtr(std::move(node)));
  }
};

}  // namespace detail

template <class Enlist, class Token>
auto async_wait(Enlist enlist, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(detail::WaitInitiation<Enlist>{std::move(enlist)},
                                                            token);
}

}  // namespace lorq::sync
