// Stored connections: probes answered inside reads (also when the read is abandoned while the
// reply is on its way), the pending queue read first, a read and a write in flight together,
// the adapter's direct writes, batches and keep-alive, and the refusal of an adapter while a
// batch holds the connection.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "lorq-core/flow.h"
#include "lorq-ffi/transport_adapters.h"
#include "lorq-ffi/transport_store.h"
#include "lorq-runtime/sync/oneshot.h"
#include "support/in_process_transport.h"
#include "support/run_coro.h"
#include "support/test_clock.h"
#include "support/with_timeout.h"

namespace lorq::ffi {
namespace {

using sync::make_oneshot;
using sync::OneShotReceiver;
using sync::OneShotSender;
using lorq::test::InProcessConnection;

// Every stored connection here answers probes with this clock's time.
const auto probe_clock = lorq::test::make_test_clock(1'700'000'000'123);

// A build that fails goes to fatal, because the line after it dereferences the result; callers
// therefore get a packet, not a result to check.
Packet packet_of(MessageType type, std::uint32_t session_id, ByteVector metadata, ByteVector body) {
  auto built = packet_build(PacketHeader::make(type, session_id, 0), std::move(metadata), std::move(body));
  if (!built) fatal("test packet must build");
  return std::move(*built);
}

// `declared` goes into the probe record while `body_bytes` sizes the real body, so a test can make
// the two disagree, as with 100 and 99.
Packet probe_packet(std::uint32_t probe_id, std::uint32_t declared, std::size_t body_bytes, std::uint32_t session_id) {
  auto record = encode_transport_probe(TransportProbe{probe_id, declared, 1234});
  Packet packet = packet_of(MessageType::TransportProbe, session_id, ByteVector(record->begin(), record->end()),
                            ByteVector(body_bytes, 0xab));
  // These header fields are set to nonzero values so that the zero checks in expect_probe_ack
  // would catch a reply that copied its header from the probe.
  packet.header.frame_id = 8;
  packet.header.flags = 1;
  packet.header.trace_id = 9;
  packet.header.header_aux = 3;
  return packet;
}

// The marker fills the four metadata bytes and the single body byte, so packets with different
// markers compare unequal and a read shows which one arrived.
Packet data_packet(std::uint8_t marker) {
  return packet_of(MessageType::FrameSubmit, 1, ByteVector(4, marker), ByteVector{marker});
}

// Kept a plain void function because ASSERT_TRUE returns from its function, which a coroutine body
// does not allow. A failure here ends only this helper; the coroutine that called it goes on.
void expect_packet(const RuntimeResult<Packet>& read, std::uint8_t marker) {
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, data_packet(marker));
}

// Writes one packet, built here: no temporary may live inside a co_await expression.
asio::awaitable<void> send_data(TransportConnection& connection, std::uint8_t marker) {
  Packet packet = data_packet(marker);
  auto written = co_await connection.write_packet(std::move(packet));
  EXPECT_TRUE(written.has_value());
}
asio::awaitable<void> send_probe(TransportConnection& connection, std::uint32_t probe_id, std::uint32_t declared,
                                 std::size_t body_bytes, std::uint32_t session_id) {
  Packet packet = probe_packet(probe_id, declared, body_bytes, session_id);
  auto written = co_await connection.write_packet(std::move(packet));
  EXPECT_TRUE(written.has_value());
}

// The peer's check of one reply: a whole TRANSPORT_PROBE_ACK for `probe_id` on connection
// scope with every other header field 0.
void expect_probe_ack(const RuntimeResult<Packet>& reply, std::uint32_t probe_id) {
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->header.message_type, static_cast<std::uint8_t>(MessageType::TransportProbeAck));
  EXPECT_EQ(reply->header.session_id, 0u);
  EXPECT_EQ(reply->header.frame_id, 0u);
  EXPECT_EQ(reply->header.flags, 0u);
  EXPECT_EQ(reply->header.trace_id, 0u);
  EXPECT_EQ(reply->header.header_aux, 0u);
  EXPECT_TRUE(reply->body.empty());
  auto ack = decode_transport_probe_ack(reply->metadata);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->probe_id, probe_id);
  EXPECT_EQ(ack->reserved0, 0u);
  // The clock is read again here, so this holds only while probe_clock gives the same time as when
  // the probe was answered.
  EXPECT_EQ(ack->received_unix_us, probe_clock->unix_us());
}

struct Stored {
  std::shared_ptr<FfiConnection> connection;
  std::unique_ptr<InProcessConnection> peer;
  std::shared_ptr<lorq::test::ConnectionProbe> local_probe;
};

// The local end moves into the stored connection, which the test then reaches only through
// FfiConnection. The shared local_probe still lets the test see what that end did, such as how
// many packets it wrote.
Stored stored_connection() {
  auto pair = lorq::test::make_in_process_pair();
  return {FfiConnection::make(std::move(pair.local), 1 << 20, probe_clock), std::move(pair.remote), pair.local_probe};
}

TEST(ProbeResponderTest, ProbesAreAnsweredInsideEveryKindOfRead) {
  for (const bool through_adapter : {true, false}) {
    SCOPED_TRACE(through_adapter ? "adapter read" : "batch read");
    auto stored = stored_connection();
    FfiConnectionAdapter adapter(stored.connection, stored.connection->kind());
    lorq::test::run_coro([&]() -> asio::awaitable<void> {
      // The probe names session 5, so the session id of 0 expected in the reply cannot be an echo.
      // The data packet behind it is what the read must return, with the probe consumed on the
      // way.
      co_await send_probe(*stored.peer, 7, 100, 100, 5);
      co_await send_data(*stored.peer, 1);
      RuntimeResult<Packet> read;
      if (through_adapter) {
        read = co_await adapter.read_packet();
      } else {
        // The batch path reads under an exclusive hold it passes in, and that hold includes the
        // write guard which the reply borrows. The hold ends with this block, before the peer
        // looks for the reply.
        auto held = co_await stored.connection->lock_exclusive();
        read = co_await stored.connection->read_packet(*held);
        EXPECT_TRUE(held->write.has_value());  // the guard lent to the reply came back
      }
      expect_packet(read, 1);
      auto reply = co_await stored.peer->read_packet();
      expect_probe_ack(reply, 7);
    }());
  }
}

// The record declares 100 bytes and the body has 99, so the read ends in a protocol error that
// carries both numbers, and the write count of 0 shows that no reply went out.
TEST(ProbeResponderTest, ProbeWhoseBodyDiffersFromItsDeclaredLengthFailsTheRead) {
  auto stored = stored_connection();
  FfiConnectionAdapter adapter(stored.connection, stored.connection->kind());
  auto read = lorq::test::run_coro([&]() -> asio::awaitable<RuntimeResult<Packet>> {
    co_await send_probe(*stored.peer, 7, 100, 99, 0);
    co_return co_await adapter.read_packet();
  }());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), RuntimeError::protocol(ProtocolError::field_length_mismatch(
                              "transport_probe.probe_payload_bytes", 100, 99)));
  EXPECT_EQ(stored.local_probe->packets_written, 0);
}

// A transport whose first write waits for the test, so a reply can be caught on its way out.
class GatedConnection final : public TransportConnection {
 public:
  GatedConnection(std::unique_ptr<TransportConnection> inner, OneShotSender<bool> started, OneShotReceiver<bool> open)
      : inner_(std::move(inner)), started_(std::move(started)), open_(std::move(open)) {}

  RuntimeTransportKind kind() const override { return inner_->kind(); }
  RuntimeResult<std::optional<Packet>> try_read_packet() override { return inner_->try_read_packet(); }
  asio::awaitable<RuntimeResult<Packet>> read_packet() override { co_return co_await inner_->read_packet(); }
  asio::awaitable<RuntimeStatus> write_packet(Packet packet) override {
    if (!gated_) {
      // Set before the wait, so a second write arriving while the first is held neither signals
      // the one-shot again nor waits on it. Later writes pass straight through.
      gated_ = true;
      started_.send(true);
      (void)co_await open_.recv();
    }
    co_return co_await inner_->write_packet(std::move(packet));
  }
  // Direct writes and batches go to the inner transport without the gate; only write_packet can be
  // held.
  bool try_write_now(Packet& packet) override { return inner_->try_write_now(packet); }
  WriteHomePtr write_home() const override { return inner_->write_home(); }
  asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) override {
    co_return co_await inner_->write_packets(packets, written);
  }
  asio::awaitable<RuntimeStatus> close() override { co_return co_await inner_->close(); }
  void set_keep_alive(bool wanted) override { inner_->set_keep_alive(wanted); }

 private:
  std::unique_ptr<TransportConnection> inner_;
  OneShotSender<bool> started_;
  OneShotReceiver<bool> open_;
  bool gated_ = false;
};

TEST(ProbeResponderTest, ReadAbandonedWhileItsReplyIsOnTheWayLeavesTheReplyWhole) {
  auto pair = lorq::test::make_in_process_pair();
  // `started` tells the test that a write has reached the gate, and `open` lets that write go on.
  // The connection holds one end of each pair and the test the other.
  auto [started_tx, started_rx] = make_oneshot<bool>();
  auto [open_tx, open_rx] = make_oneshot<bool>();
  auto connection = FfiConnection::make(
      std::make_unique<GatedConnection>(std::move(pair.local), std::move(started_tx), std::move(open_rx)), 1 << 20,
      probe_clock);
  FfiConnectionAdapter adapter(connection, connection->kind());
  auto& peer = *pair.remote;

  lorq::test::run_coro([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    co_await send_probe(peer, 7, 16, 16, 0);

    auto [abandon_tx, abandon_rx] = make_oneshot<bool>();
    auto [read_tx, read_rx] = make_oneshot<RuntimeResult<Packet>>();
    // The read runs as a coroutine of its own because the test has to act while it is stuck; its
    // outcome comes back through the one-shot, as a detached coroutine has no one awaiting it.
    asio::co_spawn(
        executor,
        [&, abandon = std::move(abandon_rx), done = std::move(read_tx)]() mutable -> asio::awaitable<void> {
          auto read = co_await lorq::test::abandon_when(adapter.read_packet(), lorq::test::signalled(std::move(abandon)));
          done.send(std::move(read));
        },
        asio::detached);

    (void)co_await started_rx.recv();  // the reply's write has begun and waits at the gate
    // Sent only after the gate has reported the write; an earlier signal could end the read before
    // any reply was under way, and the case would not be exercised.
    abandon_tx.send(true);
    // The gate is still shut here, so the abandoned read has to return without waiting for its
    // reply to finish.
    auto abandoned = co_await read_rx.recv();
    // The checks run in order: the one-shot delivered, the read failed, and the failure is the
    // abandonment error. Each one guards the dereference in the next.
    const bool read_abandoned = abandoned.has_value() && !abandoned->has_value() &&
                                abandoned->error() == read_abandoned_error();
    EXPECT_TRUE(read_abandoned);

    // A write of the adapter queues behind the reply instead of cutting into it.
    auto [write_tx, write_rx] = make_oneshot<RuntimeStatus>();
    // Spawned rather than awaited: the gate opens only further down, so awaiting a write that
    // queues behind the held reply would never get there.
    asio::co_spawn(
        executor,
        [&, done = std::move(write_tx)]() mutable -> asio::awaitable<void> {
          Packet packet = data_packet(2);
          auto written = co_await adapter.write_packet(std::move(packet));
          done.send(std::move(written));
        },
        asio::detached);
    open_tx.send(true);
    auto written = co_await write_rx.recv();
    EXPECT_TRUE(written.has_value() && written->has_value());

    // The peer must see the complete reply first and packet 2 after it, which shows that
    // abandoning the read neither dropped nor split the reply.
    auto reply = co_await peer.read_packet();
    expect_probe_ack(reply, 7);
    auto after_reply = co_await peer.read_packet();
    expect_packet(after_reply, 2);
    // The abandoned read lost nothing of what came after.
    co_await send_data(peer, 3);
    auto next = co_await adapter.read_packet();
    expect_packet(next, 3);
  }());
}

TEST(ProbeResponderTest, AReadAndAWriteProceedTogether) {
  auto stored = stored_connection();
  FfiConnectionAdapter adapter(stored.connection, stored.connection->kind());
  lorq::test::run_coro([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [read_tx, read_rx] = make_oneshot<RuntimeResult<Packet>>();
    // The peer has sent nothing yet, so this read cannot finish before packet 5 goes out below.
    asio::co_spawn(
        executor,
        [&, done = std::move(read_tx)]() mutable -> asio::awaitable<void> {
          done.send(co_await adapter.read_packet());
        },
        asio::detached);
    // The read waits for the peer; the write goes out meanwhile.
    co_await send_data(adapter, 4);
    // If a waiting read kept writers out, packet 4 would wait for the read and the read for packet
    // 5, which is sent only after this line, so the test would hang.
    auto at_peer = co_await stored.peer->read_packet();
    expect_packet(at_peer, 4);
    co_await send_data(*stored.peer, 5);
    auto read = co_await read_rx.recv();
    // This covers only the delivery through the one-shot; expect_packet then checks the read's own
    // result.
    EXPECT_TRUE(read.has_value());
    if (read) expect_packet(*read, 5);
  }());
}

// What a connection driver asks of its transport beyond reads and writes reaches the
// transport under the stored connection: a write taken at once (never while another use holds
// the write side), a batch as one hand-over, and the keep-alive wish.
TEST(ProbeResponderTest, TheAdapterPassesDirectWritesBatchesAndKeepAliveThrough) {
  auto stored = stored_connection();
  FfiConnectionAdapter adapter(stored.connection, stored.connection->kind());
  auto& probe = *stored.local_probe;

  adapter.set_keep_alive(true);
  EXPECT_TRUE(probe.keep_alive.load());
  adapter.set_keep_alive(false);
  EXPECT_FALSE(probe.keep_alive.load());

  probe.direct_writes = true;
  Packet now = data_packet(1);
  EXPECT_TRUE(adapter.try_write_now(now));
  {
    // The exclusive hold stands in for another use of the write side. It ends with the block, so
    // the batch further down can take that side.
    auto held = stored.connection->try_lock_exclusive();
    ASSERT_TRUE(held);
    Packet refused = data_packet(2);
    EXPECT_FALSE(adapter.try_write_now(refused));
    EXPECT_EQ(refused, data_packet(2));  // left alone
  }
  // Still 1 after two attempts: the refused packet never reached the transport.
  EXPECT_EQ(probe.direct_writes_taken.load(), 1);

  lorq::test::run_coro([&]() -> asio::awaitable<void> {
    std::vector<Packet> batch;
    batch.push_back(data_packet(3));
    batch.push_back(data_packet(4));
    std::size_t written = 0;
    auto status = co_await adapter.write_packets(batch, written);
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(written, 2u);
    // Two packets but one batch, so the adapter handed them over together instead of writing them
    // one by one.
    EXPECT_EQ(probe.batches_written.load(), 1);
    // Marker 1 comes first, from the direct write, then the batch in its order. Marker 2 must not
    // appear, since its write was refused.
    for (std::uint8_t marker : {1, 3, 4}) {
      auto at_peer = co_await stored.peer->read_packet();
      expect_packet(at_peer, marker);
    }
  }());
}

TEST(ProbeResponderTest, PendingPacketsComeFirstAndABatchKeepsTheAdapterOut) {
  TransportStore store(0x77);
  auto stored = stored_connection();
  auto handle = store.insert(transport_connection_kind, stored.connection);

  auto held = stored.connection->try_lock_exclusive();
  ASSERT_TRUE(held);
  // Each packet is put back at the front of the pending queue, so 7 and then 6 are read as 6, 7.
  stored.connection->put_back(*held, data_packet(7));
  stored.connection->put_back(*held, data_packet(6));
  EXPECT_EQ(connection_adapter_from_handle(store, handle).error(), make_status(3, 4, 0, 137));
  EXPECT_TRUE(store.connection(handle).has_value());  // the handle stays valid
  // Releases the hold; the same handle now yields an adapter, where a moment ago it was refused.
  held.reset();

  auto adapter = connection_adapter_from_handle(store, handle);
  ASSERT_TRUE(adapter.has_value());
  lorq::test::run_coro([&]() -> asio::awaitable<void> {
    // Packet 8 comes over the transport, so it must be read after both pending packets, giving 6,
    // 7, 8.
    co_await send_data(*stored.peer, 8);
    for (std::uint8_t marker : {6, 7, 8}) {
      auto read = co_await (*adapter)->read_packet();
      expect_packet(read, marker);
    }
  }());
}

}  // namespace
}  // namespace lorq::ffi
