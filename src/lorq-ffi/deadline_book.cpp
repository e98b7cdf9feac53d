/*
 * Keeps deadlines in a binary min-heap of entry pointers and drives them all from a single timer.
 * Each entry records its own heap index, so it can be taken out without a search, and every move
 * in the heap must update that index. Adding arms the timer only for an earlier instant; firing
 * expires what is due and arms for the next. One mutex guards the heap, the timer and the armed
 * instant.
 */
#include "lorq-ffi/deadline_book.h"

#include <utility>

namespace lorq::ffi {

DeadlineBook::DeadlineBook(const asio::any_io_executor& executor, std::shared_ptr<const quic::Clock> clock,
                           quic::TimerSource& timers)
    : clock_(std::move(clock)), timer_(timers.make_timer(executor)) {}

void DeadlineBook::add(Entry& entry, std::uint64_t at) {
  std::lock_guard lock(mutex_);
  if (entry.index_ != Entry::not_booked) return;
  entry.at_ = at;
  entry.index_ = heap_.size();
  heap_.push_back(&entry);
  place(entry.index_);
  if (at < armed_) arm(at);
}

void DeadlineBook::add_after(Entry& entry, std::chrono::nanoseconds after) {
  // A negative delay counts as zero. The strict comparison keeps now + distance from wrapping and
  // from reaching the value that means unarmed.
  const std::uint64_t now = clock_->now_ns();
  const auto distance = static_cast<std::uint64_t>(after.count() > 0 ? after.count() : 0);
  if (distance < unarmed - now) add(entry, now + distance);
}

void DeadlineBook::remove(Entry& entry) {
  std::lock_guard lock(mutex_);
  const std::size_t index = entry.index_;
  if (index == Entry::not_booked) return;
  // The timer is left as armed even if this was the earliest entry: it then fires with nothing due
  // and arms for the next one.
  entry.index_ = Entry::not_booked;
  const std::size_t last = heap_.size() - 1;
  if (index != last) {
    heap_[index] = heap_[last];
    heap_[index]->index_ = index;
    heap_.pop_back();
    place(index);
  } else {
    heap_.pop_back();
  }
}

void DeadlineBook::stop() {
  std::lock_guard lock(mutex_);
  timer_.reset();
  // No instant is below zero, so add never tries to arm again.
  armed_ = 0;  // never armed again
}

void DeadlineBook::arm(std::uint64_t at) {
  if (!timer_) return;
  armed_ = at;
  // Arming again drops the completion of the earlier arming unrun.
  timer_->arm(at, [this] { fire(); });
}

void DeadlineBook::fire() {
  std::lock_guard lock(mutex_);
  if (!timer_) return;
  const std::uint64_t now = clock_->now_ns();
  while (!heap_.empty() && heap_.front()->at_ <= now) {
    Entry* expired = heap_.front();
    // Marked as out before expire runs, so a later remove is a no-op.
    expired->index_ = Entry::not_booked;
    if (heap_.size() > 1) {
      heap_.front() = heap_.back();
      heap_.front()->index_ = 0;
      heap_.pop_back();
      place(0);
    } else {
      heap_.pop_back();
    }
    expired->expire();
  }
  armed_ = unarmed;
  if (!heap_.empty()) arm(heap_.front()->at_);
}

void DeadlineBook::swap_entries(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index_ = a;
  heap_[b]->index_ = b;
}

// At most one of the two loops moves the entry. The upward one matters for removal: in 10, 50, 20,
// 60, 70, 30, taking out 60 puts 30 under 50, and it must rise.
void DeadlineBook::place(std::size_t index) {
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!(heap_[index]->at_ < heap_[parent]->at_)) break;
    swap_entries(index, parent);
    index = parent;
  }
  for (;;) {
    const std::size_t left = 2 * index + 1, right = left + 1;
    std::size_t least = index;
    if (left < heap_.size() && heap_[left]->at_ < heap_[least]->at_) least = left;
    if (right < heap_.size() && heap_[right]->at_ < heap_[least]->at_) least = right;
    if (least == index) break;
    swap_entries(index, least);
    index = least;
  }
}

}  // namespace lorq::ffi
