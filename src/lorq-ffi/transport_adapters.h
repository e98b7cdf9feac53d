// Stored transport connections and the adapters that hand stored transports to the runtime.
//
// An FfiConnection is a transport wrapped in a ProbeResponder, which answers every incoming
// TRANSPORT_PROBE with a TRANSPORT_PROBE_ACK before packets reach a reader, plus a queue of
// packets received but not delivered yet. Two asynchronous locks guard it, always taken in this
// order when both are needed:
//   - the read lock: the pending queue and reads of the transport;
//   - the write lock: writes of the transport (every probe reply included) and its close.
// A reader and a writer through the adapter therefore proceed together, and a probe reply is
// always written whole under the write lock, never between the parts of another packet. The
// batches and the transport close take both locks for their whole run, so they exclude every
// other use and each other.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "lorq-ffi/status.h"
#include "lorq-ffi/transport_store.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/sync/async_mutex.h"
#include "lorq-runtime/transport.h"
#include "lorq-runtime/wall_clock.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

using Guard = sync::AsyncMutex::Guard;

// A transport whose reads answer TRANSPORT_PROBE packets themselves; the caller never sees a
// probe or its reply. The reply is written by a task of its own under the write lock, so a read
// abandoned while its reply is on the way still leaves the reply whole on the stream. Replies
// are stamped with the time of `clock`.
class ProbeResponder final : public TransportConnection {
 public:
  ProbeResponder(std::unique_ptr<TransportConnection> inner, std::shared_ptr<sync::AsyncMutex> write_lock,
                 WallClockPtr clock);

  RuntimeTransportKind kind() const override { return inner_->kind(); }
  // Always none: packets are read only by read_packet.
  RuntimeResult<std::optional<Packet>> try_read_packet() override { return std::optional<Packet>{}; }
  // Replies take the write lock themselves.
  asio::awaitable<RuntimeResult<Packet>> read_packet() override;
  // The caller holds the write lock (or not) as the connection's rules ask; each of these goes
  // to the inner transport unchanged.
  asio::awaitable<RuntimeStatus> write_packet(Packet packet) override;
  bool try_write_now(Packet& packet) override { return inner_->try_write_now(packet); }
  WriteHomePtr write_home() const override { return inner_->write_home(); }
  asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) override;
  asio::awaitable<RuntimeStatus> close() override;
  void set_keep_alive(bool wanted) override { inner_->set_keep_alive(wanted); }

  // A read by a caller that may hold the write lock in `write_guard`: a reply then borrows that
  // guard and hands it back when written. A guard lent to a reply of an abandoned read is not
  // handed back; it is released once the reply is written.
  asio::awaitable<RuntimeResult<Packet>> read_packet(std::optional<Guard>& write_guard);

 private:
  std::shared_ptr<TransportConnection> inner_;
  std::shared_ptr<sync::AsyncMutex> write_lock_;
  WallClockPtr clock_;
};

class FfiConnection {
 public:
  // Both locks, as the batches and the transport close hold them. `write` is empty after a
  // reply of an abandoned read took it along; write_packet and close take the lock again then.
  struct Exclusive {
    Guard read;
    std::optional<Guard> write;
  };

  // Wraps the transport; its kind is asked once, here. Probe replies take the time of `clock`.
  static std::shared_ptr<FfiConnection> make(std::unique_ptr<TransportConnection> transport,
                                             std::uint64_t max_packet_size, WallClockPtr clock = system_wall_clock());

  RuntimeTransportKind kind() const { return kind_; }
  std::uint64_t max_packet_size() const { return max_packet_size_; }

  // Waits for both locks; nothing when the waiting coroutine was cancelled first.
  asio::awaitable<std::optional<Exclusive>> lock_exclusive();
  // Both locks without waiting; nothing when another use holds either.
  std::optional<Exclusive> try_lock_exclusive();

  // Under Exclusive: the front of the pending queue if any, else a failure kept for the next
  // read, else a read through the responder.
  asio::awaitable<RuntimeResult<Packet>> read_packet(Exclusive& held);
  // Puts a packet back at the front of the pending queue.
  void put_back(Exclusive& held, Packet packet);
  // Keeps a read failure that a batch met after it had taken packets: the next read, after
  // the pending packets, reports it.
  void keep_failure(Exclusive& held, RuntimeError failure);
  std::size_t pending_count(const Exclusive& held) const;
  asio::awaitable<RuntimeStatus> write_packet(Exclusive& held, Packet packet);
  // `packets` in order as one hand-over where the transport can; see TransportConnection.
  asio::awaitable<RuntimeStatus> write_packets(Exclusive& held, std::vector<Packet>& packets, std::size_t& written);
  asio::awaitable<RuntimeStatus> close(Exclusive& held);

  // The adapter's uses: a read under the read lock (pending queue first); writes and a close
  // under the write lock, a write at once only when that lock is free; keep-alive under none.
  asio::awaitable<RuntimeResult<Packet>> shared_read();
  asio::awaitable<RuntimeStatus> shared_write(Packet packet);
  bool shared_try_write_now(Packet& packet);
  WriteHomePtr write_home() const { return transport_.write_home(); }
  asio::awaitable<RuntimeStatus> shared_write_packets(std::vector<Packet>& packets, std::size_t& written);
  asio::awaitable<RuntimeStatus> shared_close();
  void set_keep_alive(bool wanted) { transport_.set_keep_alive(wanted); }

  FfiConnection(std::unique_ptr<TransportConnection> transport, std::uint64_t max_packet_size, WallClockPtr clock);

 private:
  sync::AsyncMutex read_lock_;
  std::shared_ptr<sync::AsyncMutex> write_lock_;
  std::deque<Packet> pending_;  // under read_lock_
  std::optional<RuntimeError> kept_failure_;  // under read_lock_, reported once
  ProbeResponder transport_;
  std::uint64_t max_packet_size_;
  RuntimeTransportKind kind_;
};

// The TransportConnection a client runtime gets for a stored connection.
class FfiConnectionAdapter final : public TransportConnection {
 public:
  FfiConnectionAdapter(std::shared_ptr<FfiConnection> connection, RuntimeTransportKind kind)
      : connection_(std::move(connection)), kind_(kind) {}

  RuntimeTransportKind kind() const override { return kind_; }
  RuntimeResult<std::optional<Packet>> try_read_packet() override { return std::optional<Packet>{}; }
  // Each use holds its own reference, so the connection outlives a use that outlives the adapter.
  asio::awaitable<RuntimeResult<Packet>> read_packet() override;
  asio::awaitable<RuntimeStatus> write_packet(Packet packet) override;
  bool try_write_now(Packet& packet) override { return connection_->shared_try_write_now(packet); }
  WriteHomePtr write_home() const override { return connection_->write_home(); }
  asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) override;
  asio::awaitable<RuntimeStatus> close() override;
  void set_keep_alive(bool wanted) override { connection_->set_keep_alive(wanted); }

 private:
  std::shared_ptr<FfiConnection> connection_;
  RuntimeTransportKind kind_;
};

// The TransportListener a server runtime gets for a stored listener.
class FfiListenerAdapter final : public TransportListener {
 public:
  explicit FfiListenerAdapter(std::shared_ptr<TransportListener> listener) : listener_(std::move(listener)) {}

  RuntimeTransportKind kind() const override { return listener_->kind(); }
  RuntimeResult<SocketAddress> local_addr() const override { return listener_->local_addr(); }
  asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> accept() override {
    return listener_->accept();
  }

 private:
  std::shared_ptr<TransportListener> listener_;
};

// An adapter of a stored connection: the store's status for a bad handle,
// (3,4,0,check_connection_in_use) while a batch or a close holds the connection. The entry stays in
// the store.
StatusResult<std::unique_ptr<FfiConnectionAdapter>> connection_adapter_from_handle(
    TransportStore& store, const lorq_transport_handle& handle);
StatusResult<std::unique_ptr<FfiListenerAdapter>> listener_adapter_from_handle(TransportStore& store,
                                                                               const lorq_transport_handle& handle);

}  // namespace lorq::ffi
