// The connection driver's fast paths, apart from its reader/writer shape.
//
// Read plainly, the driver is a reader and a writer on one strand that meet only through the
// command queue: a session queues a write, the writer wakes on its strand, takes it and performs
// it, and answers. Each of those steps is a trip through the executor's queue, and on a request
// that a session answers at once they are most of its latency. Three doors shorten the trips
// without changing who does what. The direct write (DriverDoor) lets a session that already runs
// inside the driver's step hand its packet to the transport at once when nothing could come
// before it, as the writer's next write in every respect. The writer's wake (WriterWake) resumes
// a writer woken from inside the reader's routing step when that step ends, in the same context,
// not through the queue. The write watch (WriteWatch) takes commands that arrive while the
// writer waits in a write, so that nothing but a later write waits for a write. Each door falls
// back to the plain road whenever its condition does not hold, so a failure is always met by the
// writer itself.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "lorq-runtime/packet.h"
#include "lorq-runtime/sync/strand.h"
#include "lorq-runtime/sync/wait_list.h"

namespace lorq {

// The driver's side of a write performed in its writer's stead (see DriverDoor).
class DriverDirectWrites {
 public:
  // On the driver's strand: true when the packet was written at once, false (the packet left
  // alone) when it must go through the command queue.
  virtual bool write_now(Packet& packet) = 0;

 protected:
  ~DriverDirectWrites() = default;
};

// How a session's write reaches its driver without a command when the driver could take it at
// once: the session task runs inside the driver's own step (resumed there by the packet it
// answers), the writer waits for work and no command is queued, and the transport takes the
// packet without waiting. The write is then the writer's next one in every respect, and its
// answer comes without a trip through the command queue. A write that would fail goes the
// ordinary way, so a failure is always met by the writer itself. Set by the driver when it
// registers the session, read only afterwards.
struct DriverDoor {
  std::weak_ptr<DriverDirectWrites> writer;
  asio::any_io_executor strand;
  // Every session's write home on this connection: the driver's transport's home, and the
  // driver's strand inside it. A step there finds every condition of a direct write but the
  // driver's own state. While more than one caller writes (its `writers`), a write goes to the
  // writer, which takes it together with the others'.
  WriteHomePtr home;

  bool write_now(Packet& packet) const {
    if (!sync::running_in_strand(strand)) return false;
    if (home && home->writers && home->writers->load(std::memory_order_relaxed) > 1) return false;
    auto driver = writer.lock();
    return driver && driver->write_now(packet);
  }
};

namespace detail {

// What the write watch and the writer's wake call back into, on the driver's strand.
class DriverWakes {
 public:
  // A command arrived while the writer waited in the write that watch `number` covers.
  virtual void on_command_while_writing(std::uint64_t number) = 0;
  // From inside a step of the driver: true when the reader is routing a packet, which then
  // keeps `waiter` to wake when its routing ends.
  virtual bool defer_writer_wake(sync::WaitNodePtr waiter) = 0;

 protected:
  ~DriverWakes() = default;
};

// Watches the command queue while the writer waits in a write: a command that arrives then is
// taken by a step on the strand. Retired by the writer when its write is over, or when a newer
// watch replaces it; only the current watch's step takes commands and enlists the next one, so
// a step queued by a watch that has since been replaced leaves no second watch behind.
class WriteWatch final : public sync::WaitNode {
 public:
  WriteWatch(std::weak_ptr<DriverWakes> driver, asio::any_io_executor strand, std::uint64_t number)
      : driver_(std::move(driver)), strand_(std::move(strand)), number_(number) {}
  void retire() {
    retired_.store(true, std::memory_order_release);
    finish({});
  }

 private:
  void complete(std::error_code, sync::Resume) override {
    if (retired_.load(std::memory_order_acquire)) return;
    asio::post(strand_, [driver = driver_, number = number_] {
      if (auto d = driver.lock()) d->on_command_while_writing(number);
    });
  }
  std::weak_ptr<DriverWakes> driver_;
  asio::any_io_executor strand_;
  std::uint64_t number_;
  std::atomic<bool> retired_{false};
};

// The writer's wait for a command. A command sent from inside the reader's routing step (a
// session that answers at once, resumed in the reader's context) resumes the writer when that
// step is over, in the same context, rather than through the executor's queue.
class WriterWake final : public sync::WaitNode {
 public:
  WriterWake(std::weak_ptr<DriverWakes> driver, asio::any_io_executor strand, sync::WaitNodePtr waiter)
      : driver_(std::move(driver)), strand_(std::move(strand)), waiter_(std::move(waiter)) {}

 private:
  void complete(std::error_code ec, sync::Resume) override {
    if (waiter_->finished()) return;
    if (sync::running_in_strand(strand_)) {
      if (auto d = driver_.lock(); d && d->defer_writer_wake(waiter_)) return;
    }
    waiter_->finish(ec);
  }
  std::weak_ptr<DriverWakes> driver_;
  asio::any_io_executor strand_;
  sync::WaitNodePtr waiter_;
};

}  // namespace detail

}  // namespace lorq
