// The two interfaces through which the runtime reaches a transport.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lorq-runtime/packet.h"
#include "lorq-runtime/runtime_error.h"

namespace lorq {

// Where a step runs so that a connection's try_write_now can take a write at once: inside
// `outer`, and inside `inner` within it (see post_into_write_home). Either may be null; a
// connection whose writes may be taken at once anywhere, or nowhere, has neither.
//
// `writers`, when there is one, counts the callers that write on the connection now, each from
// its start until its end: with several at once a write is not taken at once, and waits to
// leave together with the others' (one write at once flushes on its own). A caller that finds
// others there has no use for the home.
//
// `hold`, when there is one, is the transport's hold on its flush (see WriteHold), taken around
// every step posted into the home; a home with a hold has an `outer`.
class WriteHold;
struct WriteHome {
  asio::any_io_executor outer;
  asio::any_io_executor inner;
  std::shared_ptr<std::atomic<std::uint32_t>> writers;
  std::shared_ptr<WriteHold> hold;

  explicit operator bool() const { return outer || inner; }
};
// Shared by every session of a connection; null for none.
using WriteHomePtr = std::shared_ptr<const WriteHome>;

// A transport's hold on the flush of what try_write_now takes: while a hold is on, writes taken
// at once may wait to leave together, and the end of the last hold sends what waits. Holds
// nest. Both calls are made inside the home's `outer`, each hold released there.
class WriteHold {
 public:
  virtual ~WriteHold() = default;
  virtual void hold() = 0;
  virtual void release() = 0;
};

// One packet connection, owned by exactly one user at a time (a connection driver, or a C-API
// transport entry). Objects may move between threads.
//
// One read and one write may be in progress at the same time, each awaited by its own task,
// possibly on different threads: the two halves share no state that needs the caller's
// serialising. Never two reads at once, nor two writes; close counts as a write (it is not
// started while a write is in progress, and no write is started after it). A user that drives
// both halves keeps reading while a write waits: a write may wait until the peer has read
// earlier bytes, and a peer that does the same waits for this side's reads in turn.
// An implementation whose read writes to the peer itself (answering a packet inside its read)
// must serialise that write with the caller's writes and keep each packet whole on the stream.
//
// Abandoning an operation means cancelling it through the awaiting coroutine's cancellation
// slot, for instance as the losing branch of a parallel group. An abandoned read completes
// promptly, with a packet it had already completed or with read_abandoned_error(), which the
// caller ignores. It never loses data: bytes already taken from the underlying stream stay
// buffered in the connection and the next read_packet continues from them.
//
// Every operation is abstract, with no default: a transport that wraps another (an adapter, a
// responder) says what it does with each one, so an operation added here that one of them does
// not handle stops its build instead of being lost on its road.
class TransportConnection {
 public:
  virtual ~TransportConnection() = default;

  // Constant for the life of the connection.
  virtual RuntimeTransportKind kind() const = 0;

  // Without waiting: a packet already received, none when nothing is waiting, or an error once
  // the connection has failed or ended.
  virtual RuntimeResult<std::optional<Packet>> try_read_packet() = 0;

  // The next packet. May be abandoned at any moment without losing bytes (see above). After a
  // failure the connection is not expected to recover.
  virtual asio::awaitable<RuntimeResult<Packet>> read_packet() = 0;

  // Completes once the whole packet is handed to the transport; may wait while the transport
  // holds as much unsent data as it takes (for instance until the peer grants flow-control
  // credit). Packets leave in the order of the calls; callers never run two writes at once, but
  // may read meanwhile. The packet is taken by value: a caller that needs it afterwards keeps a
  // copy. An abandoned write never leaves part of a packet on the stream.
  virtual asio::awaitable<RuntimeStatus> write_packet(Packet packet) = 0;

  // The same write performed at once: true when the transport took the whole packet without
  // waiting, from where it is called; false, with the packet left alone, when it cannot or the
  // write would fail (write_packet then reports the failure). Only while no other write is in
  // progress. A transport that can never take a packet at once answers false.
  virtual bool try_write_now(Packet& packet) = 0;

  // The place where try_write_now may take a write (see WriteHome), or null. Constant for the
  // life of the connection; safe to ask from any thread.
  virtual WriteHomePtr write_home() const = 0;

  // Writes `packets` in order, each as write_packet would, where the transport can as one
  // hand-over (so that small packets share datagrams); `written` counts the packets handed over
  // whole before a failure, which concerns the next one. A transport without such a hand-over
  // writes them in turn (write_packets_in_turn below).
  virtual asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) = 0;

  // A graceful end: finish the stream and wait for the peer. Takes the place of a write: never
  // while a write is in progress.
  virtual asio::awaitable<RuntimeStatus> close() = 0;

  // The owner holds sessions on this connection (true) or none any more (false). A transport
  // that ends a silent connection after a while keeps it up while this is true. Not waiting,
  // and allowed while a read or a write is in flight.
  virtual void set_keep_alive(bool wanted) = 0;
};

// Runs `step` inside `home`, which is not empty: posted to its outer strand and dispatched
// from there into its inner one, so that it runs inside both unless the inner one is busy on
// another thread (it then runs later, inside that one alone).
//
// The home's hold is on while the step runs there. A caller that makes one write after another
// comes back with the next as soon as the step has answered it, often before the step returns:
// when another writer is counted by then, the hold stays on until what is queued in the outer
// strand now has run, the next write included when it came that soon, and the two may leave
// together. Otherwise, and always by then, it ends, and what waits is sent.
template <class Step>
void post_into_write_home(const WriteHomePtr& home, Step step) {
  if (!home->outer) {
    asio::post(home->inner, std::move(step));
    return;
  }
  asio::post(home->outer, [home, step = std::move(step)]() mutable {
    if (home->hold) home->hold->hold();
    if (home->inner)
      asio::dispatch(home->inner, std::move(step));
    else
      std::move(step)();
    if (!home->hold) return;
    if (home->writers && home->writers->load(std::memory_order_relaxed) > 0)
      asio::post(home->outer, [home] { home->hold->release(); });
    else
      home->hold->release();
  });
}

// One caller's count among a home's writers (see WriteHome), for its whole life.
class HomeWriter {
 public:
  HomeWriter() = default;
  explicit HomeWriter(std::shared_ptr<std::atomic<std::uint32_t>> writers) : writers_(std::move(writers)) {
    if (writers_) alone_ = writers_->fetch_add(1, std::memory_order_relaxed) == 0;
  }
  HomeWriter(HomeWriter&& other) noexcept = default;
  HomeWriter& operator=(HomeWriter&&) = delete;
  ~HomeWriter() { leave(); }
  // The caller no longer writes (at its end at the latest).
  void leave() {
    if (auto writers = std::move(writers_)) writers->fetch_sub(1, std::memory_order_relaxed);
  }
  // No other caller was counted writing on the connection when this one came (so always, on a
  // connection without a count).
  bool alone() const { return alone_; }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> writers_;
  bool alone_ = true;
};

// TransportConnection::write_packets for a transport without a joint hand-over: one
// write_packet after the other, stopping at the first failure.
inline asio::awaitable<RuntimeStatus> write_packets_in_turn(TransportConnection& connection,
                                                            std::vector<Packet>& packets, std::size_t& written) {
  written = 0;
  for (Packet& packet : packets) {
    auto status = co_await connection.write_packet(std::move(packet));
    if (!status) co_return status;
    ++written;
  }
  co_return RuntimeStatus{};
}

// A bound socket address.
struct SocketAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// A source of incoming connections, owned by one user.
class TransportListener {
 public:
  virtual ~TransportListener() = default;

  virtual RuntimeTransportKind kind() const = 0;
  // An I/O failure becomes RuntimeError::Io.
  virtual RuntimeResult<SocketAddress> local_addr() const = 0;
  // The next accepted connection.
  virtual asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> accept() = 0;
};

}  // namespace lorq
