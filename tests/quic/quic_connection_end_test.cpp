// How QUIC connections end: a dropped connection delivers what was written to it, finishes its
// stream and acknowledges the peer's end before it closes, within a bounded linger.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "quic/quic_support.h"

namespace {

using namespace lorq;
using namespace lorq::test;

constexpr std::size_t answer_packets = 8;
// 8 packets: about 8 MiB, 2 MiB under the sanitizers (the linger's bound is 3 s).
constexpr std::size_t answer_body = (bulk_size<std::size_t>(1024, 256) << 10) - 64;

QuicConnection& as_quic(TransportConnection& connection) { return dynamic_cast<QuicConnection&>(connection); }

// Waits until the process holds `count` QUIC connections or `limit` passes; the time it took.
asio::awaitable<std::chrono::milliseconds> until_live_count(std::size_t count, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (quic::live_connection_count() != count && std::chrono::steady_clock::now() - start < limit)
    co_await sleep_for(5ms);
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The client writes its request and finishes at once; the server answers with about 8 MiB and
// drops its connection and listener as soon as the last write is queued.
asio::awaitable<void> read_answer(std::unique_ptr<QuicConnection> client) {
  for (std::size_t i = 0; i < answer_packets; ++i) {
    auto packet = co_await within(client->read_packet(), 10s);
    if (!packet) {
      ADD_FAILURE() << "answer packet " << i << ": " << packet.error().to_string();
      co_return;
    }
    EXPECT_TRUE(*packet == make_packet(static_cast<std::uint32_t>(i), 8, answer_body)) << "answer packet " << i;
  }
  // The server finished its stream after the last byte: a clean end, not a lost connection.
  auto end = co_await within(client->read_packet(), 5s);
  CO_ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), stream_closed_error()) << end.error().to_string();
}

asio::awaitable<void> answer_and_drop(std::unique_ptr<TransportConnection> server,
                                      std::unique_ptr<QuicListener> listener) {
  auto request = co_await server->read_packet();
  EXPECT_TRUE(request && *request == make_packet(1, 4, 100));
  for (std::size_t i = 0; i < answer_packets; ++i) {
    auto written = co_await server->write_packet(make_packet(static_cast<std::uint32_t>(i), 8, answer_body));
    EXPECT_TRUE(written) << written.error().to_string();
  }
  server.reset();
  listener.reset();
}

asio::awaitable<void> dropped_server_delivers_its_answer() {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t before = quic::live_connection_count();
  auto listener = bind_listener(executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 4, 100)));
  EXPECT_TRUE(co_await within(pair->client->close(), 5s));
  auto [order, reader_error, server_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_answer(std::move(pair->client)), asio::experimental::deferred),
          asio::co_spawn(executor, answer_and_drop(std::move(pair->server), std::move(listener)),
                         asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (reader_error) std::rethrow_exception(reader_error);
  if (server_error) std::rethrow_exception(server_error);
  const auto took = co_await until_live_count(before, 5s);
  EXPECT_EQ(quic::live_connection_count(), before) << "after " << took.count() << " ms";
}

TEST(QuicConnectionEnd, DroppedServerDeliversEveryByteThenEndsTheStream) {
  for (int run = 0; run < 3; ++run) run_quic(dropped_server_delivers_its_answer(), 60s);
}

// The server finishes after the client's end and waits for its own end to be acknowledged; the
// client drops its connection as soon as it has read that end. The client must acknowledge the
// server's end before its CONNECTION_CLOSE, or the server's finish fails.
asio::awaitable<void> client_drop_acknowledges_the_servers_end() {
  auto executor = co_await asio::this_coro::executor;
  auto listener = bind_listener(executor);
  auto pair = co_await connect_pair(*listener);
  if (!pair) co_return;
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 0, 10)));
  EXPECT_TRUE(co_await within(pair->client->close(), 5s));
  auto request = co_await pair->server->read_packet();
  EXPECT_TRUE(request);
  auto end = co_await pair->server->read_packet();
  EXPECT_FALSE(end);
  EXPECT_TRUE(co_await pair->server->write_packet(make_packet(2, 0, 64 * 1024)));
  // Once the answer is acknowledged, the server's end travels alone, and its acknowledgement
  // may wait for the delayed-ACK timer.
  co_await sleep_for(20ms);

  auto client = std::move(pair->client);
  auto reader = [](std::unique_ptr<QuicConnection> client) -> asio::awaitable<void> {
    auto answer = co_await client->read_packet();
    EXPECT_TRUE(answer && *answer == make_packet(2, 0, 64 * 1024));
    auto server_end = co_await client->read_packet();
    EXPECT_FALSE(server_end);
    // Dropped here, the moment the server's end has been read.
  };
  auto [order, reader_error, finish_error, delivered] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, reader(std::move(client)), asio::experimental::deferred),
          asio::co_spawn(executor, within(as_quic(*pair->server).link().finish(), 5s), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (reader_error) std::rethrow_exception(reader_error);
  if (finish_error) std::rethrow_exception(finish_error);
  EXPECT_TRUE(delivered) << "the server's finish ended with the connection";
}

TEST(QuicConnectionEnd, ClientDropAcknowledgesTheServersEndBeforeClosing) {
  for (int run = 0; run < 10; ++run) run_quic(client_drop_acknowledges_the_servers_end());
}

// The server's endpoint runs on a context that stops, so the peer vanishes without a word: the
// dropped client cannot deliver its last bytes and gives up within its bound.
TEST(QuicConnectionEnd, LingerWithAVanishedPeerEndsWithinItsBound) {
  asio::io_context server_io;
  auto server_work = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });
  auto listener = bind_listener(server_io.get_executor());
  std::unique_ptr<TransportConnection> server;
  const std::size_t before = quic::live_connection_count();
  run_quic([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(*listener);
    if (!pair) co_return;
    EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 0, 10)));
    auto first = co_await pair->server->read_packet();
    EXPECT_TRUE(first);
    server = std::move(pair->server);
    server_io.stop();
    server_thread.join();

    EXPECT_TRUE(co_await pair->client->write_packet(make_packet(2, 0, 100000)));
    pair->client.reset();
    co_await sleep_for(200ms);
    EXPECT_EQ(quic::live_connection_count(), before + 2) << "the client should still be lingering";
    const auto took = co_await until_live_count(before + 1, 6s);
    EXPECT_EQ(quic::live_connection_count(), before + 1) << "the client's linger did not end";
    EXPECT_LT(took, 4s);
  }(), 20s);
  if (server_thread.joinable()) {
    server_io.stop();
    server_thread.join();
  }
  server.reset();
  listener.reset();
  server_work.reset();
  server_io.restart();
  server_io.run_for(100ms);
}

// The owner of a context that closes its endpoints as soon as they have delivered what they owe
// loses no byte, whether the sending connection is still held or was dropped and lingers.
asio::awaitable<bool> answer_then_close_once_delivered(std::unique_ptr<TransportConnection> server, bool drop,
                                                       std::shared_ptr<std::atomic<bool>> delivered) {
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  for (std::size_t i = 0; i < answer_packets; ++i) {
    auto written = co_await server->write_packet(make_packet(static_cast<std::uint32_t>(i), 8, answer_body));
    if (!written) {
      ADD_FAILURE() << "answer packet " << i << ": " << written.error().to_string();
      co_return false;
    }
  }
  // Much of the answer is still queued or in flight here.
  if (drop) server.reset();
  quic::when_delivered(context, [&context, delivered] {
    delivered->store(true);
    quic::close_endpoints(context);
  });
  // A held connection stays held until the endpoints have closed.
  while (!delivered->load()) co_await sleep_for(5ms);
  co_return true;
}

asio::awaitable<bool> read_whole_answer(QuicConnection& client) {
  for (std::size_t i = 0; i < answer_packets; ++i) {
    auto packet = co_await within(client.read_packet(), 10s);
    if (!packet) {
      ADD_FAILURE() << "answer packet " << i << ": " << packet.error().to_string();
      co_return false;
    }
    EXPECT_TRUE(*packet == make_packet(static_cast<std::uint32_t>(i), 8, answer_body)) << "answer packet " << i;
  }
  co_return true;
}

asio::awaitable<void> close_once_delivered(bool drop) {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  auto pair = co_await connect_pair(*listener);
  CO_ASSERT_TRUE(pair);
  EXPECT_TRUE(co_await pair->client->write_packet(make_packet(1, 4, 100)));
  auto request = co_await pair->server->read_packet();
  CO_ASSERT_TRUE(request);
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  auto [answered, whole] = co_await both(answer_then_close_once_delivered(std::move(pair->server), drop, delivered),
                                         read_whole_answer(*pair->client));
  EXPECT_TRUE(answered);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(delivered->load());
  // Nothing follows: the connection has ended.
  EXPECT_FALSE(co_await within(pair->client->read_packet(), 10s));
}

TEST(QuicConnectionEnd, EndpointsClosedOnceDeliveredLoseNoByte) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped server" : "held server");
    run_quic(close_once_delivered(drop), 60s);
  }
}

// Many connections, each with a packet under way, dropped on both sides at once: every one ends
// and lets go of its state.
asio::awaitable<void> many_dropped_at_once() {
  const std::size_t before = quic::live_connection_count();
  auto listener = bind_listener(co_await asio::this_coro::executor);
  constexpr int count = 40;
  std::vector<ConnectedPair> pairs;
  for (int i = 0; i < count; ++i) {
    auto pair = co_await connect_pair(*listener);
    CO_ASSERT_TRUE(pair);
    EXPECT_TRUE(co_await pair->client->write_packet(make_packet(i, 0, 1000)));
    pairs.push_back(std::move(*pair));
  }
  for (auto& pair : pairs) {
    auto packet = co_await pair.server->read_packet();
    EXPECT_TRUE(packet);
    EXPECT_TRUE(co_await pair.server->write_packet(make_packet(1, 0, 50000)));
    EXPECT_TRUE(co_await pair.client->write_packet(make_packet(2, 0, 50000)));
  }
  EXPECT_EQ(quic::live_connection_count(), before + 2 * count);
  pairs.clear();
  listener.reset();
  const auto took = co_await until_live_count(before, 5s);
  EXPECT_EQ(quic::live_connection_count(), before) << "after " << took.count() << " ms";
}

TEST(QuicConnectionEnd, ManyConnectionsDroppedAtOnceAllEnd) { run_quic(many_dropped_at_once(), 30s); }

}  // namespace
