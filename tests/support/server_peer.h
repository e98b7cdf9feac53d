// A scripted client for server tests: the hello and SESSION_OPEN records a test starts from,
// and coroutines that write them on the peer end of an in-process pair and read the replies.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "support/bulk_size.h"
#include "support/eventually.h"
#include "lorq-core/hello.h"
#include "lorq-core/session_messages.h"
#include "lorq-runtime/server/runtime.h"
#include "support/in_process_transport.h"

namespace lorq::test {

using namespace std::chrono_literals;

// Runs test steps on two worker threads, with a bounded wait against hangs.
struct ServerHarness {
  asio::thread_pool pool{2};

  template <class F>
  auto run(F step) {
    auto done = asio::co_spawn(pool, std::move(step), asio::use_future);
    if (done.wait_for(lorq::test::step_limit) != std::future_status::ready) lorq::fatal("test step did not finish");
    return done.get();
  }
  ~ServerHarness() { pool.join(); }
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The next admitted session of the runtime. Admission records and hands over a session after
// its acknowledgement is written, so a test that read the acknowledgement waits here.
inline std::shared_ptr<ServerSession> take_session(ServerRuntime& runtime) {
  std::shared_ptr<ServerSession> session;
  eventually([&] {
    session = runtime.try_take_waiting_session();
    return session != nullptr;
  });
  if (!session) lorq::fatal("no admitted session arrived");
  return session;
}

inline ClientHello client_hello() {
  ClientHello hello;
  hello.min_version = 1;
  hello.max_version = 1;
  hello.supported_wire_format_bitmap = 1;
  hello.supported_profile_bitmap = 0x3;
  hello.supported_payload_kind_bitmap = 1;
  hello.supported_cache_object_bitmap = 0xffff;
  hello.hello_param1 = 3;
  return hello;
}

inline Packet control_packet(MessageType type, ByteVector metadata, ByteVector body = {},
                             std::uint32_t session_id = 0) {
  return *packet_build(PacketHeader::make(type, session_id), std::move(metadata), std::move(body));
}

inline Packet hello_packet(const ClientHello& hello = client_hello()) {
  auto bytes = *encode_client_hello(hello);
  return control_packet(MessageType::ClientHello, ByteVector(bytes.begin(), bytes.end()));
}

inline SessionOpen open_request(std::uint32_t requested_id = 0) {
  SessionOpen open;
  open.requested_session_id = requested_id;
  open.requested_profile = 2;
  open.schema_id = token_delta_schema_id;
  open.schema_version = token_delta_schema_version;
  open.requested_in_flight = 2;
  return open;
}

inline SessionOpen resume_request(std::uint32_t id, std::uint32_t token_length) {
  SessionOpen open = open_request(id);
  open.flags = session_open_flag_allow_resume;
  open.resume_token_bytes = token_length;
  return open;
}

inline Packet open_packet(const SessionOpen& open, ByteVector token = {}) {
  auto bytes = *encode_session_open(open);
  return control_packet(MessageType::SessionOpen, ByteVector(bytes.begin(), bytes.end()), std::move(token));
}

struct OpenReply {
  PacketHeader header;
  SessionOpenAck ack;
  ByteVector body;
};

// One server connection and the scripted client on its other end.
struct ServerConnection {
  InProcessPair pair;
  InProcessConnection* peer = nullptr;

  ServerConnection(asio::thread_pool& pool, const ServerRuntime& runtime,
                   TransportKind kind = TransportKind::Quic)
      : pair(make_in_process_pair()), peer(pair.remote.get()) {
    asio::co_spawn(pool, runtime.serve_connection(std::move(pair.local), kind), asio::detached);
  }
  // The client goes away: the server's next read fails and its handshake task ends.
  ~ServerConnection() { peer->finish_outgoing(); }

  asio::awaitable<RuntimeResult<Packet>> send_and_read(Packet packet) {
    auto written = co_await peer->write_packet(std::move(packet));
    if (!written) co_return unexpected(std::move(written).error());
    co_return co_await peer->read_packet();
  }

  asio::awaitable<ServerHelloAck> hello(ClientHello record = client_hello()) {
    auto reply = co_await send_and_read(hello_packet(record));
    if (!reply || reply->header.message_type != static_cast<std::uint8_t>(MessageType::ServerHelloAck))
      lorq::fatal("scripted client expected SERVER_HELLO_ACK");
    co_return *decode_server_hello_ack(reply->metadata);
  }

  asio::awaitable<OpenReply> open(SessionOpen record, ByteVector token = {}) {
    auto reply = co_await send_and_read(open_packet(record, std::move(token)));
    if (!reply || reply->header.message_type != static_cast<std::uint8_t>(MessageType::SessionOpenAck))
      lorq::fatal("scripted client expected SESSION_OPEN_ACK");
    co_return OpenReply{reply->header, *decode_session_open_ack(reply->metadata), reply->body};
  }

  // Whether the server ended the connection: the next read finds the stream finished.
  asio::awaitable<bool> closed_by_server() {
    auto next = co_await peer->read_packet();
    co_return !next && next.error() == stream_closed_error();
  }
};

}  // namespace lorq::test
