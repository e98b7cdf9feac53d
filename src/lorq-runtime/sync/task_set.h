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
//
// A task started elsewhere enters the set with a hook that cancels it (a weak reference to the
// task and a function of it), and holds an Entry until it is done. A cancellation of the set
// calls each entered task's hook once, on the cancelling thread, if the task is still there, so
// a hook must only hand the cancellation to the task's own strand. Once the set is
// closed, nothing is spawned or entered any more: a task that races a shutdown never starts.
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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lorq-runtime/sync/strand.h"
#include "lorq-runtime/sync/wait_list.h"

namespace lorq::sync {

// What cancels a task that entered a set: `cancel`, called with the task while `task` still
// names it. It holds nothing alive, and is made without a heap block of its own.
struct EntryHook {
  std::weak_ptr<void> task;
  void (*cancel)(std::shared_ptr<void> task) = nullptr;
};

class TaskSet {
 public:
  using FaultHandler = std::function<void(std::exception_ptr)>;
  class Entry;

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
  // given, hears this task's fault instead of the set's handler. False, with `body` dropped
  // unstarted, once the set is closed.
  template <class Body>
  bool spawn(const asio::any_io_executor& executor, Body body, FaultHandler on_fault = {}) {
    auto task = std::make_shared<Task>(new_strand(executor));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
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
    return true;
  }

  // Admits a task started elsewhere, with the hook that cancels it; nothing once the set is
  // closed. The task is held until its entry ends.
  std::optional<Entry> enter(EntryHook hook);

  // Refuses every later spawn and entry; what the set holds stays.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

  // Cancels every task held now; tasks spawned or entered later are not touched. The hooks of
  // entered tasks run here, each at most once over the set's life.
  void cancel() {
    std::vector<std::shared_ptr<Task>> held;
    std::vector<EntryHook> hooks;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& [id, task] : state_->tasks) held.push_back(task);
      for (auto& slot : state_->entries) {
        if (slot.id != 0 && slot.hook.cancel != nullptr) hooks.push_back(std::exchange(slot.hook, {}));
      }
    }
    for (auto& hook : hooks) {
      if (auto task = hook.task.lock()) hook.cancel(std::move(task));
    }
    for (auto& task : held) {
      asio::post(task->strand, [task] {
        task->cancelled = true;
        if (task->started && !task->done) task->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  // The tasks that have neither ended nor been dropped unstarted, and the entries not ended.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size() + state_->entered();
  }

  // Completes once the set holds no task (at once when it holds none); false when the waiting
  // coroutine was cancelled first.
  asio::awaitable<bool> wait_empty() {
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    auto enlist = [state = state_](WaitNodePtr node) {
      std::unique_lock lock(state->mutex);
      if (state->empty()) {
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

  // Blocks the calling thread, which must not be one the held tasks need, until the set holds
  // no task or until `deadline`: whether it holds none.
  bool wait_empty_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->emptied.wait_until(lock, deadline, [&] { return state_->empty(); });
  }

 private:
  // An entered task's place: `id` 0 marks a free one.
  struct EntrySlot {
    std::uint64_t id = 0;
    EntryHook hook;
  };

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
    // Entered tasks, with their hooks until a cancellation takes them, in slots that later
    // entries reuse: every bridged call enters one and leaves again.
    std::vector<EntrySlot> entries;
    std::vector<std::size_t> free_slots;
    std::uint64_t next_id = 1;  // 0 is no entry's
    WaitList empty_waiters;
    std::condition_variable emptied;
    FaultHandler on_fault;
    bool owner_gone = false;
    bool closed = false;

    std::size_t entered() const { return entries.size() - free_slots.size(); }
    bool empty() const { return tasks.empty() && entered() == 0; }

    // Drops a task that has ended, waking the waiters once none is left. For a task that
    // faulted, the handler to report to while the set stands: its own (`own`), else the set's.
    FaultHandler forget(std::uint64_t id, FaultHandler* own = nullptr) {
      FaultHandler report;
      std::unique_lock lock(mutex);
      tasks.erase(id);
      if (own && !owner_gone) report = *own ? std::move(*own) : on_fault;
      left(lock);
      return report;
    }

    // Drops an entry; its hook, if a cancellation has not taken it, is destroyed unlocked.
    void leave(std::uint64_t id, std::size_t slot) {
      EntryHook hook;
      std::unique_lock lock(mutex);
      auto& entry = entries[slot];
      if (entry.id != id) return;
      hook = std::move(entry.hook);
      entry.id = 0;
      free_slots.push_back(slot);
      left(lock);
    }

    // After a task or an entry left, under `lock`: wakes every wait once the set is empty.
    void left(std::unique_lock<std::mutex>& lock) {
      if (!empty()) return;
      WaitNodes woken = empty_waiters.take_all();
      lock.unlock();
      emptied.notify_all();
      wake_all(std::move(woken));
    }
  };

  std::shared_ptr<State> state_;
};

// An entered task's place in its set; ending it, or dropping it, takes the task out and tells the
// waits for the set to empty. It keeps the set's bookkeeping alive, not the set's owner.
class TaskSet::Entry {
 public:
  Entry(Entry&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)), slot_(other.slot_) {}
  Entry& operator=(Entry&&) = delete;
  ~Entry() { end(); }

  void end() {
    auto state = std::move(state_);
    if (state && id_ != 0) state->leave(std::exchange(id_, 0), slot_);
  }

 private:
  friend class TaskSet;
  Entry(std::shared_ptr<State> state, std::uint64_t id, std::size_t slot)
      : state_(std::move(state)), id_(id), slot_(slot) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
  std::size_t slot_ = 0;
};

inline std::optional<TaskSet::Entry> TaskSet::enter(EntryHook hook) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  const std::uint64_t id = state_->next_id++;
  std::size_t slot = state_->entries.size();
  if (state_->free_slots.empty()) {
    state_->entries.emplace_back();
  } else {
    slot = state_->free_slots.back();
    state_->free_slots.pop_back();
  }
  state_->entries[slot] = EntrySlot{id, std::move(hook)};
  return Entry(state_, id, slot);
}

}  // namespace lorq::sync
