// A scripted peer: plays the far side of one connection over the in-process transport pair,
// packet by packet (or byte by byte with write_raw). A test reads exactly what the end under
// test wrote and answers with exactly the packets it chooses.
//
//   auto pair = lorq::test::make_in_process_pair();
//   auto client = ClientConnection::connect(std::move(pair.local));
//   lorq::test::ScriptedPeer server(std::move(pair.remote));
//   co_await server.answer_hello();                  // reads CLIENT_HELLO, writes an accepting ack
//   co_await server.accept_open(5);                  // reads SESSION_OPEN, acknowledges session 5
//   co_await server.send(record_packet<ResultPushCodec>(MessageType::ResultPush, 5, 1, push));
//   auto submit = co_await server.expect(MessageType::FrameSubmit);
//
// Peer coroutines are member coroutines: the peer must outlive each co_await.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "support/bulk_size.h"
#include "lorq-core/hello.h"
#include "lorq-core/invariant.h"
#include "lorq-core/session_messages.h"
#include "lorq-runtime/packet.h"
#include "support/in_process_transport.h"

namespace lorq::test {

// Runs each test step on a strand of two worker threads, with a bounded wait against hangs. The
// step and whatever it spawns on its executor (peer scripts, time-outs) share the strand, as an
// operation and the time-out that cancels it must: cancellation is not signalled across threads.
struct PeerHarness {
  asio::thread_pool pool{2};

  template <class F>
  auto run(F step) {
    auto done = asio::co_spawn(asio::make_strand(pool), std::move(step), asio::use_future);
    if (done.wait_for(lorq::test::step_limit) != std::future_status::ready) lorq::fatal("test step did not finish");
    return done.get();
  }
  ~PeerHarness() { pool.join(); }
};

// A packet of `type` whose metadata is `record` encoded with Codec.
template <class Codec>
Packet record_packet(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                     const typename Codec::Record& record, ByteVector body = {}, std::uint64_t trace_id = 0) {
  auto fixed = codec::encode<Codec>(record);
  if (!fixed) lorq::fatal("scripted record does not encode");
  PacketHeader header = PacketHeader::make(type, session_id, frame_id);
  header.trace_id = trace_id;
  auto packet = packet_build(header, ByteVector(fixed->begin(), fixed->end()), std::move(body));
  if (!packet) lorq::fatal("scripted packet does not build");
  return std::move(*packet);
}

// A packet with the given metadata and body bytes as they stand.
inline Packet raw_packet(MessageType type, std::uint32_t session_id, std::uint32_t frame_id, ByteVector metadata,
                         ByteVector body = {}) {
  auto packet = packet_build(PacketHeader::make(type, session_id, frame_id), std::move(metadata), std::move(body));
  if (!packet) lorq::fatal("scripted packet does not build");
  return std::move(*packet);
}

// The SERVER_HELLO_ACK a server accepting `hello` in full sends.
inline ServerHelloAck accepting_hello_ack(const ClientHello& hello) {
  ServerHelloAck ack;
  ack.selected_version = 1;
  ack.selected_wire_format = 0;
  ack.accepted_profile_bitmap = hello.supported_profile_bitmap;
  ack.accepted_payload_kind_bitmap = hello.supported_payload_kind_bitmap;
  ack.cache_object_bitmap = hello.supported_cache_object_bitmap;
  ack.max_in_flight = 8;
  ack.max_packet_bytes = 1 << 20;
  return ack;
}

// An accepting SESSION_OPEN_ACK for `session_id`.
inline SessionOpenAck accepted_open_ack(std::uint32_t session_id, std::uint16_t max_in_flight = 8) {
  SessionOpenAck ack;
  ack.session_id = session_id;
  ack.profile = 1;
  ack.session_status = 0;
  ack.default_in_flight = max_in_flight;
  ack.max_in_flight = max_in_flight;
  ack.session_id_u64 = session_id;
  return ack;
}

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::unique_ptr<InProcessConnection> end) : end_(std::move(end)) {}

  InProcessConnection& connection() { return *end_; }

  // The next packet the other end wrote, or the read's failure.
  asio::awaitable<RuntimeResult<Packet>> next() { co_return co_await end_->read_packet(); }

  // The next packet, which must be of `type` (a test failure otherwise).
  asio::awaitable<Packet> expect(MessageType type) {
    auto packet = co_await end_->read_packet();
    if (!packet) {
      ADD_FAILURE() << "peer read failed: " << packet.error().to_string();
      co_return Packet{};
    }
    EXPECT_EQ(packet->header.message_type, static_cast<std::uint8_t>(type));
    co_return std::move(*packet);
  }

  asio::awaitable<void> send(Packet packet) {
    auto written = co_await end_->write_packet(std::move(packet));
    EXPECT_TRUE(written) << written.error().to_string();
  }
  template <class Codec>
  asio::awaitable<void> send_record(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                                    typename Codec::Record record, ByteVector body = {}) {
    co_await send(record_packet<Codec>(type, session_id, frame_id, record, std::move(body)));
  }
  // Bytes straight onto the stream, bypassing framing.
  void write_raw(Bytes bytes) { end_->write_raw(bytes); }

  // Reads CLIENT_HELLO and writes `ack`, or by default an ack accepting the hello in full.
  // Returns the hello as read.
  asio::awaitable<ClientHello> answer_hello(std::optional<ServerHelloAck> ack = {}, ByteVector body = {}) {
    ClientHello hello = co_await read_hello();
    co_await send_record<ServerHelloAckCodec>(MessageType::ServerHelloAck, 0, 0,
                                              ack ? *ack : accepting_hello_ack(hello), std::move(body));
    co_return hello;
  }
  asio::awaitable<ClientHello> read_hello() {
    Packet packet = co_await expect(MessageType::ClientHello);
    auto hello = decode_client_hello(packet.metadata);
    EXPECT_TRUE(hello);
    co_return hello ? *hello : ClientHello{};
  }

  // Reads SESSION_OPEN and writes `ack` with `body` (the token, then the diagnostic). Returns the
  // SESSION_OPEN with its body in `open_body`, when given.
  asio::awaitable<SessionOpen> answer_open(SessionOpenAck ack, ByteVector body = {}, ByteVector* open_body = nullptr) {
    SessionOpen open = co_await read_open(open_body);
    co_await send_record<SessionOpenAckCodec>(MessageType::SessionOpenAck, ack.session_id, 0, ack, std::move(body));
    co_return open;
  }
  asio::awaitable<SessionOpen> accept_open(std::uint32_t session_id) {
    co_return co_await answer_open(accepted_open_ack(session_id));
  }
  asio::awaitable<SessionOpen> read_open(ByteVector* open_body = nullptr) {
    Packet packet = co_await expect(MessageType::SessionOpen);
    auto open = decode_session_open(packet.metadata);
    EXPECT_TRUE(open);
    if (open_body) *open_body = packet.body;
    co_return open ? *open : SessionOpen{};
  }

 private:
  std::unique_ptr<InProcessConnection> end_;
};

}  // namespace lorq::test
