#include <gtest/gtest.h>

#include "lorq-core/flow.h"
#include "lorq-runtime/server/handshake.h"
#include "support/server_peer.h"
#include "support/test_clock.h"

namespace {

using namespace lorq;
using namespace lorq::test;

std::string error_text(const RuntimeStatus& status) { return status ? "success" : status.error().to_string(); }

TEST(ServerHandshake, HelloAckIsBuiltFromTheHelloAndTheConfiguration) {
  ServerHarness h;
  ServerConfig config;
  config.supported_profiles = {1, 2, 3};
  config.cache_object_kinds = {1, 3, 9};
  config.hello_limit_u64 = std::uint64_t{1} << 40;  // saturates
  config.hello_limit_u32 = 77;
  config.max_in_flight = 9;
  config.resume_window_ms = 5555;
  const auto clock = make_test_clock();
  config.clock = clock;
  auto runtime = ServerRuntime::create({}, config);
  ServerConnection conn(h.pool, *runtime);

  ClientHello hello = client_hello();
  hello.supported_profile_bitmap = 0x6;
  hello.supported_payload_kind_bitmap = 0x11;
  hello.supported_codec_bitmap = 0x12;
  hello.supported_compression_bitmap = 0x13;
  hello.supported_dtype_bitmap = 0x14;
  hello.supported_layout_bitmap = 0x15;
  hello.supported_cache_digest_bitmap = 0xabcd;
  hello.supported_cache_object_bitmap = 0x0105;
  hello.hello_param1 = 0;  // answered with 1
  hello.hello_param4 = 44;
  hello.hello_param5 = 46;
  hello.hello_param6 = 48;
  hello.hello_param7 = 50;

  ServerHelloAck expected;
  expected.selected_version = 1;
  expected.accepted_profile_bitmap = 0x6;
  expected.accepted_payload_kind_bitmap = 0x11;
  expected.accepted_codec_bitmap = 0x12;
  expected.accepted_compression_bitmap = 0x13;
  expected.accepted_dtype_bitmap = 0x14;
  expected.accepted_layout_bitmap = 0x15;
  expected.cache_digest_bitmap = 0xabcd;
  expected.cache_object_bitmap = 0x0105 & 0x0105;  // kinds 1, 3 and 9
  expected.hello_limit_u64 = 0xffffffff;
  expected.hello_limit_u32 = 77;
  expected.hello_param1 = 1;
  expected.max_in_flight = 9;
  expected.hello_param4 = 44;
  expected.hello_param5 = 46;
  expected.hello_param6 = 48;
  expected.hello_param7 = 50;
  expected.max_packet_bytes = 0x4000000;
  expected.resume_window_ms = 5555;

  h.run([&]() -> asio::awaitable<void> {
    // A probe before the hello is answered, its body not echoed; the hello still succeeds.
    TransportProbe probe{42, 3, 1};
    auto probe_bytes = *encode_transport_probe(probe);
    ByteVector payload{7, 8, 9};
    auto answer = co_await conn.send_and_read(
        control_packet(MessageType::TransportProbe, ByteVector(probe_bytes.begin(), probe_bytes.end()), payload));
    EXPECT_EQ(answer->header.message_type, static_cast<std::uint8_t>(MessageType::TransportProbeAck));
    EXPECT_TRUE(answer->body.empty());
    auto ack = decode_transport_probe_ack(answer->metadata);
    EXPECT_EQ(ack->probe_id, 42u);
    EXPECT_EQ(ack->received_unix_us, clock->unix_us());

    EXPECT_EQ(co_await conn.hello(hello), expected);
  });
}

TEST(ServerHandshake, DefaultConfigurationAdvertisesProfileTwoAndNoCacheKinds) {
  auto ack = build_server_hello_ack(server_config_default(), hello_packet());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->accepted_profile_bitmap, 0x2u);
  EXPECT_EQ(ack->cache_object_bitmap, 0u);
  EXPECT_EQ(ack->max_in_flight, 4u);
  EXPECT_EQ(ack->resume_window_ms, 120000u);
  EXPECT_EQ(ack->hello_param1, 3u);
}

TEST(ServerHandshake, HelloRefusals) {
  ClientHello no_common = client_hello();
  no_common.supported_profile_bitmap = 0x4;
  Packet invalid = hello_packet();
  std::fill_n(invalid.metadata.begin() + 8, 4, 0);  // no payload kind: the decoder refuses it
  Packet short_meta = hello_packet();
  short_meta.metadata.pop_back();
  Packet long_meta = hello_packet();
  long_meta.metadata.push_back(0);
  Packet with_body = hello_packet();
  with_body.body = {1};

  struct Case {
    const char* name;
    std::vector<std::uint16_t> profiles;
    Packet hello;
    std::string text;
  };
  const Case cases[] = {
      {"63 bytes", {2}, short_meta, "server received malformed CLIENT_HELLO"},
      {"65 bytes", {2}, long_meta, "server received malformed CLIENT_HELLO"},
      {"body", {2}, with_body, "server received malformed CLIENT_HELLO"},
      {"no common profile", {2}, hello_packet(no_common), "CLIENT_HELLO has no server-supported profile"},
      {"profile id 0", {2, 0}, hello_packet(), "profile id cannot map to CLIENT_HELLO bitmap"},
      {"profile id 33", {33}, hello_packet(), "profile id exceeds CLIENT_HELLO bitmap"},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    config.supported_profiles = c.profiles;
    auto ack = build_server_hello_ack(config, c.hello);
    ASSERT_FALSE(ack) << c.name;
    auto* message = ack.error().get<RuntimeError::UnexpectedMessage>();
    ASSERT_NE(message, nullptr) << c.name;
    EXPECT_EQ(message->sentence, c.text) << c.name;
  }
  auto bad = build_server_hello_ack(ServerConfig{}, invalid);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<RuntimeError::Protocol>());
}

TEST(ServerHandshake, ConnectionClosesWithoutReplyWhenTheHelloPhaseFails) {
  const Packet with_body = control_packet(MessageType::ClientHello, hello_packet().metadata, {1});
  ClientHello no_common = client_hello();
  no_common.supported_profile_bitmap = 0x1;
  TransportProbe probe{1, 4, 0};
  auto probe_bytes = *encode_transport_probe(probe);
  const Packet cases[] = {
      open_packet(open_request()),  // SESSION_OPEN before any hello
      with_body,
      hello_packet(no_common),
      control_packet(MessageType::TransportProbe, ByteVector(probe_bytes.begin(), probe_bytes.end()), {1, 2, 3}),
  };
  for (const auto& packet : cases) {
    ServerHarness h;
    auto runtime = ServerRuntime::create({}, ServerConfig{});
    ServerConnection conn(h.pool, *runtime);
    h.run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await conn.peer->write_packet(packet));
      EXPECT_TRUE(co_await conn.closed_by_server()) << int(packet.header.message_type);
    });
    EXPECT_TRUE(eventually([&] { return conn.pair.local_probe->graceful_closes == 1; }));
  }
}

TEST(ServerHandshake, HelloPhaseNamesTheUnexpectedMessage) {
  ServerHarness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  HandshakeContext context{ServerConfig{}, ConnectionHandle(std::move(pair.local)),
                           std::make_shared<ServerSessionRegistry>(), {}, TransportKind::Quic, 1, {}, {}};
  const auto status = h.run([&]() -> asio::awaitable<RuntimeStatus> {
    co_await peer->write_packet(control_packet(MessageType::FrameSubmit, {}));
    co_return co_await run_hello_phase(context);
  });
  EXPECT_EQ(error_text(status), "unexpected runtime message: server expected CLIENT_HELLO before SESSION_OPEN");
}

TEST(ServerHandshake, OtherConnectionScopePacketAfterHelloEndsTheConnectionAndReleasesItsSessions) {
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, ServerConfig{});
  ServerConnection conn(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    auto resumable = co_await conn.open(resume_request(0, 0));
    auto plain = co_await conn.open(open_request());
    EXPECT_EQ(resumable.ack.session_id, 1u);
    EXPECT_EQ(plain.ack.session_id, 2u);
    // Probes after the hello are still answered.
    auto probe_bytes = *encode_transport_probe(TransportProbe{5, 0, 0});
    auto answer = co_await conn.send_and_read(
        control_packet(MessageType::TransportProbe, ByteVector(probe_bytes.begin(), probe_bytes.end())));
    EXPECT_EQ(answer->header.message_type, static_cast<std::uint8_t>(MessageType::TransportProbeAck));

    co_await conn.peer->write_packet(control_packet(MessageType::FrameSubmit, ByteVector(72, 0)));
    EXPECT_TRUE(co_await conn.closed_by_server());
  });
  auto& registry = *runtime->registry();
  EXPECT_TRUE(eventually([&] { return registry.size() == 1; }));
  ASSERT_TRUE(registry.find(1));
  EXPECT_FALSE(registry.find(1)->attached);
  EXPECT_FALSE(registry.find(2));
}

TEST(ServerHandshake, SecondHelloEndsTheConnection) {
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, ServerConfig{});
  ServerConnection conn(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    co_await conn.peer->write_packet(hello_packet());
    EXPECT_TRUE(co_await conn.closed_by_server());
  });
}

}  // namespace

namespace {

class FixedListener final : public lorq::TransportListener {
 public:
  lorq::RuntimeTransportKind kind() const override { return lorq::RuntimeTransportKind::Quic; }
  lorq::RuntimeResult<lorq::SocketAddress> local_addr() const override {
    return lorq::SocketAddress{asio::ip::make_address("127.0.0.1"), 4000};
  }
  asio::awaitable<lorq::RuntimeResult<std::unique_ptr<lorq::TransportConnection>>> accept() override {
    co_return lorq::unexpected(lorq::RuntimeError(lorq::RuntimeError::NoServerListener{}));
  }
};

TEST(ServerRuntime, BindBuildsOneProviderAndStartsNothing) {
  lorq::ServerConfig config;
  config.max_in_flight = 0;  // used as given
  auto runtime = lorq::ServerRuntime::bind(std::make_unique<FixedListener>(), config);
  ASSERT_TRUE(runtime->local_addr());
  EXPECT_EQ(runtime->local_addr()->port, 4000);
  EXPECT_EQ(runtime->listener_count(), 1u);
  EXPECT_EQ(runtime->next_listener_index(), 0u);
  EXPECT_EQ(runtime->config().max_in_flight, 0u);
  EXPECT_EQ(runtime->registry()->size(), 0u);
  EXPECT_FALSE(runtime->is_closed());
  runtime->mark_closed();
  EXPECT_TRUE(runtime->is_closed());
}

}  // namespace
