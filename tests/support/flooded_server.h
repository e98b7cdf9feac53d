// A server connection over a windowed in-process pair whose client end, scripted by the test,
// opens one session and then writes submits and never reads: what the inbound budget suites
// flood a server with, whoever hosts the server's session.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "lorq-core/frame.h"
#include "lorq-runtime/inbound_budget.h"
#include "lorq-runtime/server/runtime.h"
#include "support/in_process_transport.h"
#include "support/server_peer.h"

namespace lorq::test {

// The pair's flow-control window and the body of each flooding submit.
constexpr std::size_t flood_window = 256 << 10;
constexpr std::size_t flood_size = 64 << 10;
// What one flooding packet counts at most: its header, a FRAME_SUBMIT's 72-byte record (the
// larger of the two records the suites flood with) and its body.
constexpr std::uint64_t flood_cost = packet_header_size + 72 + flood_size;
// Four budgets' worth: more than the host and the window can take before the driver stops.
constexpr int flood_count = static_cast<int>(4 * InboundBudget::high_mark / flood_size);
// The most a connection may hold: the budget and the packet that spent it.
constexpr std::uint64_t held_bound = InboundBudget::high_mark + flood_cost;

// Polls `cond` until it holds, for at most a test step's time: the states these tests wait for
// come after a bulk transfer, which the sanitizers on a loaded machine slow down many times.
template <class Cond>
bool flood_reached(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + step_limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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

  // The hello and the open, each answered; the admitted session is `session`.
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
  FloodedServer(const FloodedServer&) = delete;
  FloodedServer& operator=(const FloodedServer&) = delete;
  ~FloodedServer() { leave(); }

  // The client goes away: every waiting read and write of the server ends, and so does the
  // flood. May be called more than once.
  void leave() {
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

  // The flood waits on the window: the server reads nothing more until its host takes half the
  // budget's worth.
  bool stopped() const { return session->inbound()->reader_waits() && to_server->unread() >= flood_window; }
};

}  // namespace lorq::test
