// The QUIC connection: LORQ packets on one stream, the size limit, abandoned operations and
// the ends of the stream and of the connection.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <cstddef>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Both sanitizer runtimes define it; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <future>
#include <thread>

#include "quic/quic_support.h"

namespace {

using namespace lorq;
using namespace lorq::test;

ByteVector wire(const Packet& packet) { return *packet_serialize(packet); }

// Bytes on the client's stream, bypassing the packet layer.
asio::awaitable<void> write_raw(QuicConnection& client, ByteVector bytes) {
  auto stream = co_await client.link().ensure_stream();
  EXPECT_TRUE(stream);
  auto written = co_await client.link().write(std::move(bytes));
  EXPECT_TRUE(written);
}

asio::awaitable<void> packets_flow_both_ways() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  EXPECT_EQ(pair->client->kind(), RuntimeTransportKind::Quic);
  EXPECT_EQ(pair->server->kind(), RuntimeTransportKind::Quic);
  // An accepted connection holds the endpoint open without its listener.
  listener.reset();
  constexpr int count = 300;
  for (int i = 0; i < count; ++i) {
    auto written = co_await pair->client->write_packet(make_packet(i, 8, i * 31));
    EXPECT_TRUE(written) << written.error().to_string();
  }
  for (int i = 0; i < count; ++i) {
    auto packet = co_await pair->server->read_packet();
    if (!packet) {
      ADD_FAILURE() << packet.error().to_string();
      co_return;
    }
    EXPECT_EQ(*packet, make_packet(i, 8, i * 31));
    EXPECT_TRUE(co_await pair->server->write_packet(std::move(*packet)));
  }
  for (int i = 0; i < count; ++i) {
    auto packet = co_await pair->client->read_packet();
    if (!packet) {
      ADD_FAILURE() << packet.error().to_string();
      co_return;
    }
    EXPECT_EQ(*packet, make_packet(i, 8, i * 31));
  }
  EXPECT_TRUE(co_await pair->client->close());
  EXPECT_TRUE(co_await pair->server->close());
}

TEST(QuicConnection, ManyPacketsBothWaysInOrder) { run_quic(packets_flow_both_ways()); }

asio::awaitable<void> large_packet_echo() {
  auto listener = bind_listener(co_await asio::this_coro::executor, 32 << 20);
  auto pair = co_await connect_pair(*listener, 32 << 20);
  if (!pair) co_return;
  const Packet big = make_packet(5, 100, bulk_size(16u, 4u) << 20);
  EXPECT_TRUE(co_await pair->client->write_packet(big));
  auto received = co_await pair->server->read_packet();
  if (!received) {
    ADD_FAILURE() << received.error().to_string();
    co_return;
  }
  EXPECT_TRUE(*received == big);
  EXPECT_TRUE(co_await pair->server->write_packet(std::move(*received)));
  auto echoed = co_await pair->client->read_packet();
  EXPECT_TRUE(echoed && *echoed == big);
}

TEST(QuicConnection, PacketLargerThanTheStreamWindowBothWays) { run_quic(large_packet_echo(), 60s); }

// Bytes of the heap in use.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Once a 60 MiB packet (12 MiB under the sanitizers) has been read and dropped, neither end
// holds the room it needed.
asio::awaitable<void> large_packet_room_released() {
  const std::uint32_t large_body = (bulk_size(60u, 12u) << 20) - 56;
  auto listener = bind_listener(co_await asio::this_coro::executor, 64 << 20);
  auto pair = co_await connect_pair(*listener, 64 << 20);
  if (!pair) co_return;
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 4, 4)));
  EXPECT_TRUE(co_await pair->server->read_packet());
  const std::size_t before = heap_in_use();
  {
    EXPECT_TRUE(co_await pair->client->write_packet(make_packet(2, 16, large_body)));
    auto received = co_await pair->server->read_packet();
    CO_ASSERT_TRUE(received && received->body.size() == large_body);
  }
  // A reply and a pause let the acknowledgements of the large packet reach the client.
  EXPECT_TRUE(co_await pair->server->write_packet(make_packet(3, 4, 4)));
  EXPECT_TRUE(co_await pair->client->read_packet());
  co_await sleep_for(200ms);
  const std::size_t after = heap_in_use();
  EXPECT_LT(after, before + (4u << 20)) << "in use before " << before << ", after " << after;
}

TEST(QuicConnection, LargePacketRoomIsReleasedOnceRead) { run_quic(large_packet_room_released(), 60s); }

asio::awaitable<void> size_limit_boundary() {
  // Every packet here has 10 metadata bytes; the limit allows a 100-byte body.
  constexpr std::uint64_t max = 40 + 10 + 100;
  auto listener = bind_listener(co_await asio::this_coro::executor, max);
  auto pair = co_await connect_pair(*listener, max);
  if (!pair) co_return;

  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 10, 100)));
  auto exact = co_await pair->server->read_packet();
  EXPECT_TRUE(exact && *exact == make_packet(1, 10, 100));

  // One byte more is refused before anything is sent: the next packet is what arrives.
  auto refused = co_await pair->client->write_packet(make_packet(2, 10, 101));
  EXPECT_EQ(refused, RuntimeStatus(unexpected(RuntimeError(RuntimeError::FrameTooLarge{max + 1, max}))));
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(3, 10, 0)));
  auto next = co_await pair->server->read_packet();
  EXPECT_TRUE(next && *next == make_packet(3, 10, 0));
  auto server_refused = co_await pair->server->write_packet(make_packet(4, 10, 101));
  EXPECT_FALSE(server_refused);

  // On reading, the header alone decides: the body never comes.
  const ByteVector oversized = wire(make_packet(6, 10, 101));
  co_await write_raw(*pair->client, ByteVector(oversized.begin(), oversized.begin() + 40));
  auto too_large = co_await within(pair->server->read_packet(), 5s);
  CO_ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), RuntimeError(RuntimeError::FrameTooLarge{max + 1, max}));
}

TEST(QuicConnection, SizeLimitIsInclusiveAndCheckedFromTheHeader) { run_quic(size_limit_boundary()); }

asio::awaitable<void> batch_write() {
  constexpr std::uint64_t max = 40 + 10 + 100;
  auto listener = bind_listener(co_await asio::this_coro::executor, max);
  auto pair = co_await connect_pair(*listener, max);
  if (!pair) co_return;

  // A whole batch arrives packet by packet, in order.
  std::vector<Packet> batch{make_packet(1, 10, 100), make_packet(2, 0, 0), make_packet(3, 10, 7)};
  const std::vector<Packet> sent = batch;
  std::size_t written = 99;
  EXPECT_TRUE(co_await pair->client->write_packets(batch, written));
  EXPECT_EQ(written, 3u);
  for (const Packet& expected : sent) {
    auto received = co_await pair->server->read_packet();
    EXPECT_TRUE(received && *received == expected);
  }

  // A packet over the limit fails with the size and stops the batch there: those before it
  // are written, those after it are not.
  batch = {make_packet(4, 10, 1), make_packet(5, 10, 101), make_packet(6, 10, 2)};
  auto refused = co_await pair->client->write_packets(batch, written);
  EXPECT_EQ(refused, RuntimeStatus(unexpected(RuntimeError(RuntimeError::FrameTooLarge{max + 1, max}))));
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(7, 10, 3)));
  auto before = co_await pair->server->read_packet();
  EXPECT_TRUE(before && *before == make_packet(4, 10, 1));
  auto next = co_await pair->server->read_packet();
  EXPECT_TRUE(next && *next == make_packet(7, 10, 3));
}

TEST(QuicConnection, BatchWriteKeepsOrderAndStopsAtAnOversizedPacket) { run_quic(batch_write()); }

asio::awaitable<void> two_packets_in_one_write() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  const Packet first = make_packet(1, 3, 20), second = make_packet(2, 0, 7);
  ByteVector both = wire(first);
  const ByteVector tail = wire(second);
  both.insert(both.end(), tail.begin(), tail.end());
  co_await write_raw(*pair->client, std::move(both));

  auto a = co_await pair->server->read_packet();
  EXPECT_TRUE(a && *a == first);
  // The second packet is buffered whole, yet try_read_packet never hands out packets.
  auto none = pair->server->try_read_packet();
  EXPECT_TRUE(none && !none->has_value());
  auto b = co_await pair->server->read_packet();
  EXPECT_TRUE(b && *b == second);
}

TEST(QuicConnection, TwoPacketsArrivingTogetherComeBackOneByOne) { run_quic(two_packets_in_one_write()); }

// A write at once is taken only on the endpoint's strand: a reader resumed there by the packet it
// waited for answers inside that step. Anywhere else it takes nothing and leaves the packet whole,
// a large body included, for the ordinary write.
asio::awaitable<void> write_at_once() {
  auto listener = bind_listener(co_await asio::this_coro::executor, 1 << 20);
  auto pair = co_await connect_pair(*listener, 1 << 20);
  if (!pair) co_return;
  Packet big = make_packet(1, 10, 70000);
  const Packet copy = big;
  EXPECT_FALSE(pair->client->try_write_now(big));  // no stream yet
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 0, 5)));
  EXPECT_TRUE(co_await pair->server->read_packet());
  EXPECT_FALSE(pair->client->try_write_now(big));  // off the strand
  EXPECT_TRUE(big == copy);

  std::optional<bool> taken;
  auto answer = [&]() -> asio::awaitable<void> {
    auto request = co_await pair->server->read_packet();
    if (!request) co_return;
    Packet reply = make_packet(2, 3, 40);
    taken = pair->server->try_write_now(reply);
  };
  asio::co_spawn(co_await asio::this_coro::executor, answer(), asio::detached);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // the answerer waits
  EXPECT_TRUE(co_await pair->client->write_packet(std::move(big)));
  auto reply = co_await pair->client->read_packet();
  EXPECT_TRUE(reply && *reply == make_packet(2, 3, 40));
  EXPECT_EQ(taken, std::optional<bool>(true));
}

TEST(QuicConnection, WriteAtOnceOnlyOnTheEndpointsStrand) { run_quic(write_at_once()); }

asio::awaitable<void> finish_after_packet() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 4, 4)));
  EXPECT_TRUE(co_await within(pair->client->close(), 5s));
  auto packet = co_await pair->server->read_packet();
  EXPECT_TRUE(packet && *packet == make_packet(1, 4, 4));
  auto end = co_await pair->server->read_packet();
  CO_ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), stream_closed_error());
  EXPECT_EQ(end.error().to_string(), "transport I/O failed: stream closed before a complete LORQ packet");

  // The client's send half is finished: a later write is refused by the QUIC layer.
  auto late = co_await pair->client->write_packet(make_packet(2, 0, 0));
  CO_ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<RuntimeError::Io>());
}

TEST(QuicConnection, PeerFinishingAfterAPacketEndsTheStreamAfterIt) { run_quic(finish_after_packet()); }

asio::awaitable<void> close_without_stream() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  EXPECT_TRUE(co_await within(pair->client->close(), 1s));
  // Nothing reached the server: its read still waits for a stream when abandoned.
  auto waiting = co_await within(pair->server->read_packet(), 200ms);
  CO_ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), read_abandoned_error());
  // The connection itself stays usable.
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(7, 1, 1)));
  auto packet = co_await within(pair->server->read_packet(), 5s);
  EXPECT_TRUE(packet && *packet == make_packet(7, 1, 1));
}

TEST(QuicConnection, CloseBeforeAnyStreamSendsNothing) { run_quic(close_without_stream()); }

asio::awaitable<void> abandoned_read_mid_packet() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  const Packet packet = make_packet(9, 30, 3000);
  const ByteVector bytes = wire(packet);
  co_await write_raw(*pair->client, ByteVector(bytes.begin(), bytes.begin() + 1500));
  // Let the first half arrive, then abandon the read that waits for the rest.
  auto first = co_await within(pair->server->read_packet(), 300ms);
  CO_ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), read_abandoned_error());
  co_await write_raw(*pair->client, ByteVector(bytes.begin() + 1500, bytes.end()));
  auto whole = co_await within(pair->server->read_packet(), 5s);
  EXPECT_TRUE(whole && *whole == packet);
}

TEST(QuicConnection, AbandonedReadLosesNoByte) { run_quic(abandoned_read_mid_packet()); }

asio::awaitable<void> server_waits_for_client_stream() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  // The server learns of the stream only from the client's first bytes.
  auto early_write = co_await within(pair->server->write_packet(make_packet(1, 0, 1)), 200ms);
  CO_ASSERT_FALSE(early_write);
  EXPECT_EQ(early_write.error().get<RuntimeError::Io>()->error.kind, IoErrorKind::Interrupted);
  auto early_read = co_await within(pair->server->read_packet(), 200ms);
  CO_ASSERT_FALSE(early_read);
  EXPECT_EQ(early_read.error(), read_abandoned_error());

  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(2, 0, 2)));
  auto request = co_await within(pair->server->read_packet(), 5s);
  EXPECT_TRUE(request && *request == make_packet(2, 0, 2));
  EXPECT_TRUE(co_await pair->server->write_packet(make_packet(3, 0, 3)));
  auto reply = co_await within(pair->client->read_packet(), 5s);
  EXPECT_TRUE(reply && *reply == make_packet(3, 0, 3));
}

TEST(QuicConnection, ServerOperationsWaitForTheClientsFirstPacket) { run_quic(server_waits_for_client_stream()); }

asio::awaitable<void> drop_closes_the_peer() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 0, 0)));
  auto packet = co_await pair->server->read_packet();
  EXPECT_TRUE(packet);
  pair->client.reset();
  // The dropped client finishes its stream first, then its application CONNECTION_CLOSE ends
  // the connection long before any idle time-out.
  auto ended = co_await within(pair->server->read_packet(), 5s);
  CO_ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), stream_closed_error());
  RuntimeStatus written;
  for (int i = 0; i < 500 && written; ++i) {
    written = co_await pair->server->write_packet(make_packet(2, 0, 0));
    if (written) co_await sleep_for(10ms);
  }
  CO_ASSERT_FALSE(written);
  const auto* io = written.error().get<RuntimeError::Io>();
  CO_ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.message, "QUIC connection closed by the peer with application error code 0");
}

TEST(QuicConnection, DroppingAConnectionClosesItForThePeer) { run_quic(drop_closes_the_peer()); }

}  // namespace

namespace {

// Client and server coroutines on a two-thread pool without strands of their own, as the C
// API runs them: the endpoints' strands alone keep the QUIC state consistent.
asio::awaitable<void> echo_client(QuicConnection& client, int count) {
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(co_await client.write_packet(make_packet(i, 4, 64 + i)));
    auto reply = co_await client.read_packet();
    EXPECT_TRUE(reply && *reply == make_packet(i, 4, 64 + i));
    if (!reply) co_return;
  }
  EXPECT_TRUE(co_await client.close());
}

asio::awaitable<void> echo_server(TransportConnection& server) {
  for (;;) {
    auto packet = co_await server.read_packet();
    if (!packet) co_return;
    if (!co_await server.write_packet(std::move(*packet))) co_return;
  }
}

TEST(QuicConnection, WorksFromATwoThreadPool) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  auto listener = bind_listener(io.get_executor());
  auto pair = asio::co_spawn(io, connect_pair(*listener), asio::use_future).get();
  ASSERT_TRUE(pair);
  auto server_done = asio::co_spawn(io, echo_server(*pair->server), asio::use_future);
  auto client_done = asio::co_spawn(io, echo_client(*pair->client, 500), asio::use_future);
  EXPECT_EQ(client_done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(server_done.wait_for(20s), std::future_status::ready);  // the client's finish ends it
  pair.reset();
  listener.reset();
  work.reset();
  a.join();
  b.join();
}

}  // namespace
