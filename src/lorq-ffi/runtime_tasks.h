// The tasks a runtime shutdown cancels and waits for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace lorq::ffi {

// The owner of the runtime's bridged tasks, in the manner of sync::TaskSet (cancel, close, size,
// a wait until empty), for tasks that it does not start: each task enters with a hook that
// cancels it where it waits, and leaves when it is done. A hook is called once, from the thread
// that cancels, and must only hand the cancellation to the task's own strand. Once the set is
// closed nothing enters, so a task that races a shutdown is never started.
class RuntimeTaskSet {
 public:
  class Entry;

  RuntimeTaskSet();
  RuntimeTaskSet(const RuntimeTaskSet&) = delete;
  RuntimeTaskSet& operator=(const RuntimeTaskSet&) = delete;

  // Enters a task with its cancellation hook; nothing once the set is closed.
  std::optional<Entry> enter(std::function<void()> cancel);
  // Refuses every later entry.
  void close();
  // Calls the hook of every task held now, on this thread; tasks that enter later are not touched.
  void cancel();
  // The tasks that have entered and not left.
  std::size_t size() const;
  // Blocks until the set holds no task, or until `deadline`: whether it holds none.
  bool wait_empty_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A task's place in the set; ending it (or dropping it) takes the task out and tells a wait for
// the set's end that it is done. It keeps the set's bookkeeping alive, not the runtime.
class RuntimeTaskSet::Entry {
 public:
  Entry(Entry&& other) noexcept : state_(std::move(other.state_)), task_(std::exchange(other.task_, 0)) {}
  Entry& operator=(Entry&&) = delete;
  ~Entry() { end(); }
  void end();

 private:
  friend class RuntimeTaskSet;
  Entry(std::shared_ptr<State> state, std::uint64_t task) : state_(std::move(state)), task_(task) {}
  std::shared_ptr<State> state_;
  std::uint64_t task_ = 0;
};

}  // namespace lorq::ffi
