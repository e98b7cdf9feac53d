// Background tasks with one owner, after KJ's TaskSet: an object that starts work it does not
// wait for holds that work in a TaskSet, and destroying the set cancels what it still holds, so
// no task outlives its owner's intent unseen.
//
// Each task is spawned on a strand of its own. Its start, its end and every cancellation run on
// that strand, so a cancellation after the end finds the task finished and does nothing, and one
// before the start is kept for the start to see: a task cancelled before it started never
// starts. Nothing of a task runs on the spawning thread. A cancellation is terminal and reaches
// the task at its next suspension; the task then unwinds on its strand, after the set may be
// gone, so a task owns (captures by value or shared_ptr) everything it touches, never the set's
// owner by a plain reference it cannot keep alive.
//
// A task that ends by an exception reports it to a fault handler, on its strand: the one given
// at its spawn, else the set's. No fault is reported once the set is destroyed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lorq-runtime/sync/strand.h"
#include "lorq-runtime/sync/wait_list.h"

namespace lorq::sync {

class TaskSet {
 public:
  using FaultHandler = std::function<void(std::exception_ptr)>;

  // `on_fault` hears the faults of tasks spawned without a handler of their own; none drops them.
  explicit TaskSet(FaultHandler on_fault = {}) : state_(std::make_shared<State>()) {
    state_->on_fault = std::move(on_fault);
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Cancels every task still held.
  ~TaskSet() {
    {
      std::lock_guard lock(state_->mutex);
      state_->owner_gone = true;
      state_->on_fault = {};
    }
    cancel();
  }

  // Spawns `body()`, an asio::awaitable<void>, on a new strand of `executor`; `on_fault`, when
  // given, hears this task's fault instead of the set's handler.
  template <class Body>
  void spawn(const asio::any_io_executor& executor, Body body, FaultHandler on_fault = {}) {
    auto task = std::make_shared<Task>(new_strand(executor));
    {
      std::lock_guard lock(state_->mutex);
      task->id = state_->next_id++;
      state_->tasks.emplace(task->id, task);
    }
    asio::post(task->strand, [state = state_, task, body = std::move(body), on_fault = std::move(on_fault)]() mutable {
      if (task->cancelled) {
        state->forget(task->id);
        return;
      }
      task->started = true;
      auto done = [state, task, on_fault = std::move(on_fault)](std::exception_ptr fault) mutable {
        task->done = true;
        FaultHandler report = state->forget(task->id, fault ? &on_fault : nullptr);
        if (report) report(fault);
      };
      asio::co_spawn(task->strand, std::move(body), asio::bind_cancellation_slot(task->signal.slot(), std::move(done)));
    });
  }

  // Cancels every task held now; tasks spawned later are not touched.
  void cancel() {
    std::vector<std::shared_ptr<Task>> held;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& [id, task] : state_->tasks) held.push_back(task);
    }
    for (auto& task : held) {
      asio::post(task->strand, [task] {
        task->cancelled = true;
        if (task->started && !task->done) task->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  // The tasks that have neither ended nor been dropped unstarted.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
  }

  // Completes once the set holds no task (at once when it holds none); false when the waiting
  // coroutine was cancelled first.
  asio::awaitable<bool> wait_empty() {
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    auto enlist = [state = state_](WaitNodePtr node) {
      std::unique_lock lock(state->mutex);
      if (state->tasks.empty()) {
        lock.unlock();
        node->finish({});
        return;
      }
      state->empty_waiters.push(std::move(node));
    };
    std::error_code ec;
    co_await async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

 private:
  // One task; every member but `id` and `strand` is used on the strand only.
  struct Task {
    explicit Task(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    std::uint64_t id = 0;
    bool cancelled = false;
    bool started = false;
    bool done = false;
  };

  // Shared by the set and its tasks' handlers, so that a task may end after the set is gone.
  struct State {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
    std::uint64_t next_id = 0;
    WaitList empty_waiters;
    FaultHandler on_fault;
    bool owner_gone = false;

    // Drops a task that has ended, waking the waiters once none is left. For a task that
    // faulted, the handler to report to while the set stands: its own (`own`), else the set's.
    FaultHandler forget(std::uint64_t id, FaultHandler* own = nullptr) {
      WaitNodes woken;
      FaultHandler report;
      {
        std::lock_guard lock(mutex);
        tasks.erase(id);
        if (tasks.empty()) woken = empty_waiters.take_all();
        if (own && !owner_gone) report = *own ? std::move(*own) : on_fault;
      }
      wake_all(std::move(woken));
      return report;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace lorq::sync
