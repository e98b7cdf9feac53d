// Waiting for a condition that lives on a strand, from a coroutine on any executor.
//
// The state of a QUIC endpoint and of its connections is touched only on the endpoint's strand.
// A caller's coroutine runs wherever its executor puts it; it reaches that state through
// wait_on_strand: a step function runs on the strand at once and again after every wake-up of
// the wait list until it yields a value, which completes the caller on its own executor.
// Cancelling the caller (through its cancellation slot, from any thread) completes the wait with
// its `abandoned` value at once, unless its step is running on the strand at that moment, in
// which case the step's own outcome decides; an abandoned step never runs again, so a step that
// takes data takes it only when it also completes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace lorq::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

// One pending wait. poll() runs on the strand only; abandon() may run on any thread.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Runs the step; true once the wait has completed (now or before).
  virtual bool poll() = 0;
  // Completes with the abandoned value unless the wait has already completed.
  virtual void abandon() = 0;
  bool done() const { return state_.load(std::memory_order_acquire) == done_state; }

 protected:
  // waiting -> polling -> (waiting | done); abandon() takes waiting straight to done, or marks a
  // running poll so that the poll completes as abandoned unless its step yields a value.
  static constexpr int waiting = 0, polling = 1, done_state = 2, polling_abandoned = 3;
  std::atomic<int> state_{waiting};
};

// The waits on one piece of strand state. wake() may be called from inside a step: the outer
// call then polls once more.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void add(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }

  void remove(const Waiter* waiter) {
    if (waking_) return;  // the running wake() drops completed waiters
    std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
  }

  void wake() {
    if (waking_) {
      again_ = true;
      return;
    }
    waking_ = true;
    do {
      again_ = false;
      for (std::size_t i = 0; i < waiters_.size(); ++i) {
        std::shared_ptr<Waiter> w = waiters_[i];
        if (!w->done()) w->poll();
      }
      std::erase_if(waiters_, [](const auto& w) { return w->done(); });
    } while (again_);
    waking_ = false;
  }

  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool waking_ = false;
  bool again_ = false;
};

template <class T, class Step, class Handler>
class WaitOp final : public Waiter {
 public:
  WaitOp(Step step, T abandoned, Handler handler)
      : step_(std::move(step)),
        abandoned_(std::move(abandoned)),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  bool poll() override {
    int state = waiting;
    if (!state_.compare_exchange_strong(state, polling, std::memory_order_acq_rel)) return true;
    std::optional<T> result = (*step_)();
    if (result) {
      state_.store(done_state, std::memory_order_release);
      complete(std::move(*result));
      return true;
    }
    state = polling;
    if (state_.compare_exchange_strong(state, waiting, std::memory_order_acq_rel)) return false;
    state_.store(done_state, std::memory_order_release);  // abandoned while the step ran
    complete(std::move(abandoned_));
    return true;
  }

  // Completes at once, from the abandoning thread, without a trip through the strand: the step
  // never runs again, so nothing is taken after the caller stopped listening.
  void abandon() override {
    int state = waiting;
    if (state_.compare_exchange_strong(state, done_state, std::memory_order_acq_rel)) {
      complete(std::move(abandoned_));
      return;
    }
    if (state == polling) state_.compare_exchange_strong(state, polling_abandoned, std::memory_order_acq_rel);
  }

 private:
  // Runs once, by whoever moved the state to done.
  void complete(T value) {
    step_.reset();  // releases what the step holds before the caller resumes
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
    work_.reset();
  }

  std::optional<Step> step_;
  T abandoned_;
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// Runs `step` (std::optional<T>() on the strand) until it yields a value. `keep` holds the
// owner of `list` alive while the first poll is queued; afterwards the list holds the wait.
template <class T, class Step>
asio::awaitable<T> wait_on_strand(Strand strand, std::shared_ptr<void> keep, WaitList* list,
                                  Step step, T abandoned) {
  auto initiate = [&](auto handler) {
    using Op = WaitOp<T, Step, decltype(handler)>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>(std::move(step), std::move(abandoned), std::move(handler));
    if (slot.is_connected()) {
      slot.assign([strand, weak_op = std::weak_ptr<Op>(op), weak_keep = std::weak_ptr<void>(keep),
                   list](asio::cancellation_type) {
        auto op = weak_op.lock();
        if (!op) return;
        op->abandon();
        // The list lets go of the abandoned wait on the strand, off the caller's path.
        asio::post(strand, [weak_op, weak_keep, list] {
          auto op = weak_op.lock();
          if (!op) return;
          if (auto owner = weak_keep.lock()) list->remove(op.get());
        });
      });
    }
    asio::post(strand, [op, keep = std::move(keep), list] {
      if (!op->poll()) list->add(op);
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace lorq::quic::detail
