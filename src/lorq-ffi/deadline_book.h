// Many deadlines on one timer, for the runtime's bridged tasks.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace lorq::ffi {

// The deadlines of the runtime's bridged tasks, on one timer: the entries sit earliest-first and
// the timer is armed again only when a new entry comes before the time it is armed for; a timer
// that fires re-arms for the earliest entry left. An entry that expires is told so once, from a
// worker, under the book's lock, unless it was taken out first. An entry must be taken out
// before it is destroyed.
class DeadlineBook {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   protected:
    ~Entry() = default;

   private:
    friend class DeadlineBook;
    // Called under the book's lock: it must only hand the expiry on (a post), never block.
    virtual void expire() = 0;
    Clock::time_point at_{};
    std::size_t index_ = not_booked;
    static constexpr std::size_t not_booked = static_cast<std::size_t>(-1);
  };

  explicit DeadlineBook(asio::io_context& io);
  DeadlineBook(const DeadlineBook&) = delete;
  DeadlineBook& operator=(const DeadlineBook&) = delete;

  void add(Entry& entry, Clock::time_point at);
  // Takes the entry out unless it is out already (expired or never added).
  void remove(Entry& entry);
  // No timer any more: entries may still be added and removed, but none expires. Called when
  // the runtime shuts down, so the timer's wait does not keep the workers running.
  void stop();

 private:
  void arm(Clock::time_point at);  // under mutex_
  void fire();
  void place(std::size_t index);  // under mutex_: moves heap_[index] up or down to its place
  void swap_entries(std::size_t a, std::size_t b);

  std::mutex mutex_;
  std::vector<Entry*> heap_;                          // guarded by mutex_
  std::optional<asio::steady_timer> timer_;           // guarded by mutex_
  Clock::time_point armed_ = Clock::time_point::max();  // guarded by mutex_
};

}  // namespace lorq::ffi
