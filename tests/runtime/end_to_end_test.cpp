// The client and the server of the runtime joined by the in-process pair: a session from the
// hello to the close, two sessions on one connection, cancellation mid-operation, resumption
// on a new connection; first with the handshake task started directly on the accepted end, then
// through the server's accept loop.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "lorq-runtime/server/accept.h"
#include "support/end_to_end.h"
#include "support/server_peer.h"

namespace {

using namespace lorq;
using namespace lorq::test;

template <class T>
std::string shown(const RuntimeResult<T>& result) {
  return result ? std::string("success") : result.error().to_string();
}

// A listener over a queue of connections the test hands it.
class QueueListener final : public TransportListener {
 public:
  QueueListener() { std::tie(tx_, rx_) = sync::make_unbounded_channel<std::unique_ptr<TransportConnection>>(); }

  sync::UnboundedSender<std::unique_ptr<TransportConnection>> sender() const { return tx_; }

  RuntimeTransportKind kind() const override { return RuntimeTransportKind::Quic; }
  RuntimeResult<SocketAddress> local_addr() const override {
    return unexpected(RuntimeError::io(IoErrorKind::Other, "queue listener has no address"));
  }
  asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> accept() override {
    auto next = co_await rx_.recv();
    if (!next) co_return unexpected(operation_abandoned_error());
    co_return std::move(*next);
  }

 private:
  sync::UnboundedSender<std::unique_ptr<TransportConnection>> tx_;
  sync::UnboundedReceiver<std::unique_ptr<TransportConnection>> rx_;
};

// One server and the clients it serves. With `through_accept` the connections arrive through
// a listener and the sessions through ServerRuntime::accept; otherwise each connection's
// handshake task is started directly and sessions are taken from the accepted-session channel.
class EndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  EndToEnd() {
    if (through_accept()) {
      auto listener = std::make_unique<QueueListener>();
      listener_tx_ = listener->sender();
      runtime = ServerRuntime::bind(std::move(listener), ServerConfig{});
    } else {
      runtime = ServerRuntime::create({}, ServerConfig{});
    }
  }
  // Every connection ends, so that no task of either side outlives the test.
  ~EndToEnd() override {
    for (std::size_t i = 0; i < pipes_.size(); ++i) cut(i);
    listener_tx_.reset();
  }

  bool through_accept() const { return GetParam(); }

  // A new client connection whose other end the server serves; with a window, each direction
  // holds at most about that many unread bytes.
  std::shared_ptr<ClientConnection> connect(std::uint64_t max_packet_size = 1 << 20, std::size_t window = SIZE_MAX) {
    auto pair = make_in_process_pair(RuntimeTransportKind::Quic, max_packet_size, window);
    pipes_.emplace_back(pair.to_local, pair.to_remote);
    if (through_accept()) {
      listener_tx_.send(std::move(pair.local));
    } else {
      asio::co_spawn(h.pool, runtime->serve_connection(std::move(pair.local), TransportKind::Quic), asio::detached);
    }
    return ClientConnection::connect(std::move(pair.remote));
  }

  // Opens a session and takes its server end.
  std::pair<ClientSession, std::shared_ptr<ServerSession>> open(std::shared_ptr<ClientConnection> connection,
                                                                SessionOpenOptions options = e2e_options()) {
    if (through_accept()) {
      // The accept runs while the open does: connections are taken only while an accept runs.
      auto accepted = asio::co_spawn(h.pool, ServerRuntime::accept(runtime), asio::use_future);
      auto client = *h.run(as_optional(ClientConnection::open_session(connection, options)));
      if (!client) lorq::fatal("end-to-end open failed");
      if (accepted.wait_for(20s) != std::future_status::ready) lorq::fatal("accept did not finish");
      auto server = accepted.get();
      if (!server) lorq::fatal("end-to-end accept failed");
      return {std::move(*client), *server};
    }
    auto client = *h.run(as_optional(ClientConnection::open_session(connection, options)));
    if (!client) lorq::fatal("end-to-end open failed");
    return {std::move(*client), take_session(*runtime)};
  }

  // The server loop of one session, running on the pool.
  std::future<Served> serve(std::shared_ptr<ServerSession> session, int partials,
                            std::function<bool(std::uint64_t)> hold) {
    return asio::co_spawn(h.pool, serve_session(std::move(session), partials, hold), asio::use_future);
  }
  std::future<Served> serve(std::shared_ptr<ServerSession> session, int partials) {
    return serve(std::move(session), partials, [](std::uint64_t) { return false; });
  }
  static Served finished(std::future<Served>& served) {
    if (served.wait_for(20s) != std::future_status::ready) lorq::fatal("server loop did not finish");
    return served.get();
  }

  // The connection `index` (in connect order) breaks: both directions end.
  void cut(std::size_t index) {
    pipes_[index].first->finish();
    pipes_[index].second->finish();
  }

  ServerHarness h;
  std::shared_ptr<ServerRuntime> runtime;

 private:
  sync::UnboundedSender<std::unique_ptr<TransportConnection>> listener_tx_;
  std::vector<std::pair<std::shared_ptr<BytePipe>, std::shared_ptr<BytePipe>>> pipes_;
};

TEST_P(EndToEnd, OneSessionFromTheHelloToTheClose) {
  auto connection = connect();
  auto [client, server] = open(connection);
  EXPECT_EQ(client.session_id(), server->session_id());
  EXPECT_NE(client.session_id(), 0u);
  EXPECT_TRUE(runtime->registry()->find(client.session_id()));
  auto served = serve(server, 3);

  for (std::uint64_t op = 1; op <= 2; ++op) {
    const ByteVector payload{static_cast<std::uint8_t>(op), 2, 3};
    auto streamed = h.run(submit_and_collect(client, op, static_cast<std::uint32_t>(10 * op), payload));
    ASSERT_TRUE(streamed) << shown(streamed);
    ASSERT_EQ(streamed->partials.size(), 3u);
    for (std::uint8_t k = 0; k < 3; ++k) EXPECT_EQ(streamed->partials[k], partial_body(payload, k));
    EXPECT_EQ(streamed->result, result_body(payload));
    EXPECT_EQ(streamed->push_param0, op);
  }

  auto closed = h.run(client.close());
  EXPECT_TRUE(closed) << shown(closed);
  auto result = finished(served);
  EXPECT_TRUE(result.status) << shown(result.status);
  EXPECT_EQ(result.submitted, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(result.lifecycle, (std::vector<LocalLifecycleEvent>{{1, 7}, {2, 7}}));
  EXPECT_EQ(server->lifecycle().sessions.at(server->session_id()).state, SessionState::Closed);
  EXPECT_EQ(runtime->registry()->size(), 0u);
}

TEST_P(EndToEnd, TwoSessionsShareOneConnection) {
  auto connection = connect();
  auto [first, first_server] = open(connection);
  auto [second, second_server] = open(connection);
  EXPECT_NE(first.session_id(), second.session_id());
  EXPECT_EQ(first_server->connection_number(), second_server->connection_number());
  auto first_served = serve(first_server, 1);
  auto second_served = serve(second_server, 2);

  // Both sessions have an operation in flight at once, under the same frame and operation ids.
  auto a = asio::co_spawn(h.pool, submit_and_collect(first, 1, 1, {0xa}), asio::use_future);
  auto b = asio::co_spawn(h.pool, submit_and_collect(second, 1, 1, {0xb, 0xb}), asio::use_future);
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  auto from_first = a.get();
  auto from_second = b.get();
  ASSERT_TRUE(from_first) << shown(from_first);
  ASSERT_TRUE(from_second) << shown(from_second);
  EXPECT_EQ(from_first->partials, (std::vector<ByteVector>{{0xa, 0}}));
  EXPECT_EQ(from_first->result, (ByteVector{0xa}));
  EXPECT_EQ(from_second->partials, (std::vector<ByteVector>{{0xb, 0xb, 0}, {0xb, 0xb, 1}}));

  // Closing one leaves the other working.
  EXPECT_TRUE(h.run(first.close()));
  EXPECT_TRUE(finished(first_served).status);
  EXPECT_FALSE(runtime->registry()->find(first.session_id()));
  auto again = h.run(submit_and_collect(second, 2, 2, {7}));
  ASSERT_TRUE(again) << shown(again);
  EXPECT_EQ(again->result, (ByteVector{7}));
  EXPECT_TRUE(h.run(second.close()));
  EXPECT_TRUE(finished(second_served).status);
  EXPECT_EQ(runtime->registry()->size(), 0u);
}

// The client keeps a closed session in its connection's table, so the server never picks that
// id again on the same connection; another connection may have it.
TEST_P(EndToEnd, ServerChosenIdIsNeverAClosedSessionsOfTheSameConnection) {
  auto connection = connect();
  auto [first, first_server] = open(connection);
  auto first_served = serve(first_server, 0);
  const std::uint32_t closed_id = first.session_id();
  EXPECT_TRUE(h.run(first.close()));
  EXPECT_TRUE(finished(first_served).status);
  EXPECT_FALSE(runtime->registry()->find(closed_id));

  auto [second, second_server] = open(connection);
  EXPECT_NE(second.session_id(), closed_id);
  auto second_served = serve(second_server, 0);
  auto answered = h.run(submit_and_collect(second, 1, 1, {4}));
  ASSERT_TRUE(answered) << shown(answered);
  EXPECT_EQ(answered->result, (ByteVector{4}));

  auto other = connect();
  auto [third, third_server] = open(other);
  EXPECT_EQ(third.session_id(), closed_id);
  auto third_served = serve(third_server, 0);
  EXPECT_TRUE(h.run(second.close()));
  EXPECT_TRUE(h.run(third.close()));
  EXPECT_TRUE(finished(second_served).status);
  EXPECT_TRUE(finished(third_served).status);
}

TEST_P(EndToEnd, CancelMidOperationEndsItOnBothSides) {
  auto connection = connect();
  auto [client, server] = open(connection);
  // Operation 1 is held open by the server; operation 2 completes after the cancel.
  auto served = serve(server, 1, [](std::uint64_t op) { return op == 1; });

  auto submitted = h.run(client.submit(operation_submit(1, 5, {1})));
  ASSERT_TRUE(submitted) << shown(submitted);
  auto cancelled = h.run(client.cancel(5));
  ASSERT_TRUE(cancelled) << shown(cancelled);
  auto local = h.run(client.next_event());
  ASSERT_TRUE(local) << shown(local);
  EXPECT_EQ(std::get<LocalLifecycleEvent>(*local), (LocalLifecycleEvent{1, 5}));

  auto streamed = h.run(submit_and_collect(client, 2, 6, {2}));
  ASSERT_TRUE(streamed) << shown(streamed);
  EXPECT_EQ(streamed->result, (ByteVector{2}));

  EXPECT_TRUE(h.run(client.close()));
  auto result = finished(served);
  EXPECT_TRUE(result.status) << shown(result.status);
  EXPECT_EQ(result.cancelled, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(server->operations().get(1)->state, OperationState::Cancelled);
  EXPECT_EQ(server->operations().get(2)->state, OperationState::Completed);
  // A result for the cancelled operation is refused.
  auto late = h.run(server->send_result({server->session_id(), 5, 1}, ResultPush{}, {}));
  EXPECT_FALSE(late);
}

TEST_P(EndToEnd, AbortMidOperationFailsItOnBothSides) {
  auto connection = connect();
  auto [client, server] = open(connection);
  // Operation 1 is held open by the server until the client aborts it.
  auto served = serve(server, 1, [](std::uint64_t op) { return op == 1; });

  auto submitted = h.run(client.submit(operation_submit(1, 5, {1})));
  ASSERT_TRUE(submitted) << shown(submitted);
  ControlRequest abort;
  abort.operation_id = 1;
  auto record = encode_control_request(abort);
  ASSERT_TRUE(record);
  auto sent = h.run(client.send_runtime_frame(static_cast<std::uint8_t>(MessageType::Abort),
                                              ByteVector(record->begin(), record->end()), 0));
  ASSERT_TRUE(sent) << shown(sent);

  auto streamed = h.run(submit_and_collect(client, 2, 6, {2}));
  ASSERT_TRUE(streamed) << shown(streamed);
  EXPECT_EQ(streamed->result, (ByteVector{2}));

  EXPECT_TRUE(h.run(client.close()));
  auto result = finished(served);
  EXPECT_TRUE(result.status) << shown(result.status);
  // The abort fails operation 1; the result then completes operation 2.
  EXPECT_EQ(result.lifecycle, (std::vector<LocalLifecycleEvent>{{1, 6}, {2, 7}}));
  EXPECT_EQ(server->operations().get(1)->state, OperationState::Failed);
  EXPECT_EQ(server->operations().get(2)->state, OperationState::Completed);
}

TEST_P(EndToEnd, ResumedSessionContinuesOnANewConnection) {
  std::uint32_t session_id = 0;
  RuntimeResult<RecoveryTicket> ticket = unexpected(RuntimeError::io(IoErrorKind::Other, "no ticket"));
  {
    auto connection = connect();
    auto [client, server] = open(connection, e2e_options(true));
    session_id = client.session_id();
    auto served = serve(server, 1);
    auto streamed = h.run(submit_and_collect(client, 1, 1, {1}));
    ASSERT_TRUE(streamed) << shown(streamed);
    auto bytes = client.recovery_ticket();
    ASSERT_TRUE(bytes) << shown(bytes);
    ticket = recovery_ticket_decode(*bytes);
    ASSERT_TRUE(ticket) << shown(ticket);
    EXPECT_EQ(ticket->session_id, session_id);
    // The connection breaks without a close: the server keeps the resumable record.
    cut(0);
    auto result = finished(served);
    EXPECT_FALSE(result.status);
  }
  ASSERT_TRUE(eventually([&] {
    auto record = runtime->registry()->find(session_id);
    return record && !record->attached;
  }));

  auto connection = connect();
  if (through_accept()) {
    auto accepted = asio::co_spawn(h.pool, ServerRuntime::accept(runtime), asio::use_future);
    auto resumed = *h.run(as_optional(ClientConnection::resume_session(connection, e2e_options(true), *ticket)));
    ASSERT_TRUE(resumed) << shown(resumed);
    ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
    auto server = accepted.get();
    ASSERT_TRUE(server) << shown(server);
    EXPECT_EQ(resumed->session_id(), session_id);
    EXPECT_EQ((*server)->session_id(), session_id);
    auto served = serve(*server, 1);
    auto streamed = h.run(submit_and_collect(*resumed, 2, 2, {2}));
    ASSERT_TRUE(streamed) << shown(streamed);
    EXPECT_EQ(streamed->result, (ByteVector{2}));
    EXPECT_TRUE(h.run(resumed->close()));
    EXPECT_TRUE(finished(served).status);
  } else {
    auto resumed = *h.run(as_optional(ClientConnection::resume_session(connection, e2e_options(true), *ticket)));
    ASSERT_TRUE(resumed) << shown(resumed);
    EXPECT_EQ(resumed->session_id(), session_id);
    auto server = take_session(*runtime);
    EXPECT_EQ(server->session_id(), session_id);
    auto served = serve(server, 1);
    auto streamed = h.run(submit_and_collect(*resumed, 2, 2, {2}));
    ASSERT_TRUE(streamed) << shown(streamed);
    EXPECT_EQ(streamed->result, (ByteVector{2}));
    EXPECT_TRUE(h.run(resumed->close()));
    EXPECT_TRUE(finished(served).status);
  }
  EXPECT_EQ(runtime->registry()->size(), 0u);
}

// 1 MiB frames answered by 1 MiB results, 16 in flight, over windows of 256 KiB: both ends write
// far more than the windows hold at once, and both complete.
TEST_P(EndToEnd, BothEndsWriteMoreThanTheWindowsHold) {
  auto connection = connect(2 << 20, 256 << 10);
  auto [client, server] = open(connection);
  auto served = serve(server, 0);
  EXPECT_EQ(h.run(bulk_round_trips(client, bulk_frames, 16, 1 << 20)), "");
  auto closed = h.run(client.close());
  EXPECT_TRUE(closed) << shown(closed);
  auto result = finished(served);
  EXPECT_TRUE(result.status) << shown(result.status);
  EXPECT_EQ(result.submitted.size(), bulk_frames);
}

// 64 MiB each way at once over windows of 256 KiB: the client submits 1 MiB frames on one
// session while the server streams 1 MiB partial results on another, each host reading what it
// is sent meanwhile. Each way carries several times what the windows and a connection's inbound
// budget hold, and both complete.
TEST_P(EndToEnd, SixtyFourMiBEachWayAtOnce) {
  constexpr std::uint32_t frames = bulk_size<std::uint32_t>(64, 24);
  constexpr std::size_t size = 1 << 20;
  auto connection = connect(2 << 20, 256 << 10);
  auto [up, up_server] = open(connection);
  auto [down, down_server] = open(connection);
  auto up_served = serve(up_server, 0, [](std::uint64_t) { return true; });
  auto down_served = serve(down_server, static_cast<int>(frames));
  auto sent = asio::co_spawn(h.pool, submit_frames(up, frames, size), asio::use_future);
  auto received = asio::co_spawn(h.pool, collect_partials(down, frames, size), asio::use_future);
  ASSERT_EQ(sent.wait_for(step_limit), std::future_status::ready);
  ASSERT_EQ(received.wait_for(step_limit), std::future_status::ready);
  EXPECT_EQ(sent.get(), "");
  EXPECT_EQ(received.get(), "");
  for (ClientSession* session : {&up, &down}) {
    auto closed = h.run(session->close());
    EXPECT_TRUE(closed) << shown(closed);
  }
  auto up_result = finished(up_served);
  EXPECT_TRUE(up_result.status) << shown(up_result.status);
  EXPECT_EQ(up_result.submitted.size(), frames);
  EXPECT_TRUE(finished(down_served).status);
}

INSTANTIATE_TEST_SUITE_P(Server, EndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughTheAcceptLoop" : "HandshakeTaskStartedDirectly";
                         });

}  // namespace
