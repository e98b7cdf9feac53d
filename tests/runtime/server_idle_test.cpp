// A server connection that holds no session for the idle time-out is closed; one that holds a
// session is kept however quiet it is. The time-out here is short, and every check of time is a
// lower bound: a connection is never closed before its deadline, however loaded the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "lorq-core/flow.h"
#include "support/server_peer.h"
#include "support/with_timeout.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds idle_limit{200};
// Between two writes of a peer that keeps talking without holding a session.
constexpr std::chrono::milliseconds chatter_gap{40};

ServerConfig idle_server_config() {
  ServerConfig config;
  config.idle_timeout_ms = static_cast<std::uint32_t>(idle_limit.count());
  return config;
}

Packet idle_probe_packet(std::uint32_t id) {
  auto bytes = *encode_transport_probe(TransportProbe{id, 0, 0});
  return control_packet(MessageType::TransportProbe, ByteVector(bytes.begin(), bytes.end()));
}

// Reads until the server ends the connection: the message types it sent meanwhile, or nothing
// when the read failed otherwise or the wait ran out.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> types_until_closed(InProcessConnection& peer) {
  std::vector<std::uint8_t> types;
  for (;;) {
    auto packet = co_await peer.read_packet();
    if (!packet) {
      if (packet.error() == stream_closed_error()) co_return types;
      co_return std::nullopt;
    }
    types.push_back(packet->header.message_type);
  }
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> wait_for_idle_close(ServerConnection& conn) {
  co_return co_await with_timeout(types_until_closed(*conn.peer), step_limit / 2);
}

asio::awaitable<bool> probe_is_answered(ServerConnection& conn, std::uint32_t id) {
  auto reply = co_await with_timeout(conn.send_and_read(idle_probe_packet(id)), step_limit / 2);
  co_return reply && reply->header.message_type == static_cast<std::uint8_t>(MessageType::TransportProbeAck);
}

std::vector<std::uint8_t> types_of(std::initializer_list<MessageType> types) {
  std::vector<std::uint8_t> out;
  for (MessageType type : types) out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

TEST(ServerIdle, ConnectionWithoutASessionIsClosedAtTheDeadline) {
  const Packet hello = hello_packet();
  const ByteVector hello_bytes = *packet_serialize(hello);
  SessionOpen unsupported = open_request();
  unsupported.requested_profile = 3;  // refused: the connection goes on without a session

  // What the peer writes, once or every chatter_gap until the server has closed; the types of
  // the server's packets before its close, probe answers left out.
  struct Case {
    const char* name;
    std::function<std::optional<ByteVector>(int round)> write;
    std::vector<std::uint8_t> answers;
  };
  const Case cases[] = {
      {"nothing after the transport handshake", [](int) { return std::nullopt; }, {}},
      {"probes only", [](int round) { return packet_serialize(idle_probe_packet(static_cast<std::uint32_t>(round))).value(); }, {}},
      {"a hello and nothing else",
       [&](int round) { return round == 0 ? std::optional<ByteVector>(hello_bytes) : std::nullopt; },
       types_of({MessageType::ServerHelloAck})},
      {"a hello trickled one byte at a time",
       [&](int round) {
         return round < static_cast<int>(hello_bytes.size()) ? std::optional<ByteVector>(ByteVector{hello_bytes[round]})
                                                             : std::nullopt;
       },
       {}},
      {"a hello, refused opens and probes",
       [&](int round) -> std::optional<ByteVector> {
         if (round == 0) return hello_bytes;
         return packet_serialize(round % 2 ? open_packet(unsupported) : idle_probe_packet(static_cast<std::uint32_t>(round))).value();
       },
       types_of({MessageType::ServerHelloAck, MessageType::SessionOpenAck})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness h;
    auto runtime = ServerRuntime::create({}, idle_server_config());
    const auto start = Clock::now();
    ServerConnection conn(h.pool, *runtime);
    std::atomic<bool> stop{false}, stopped{false};
    asio::co_spawn(
        h.pool,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; !stop; ++round) {
            if (auto bytes = c.write(round)) conn.peer->write_raw(*bytes);
            co_await sleep_for(chatter_gap);
          }
          stopped = true;
        },
        asio::detached);

    auto seen = h.run([&] { return wait_for_idle_close(conn); });
    const auto closed_after = Clock::now() - start;
    stop = true;
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    ASSERT_TRUE(seen) << "the connection was not closed";
    EXPECT_GE(closed_after, idle_limit);
    std::vector<std::uint8_t> answers;
    for (std::uint8_t type : *seen)
      if (type != static_cast<std::uint8_t>(MessageType::TransportProbeAck)) answers.push_back(type);
    // Each refused open is answered; one answer of a kind is enough here. A machine too loaded
    // to answer before the deadline may show fewer, never others.
    answers.erase(std::unique(answers.begin(), answers.end()), answers.end());
    ASSERT_LE(answers.size(), c.answers.size());
    EXPECT_TRUE(std::equal(answers.begin(), answers.end(), c.answers.begin()));
    // The close a failed handshake makes: graceful, with nothing said first.
    EXPECT_TRUE(eventually([&] { return conn.pair.local_probe->graceful_closes == 1; }));
  }
}

TEST(ServerIdle, HeldSessionsKeepTheConnectionAndTheEndOfTheLastStartsTheIdleTime) {
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, idle_server_config());
  ServerConnection conn(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    for (int k = 0; k < 2; ++k) {
      const OpenReply reply = co_await conn.open(open_request());
      EXPECT_EQ(reply.ack.session_status, session_status_opened);
    }
    // Two sessions wait for an accept: the connection holds them.
    co_await sleep_for(3 * idle_limit);
    const bool answered = co_await probe_is_answered(conn, 1);
    EXPECT_TRUE(answered);
  });
  auto first = take_session(*runtime);
  auto second = take_session(*runtime);
  const auto end_of_last = h.run([&]() -> asio::awaitable<Clock::time_point> {
    const auto closed = co_await first->close();
    EXPECT_TRUE(closed);
    // One session is left.
    co_await sleep_for(2 * idle_limit);
    const bool answered = co_await probe_is_answered(conn, 2);
    EXPECT_TRUE(answered);
    const auto now = Clock::now();
    second.reset();  // a session the host drops ends as one it closes
    co_return now;
  });
  auto seen = h.run([&] { return wait_for_idle_close(conn); });
  ASSERT_TRUE(seen) << "the connection was not closed";
  EXPECT_GE(Clock::now() - end_of_last, idle_limit);
  EXPECT_TRUE(seen->empty());
  EXPECT_EQ(conn.pair.local_probe->graceful_closes, 1);
}

// Takes longer to decide than the connection may stay idle.
class IdleOutlastingPolicy final : public ServerPolicy {
 public:
  asio::awaitable<PolicyDecision> evaluate(SessionOpen) override {
    co_await sleep_for(3 * idle_limit);
    PolicyDecision decision;
    decision.accept = true;
    co_return decision;
  }
};

TEST(ServerIdle, AnAdmissionInProgressIsNotCutShort) {
  ServerHarness h;
  ServerConfig config = idle_server_config();
  config.session_policy = std::make_shared<IdleOutlastingPolicy>();
  auto runtime = ServerRuntime::create({}, config);
  ServerConnection conn(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    auto reply = co_await with_timeout(conn.send_and_read(open_packet(open_request())), step_limit / 2);
    if (!reply) {
      ADD_FAILURE() << "the connection was closed while its open was being decided";
      co_return;
    }
    EXPECT_EQ(reply->header.message_type, static_cast<std::uint8_t>(MessageType::SessionOpenAck));
    EXPECT_EQ(decode_session_open_ack(reply->metadata)->session_status, session_status_opened);
    co_await sleep_for(2 * idle_limit);
    const bool answered = co_await probe_is_answered(conn, 1);
    EXPECT_TRUE(answered);
  });
  EXPECT_EQ(conn.pair.local_probe->graceful_closes, 0);
}

}  // namespace
