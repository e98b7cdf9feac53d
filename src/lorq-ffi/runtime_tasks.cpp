/*
 * Keeps one cancellation hook per running task in a map that the set and its entries own together,
 * so an entry may outlive the set. A shutdown needs close before cancel, or a task could enter
 * after the hooks were copied and miss its cancellation. An entry that ends erases its hook and
 * wakes the wait for an empty set.
 */
#include "lorq-ffi/runtime_tasks.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace lorq::ffi {

struct RuntimeTaskSet::State {
  mutable std::mutex mutex;
  std::condition_variable left;
  std::map<std::uint64_t, std::function<void()>> tasks;  // guarded by mutex
  std::uint64_t next_task = 0;                             // guarded by mutex
  bool closed = false;                                     // guarded by mutex
};

RuntimeTaskSet::RuntimeTaskSet() : state_(std::make_shared<State>()) {}

std::optional<RuntimeTaskSet::Entry> RuntimeTaskSet::enter(std::function<void()> cancel) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  // Numbers start at 1, because an entry whose number is 0 counts as ended.
  const std::uint64_t task = ++state_->next_task;
  state_->tasks.emplace(task, std::move(cancel));
  return Entry(state_, task);
}

void RuntimeTaskSet::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

void RuntimeTaskSet::cancel() {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(state_->mutex);
    // The hooks run from a copy with the mutex free, since a hook that ends its entry locks the
    // same mutex.
    hooks = state_->tasks;
  }
  for (auto& [task, hook] : hooks) hook();
}

std::size_t RuntimeTaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

bool RuntimeTaskSet::wait_empty_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->left.wait_until(lock, deadline, [&] { return state_->tasks.empty(); });
}

void RuntimeTaskSet::Entry::end() {
  auto state = std::move(state_);
  if (!state || task_ == 0) return;
  std::function<void()> hook;  // destroyed unlocked
  {
    std::lock_guard lock(state->mutex);
    auto found = state->tasks.find(std::exchange(task_, 0));
    if (found == state->tasks.end()) return;
    hook = std::move(found->second);
    state->tasks.erase(found);
  }
  state->left.notify_all();
}

}  // namespace lorq::ffi
