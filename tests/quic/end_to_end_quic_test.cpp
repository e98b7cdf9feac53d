// The client and the server of the runtime over real QUIC on 127.0.0.1: the server accepts
// through its accept loop over a QUIC listener, the client connects with QuicConnection.
#include "quic_support.h"

#include "lorq-runtime/server/accept.h"
#include "support/end_to_end.h"

namespace {

using namespace lorq;
using namespace lorq::test;

// Runs a server coroutine and a client coroutine side by side on one executor and compares what
// the two ends saw. In each test the server is bound first, because the client needs the port read
// back from it; a parallel group then starts both coroutines and waits for both to end. Errors
// mostly travel back as values, as texts or a status, so the test body judges them once neither
// coroutine is running. The first test streams on two sessions of one connection, the second
// leaves a connection silent, and the third moves bulk data both ways.
struct ClientOutcome {
  std::vector<std::uint32_t> session_ids;
  std::vector<Streamed> streamed;  // per session, in open order
  std::vector<std::string> failures;
};

// The ids are in accept order and served[i] belongs to session_ids[i], so the test can match both
// with the client's vectors by index. After a failed accept, served stays empty.
struct ServerOutcome {
  std::vector<std::uint32_t> session_ids;
  std::vector<Served> served;
  std::vector<std::string> failures;
};

// Accepts `count` sessions, then serves them all at once until their clients close them.
asio::awaitable<ServerOutcome> run_server(std::shared_ptr<ServerRuntime> runtime, int count, int partials) {
  ServerOutcome outcome;
  std::vector<std::shared_ptr<ServerSession>> sessions;
  for (int i = 0; i < count; ++i) {
    auto session = co_await ServerRuntime::accept(runtime);
    if (!session) {
      outcome.failures.push_back("accept: " + session.error().to_string());
      co_return outcome;
    }
    outcome.session_ids.push_back((*session)->session_id());
    sessions.push_back(*session);
  }
  auto executor = co_await asio::this_coro::executor;
  // The two sessions have to be served side by side. The client closes neither before it has
  // streamed on both, so a server that finished sessions[0] before turning to sessions[1] would
  // wait for a close that cannot come.
  auto [order, e0, first, e1, second] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, serve_session(sessions[0], partials), asio::experimental::deferred),
          asio::co_spawn(executor, serve_session(sessions[1], partials), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (e0 || e1) lorq::fatal("server loop raised an exception");
  outcome.served = {std::move(first), std::move(second)};
  co_return outcome;
}

// Opens two sessions on one connection, streams one operation on each, and closes both.
asio::awaitable<ClientOutcome> run_client(std::uint16_t port) {
  ClientOutcome outcome;
  auto transport = co_await QuicConnection::connect(client_config(), loopback(port), 1 << 20);
  if (!transport) {
    outcome.failures.push_back("connect: " + transport.error().to_string());
    co_return outcome;
  }
  // Its sessions write under the connection's hold on its flush.
  const WriteHomePtr transport_home = (*transport)->write_home();
  EXPECT_TRUE(transport_home && transport_home->outer && transport_home->hold);
  // Moves the transport away, which is why its write home was fetched above; the sessions opened
  // below are compared with it.
  auto connection = ClientConnection::connect(std::move(*transport));
  std::vector<ClientSession> sessions;
  for (int i = 0; i < 2; ++i) {
    auto session = co_await ClientConnection::open_session(connection, e2e_options());
    if (!session) {
      outcome.failures.push_back("open: " + session.error().to_string());
      co_return outcome;
    }
    outcome.session_ids.push_back(session->session_id());
    const WriteHomePtr& home = session->write_home();
    // Both sessions must share the outer and hold of the one connection, not get their own.
    EXPECT_TRUE(home && transport_home && home->outer == transport_home->outer && home->hold == transport_home->hold);
    sessions.push_back(std::move(*session));
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Session 0 sends 1000 bytes starting 0, 7, 14 and session 1 sends 2000 starting 1, 8, 15;
    // values wrap at 256, so byte 37 of session 0 is 259 - 256 = 3. Different lengths and contents
    // expose data that lands on the wrong session. The test rebuilds the same pattern for its
    // expectations, so the two places must change together.
    ByteVector payload(1000 + 1000 * i);
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<std::uint8_t>(b * 7 + i);
    auto streamed = co_await submit_and_collect(sessions[i], 1, 1, payload);
    if (!streamed) {
      outcome.failures.push_back("stream: " + streamed.error().to_string());
      co_return outcome;
    }
    outcome.streamed.push_back(std::move(*streamed));
  }
  // Closing waits until both streams are done, and a failed close is noted without skipping the
  // next session's close.
  for (auto& session : sessions) {
    auto closed = co_await session.close();
    if (!closed) outcome.failures.push_back("close: " + closed.error().to_string());
  }
  co_return outcome;
}

// Accepts one session and serves it with `partials` partial results per frame.
asio::awaitable<Served> accept_and_serve(std::shared_ptr<ServerRuntime> runtime, int partials) {
  auto session = co_await ServerRuntime::accept(runtime);
  if (!session) {
    Served failed;
    // A failed accept is reported through the same status as a failed serve, so callers check one
    // field for both.
    failed.status = unexpected(std::move(session).error());
    co_return failed;
  }
  co_return co_await serve_session(*session, partials);
}

TEST(EndToEndQuic, TwoSessionsStreamPartialResultsAndResultsThenClose) {
  run_quic([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = bind_listener(executor);
    CO_ASSERT_TRUE(listener != nullptr);
    auto runtime = ServerRuntime::bind(std::move(listener), ServerConfig{});
    CO_ASSERT_TRUE(runtime->local_addr().has_value());
    const std::uint16_t port = runtime->local_addr()->port;

    // The results come in the order the operations were given, server first, whichever ends first;
    // the order array holds the sequence of completion.
    auto [order, server_error, server, client_error, client] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, run_server(runtime, 2, 3), asio::experimental::deferred),
            asio::co_spawn(executor, run_client(port), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    CO_ASSERT_FALSE(server_error || client_error);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(client.failures.empty()) << client.failures.front();
    EXPECT_TRUE(server.failures.empty()) << server.failures.front();
    // Either coroutine may have returned early with fewer entries, so this stops the test before
    // the indexing below.
    CO_ASSERT_TRUE(client.streamed.size() == 2 && server.served.size() == 2);

    // Compares the vectors in order: the server must have accepted the sessions in the order the
    // client opened them.
    EXPECT_EQ(client.session_ids, server.session_ids);
    EXPECT_NE(client.session_ids[0], client.session_ids[1]);
    for (std::size_t i = 0; i < 2; ++i) {
      ByteVector payload(1000 + 1000 * i);
      for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<std::uint8_t>(b * 7 + i);
      const auto& streamed = client.streamed[i];
      // Must match the 3 partials passed to run_server above.
      CO_ASSERT_TRUE(streamed.partials.size() == 3u);
      for (std::uint8_t k = 0; k < 3; ++k) EXPECT_EQ(streamed.partials[k], partial_body(payload, k));
      EXPECT_EQ(streamed.result, result_body(payload));
      EXPECT_TRUE(server.served[i].status) << server.served[i].status.error().to_string();
      // Both sessions used the number 1, so this also shows that one session's submission does not
      // show up in the other's record.
      EXPECT_EQ(server.served[i].submitted, (std::vector<std::uint64_t>{1}));
    }
    EXPECT_EQ(runtime->registry()->size(), 0u);
  }());
}

// With a short idle time-out: a connection that holds an open session outlives several
// time-outs of silence and still completes a round trip; once its last session is closed, the
// silent connection lapses and the next open learns of it.
constexpr std::chrono::milliseconds idle = 300ms;

TEST(EndToEndQuic, OpenSessionKeepsASilentConnectionUpAndItLapsesWithoutOne) {
  run_quic([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = bind_listener(executor);
    CO_ASSERT_TRUE(listener != nullptr);
    auto runtime = ServerRuntime::bind(std::move(listener), ServerConfig{});
    const std::uint16_t port = runtime->local_addr()->port;

    // The port is a parameter and not a capture, so it is kept in the coroutine's own frame and
    // does not depend on the lambda object.
    auto client = [](std::uint16_t port) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> failures;
      QuicClientConfig config = client_config();
      // Set on the client alone. That is enough to shorten the time-out, since QUIC goes by the
      // lower of the two ends' values.
      config.idle_timeout = idle;
      auto transport = co_await QuicConnection::connect(config, loopback(port), 1 << 20);
      if (!transport) co_return std::vector<std::string>{"connect: " + transport.error().to_string()};
      // Its sessions write under the connection's hold on its flush.
  const WriteHomePtr transport_home = (*transport)->write_home();
  EXPECT_TRUE(transport_home && transport_home->outer && transport_home->hold);
  auto connection = ClientConnection::connect(std::move(*transport));
      auto session = co_await ClientConnection::open_session(connection, e2e_options());
      if (!session) co_return std::vector<std::string>{"open: " + session.error().to_string()};
      // 4 * 300 ms = 1.2 s in which the test sends nothing while the session is open. The round
      // trip that follows works only if the connection was kept up meanwhile.
      co_await sleep_for(4 * idle);
      auto streamed = co_await submit_and_collect(*session, 1, 1, ByteVector(100, 7));
      if (!streamed) failures.push_back("after silence: " + streamed.error().to_string());
      if (auto closed = co_await session->close(); !closed) failures.push_back("close: " + closed.error().to_string());
      // The same 1.2 s of silence, now with the only session closed, so the connection has to
      // lapse.
      co_await sleep_for(4 * idle);
      // Here success is the failure. The error must also contain the exact idle time-out text
      // searched for below, so that a connection lost for another reason does not pass; rewording
      // that error breaks this test.
      auto late = co_await ClientConnection::open_session(connection, e2e_options());
      if (late) {
        failures.push_back("a silent connection without sessions stayed up");
      } else if (late.error().to_string().find("QUIC connection idle time-out") == std::string::npos) {
        failures.push_back("late open: " + late.error().to_string());
      }
      co_return failures;
    };
    // The server coroutine is done once the session closes, while the client still has its second
    // silence to sit through; wait_for_all keeps the test going until both have ended.
    auto [order, server_error, served, client_error, failures] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, accept_and_serve(runtime, 1), asio::experimental::deferred),
            asio::co_spawn(executor, client(port), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    CO_ASSERT_FALSE(server_error || client_error);
    for (const auto& failure : failures) ADD_FAILURE() << failure;
    EXPECT_TRUE(served.status) << served.status.error().to_string();
    EXPECT_EQ(served.submitted, (std::vector<std::uint64_t>{1}));
  }());
}

// 1 MiB frames answered by 1 MiB results, 16 in flight on one session: each end writes more than
// the send buffer and the flow-control windows hold while the other end writes too.
TEST(EndToEndQuic, BothEndsWriteMoreThanTheWindowsHold) {
  run_quic([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // 2 << 20 is 2,097,152, twice the 1 MiB payload; the client's connect below is given the same
    // value.
    auto listener = bind_listener(executor, 2 << 20);
    CO_ASSERT_TRUE(listener != nullptr);
    auto runtime = ServerRuntime::bind(std::move(listener), ServerConfig{});
    const std::uint16_t port = runtime->local_addr()->port;

    auto transfer = [](std::uint16_t port) -> asio::awaitable<std::string> {
      auto transport = co_await QuicConnection::connect(client_config(), loopback(port), 2 << 20);
      if (!transport) co_return "connect: " + transport.error().to_string();
      // Its sessions write under the connection's hold on its flush.
  const WriteHomePtr transport_home = (*transport)->write_home();
  EXPECT_TRUE(transport_home && transport_home->outer && transport_home->hold);
  auto connection = ClientConnection::connect(std::move(*transport));
      auto session = co_await ClientConnection::open_session(connection, e2e_options());
      if (!session) co_return "open: " + session.error().to_string();
      // With 16 frames of 1 MiB in flight, up to 16 MiB can be outstanding in one direction. A
      // failure comes back as text and ends the coroutine before the close.
      auto failure = co_await bulk_round_trips(*session, bulk_frames, 16, 1 << 20);
      if (!failure.empty()) co_return failure;
      auto closed = co_await session->close();
      co_return closed ? std::string() : "close: " + closed.error().to_string();
    };
    // The server runs with 0 partials, so its answers consist of the results alone.
    auto [order, server_error, served, client_error, failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, accept_and_serve(runtime, 0), asio::experimental::deferred),
            asio::co_spawn(executor, transfer(port), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    CO_ASSERT_FALSE(server_error || client_error);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(served.status) << served.status.error().to_string();
    // Checks how many frames the server took, not their numbers or order.
    EXPECT_EQ(served.submitted.size(), bulk_frames);
  }());
}

}  // namespace
