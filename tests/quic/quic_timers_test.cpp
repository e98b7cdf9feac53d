// The engine's timers: the steady timers' arming and cancelling, and, on virtual time, the idle
// time-out, the keep-alive and the linger of a dropped Link, each checked against the instants
// it should happen at.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <array>
#include <optional>

#include "quic/lossy_link.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using quic::Link;

// ---------------------------------------------------------------------------------------------
// The steady timers

// Counts its copies alive, so a test sees when a completion's captures are released.
struct Held {
  explicit Held(int& live) : live(&live) { ++*this->live; }
  Held(const Held& other) : live(other.live) { ++*live; }
  ~Held() { --*live; }
  int* live;
};

TEST(SteadyTimer, ArmingAgainOrCancellingDropsTheEarlierCompletionOffTheCall) {
  asio::io_context io;
  quic::SteadyTimer timer(io.get_executor(), quic::steady_clock());
  std::vector<int> fired;
  int live = 0;
  const std::uint64_t now = quic::steady_clock()->now_ns();
  // Both instants have passed: each arming would fire at once.
  timer.arm(now, [&fired, held = Held(live)] { fired.push_back(1); });
  timer.arm(now - 1, [&fired, held = Held(live)] { fired.push_back(2); });
  // Neither completion is released inside arm().
  EXPECT_EQ(live, 2);
  io.run();
  io.restart();
  EXPECT_EQ(fired, std::vector<int>{2});
  EXPECT_EQ(live, 0);

  timer.arm(now, [&fired, held = Held(live)] { fired.push_back(3); });
  timer.cancel();
  EXPECT_EQ(live, 1);
  io.run();
  EXPECT_EQ(fired, std::vector<int>{2});
  EXPECT_EQ(live, 0);
}

TEST(SteadyTimer, AWaitThatExpiredBeforeTheCancelDoesNotFire) {
  asio::io_context io;
  quic::SteadyTimer timer(io.get_executor(), quic::steady_clock());
  bool fired = false;
  timer.arm(0, [&fired] { fired = true; });
  // Due earlier still: the reactor queues its handler first, then the timer's, both expired,
  // and this one cancels the timer while the timer's handler waits in the queue.
  asio::steady_timer earlier(io);
  earlier.expires_at(asio::steady_timer::clock_type::now() - std::chrono::hours(1));
  earlier.async_wait([&timer](std::error_code) { timer.cancel(); });
  io.run();
  EXPECT_FALSE(fired);
}

// ---------------------------------------------------------------------------------------------
// On virtual time

std::chrono::nanoseconds since(Sim& sim, std::chrono::nanoseconds start) { return sim.time->elapsed() - start; }

// A failed read of `link` and when it failed, or nothing if it did not fail within `limit`.
struct Ended {
  std::string message;
  std::chrono::nanoseconds at;
};
asio::awaitable<std::optional<Ended>> read_until_failure(Sim& sim, Link& link, std::chrono::nanoseconds limit) {
  ByteVector buffer(16);
  auto got = co_await sim.within(link.read_some(MutBytes(buffer)), limit);
  if (got) co_return std::nullopt;
  if (got.error().kind == IoErrorKind::Interrupted) co_return std::nullopt;
  co_return Ended{got.error().message, sim.time->elapsed()};
}

struct KeepAliveCase {
  const char* name;
  bool client;  // the client asks for keep-alive
  bool server;  // the server asks for it (which leaves it to the client)
  bool client_off_again;  // the client asks for it and then turns it off
  bool outlives;  // the connection outlives ten idle time-outs of silence
};

class KeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

constexpr auto timers_idle = std::chrono::milliseconds(300);

TEST_P(KeepAlive, SilenceEndsTheConnectionAtTheIdleTimeOutUnlessTheClientKeepsItAlive) {
  Sim sim;
  sim.run(
      [](Sim& sim, KeepAliveCase c) -> asio::awaitable<void> {
        auto pair = co_await lossy_pair(sim, {}, {}, timers_idle);
        CO_ASSERT_TRUE(pair);
        CO_ASSERT_TRUE(co_await pair->client.ensure_stream());
        if (c.client) pair->client.keep_alive(true);
        if (c.server) pair->server.keep_alive(true);
        if (c.client_off_again) {
          pair->client.keep_alive(true);
          co_await sim.sleep(timers_idle);
          pair->client.keep_alive(false);
        }
        const auto start = sim.time->elapsed();
        const std::uint64_t sent_before = pair->to_server->seen.load();
        const std::uint64_t answers_before = pair->to_client->seen.load();
        auto [client_end, server_end] = co_await both(read_until_failure(sim, pair->client, 10 * timers_idle),
                                                      read_until_failure(sim, pair->server, 10 * timers_idle));
        if (c.outlives) {
          EXPECT_FALSE(client_end);
          EXPECT_FALSE(server_end);
          // A PING each third of the idle time-out, each answered by an acknowledgement, and now
          // and then an acknowledgement of the client's.
          const std::uint64_t answers = pair->to_client->seen.load() - answers_before;
          EXPECT_GE(answers, 29u);
          EXPECT_LE(answers, 31u);
          EXPECT_GE(pair->to_server->seen.load() - sent_before, answers);
          EXPECT_LE(pair->to_server->seen.load() - sent_before, answers * 3 / 2);
          // The connection still works.
          CO_ASSERT_TRUE(co_await pair->client.write(ByteVector(3, 1)));
          ByteVector got(3);
          auto read = co_await sim.within(pair->server.read_some(MutBytes(got)), 1s);
          CO_ASSERT_TRUE(read);
          EXPECT_EQ(*read, 3u);
          co_return;
        }
        CO_ASSERT_TRUE(client_end);
        CO_ASSERT_TRUE(server_end);
        EXPECT_EQ(client_end->message, "QUIC connection idle time-out");
        EXPECT_EQ(server_end->message, "QUIC connection idle time-out");
        // Each side ends one idle time-out after the last packet it heard: just before the
        // silence began, or up to a keep-alive period before it.
        const auto earliest = c.client_off_again ? timers_idle * 2 / 3 : timers_idle - std::chrono::milliseconds(1);
        for (const auto& end : {*client_end, *server_end}) {
          EXPECT_GE(end.at - start, earliest);
          EXPECT_LE(end.at - start, timers_idle + std::chrono::milliseconds(1));
        }
      }(sim, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Links, KeepAlive,
                         ::testing::Values(KeepAliveCase{"None", false, false, false, false},
                                           KeepAliveCase{"Client", true, false, false, true},
                                           KeepAliveCase{"ServerOnly", false, true, false, false},
                                           KeepAliveCase{"ClientTurnedOff", false, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualTimeLinger, ADroppedLinkDeliversItsBytesAndClosesSoonAfterThePeerHasThem) {
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await pair->client.ensure_stream());
    constexpr std::size_t total = 1 << 20;
    CO_ASSERT_TRUE(co_await pair->client.write(ByteVector(total, 9)));
    const std::size_t live_before = quic::live_connection_count();
    const auto dropped_at = sim.time->elapsed();
    pair->client = Link();
    // Everything written arrives, then the end of the stream.
    ByteVector buffer(64 * 1024);
    std::size_t received = 0;
    for (;;) {
      auto got = co_await sim.within(pair->server.read_some(MutBytes(buffer)), 1s);
      CO_ASSERT_TRUE(got);
      if (*got == 0) break;
      received += *got;
    }
    EXPECT_EQ(received, total);
    // The server never finishes its half: the lingering client waits one probe time-out for it
    // and then closes, long before the linger's limit.
    for (int i = 0; i < 3000 && quic::live_connection_count() != live_before - 1; ++i)
      co_await sim.sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(quic::live_connection_count(), live_before - 1);
    EXPECT_LT(since(sim, dropped_at), std::chrono::milliseconds(100));
    auto written = co_await pair->server.write(ByteVector(1, 1));
    CO_ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "QUIC connection closed by the peer with application error code 0");
  }(sim));
}

struct LingerCase {
  const char* name;
  std::chrono::milliseconds idle;
  // The lingering connection is still there this long after the drop, and gone this long after.
  std::chrono::milliseconds there, gone;
};

class DeadLinkLinger : public ::testing::TestWithParam<LingerCase> {};

TEST_P(DeadLinkLinger, EndsAtTheLimitOrTheIdleTimeOutWhicheverComesFirst) {
  Sim sim;
  sim.run(
      [](Sim& sim, LingerCase c) -> asio::awaitable<void> {
        auto pair = co_await lossy_pair(sim, {}, {}, c.idle);
        CO_ASSERT_TRUE(pair);
        CO_ASSERT_TRUE(co_await pair->client.ensure_stream());
        pair->cut();
        CO_ASSERT_TRUE(co_await pair->client.write(ByteVector(4096, 9)));
        const std::size_t live_before = quic::live_connection_count();
        pair->client = Link();
        co_await sim.sleep(c.there);
        EXPECT_EQ(quic::live_connection_count(), live_before) << "ended early";
        co_await sim.sleep(c.gone - c.there);
        EXPECT_EQ(quic::live_connection_count(), live_before - 1) << "still lingering";
      }(sim, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Links, DeadLinkLinger,
                         ::testing::Values(LingerCase{"AtTheLimit", quic::default_idle_timeout,
                                                      std::chrono::milliseconds(2998), std::chrono::milliseconds(3002)},
                                           // With data in flight ngtcp2 ends the connection a probe
                                           // time-out or so after its idle time-out.
                                           LingerCase{"AtTheIdleTimeOut", std::chrono::milliseconds(500),
                                                      std::chrono::milliseconds(498), std::chrono::milliseconds(600)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
