// A LORQ server on the C++ runtime over QUIC on 127.0.0.1, on a thread of its own, for the tests
// and hosts of the C interface. Every session it admits is served by serve_test_session:
//   - an operation id below kHeldFrom gets kPartials partial results (the payload followed by
//     k) and then its result (the payload reversed);
//   - an id from kHeldFrom up is held open; its FRAME_CANCEL is answered with a
//     RESULT_DROP_REASON (drop reason code 1), except for ids from kIgnoredFrom up, whose
//     cancel goes unanswered;
//   - a SESSION_CLOSE is acknowledged and ends the session.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <thread>

#include "lorq-runtime/server/accept.h"
#include "lorq-transport-quic/quic.h"
#include "support/end_to_end.h"
#include "support/test_certificates.h"

namespace lorq::test {

inline constexpr std::uint64_t kHeldFrom = 1000;
inline constexpr std::uint64_t kIgnoredFrom = 2000;
inline constexpr int kPartials = 2;
inline constexpr std::uint16_t kDropReasonCode = 1;

inline asio::awaitable<void> serve_test_session(std::shared_ptr<ServerSession> session) {
  for (;;) {
    auto event = co_await session->next_event();
    if (!event) co_return;
    const auto* wire = std::get_if<WireEvent>(&*event);
    if (!wire) continue;
    if (wire->message.is<SessionClose>()) {
      (void)co_await session->close();
      co_return;
    }
    if (wire->header.message_type == static_cast<std::uint8_t>(MessageType::FrameCancel)) {
      auto operation = session->operation_for_frame_id(wire->header.frame_id);
      if (!operation || *operation >= kIgnoredFrom) continue;
      const OperationIdentity identity{session->session_id(), wire->header.frame_id, *operation};
      ResultDropReason drop;
      drop.operation_id = *operation;
      drop.drop_reason_code = kDropReasonCode;
      if (!co_await session->drop_stale_result(identity, drop, {})) co_return;
      continue;
    }
    const auto* submit = wire->message.get<FrameSubmit>();
    if (!submit || submit->operation_id >= kHeldFrom) continue;
    const OperationIdentity identity{session->session_id(), wire->header.frame_id, submit->operation_id};
    const auto* body = std::get_if<BodyBytes>(&wire->body);
    const ByteVector payload = body ? body->bytes : ByteVector{};
    for (int k = 0; k < kPartials; ++k) {
      ByteVector bytes = partial_body(payload, static_cast<std::uint8_t>(k));
      PartialResult record;
      record.operation_id = submit->operation_id;
      record.body_bytes = static_cast<std::uint32_t>(bytes.size());
      if (!co_await session->send_partial_result(identity, record, std::move(bytes))) co_return;
    }
    if (!co_await session->send_result(identity, ResultPush{}, result_body(payload))) co_return;
  }
}

class TestServer {
 public:
  explicit TestServer(std::uint64_t max_packet = 4ull << 20)
      : certificate_(make_test_certificate("localhost", "127.0.0.1")), work_(asio::make_work_guard(io_)) {
    const QuicServerConfig config(certificate_.certificate_der, certificate_.private_key_pkcs8_der,
                                  SocketAddress{asio::ip::make_address("127.0.0.1"), 0});
    auto listener = QuicListener::bind(io_.get_executor(), config, max_packet);
    if (!listener) fatal("test server listener must bind");
    runtime_ = ServerRuntime::bind(std::move(*listener), ServerConfig{});
    port_ = runtime_->local_addr()->port;
    asio::co_spawn(io_, accept_loop(runtime_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    asio::post(io_, [this] { runtime_.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  const ByteVector& certificate_der() const { return certificate_.certificate_der; }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerRuntime> runtime) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto session = co_await ServerRuntime::accept(runtime);
      if (!session) co_return;
      asio::co_spawn(executor, serve_test_session(std::move(*session)), asio::detached);
    }
  }

  TestCertificate certificate_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<ServerRuntime> runtime_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace lorq::test
