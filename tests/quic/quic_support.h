// Helpers of the QUIC suites: a bounded run of one test coroutine, an abandoning time-out, and a
// listener with a fresh certificate on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "lorq-transport-quic/quic.h"
#include "support/bulk_size.h"
#include "support/test_certificates.h"

namespace lorq::test {

using namespace std::chrono_literals;

inline SocketAddress loopback(std::uint16_t port = 0) {
  return SocketAddress{asio::ip::make_address("127.0.0.1"), port};
}
inline SocketAddress any_v4() { return SocketAddress{asio::ip::make_address("0.0.0.0"), 0}; }

// Runs `task` on a fresh io_context for at most `limit`; a task still running then fails the
// test. Afterwards the context runs until the connections made meanwhile and closing in the
// background (a dropped Link lingers until its peer has everything) have ended, for up to 10 s
// or until it runs out of work, and then briefly so that closes posted by destructors go out:
// a context destroyed under a live connection leaves the tasks that wait on it parked, holding
// the connection and its endpoint for good.
inline void run_quic(asio::awaitable<void> task, std::chrono::milliseconds limit = step_limit) {
  asio::io_context io;
  const std::size_t connections_before = quic::live_connection_count();
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  io.restart();
  const auto drain_deadline = std::chrono::steady_clock::now() + 10s;
  while (quic::live_connection_count() > connections_before && std::chrono::steady_clock::now() < drain_deadline)
    if (io.run_one_for(10ms) == 0 && io.stopped()) break;
  io.restart();
  io.run_for(20ms);
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(done) << "the test coroutine did not finish in time";
}

// Runs two tasks side by side on this executor until both have ended: their results, or the
// exception either ended with.
template <class A, class B>
asio::awaitable<std::pair<A, B>> both(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_error, a_result, b_error, b_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(a), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (a_error) std::rethrow_exception(a_error);
  if (b_error) std::rethrow_exception(b_error);
  co_return std::pair<A, B>(std::move(a_result), std::move(b_result));
}

// Runs `op` until it completes or `timer` expires or is cancelled; then `op` is abandoned through
// its cancellation slot and its own result (often the abandoned error) is returned.
template <class T>
asio::awaitable<T> until_timer(asio::awaitable<T> op, asio::steady_timer& timer) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, op_error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(result);
}

// Runs `op` until it completes or `timeout` passes, as until_timer does.
template <class T>
asio::awaitable<T> within(asio::awaitable<T> op, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_return co_await until_timer(std::move(op), timer);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One server certificate, shared by the tests of a program.
inline const TestCertificate& server_certificate() {
  static const TestCertificate cert = make_test_certificate("localhost", "127.0.0.1");
  return cert;
}

inline QuicClientConfig client_config(std::string name = "localhost",
                                      const ByteVector& trusted = server_certificate().certificate_der) {
  return QuicClientConfig(std::move(name), trusted, any_v4());
}

inline std::unique_ptr<QuicListener> bind_listener(asio::any_io_executor executor, std::uint64_t max = 1 << 20) {
  auto listener = QuicListener::bind(
      std::move(executor),
      QuicServerConfig(server_certificate().certificate_der, server_certificate().private_key_pkcs8_der, loopback()),
      max);
  if (!listener) ADD_FAILURE() << listener.error().to_string();
  return listener ? std::move(*listener) : nullptr;
}

inline Packet make_packet(std::uint32_t session, std::size_t meta, std::size_t body) {
  ByteVector m(meta), b(body);
  for (std::size_t i = 0; i < meta; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + session);
  for (std::size_t i = 0; i < body; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + session);
  return *packet_build(PacketHeader::make(MessageType::FrameSubmit, session, 3), std::move(m), std::move(b));
}

}  // namespace lorq::test

namespace lorq::test {

struct ConnectedPair {
  std::unique_ptr<QuicConnection> client;
  std::unique_ptr<TransportConnection> server;
};

// Connects a client to `listener` and accepts it; empty (with a test failure) when either fails.
inline asio::awaitable<std::optional<ConnectedPair>> connect_pair(QuicListener& listener,
                                                                  std::uint64_t client_max = 1 << 20) {
  auto executor = co_await asio::this_coro::executor;
  const auto port = listener.local_addr()->port;
  auto [order, client_error, client, server_error, server] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, QuicConnection::connect(client_config(), loopback(port), client_max),
                         asio::experimental::deferred),
          asio::co_spawn(executor, listener.accept(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (client_error) std::rethrow_exception(client_error);
  if (server_error) std::rethrow_exception(server_error);
  if (!client) ADD_FAILURE() << "connect: " << client.error().to_string();
  if (!server) ADD_FAILURE() << "accept: " << server.error().to_string();
  if (!client || !server) co_return std::nullopt;
  co_return ConnectedPair{std::move(*client), std::move(*server)};
}

}  // namespace lorq::test

// ASSERT_* returns from the function, which a coroutine cannot: these end the coroutine.
#define CO_ASSERT_TRUE(condition)                          \
  do {                                                     \
    if (!(condition)) {                                    \
      ADD_FAILURE() << "expected true: " #condition;       \
      co_return;                                           \
    }                                                      \
  } while (0)
#define CO_ASSERT_FALSE(condition)                         \
  do {                                                     \
    if (condition) {                                       \
      ADD_FAILURE() << "expected false: " #condition;      \
      co_return;                                           \
    }                                                      \
  } while (0)
#define CO_ASSERT_NE(a, b)                                 \
  do {                                                     \
    if ((a) == (b)) {                                      \
      ADD_FAILURE() << "expected " #a " != " #b;           \
      co_return;                                           \
    }                                                      \
  } while (0)
