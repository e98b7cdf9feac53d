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
#include "support/server_peer.h"

namespace {

using namespace lorq;
using namespace lorq::test;

constexpr std::size_t flood_window = 256 << 10;
constexpr std::size_t flood_size = 64 << 10;
// What one flooding packet counts at most: its header, a FRAME_SUBMIT's 72-byte record (the
// larger of the two records here) and its body.
constexpr std::uint64_t flood_cost = packet_header_size + 72 + flood_size;
// Four budgets' worth: more than the host and the window can take before the driver stops.
constexpr int flood_count = static_cast<int>(4 * InboundBudget::high_mark / flood_size);
// The most a connection may hold: the budget and the packet that spent it.
constexpr std::uint64_t held_bound = InboundBudget::high_mark + flood_cost;

// Polls `cond` until it holds, for at most a test step's time: the states these tests wait for
// come after a bulk transfer, which the sanitizers on a loaded machine slow down many times.
template <class Cond>
bool flood_reached(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + lorq::test::step_limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One server connection over a windowed in-process pair, its client end scripted by the test.
struct FloodedServer {
  ServerHarness h;
  std::shared_ptr<ServerRuntime> runtime = ServerRuntime::create({}, ServerConfig{});
  InProcessPair pair = make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, flood_window);
  InProcessConnection* peer = pair.remote.get();
  std::shared_ptr<BytePipe> to_server = pair.to_local;
  std::shared_ptr<BytePipe> to_client = pair.to_remote;
  std::shared_ptr<ServerSession> session;
  std::uint32_t session_id = 0;
  std::atomic<int> submitted{0};
  std::future<void> flooding;

  FloodedServer() {
    asio::co_spawn(h.pool, runtime->serve_connection(std::move(pair.local), TransportKind::Quic), asio::detached);
    session_id = h.run([this]() -> asio::awaitable<std::uint32_t> {
      co_await peer->write_packet(hello_packet());
      auto hello_ack = co_await peer->read_packet();
      if (!hello_ack) lorq::fatal("flooded server gave no hello acknowledgement");
      co_await peer->write_packet(open_packet(open_request()));
      auto open_ack = co_await peer->read_packet();
      if (!open_ack) lorq::fatal("flooded server gave no open acknowledgement");
      co_return open_ack->header.session_id;
    });
    session = take_session(*runtime);
  }
  // The client goes away: every waiting read and write of the server ends, and so does the
  // flood, before the pair goes.
  ~FloodedServer() {
    to_server->finish();
    to_client->finish();
    if (flooding.valid() && flooding.wait_for(step_limit) != std::future_status::ready)
      lorq::fatal("flood did not end");
  }

  // Writes flood_count submits of flood_size bytes and reads nothing; `flooding` ends with it.
  void flood() {
    flooding = asio::co_spawn(
        h.pool,
        [this]() -> asio::awaitable<void> {
          for (int i = 1; i <= flood_count; ++i) {
            FrameSubmit record;
            record.operation_id = static_cast<std::uint64_t>(i);
            auto metadata = *encode_frame_submit(record);
            auto packet = *packet_build(PacketHeader::make(MessageType::FrameSubmit, session_id, static_cast<std::uint32_t>(i)),
                                        ByteVector(metadata.begin(), metadata.end()), ByteVector(flood_size, 1));
            if (!co_await peer->write_packet(std::move(packet))) co_return;
            submitted.fetch_add(1);
          }
        },
        asio::use_future);
  }

  // The flood waits on the window: the server reads nothing more.
  bool stopped() const {
    const InboundBudget* budget = session->inbound();
    return budget->spent() && to_server->unread() >= flood_window;
  }
};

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
