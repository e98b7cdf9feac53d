// The idle time-out of one server connection. A connection that holds no session for the
// server's idle time-out, counted from the start of its handshake task and again from the end of
// its last session, is closed the way a failed handshake closes it: the peer learns of it only
// through the closed connection. A connection that holds a session is never closed by it,
// however long it stays quiet.
//
// A session is held from its admission until the host closes it or drops it, also while it
// waits for an accept call. Nothing the peer sends renews the time-out: probes, refused opens and
// the transport's own keep-alives leave it running.
//
// The handshake task runs on the deadline's strand, spawned with the deadline's cancellation
// slot. When the time-out passes while no session is held, the deadline cancels the wait the
// task is in, if it is one the task may lose (see idle_bounded in handshake.h): waiting for the
// next connection-scope packet, or writing an answer that creates nothing. An admission in
// progress is never torn apart; a task that comes to its next such wait after the time-out ends
// there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace lorq {

class IdleDeadline;

namespace detail {

// The sessions a connection holds, shared by its deadline and every session's hold.
struct HeldSessions {
  std::mutex mutex;
  std::size_t count = 0;
  // When the connection last came to hold no session.
  std::chrono::steady_clock::time_point idle_since;
  // The deadline to wake when the count comes to 0, on its strand; null once it has stopped.
  std::weak_ptr<IdleDeadline> deadline;
  asio::any_io_executor strand;
  bool stopped = false;

  void release();
};

}  // namespace detail

// One session counted as held by its connection, until release() or destruction. An empty hold
// (default-constructed) counts nothing.
class SessionHold {
 public:
  SessionHold() = default;
  SessionHold(SessionHold&& other) noexcept = default;
  SessionHold& operator=(SessionHold&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::move(other.held_);
    }
    return *this;
  }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  ~SessionHold() { release(); }

  // The session has ended; the connection's idle time is counted from now if it holds no other.
  void release() {
    if (auto held = std::move(held_)) held->release();
  }

 private:
  friend class IdleDeadline;
  explicit SessionHold(std::shared_ptr<detail::HeldSessions> held) : held_(std::move(held)) {}

  std::shared_ptr<detail::HeldSessions> held_;
};

// Owned by one handshake task. Every member but the hold's release runs on the strand.
class IdleDeadline : public std::enable_shared_from_this<IdleDeadline> {
 public:
  // The connection's idle time starts now; `strand` is the one the handshake task runs on.
  static std::shared_ptr<IdleDeadline> start(asio::any_io_executor strand, std::chrono::milliseconds timeout);

  IdleDeadline(asio::any_io_executor strand, std::chrono::milliseconds timeout);
  IdleDeadline(const IdleDeadline&) = delete;
  IdleDeadline& operator=(const IdleDeadline&) = delete;
  ~IdleDeadline();

  const asio::any_io_executor& strand() const { return strand_; }
  // To bind to the handshake task's spawn: the deadline cancels the task's waits through it.
  asio::cancellation_slot slot() { return signal_.slot(); }

  // A session the connection holds from now on.
  SessionHold hold();

  // Around a wait the task may lose to the deadline. Entering a wait after the time-out has
  // passed cancels it at once.
  void enter_bounded_wait();
  void leave_bounded_wait() { in_bounded_wait_ = false; }

  // The deadline has cancelled the task: it ends at once, whatever its last wait gave.
  bool expired() const { return expired_; }

  // The task has ended: the timer goes, and sessions that end later wake nothing.
  void stop();

 private:
  friend struct detail::HeldSessions;

  // No session is held and the time-out has passed.
  bool due() const;
  // Makes sure a timer runs while no session is held (a release wakes it otherwise).
  void arm();
  void on_timer();
  void expire();

  asio::any_io_executor strand_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<detail::HeldSessions> held_;
  std::optional<asio::steady_timer> timer_;
  asio::cancellation_signal signal_;
  bool timer_waiting_ = false;
  bool in_bounded_wait_ = false;
  bool expired_ = false;
};

}  // namespace lorq
