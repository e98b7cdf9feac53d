// An in-process transport pair: two TransportConnections joined by two in-memory byte pipes,
// for tests of everything written against TransportConnection (the connection driver, the
// client, the server). Bytes really flow: each side serializes on write and reads through the
// same stream framing as a network connection, so a test can also write raw bytes (half a
// packet, a bad header) into either direction and observe exactly what a peer would.
//
//   auto pair = lorq::test::make_in_process_pair();       // kind Quic, 1 MiB packet limit
//   auto small = lorq::test::make_in_process_pair(kind, limit, 256 * 1024);  // with a window
//   ConnectionHandle handle(std::move(pair.local));       // the end under test
//   InProcessConnection& peer = *pair.remote;             // the scripted peer's end
//   co_await peer.write_packet(packet);  peer.write_raw(bytes);  co_await peer.read_packet();
//   pair.local_probe->graceful_closes / destroyed / fail_writes / keep_alive;  pair.to_local->unread()
//
// Every operation is safe from any thread; a read and a write may run at once, each used by one
// task at a time, as the interface requires. A read abandoned through cancellation keeps every
// byte it took. close() finishes the outgoing stream (the peer's next read past the buffered
// bytes ends with "stream closed before a complete LORQ packet") without waiting for the peer.
//
// With a window, each direction behaves like a flow-controlled stream: a write waits while the
// peer has that many bytes or more unread, then appends its whole packet; abandoned while it
// waits, it appends nothing. Without one (the default) writes never wait.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "lorq-runtime/packet.h"
#include "lorq-runtime/sync/wait_list.h"
#include "lorq-runtime/transport.h"

namespace lorq::test {

// One direction of the pair.
class BytePipe {
 public:
  explicit BytePipe(std::size_t window = SIZE_MAX) : window_(window) {}

  // Appends at once, whatever the window.
  void write(Bytes bytes) {
    sync::WaitNodes woken;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
      woken = readers_.take_all();
    }
    sync::wake_all(std::move(woken));
  }
  void finish() {
    sync::WaitNodes woken, writers;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      woken = readers_.take_all();
      writers = writers_.take_all();
    }
    sync::wake_all(std::move(woken));
    sync::wake_all(std::move(writers));
  }

  // Waits while the window is full, then appends all of `bytes`; false when abandoned first.
  asio::awaitable<bool> write_in_window(Bytes bytes) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (bytes_.size() < window_ || finished_) break;
      }
      if (sync::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
      std::error_code ec;
      auto enlist = [this](sync::WaitNodePtr node) {
        std::unique_lock lock(mutex_);
        if (bytes_.size() < window_ || finished_) {
          lock.unlock();
          node->finish({});
        } else {
          writers_.push(std::move(node));
        }
      };
      co_await sync::async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    write(bytes);
    co_return true;
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // A write waits for the window.
  bool writer_waiting() const {
    std::lock_guard lock(mutex_);
    return !writers_.empty();
  }
  // Bytes written and not yet taken by a read.
  std::size_t unread() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }

  // The AsyncByteReader operation: waits for bytes, 0 once finished and drained.
  asio::awaitable<Expected<std::size_t, IoError>> read_some(MutBytes into) {
    for (;;) {
      std::size_t count = 0;
      sync::WaitNodes writers;
      {
        std::lock_guard lock(mutex_);
        if (!bytes_.empty()) {
          count = std::min(into.size(), bytes_.size());
          std::copy_n(bytes_.begin(), count, into.begin());
          bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
          if (bytes_.size() < window_) writers = writers_.take_all();
        } else if (finished_) {
          co_return std::size_t{0};
        }
      }
      if (count > 0) {
        sync::wake_all(std::move(writers));
        co_return count;
      }
      if (sync::is_cancelled(co_await asio::this_coro::cancellation_state))
        co_return unexpected(operation_abandoned_error().get<RuntimeError::Io>()->error);
      std::error_code ec;
      auto enlist = [this](sync::WaitNodePtr node) {
        std::unique_lock lock(mutex_);
        if (!bytes_.empty() || finished_) {
          lock.unlock();
          node->finish({});
        } else {
          readers_.push(std::move(node));
        }
      };
      co_await sync::async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return unexpected(operation_abandoned_error().get<RuntimeError::Io>()->error);
    }
  }

 private:
  mutable std::mutex mutex_;
  ByteVector bytes_;
  bool finished_ = false;
  std::size_t window_;
  sync::WaitList readers_;
  sync::WaitList writers_;
};

// What a test observes of one end, and the faults it injects; outlives the connection.
struct ConnectionProbe {
  std::atomic<int> graceful_closes{0};
  std::atomic<int> packets_written{0};
  std::atomic<int> reads_started{0};
  std::atomic<bool> destroyed{false};
  // Every later write fails with "transport I/O failed: in-process write refused".
  std::atomic<bool> fail_writes{false};
  // Writes may be performed at once (try_write_now), whatever the window, unless they would
  // fail; counted when taken.
  std::atomic<bool> direct_writes{false};
  std::atomic<int> direct_writes_taken{0};
  // Batches handed over whole by write_packets (their packets count in packets_written too).
  std::atomic<int> batches_written{0};
  // What the owner last asked of set_keep_alive.
  std::atomic<bool> keep_alive{false};
};

class InProcessConnection final : public TransportConnection {
 public:
  InProcessConnection(std::shared_ptr<BytePipe> incoming, std::shared_ptr<BytePipe> outgoing,
                      std::shared_ptr<ConnectionProbe> probe, RuntimeTransportKind kind,
                      std::uint64_t max_packet_size)
      : incoming_(std::move(incoming)),
        outgoing_(std::move(outgoing)),
        probe_(std::move(probe)),
        kind_(kind),
        max_packet_size_(max_packet_size) {}
  ~InProcessConnection() override { probe_->destroyed = true; }

  RuntimeTransportKind kind() const override { return kind_; }
  RuntimeResult<std::optional<Packet>> try_read_packet() override { return std::optional<Packet>{}; }

  asio::awaitable<RuntimeResult<Packet>> read_packet() override {
    ++probe_->reads_started;
    co_return co_await read_packet_from_stream(*incoming_, buffer_, max_packet_size_);
  }

  asio::awaitable<RuntimeStatus> write_packet(Packet packet) override {
    if (probe_->fail_writes) co_return unexpected(RuntimeError::io(IoErrorKind::Other, "in-process write refused"));
    auto bytes = packet_serialize(packet);
    if (!bytes) co_return unexpected(RuntimeError::protocol(std::move(bytes).error()));
    // Whole packets only: an abandoned write leaves nothing partial.
    if (!co_await outgoing_->write_in_window(*bytes)) co_return unexpected(operation_abandoned_error());
    ++probe_->packets_written;
    co_return RuntimeStatus();
  }

  bool try_write_now(Packet& packet) override {
    if (!probe_->direct_writes || probe_->fail_writes) return false;
    auto bytes = packet_serialize(packet);
    if (!bytes) return false;
    outgoing_->write(*bytes);
    ++probe_->packets_written;
    ++probe_->direct_writes_taken;
    return true;
  }
  // Taken anywhere.
  WriteHomePtr write_home() const override { return nullptr; }

  // The packets that serialize go out as one append, in the window as one write would; the
  // first that does not ends the batch with its failure after those before it.
  asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) override {
    written = 0;
    if (probe_->fail_writes) co_return unexpected(RuntimeError::io(IoErrorKind::Other, "in-process write refused"));
    ByteVector joined;
    RuntimeStatus failure;
    std::size_t count = 0;
    for (const Packet& packet : packets) {
      auto bytes = packet_serialize(packet);
      if (!bytes) {
        failure = unexpected(RuntimeError::protocol(std::move(bytes).error()));
        break;
      }
      joined.insert(joined.end(), bytes->begin(), bytes->end());
      ++count;
    }
    if (count > 0) {
      if (!co_await outgoing_->write_in_window(joined)) co_return unexpected(operation_abandoned_error());
      probe_->packets_written += static_cast<int>(count);
      ++probe_->batches_written;
      written = count;
    }
    co_return failure;
  }

  asio::awaitable<RuntimeStatus> close() override {
    ++probe_->graceful_closes;
    outgoing_->finish();
    co_return RuntimeStatus();
  }

  void set_keep_alive(bool wanted) override { probe_->keep_alive = wanted; }

  // Raw bytes towards the peer, bypassing framing.
  void write_raw(Bytes bytes) { outgoing_->write(bytes); }
  // Ends the outgoing stream without counting a graceful close.
  void finish_outgoing() { outgoing_->finish(); }
  const ConnectionProbe& probe() const { return *probe_; }

 private:
  std::shared_ptr<BytePipe> incoming_;
  std::shared_ptr<BytePipe> outgoing_;
  std::shared_ptr<ConnectionProbe> probe_;
  RuntimeTransportKind kind_;
  std::uint64_t max_packet_size_;
  PacketReadBuffer buffer_;
};

struct InProcessPair {
  std::unique_ptr<InProcessConnection> local;
  std::unique_ptr<InProcessConnection> remote;
  std::shared_ptr<ConnectionProbe> local_probe;
  std::shared_ptr<ConnectionProbe> remote_probe;
  std::shared_ptr<BytePipe> to_local;   // what `local` reads
  std::shared_ptr<BytePipe> to_remote;  // what `remote` reads
};

inline InProcessPair make_in_process_pair(RuntimeTransportKind kind = RuntimeTransportKind::Quic,
                                          std::uint64_t max_packet_size = 1 << 20, std::size_t window = SIZE_MAX) {
  auto to_remote = std::make_shared<BytePipe>(window);
  auto to_local = std::make_shared<BytePipe>(window);
  InProcessPair pair;
  pair.local_probe = std::make_shared<ConnectionProbe>();
  pair.remote_probe = std::make_shared<ConnectionProbe>();
  pair.local = std::make_unique<InProcessConnection>(to_local, to_remote, pair.local_probe, kind, max_packet_size);
  pair.remote = std::make_unique<InProcessConnection>(to_remote, to_local, pair.remote_probe, kind, max_packet_size);
  pair.to_local = to_local;
  pair.to_remote = to_remote;
  return pair;
}

}  // namespace lorq::test
