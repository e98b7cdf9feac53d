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
//
// A waiter may instead carry a step: a test of its own condition that its owner runs, in its
// own context (under its lock or on its strand), when the waiter arrives and again whenever the
// state changes (WaitList::step_all), until the step reports that the wait is over. Cancelling
// such a waiter completes it at once from the cancelling thread, unless its step is running at
// that moment: then the step's own outcome decides. A cancelled step never runs again, so a
// step that takes something takes it only when it also completes its waiter.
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
#include <asio/recycling_allocator.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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

  // Completes the waiter with `ec` unless it has been completed already or its step is running;
  // true if this call did.
  bool finish(std::error_code ec, Resume resume = Resume::Post) {
    std::uint8_t expected = waiting;
    if (!state_.compare_exchange_strong(expected, finished_state, std::memory_order_acq_rel)) return false;
    complete(ec, resume);
    return true;
  }
  // From the waiter's cancellation slot, on any thread: completes the waiter with
  // operation_aborted, or, while its step runs, leaves the outcome to the step.
  void cancel() {
    std::uint8_t expected = waiting;
    if (state_.compare_exchange_strong(expected, finished_state, std::memory_order_acq_rel)) {
      complete(asio::error::operation_aborted, Resume::Post);
      return;
    }
    if (expected == stepping)
      state_.compare_exchange_strong(expected, stepping_cancelled, std::memory_order_acq_rel);
  }
  // Runs the waiter's step, by its owner only; true once the waiter has completed (now or
  // before). A waiter without a step completes at once, as finish({}) does.
  bool try_step(Resume resume = Resume::Post) {
    std::uint8_t expected = waiting;
    if (!state_.compare_exchange_strong(expected, stepping, std::memory_order_acq_rel))
      return expected == finished_state;
    if (step()) {
      state_.store(finished_state, std::memory_order_release);
      complete({}, resume);
      return true;
    }
    expected = stepping;
    if (state_.compare_exchange_strong(expected, waiting, std::memory_order_acq_rel)) return false;
    state_.store(finished_state, std::memory_order_release);  // cancelled while the step ran
    complete(asio::error::operation_aborted, Resume::Post);
    return true;
  }
  bool finished() const { return state_.load(std::memory_order_acquire) == finished_state; }

 private:
  // Runs once, by whoever moved the waiter to its end.
  virtual void complete(std::error_code ec, Resume resume) = 0;
  // The waiter's own condition: true when the wait is over.
  virtual bool step() { return true; }

  // waiting -> stepping -> (waiting | finished); a cancellation takes waiting straight to
  // finished, or marks a running step so that it ends the wait whatever it finds.
  static constexpr std::uint8_t waiting = 0, stepping = 1, stepping_cancelled = 2, finished_state = 3;
  std::atomic<std::uint8_t> state_{waiting};
};

using WaitNodePtr = std::shared_ptr<WaitNode>;

// A shared object in a block of the calling thread's recycled memory (Asio's cache, when the
// thread runs an io_context or a thread pool; the heap otherwise), for the small objects that
// live for one wait or one answer. The block may be freed on any thread.
template <class T, class... Args>
std::shared_ptr<T> make_recycled_shared(Args&&... args) {
  return std::allocate_shared<T>(asio::recycling_allocator<T>(), std::forward<Args>(args)...);
}

// Waiters in order, the first two held without a heap block: a primitive's list mostly holds
// one waiter or none, and it is taken out whole on every wake-up.
class WaitNodes {
 public:
  WaitNodes() = default;
  WaitNodes(WaitNodes&& other) noexcept { take(other); }
  WaitNodes& operator=(WaitNodes&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  WaitNodes(const WaitNodes&) = delete;
  WaitNodes& operator=(const WaitNodes&) = delete;
  ~WaitNodes() = default;

  std::size_t size() const { return spilled_ ? heap_.size() : count_; }
  bool empty() const { return size() == 0; }
  WaitNodePtr* begin() { return spilled_ ? heap_.data() : inline_; }
  WaitNodePtr* end() { return begin() + size(); }
  WaitNodePtr& operator[](std::size_t i) { return begin()[i]; }

  void push_back(WaitNodePtr node) {
    if (spilled_) {
      heap_.push_back(std::move(node));
      return;
    }
    if (count_ < inline_capacity) {
      inline_[count_++] = std::move(node);
      return;
    }
    heap_.reserve(2 * inline_capacity);
    for (std::size_t i = 0; i < count_; ++i) heap_.push_back(std::move(inline_[i]));
    heap_.push_back(std::move(node));
    for (auto& n : inline_) n.reset();
    count_ = 0;
    spilled_ = true;
  }
  // Removes the first `n` waiters, keeping the order of the rest.
  void erase_front(std::size_t n) {
    if (spilled_) {
      heap_.erase(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(n));
      return;
    }
    std::move(inline_ + n, inline_ + count_, inline_);
    for (std::size_t i = count_ - n; i < count_; ++i) inline_[i].reset();
    count_ -= n;
  }
  // Removes the waiters that `pred` picks, keeping the order of the rest.
  template <class Pred>
  void erase_if(Pred pred) {
    if (spilled_) {
      std::erase_if(heap_, pred);
      return;
    }
    WaitNodePtr* kept = std::remove_if(inline_, inline_ + count_, pred);
    for (WaitNodePtr* p = kept; p != inline_ + count_; ++p) p->reset();
    count_ = static_cast<std::size_t>(kept - inline_);
  }
  void clear() {
    for (std::size_t i = 0; i < count_; ++i) inline_[i].reset();
    count_ = 0;
    heap_.clear();
    spilled_ = false;
  }

 private:
  static constexpr std::size_t inline_capacity = 2;

  // Into an empty list.
  void take(WaitNodes& other) {
    if (!other.spilled_ && other.count_ == 0) return;
    spilled_ = other.spilled_;
    count_ = other.count_;
    for (std::size_t i = 0; i < other.count_; ++i) inline_[i] = std::move(other.inline_[i]);
    heap_ = std::move(other.heap_);
    other.heap_.clear();
    other.count_ = 0;
    other.spilled_ = false;
  }

  WaitNodePtr inline_[inline_capacity];
  std::vector<WaitNodePtr> heap_;
  std::size_t count_ = 0;
  bool spilled_ = false;
};

// Waiters in arrival order. Not locked itself: the owner guards it with its own mutex or strand.
class WaitList {
 public:
  // Appends a waiter, dropping the ones that were cancelled meanwhile.
  void push(WaitNodePtr node) {
    if (!stepping_) nodes_.erase_if([](const WaitNodePtr& n) { return n->finished(); });
    nodes_.push_back(std::move(node));
  }
  // Removes and returns the first waiter still waiting, or null.
  WaitNodePtr pop_waiting() {
    std::size_t skipped = 0;
    WaitNodePtr found;
    for (WaitNodePtr& node : nodes_) {
      ++skipped;
      if (!node->finished()) {
        found = std::move(node);
        break;
      }
    }
    nodes_.erase_front(skipped);
    return found;
  }
  // Takes every waiter out, to be woken after the owner's lock is released.
  WaitNodes take_all() {
    WaitNodes out(std::move(nodes_));
    return out;
  }

  // Runs the step of every waiter, in arrival order, and drops the ones that completed. Called
  // again from inside a step, it has the running call go over the list once more instead.
  void step_all(Resume resume = Resume::Post) {
    if (stepping_) {
      again_ = true;
      return;
    }
    stepping_ = true;
    do {
      again_ = false;
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        WaitNodePtr node = nodes_[i];
        node->try_step(resume);
      }
      nodes_.erase_if([](const WaitNodePtr& n) { return n->finished(); });
    } while (again_);
    stepping_ = false;
  }

  bool empty() const { return nodes_.empty(); }

 private:
  WaitNodes nodes_;
  bool stepping_ = false;
  bool again_ = false;
};

inline void wake_all(WaitNodes nodes, Resume resume = Resume::Post) {
  for (auto& node : nodes) node->finish({}, resume);
}

namespace detail {

// The step of a waiter that its owner wakes: none.
struct NoStep {
  bool operator()() const { return true; }
};

template <class Handler, class Step = NoStep>
class HandlerNode final : public WaitNode, public std::enable_shared_from_this<HandlerNode<Handler, Step>> {
 public:
  explicit HandlerNode(Handler handler, Step step = {})
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        step_(std::move(step)) {}

  void attach_cancellation() {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (!slot_.is_connected()) return;
    slot_.template emplace<CancelHandler>(this->shared_from_this());
  }

 private:
  struct CancelHandler {
    // Asio constructs the handler with parentheses, which clang 14 does not accept for an
    // aggregate.
    explicit CancelHandler(std::shared_ptr<HandlerNode> n) : node(std::move(n)) {}

    std::shared_ptr<HandlerNode> node;
    void operator()(asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) node->cancel();
    }
  };

  bool step() override { return (*step_)(); }

  void complete(std::error_code ec, Resume resume) override {
    step_.reset();  // releases what the step holds before the waiter resumes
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
  std::optional<Step> step_;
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

template <class Enlist, class Step>
struct WaitInitiation {
  Enlist enlist;
  Step step;

  template <class Handler>
  void operator()(Handler handler) {
    auto node = make_recycled_shared<HandlerNode<Handler, Step>>(std::move(handler), std::move(step));
    node->attach_cancellation();
    enlist(WaitNodePtr(std::move(node)));
  }
};

}  // namespace detail

template <class Enlist, class Token>
auto async_wait(Enlist enlist, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      detail::WaitInitiation<Enlist, detail::NoStep>{std::move(enlist), {}}, token);
}

// Starts a wait whose waiter carries `step` (bool(), true when the wait is over). `enlist(node)`
// hands the node to its owner, which runs node->try_step() in its own context and pushes the
// node on its list unless that completed it; the owner's step_all() runs the step again.
// Completion signature: void(std::error_code): no error when the step ended the wait,
// operation_aborted when the waiter was cancelled first.
template <class Enlist, class Step, class Token>
auto async_wait_until(Enlist enlist, Step step, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      detail::WaitInitiation<Enlist, Step>{std::move(enlist), std::move(step)}, token);
}

}  // namespace lorq::sync
