// What one peer can make the other end hold: a server whose client floods it with submits and
// never reads, under hosts that answer, lag or never await, and a client whose host never
// awaits while its server streams results. Each connection reads nothing more once its inbound
// budget is spent, so the flood waits on the window instead of piling up.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lorq-core/frame.h"
#include "lorq-runtime/client/client_connection.h"
#include "lorq-runtime/server/runtime.h"
#include "support/end_to_end.h"
#include "support/flooded_server.h"
#include "support/server_peer.h"

namespace {

using namespace lorq;
using namespace lorq::test;

// How the server's host treats the flood.
enum class ServerHost { AnswersEach, LagsBehind, NeverAwaits };

// The host's loop: awaits each event and answers a submit with 1 KiB, or awaits slowly and
// answers nothing, until the connection ends or every submit has been taken.
asio::awaitable<void> flooded_host(std::shared_ptr<ServerSession> session, ServerHost host) {
  for (int taken = 0; taken < flood_count;) {
    auto event = co_await session->next_event();
    if (!event) co_return;
    const auto* wire = std::get_if<WireEvent>(&*event);
    const auto* submit = wire ? wire->message.get<FrameSubmit>() : nullptr;
    if (!submit) continue;
    ++taken;
    if (host == ServerHost::LagsBehind) {
      co_await sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const OperationIdentity identity{session->session_id(), wire->header.frame_id, submit->operation_id};
    ResultPush push;
    if (!co_await session->send_result(identity, push, ByteVector(1024, 2))) co_return;
  }
}

class FloodedServerHost : public ::testing::TestWithParam<ServerHost> {};

// A client that submits and never reads holds at most the budget and one packet of the server's
// memory (beside the window), whether its host answers each submit (and then waits in the
// send), lags behind or never awaits; a host that lags behind takes the whole flood in the end.
TEST_P(FloodedServerHost, HoldsAtMostTheBudget) {
  FloodedServer server;
  std::future<void> host;
  if (GetParam() != ServerHost::NeverAwaits)
    host = asio::co_spawn(server.h.pool, flooded_host(server.session, GetParam()), asio::use_future);
  server.flood();
  auto& flood = server.flooding;
  const InboundBudget* budget = server.session->inbound();
  ASSERT_NE(budget, nullptr);
  if (GetParam() == ServerHost::LagsBehind) {
    ASSERT_EQ(flood.wait_for(step_limit), std::future_status::ready);
    ASSERT_EQ(host.wait_for(step_limit), std::future_status::ready);
    EXPECT_EQ(budget->held(), 0u);
  } else {
    ASSERT_TRUE(flood_reached([&] { return server.stopped(); }));
    // Given more time, the flood gets no further.
    EXPECT_EQ(flood.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(server.stopped());
    EXPECT_LT(server.submitted.load(), flood_count);
  }
  EXPECT_LE(budget->peak(), held_bound);
}

INSTANTIATE_TEST_SUITE_P(Host, FloodedServerHost,
                         ::testing::Values(ServerHost::AnswersEach, ServerHost::LagsBehind, ServerHost::NeverAwaits),
                         [](const ::testing::TestParamInfo<ServerHost>& info) {
                           switch (info.param) {
                             case ServerHost::AnswersEach: return std::string("AnswersEach");
                             case ServerHost::LagsBehind: return std::string("LagsBehind");
                             case ServerHost::NeverAwaits: return std::string("NeverAwaits");
                           }
                           return std::string();
                         });

// A server streams partial results to a client whose host does not await: the client reads
// nothing more once its budget is spent, so the server's sends wait; once the host awaits,
// everything arrives in order.
TEST(InboundBudget, ClientThatDoesNotAwaitStopsItsServerStreaming) {
  // Twice the budget: more than the client's budget and the window take.
  constexpr int stream_count = static_cast<int>(2 * InboundBudget::high_mark / flood_size);
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, ServerConfig{});
  auto pair = make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, flood_window);
  auto to_client = pair.to_remote;
  auto to_server = pair.to_local;
  asio::co_spawn(h.pool, runtime->serve_connection(std::move(pair.local), TransportKind::Quic), asio::detached);
  auto connection = ClientConnection::connect(std::move(pair.remote));
  auto opened = *h.run(as_optional(ClientConnection::open_session(connection, e2e_options())));
  ASSERT_TRUE(opened);
  ClientSession client = std::move(*opened);
  auto server = take_session(*runtime);
  ASSERT_TRUE(h.run(client.submit(operation_submit(1, 1, ByteVector{1}))));

  std::atomic<int> streamed{0};
  auto stream = asio::co_spawn(
      h.pool,
      [&]() -> asio::awaitable<bool> {
        auto event = co_await server->next_event();
        if (!event) co_return false;
        const OperationIdentity identity{server->session_id(), 1, 1};
        for (int k = 0; k < stream_count; ++k) {
          PartialResult record;
          record.operation_id = 1;
          record.body_bytes = static_cast<std::uint32_t>(flood_size);
          if (!co_await server->send_partial_result(identity, record, ByteVector(flood_size, static_cast<std::uint8_t>(k))))
            co_return false;
          streamed.fetch_add(1);
        }
        ResultPush push;
        ByteVector last(1, 9);
        co_return static_cast<bool>(co_await server->send_result(identity, push, std::move(last)));
      },
      asio::use_future);

  const InboundBudget* budget = client.inbound();
  ASSERT_NE(budget, nullptr);
  ASSERT_TRUE(flood_reached([&] { return budget->spent() && to_client->unread() >= flood_window; }));
  EXPECT_LT(streamed.load(), stream_count);
  EXPECT_LE(budget->held(), held_bound);

  auto collected = h.run(collect(client, 1));
  ASSERT_TRUE(collected);
  ASSERT_EQ(collected->partials.size(), static_cast<std::size_t>(stream_count));
  for (int k = 0; k < stream_count; ++k)
    ASSERT_EQ(collected->partials[k], ByteVector(flood_size, static_cast<std::uint8_t>(k))) << "partial " << k;
  EXPECT_EQ(collected->result, ByteVector(1, 9));
  ASSERT_EQ(stream.wait_for(step_limit), std::future_status::ready);
  EXPECT_TRUE(stream.get());
  EXPECT_LE(budget->peak(), held_bound);
  to_client->finish();
  to_server->finish();
}

}  // namespace
