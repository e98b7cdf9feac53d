#include "lorq-runtime/server/idle_deadline.h"

#include <asio/post.hpp>

namespace lorq {

using Clock = std::chrono::steady_clock;

void detail::HeldSessions::release() {
  std::lock_guard lock(mutex);
  if (--count != 0) return;
  idle_since = Clock::now();
  // Posted under the lock, so a deadline that stops meanwhile has either not been told or is
  // told while its strand still runs.
  if (!stopped) asio::post(strand, [weak = deadline] {
      if (auto deadline = weak.lock()) deadline->arm();
    });
}

std::shared_ptr<IdleDeadline> IdleDeadline::start(asio::any_io_executor strand, std::chrono::milliseconds timeout) {
  auto deadline = std::make_shared<IdleDeadline>(std::move(strand), timeout);
  deadline->held_->deadline = deadline;
  deadline->arm();
  return deadline;
}

IdleDeadline::IdleDeadline(asio::any_io_executor strand, std::chrono::milliseconds timeout)
    : strand_(std::move(strand)), timeout_(timeout), held_(std::make_shared<detail::HeldSessions>()) {
  held_->idle_since = Clock::now();
  held_->strand = strand_;
  timer_.emplace(strand_);
}

IdleDeadline::~IdleDeadline() {
  std::lock_guard lock(held_->mutex);
  held_->stopped = true;
}

SessionHold IdleDeadline::hold() {
  {
    std::lock_guard lock(held_->mutex);
    ++held_->count;
  }
  return SessionHold(held_);
}

void IdleDeadline::enter_bounded_wait() {
  in_bounded_wait_ = true;
  if (!expired_ && due()) expire();
}

void IdleDeadline::stop() {
  {
    std::lock_guard lock(held_->mutex);
    held_->stopped = true;
  }
  timer_.reset();  // a wait still pending completes as cancelled
}

bool IdleDeadline::due() const {
  std::lock_guard lock(held_->mutex);
  return held_->count == 0 && Clock::now() - held_->idle_since >= timeout_;
}

void IdleDeadline::arm() {
  if (!timer_ || timer_waiting_ || expired_) return;
  Clock::time_point at;
  {
    std::lock_guard lock(held_->mutex);
    if (held_->count != 0) return;
    at = held_->idle_since + timeout_;
  }
  timer_->expires_at(at);
  timer_waiting_ = true;
  timer_->async_wait([self = shared_from_this()](std::error_code) {
    self->timer_waiting_ = false;
    self->on_timer();
  });
}

// The idle time may have started again since the timer was set (a session came and went): a
// timer that fires early sets itself again; one that finds a session held stops until the
// release wakes it.
void IdleDeadline::on_timer() {
  if (!timer_ || expired_) return;
  if (!due()) {
    arm();
    return;
  }
  // Outside a bounded wait the task meets the deadline at its next one.
  if (in_bounded_wait_) expire();
}

void IdleDeadline::expire() {
  expired_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace lorq
