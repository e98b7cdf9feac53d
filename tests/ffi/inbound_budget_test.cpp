// A client that floods a server with submits and never reads, against a host that drives the
// session through the C interface's await and result send: the server's connection holds at
// most its inbound budget and one packet, whether the host answers each submit (and then waits
// in the send) or lags behind.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lorq-core/frame.h"
#include "lorq-ffi/await_calls.h"
#include "lorq-ffi/server_calls.h"
#include "store_fixture.h"
#include "support/flooded_server.h"
#include "support/stored_server_session.h"

namespace lorq::ffi {
namespace {

using namespace lorq::test;
using namespace std::chrono_literals;

enum class CapiHost { AnswersEach, LagsBehind };

class CapiFloodedServer : public ::testing::TestWithParam<CapiHost>, protected test::OwnStores {
 protected:
  CapiFloodedServer() {
    static std::uint64_t next = 900;
    next += 2;
    const auto stored = store_server_session(handles, next - 1, flooded.runtime, flooded.session, flooded.session_id);
    connection = stored.connection;
    session = stored.session;
  }
  // The client goes away: the flood ends before the pair goes, and the host at its next call.
  ~CapiFloodedServer() override {
    flooded.leave();
    stop = true;
    if (host.joinable()) host.join();
    auto store = handles.lock();
    (void)store->connection_teardown(connection);
  }

  // The host's thread: one event per await; a submit is answered with a result whose 96 KiB the
  // window takes two of (the host then waits in its third send, having released too little of
  // the budget for the driver to read again), or, lagging behind, left unanswered for a
  // millisecond. Ends once every submit is taken or a call fails; a call that fails before the
  // client leaves is a fault.
  void start_host(CapiHost kind) {
    host = std::thread([this, kind] {
      for (int taken = 0; taken < flood_count && !stop;) {
        lorq_await_params params{};
        params.session = session;
        params.max_events = 1;
        params.timeout_ms = 1000;
        lorq_event event{};
        std::uint64_t count = 0;
        const lorq_status awaited = server_await_events(ctx, params, &event, 1, &count);
        if (awaited.code == LORQ_STATUS_NOT_READY) continue;
        if (awaited.code != LORQ_STATUS_OK || count != 1) return failed_before_leaving();
        if (event.kind != LORQ_EVENT_FRAME_SUBMIT) continue;
        ++taken;
        if (kind == CapiHost::LagsBehind) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // A zero record, then the payload.
        ByteVector result(codec::record_size<ResultPushCodec> + (96 << 10), 2);
        std::fill_n(result.begin(), codec::record_size<ResultPushCodec>, 0);
        lorq_server_send_result_params send{};
        send.operation = event.operation;
        send.result = result.data();
        send.result_len = result.size();
        if (server_send_result(ctx, send).code != LORQ_STATUS_OK) return failed_before_leaving();
      }
    });
  }
  void failed_before_leaving() {
    if (!stop) host_failed = true;
  }

  FloodedServer flooded;
  lorq_handle connection{};
  lorq_handle session{};
  std::atomic<bool> stop{false};
  std::atomic<bool> host_failed{false};
  std::thread host;
};

TEST_P(CapiFloodedServer, HoldsAtMostTheBudget) {
  start_host(GetParam());
  flooded.flood();
  auto& flood_done = flooded.flooding;
  const InboundBudget* budget = flooded.session->inbound();
  ASSERT_NE(budget, nullptr);
  if (GetParam() == CapiHost::LagsBehind) {
    ASSERT_EQ(flood_done.wait_for(step_limit), std::future_status::ready);
    host.join();
    EXPECT_EQ(budget->held(), 0u);
  } else {
    ASSERT_TRUE(flood_reached([&] { return flooded.stopped(); }));
    // Given more time, the flood gets no further.
    EXPECT_EQ(flood_done.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(flooded.stopped());
    EXPECT_LT(flooded.submitted.load(), flood_count);
  }
  EXPECT_LE(budget->peak(), held_bound);
  EXPECT_FALSE(host_failed);
}

INSTANTIATE_TEST_SUITE_P(Host, CapiFloodedServer, ::testing::Values(CapiHost::AnswersEach, CapiHost::LagsBehind),
                         [](const ::testing::TestParamInfo<CapiHost>& info) {
                           return std::string(info.param == CapiHost::AnswersEach ? "AnswersEach" : "LagsBehind");
                         });

}  // namespace
}  // namespace lorq::ffi
