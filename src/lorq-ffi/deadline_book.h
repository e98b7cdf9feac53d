// Many deadlines on one timer, for the runtime's bridged tasks.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lorq-transport-quic/clock.h"
#include "lorq-transport-quic/timer.h"

namespace lorq::ffi {

// The deadlines of the runtime's bridged tasks, on one timer: the entries sit earliest-first and
// the timer is armed again only when a new entry comes before the time it is armed for; a timer
// that fires re-arms for the earliest entry left. An entry that expires is told so once, from a
// worker, under the book's lock, unless it was taken out first. An entry must be taken out
// before it is destroyed.
//
// Instants are nanoseconds on the book's clock. The one timer is made for the runtime's executor
// and is armed from whichever worker adds an entry, one call at a time under the book's lock: the
// timer source must make timers that allow that, as quic::SteadyTimer does.
class DeadlineBook {
 public:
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
    std::uint64_t at_ = 0;
    std::size_t index_ = not_booked;
    static constexpr std::size_t not_booked = static_cast<std::size_t>(-1);
  };

  DeadlineBook(const asio::any_io_executor& executor, std::shared_ptr<const quic::Clock> clock,
               quic::TimerSource& timers);
  DeadlineBook(const DeadlineBook&) = delete;
  DeadlineBook& operator=(const DeadlineBook&) = delete;

  // The book's clock now.
  std::uint64_t now() const { return clock_->now_ns(); }
  void add(Entry& entry, std::uint64_t at);
  // Adds `entry` to expire `after` from now; one whose instant lies beyond the clock's range is
  // never added.
  void add_after(Entry& entry, std::chrono::nanoseconds after);
  // Takes the entry out unless it is out already (expired or never added).
  void remove(Entry& entry);
  // No timer any more: entries may still be added and removed, but none expires. Called when
  // the runtime shuts down, so the timer's wait does not keep the workers running.
  void stop();

 private:
  static constexpr std::uint64_t unarmed = static_cast<std::uint64_t>(-1);

  void arm(std::uint64_t at);  // under mutex_
  void fire();
  void place(std::size_t index);  // under mutex_: moves heap_[index] up or down to its place
  void swap_entries(std::size_t a, std::size_t b);

  const std::shared_ptr<const quic::Clock> clock_;
  std::mutex mutex_;
  std::vector<Entry*> heap_;            // guarded by mutex_
  std::unique_ptr<quic::Timer> timer_;  // guarded by mutex_
  std::uint64_t armed_ = unarmed;       // guarded by mutex_
};

}  // namespace lorq::ffi
