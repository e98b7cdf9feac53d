// A client that floods a server with submits and never reads, against a host that drives the
// session through the C interface's await and result send: the server's connection holds at
// most its inbound budget and one packet, whether the host answers each submit (and then waits
// in the send) or lags behind.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lorq-core/frame.h"
#include "lorq-ffi/server_calls.h"
#include "lorq-ffi/session_calls.h"
#include "store_fixture.h"
#include "support/server_peer.h"

namespace lorq::ffi {
namespace {

using namespace lorq::test;
using namespace std::chrono_literals;

constexpr std::size_t capi_flood_window = 256 << 10;
constexpr std::size_t capi_flood_size = 64 << 10;
constexpr int capi_flood_count = static_cast<int>(4 * InboundBudget::high_mark / capi_flood_size);
// The budget and the packet that spent it: header, the 72-byte FRAME_SUBMIT record, body.
constexpr std::uint64_t capi_held_bound = InboundBudget::high_mark + packet_header_size + 72 + capi_flood_size;

// Polls `cond` until it holds, for at most a test step's time: the states these tests wait for
// come after a bulk transfer, which the sanitizers on a loaded machine slow down many times.
template <class Cond>
bool capi_flood_reached(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + lorq::test::step_limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

enum class CapiHost { AnswersEach, LagsBehind };

class CapiFloodedServer : public ::testing::TestWithParam<CapiHost> {
 protected:
  CapiFloodedServer() {
    asio::co_spawn(h.pool, runtime->serve_connection(std::move(pair.local), TransportKind::Quic), asio::detached);
    const std::uint32_t wire_id = h.run([this]() -> asio::awaitable<std::uint32_t> {
      co_await peer->write_packet(hello_packet());
      auto hello_ack = co_await peer->read_packet();
      if (!hello_ack) lorq::fatal("flooded server gave no hello acknowledgement");
      co_await peer->write_packet(open_packet(open_request()));
      auto open_ack = co_await peer->read_packet();
      if (!open_ack) lorq::fatal("flooded server gave no open acknowledgement");
      co_return open_ack->header.session_id;
    });
    server_session = take_session(*runtime);
    static std::uint64_t next = 900;
    connection = make_handle(HandleKind::Connection, ++next, 2);
    session = make_handle(HandleKind::Session, ++next, 4);
    auto store = lock_handle_store();
    ConnectionEntry server;
    server.server_flag = 1;
    server.object = runtime;
    EXPECT_TRUE(is_ok(store->insert_handle(connection, std::move(server))));
    SessionEntry entry;
    entry.session_id = wire_id;
    entry.connection = connection;
    entry.object = server_session;
    EXPECT_TRUE(is_ok(store->insert_handle(session, std::move(entry))));
  }
  // The client goes away: the flood ends before the pair goes, and the host at its next call.
  ~CapiFloodedServer() override {
    pair.to_local->finish();
    pair.to_remote->finish();
    if (flooding.valid() && flooding.wait_for(step_limit) != std::future_status::ready)
      lorq::fatal("flood did not end");
    stop = true;
    if (host.joinable()) host.join();
    auto store = lock_handle_store();
    (void)store->connection_teardown(connection);
  }

  // The host's thread: one event per await; a submit is answered with 1 KiB, or, lagging
  // behind, left unanswered for a millisecond. Ends once every submit is taken or a call fails.
  void start_host(CapiHost kind) {
    host = std::thread([this, kind] {
      for (int taken = 0; taken < capi_flood_count && !stop;) {
        lorq_await_params params{};
        params.session = session;
        params.max_events = 1;
        params.timeout_ms = 1000;
        lorq_event event{};
        std::uint64_t count = 0;
        const lorq_status awaited = server_await_events(params, &event, 1, &count);
        if (awaited.code == LORQ_STATUS_NOT_READY) continue;
        if (awaited.code != LORQ_STATUS_OK || count != 1) return;
        if (event.kind != LORQ_EVENT_FRAME_SUBMIT) continue;
        ++taken;
        if (kind == CapiHost::LagsBehind) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const ByteVector result(1024, 2);
        lorq_server_send_result_params send{};
        send.operation = event.operation;
        send.result = result.data();
        send.result_len = result.size();
        if (server_send_result(send).code != LORQ_STATUS_OK) return;
      }
    });
  }

  // Writes the submits and reads nothing; `flooding` ends with it.
  void flood() {
    flooding = asio::co_spawn(
        h.pool,
        [this]() -> asio::awaitable<void> {
          for (int i = 1; i <= capi_flood_count; ++i) {
            FrameSubmit record;
            record.operation_id = static_cast<std::uint64_t>(i);
            auto metadata = *encode_frame_submit(record);
            auto packet = *packet_build(
                PacketHeader::make(MessageType::FrameSubmit, server_session->session_id(), static_cast<std::uint32_t>(i)),
                ByteVector(metadata.begin(), metadata.end()), ByteVector(capi_flood_size, 1));
            if (!co_await peer->write_packet(std::move(packet))) co_return;
            submitted.fetch_add(1);
          }
        },
        asio::use_future);
  }

  bool stopped() const {
    return server_session->inbound()->spent() && pair.to_local->unread() >= capi_flood_window;
  }

  ServerHarness h;
  std::shared_ptr<ServerRuntime> runtime = ServerRuntime::create({}, ServerConfig{});
  InProcessPair pair = make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, capi_flood_window);
  InProcessConnection* peer = pair.remote.get();
  std::shared_ptr<ServerSession> server_session;
  lorq_handle connection{};
  lorq_handle session{};
  std::atomic<int> submitted{0};
  std::atomic<bool> stop{false};
  std::thread host;
  std::future<void> flooding;
};

TEST_P(CapiFloodedServer, HoldsAtMostTheBudget) {
  start_host(GetParam());
  flood();
  auto& flood_done = flooding;
  const InboundBudget* budget = server_session->inbound();
  ASSERT_NE(budget, nullptr);
  if (GetParam() == CapiHost::LagsBehind) {
    ASSERT_EQ(flood_done.wait_for(step_limit), std::future_status::ready);
    host.join();
    EXPECT_EQ(budget->held(), 0u);
  } else {
    ASSERT_TRUE(capi_flood_reached([&] { return stopped(); }));
    // Given more time, the flood gets no further.
    EXPECT_EQ(flood_done.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(stopped());
    EXPECT_LT(submitted.load(), capi_flood_count);
  }
  EXPECT_LE(budget->peak(), capi_held_bound);
}

INSTANTIATE_TEST_SUITE_P(Host, CapiFloodedServer, ::testing::Values(CapiHost::AnswersEach, CapiHost::LagsBehind),
                         [](const ::testing::TestParamInfo<CapiHost>& info) {
                           return std::string(info.param == CapiHost::AnswersEach ? "AnswersEach" : "LagsBehind");
                         });

}  // namespace
}  // namespace lorq::ffi
