// One session from the hello to its close, driven by a scripted client over the connection
// driver.
#include <gtest/gtest.h>

#include "support/server_peer.h"
#include "support/server_session_fixture.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using MT = MessageType;

// The peer plays the client and the session plays the host. Each step reads the packet or event
// that the step before caused, so the order of sends and reads cannot be changed freely.
TEST(ServerFlow, HelloOpenSubmitResultsAndClose) {
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, ServerConfig{});
  ServerConnection conn(h.pool, *runtime);
  const auto opened = h.run([&]() -> asio::awaitable<OpenReply> {
    co_await conn.hello();
    co_return co_await conn.open(open_request());
  });
  const std::uint32_t id = opened.ack.session_id;
  ASSERT_EQ(id, 1u);
  auto session = take_session(*runtime);

  h.run([&]() -> asio::awaitable<void> {
    FrameSubmit submit;
    submit.operation_id = 500;
    const ByteVector payload(3, 1);
    EXPECT_TRUE(co_await conn.peer->write_packet(
        session_packet(MT::FrameSubmit, id, 3, record_bytes<FrameSubmitCodec>(submit), payload)));
    auto event = co_await session->next_event();
    EXPECT_TRUE(event) << (event ? "" : event.error().to_string());
    const auto& wire = std::get<WireEvent>(*event);
    EXPECT_EQ(wire.message.get<FrameSubmit>()->operation_id, 500u);
    // Built from the header of the received event, so the answers go to the session and frame the
    // server saw.
    const OperationIdentity operation{wire.header.session_id, wire.header.frame_id, 500};

    PartialResult partial;
    partial.operation_id = 500;
    // Has to equal the length of each piece sent below, which is one byte.
    partial.body_bytes = 1;
    for (std::uint8_t i = 0; i < 2; ++i) {
      const ByteVector piece(1, i);
      // A partial result leaves the operation open: a second one and then the final result are
      // still taken.
      EXPECT_TRUE(co_await session->send_partial_result(operation, partial, piece));
      auto seen = co_await conn.peer->read_packet();
      EXPECT_EQ(seen->header.message_type, 56);
      EXPECT_EQ(seen->header.frame_id, 3u);
      EXPECT_EQ(seen->body, piece);
    }
    const ByteVector final_payload(1, 9);
    const ResultPush push;
    EXPECT_TRUE(co_await session->send_result(operation, push, final_payload));
    auto result = co_await conn.peer->read_packet();
    EXPECT_EQ(result->header.message_type, 18);
    EXPECT_EQ(result->header.session_id, id);
    EXPECT_EQ(result->body, final_payload);
    // Sending the result queues a local event for the host itself. It comes out of the same
    // next_event() as messages from the client.
    auto completed = co_await session->next_event();
    const LocalLifecycleEvent done{500, 7};
    EXPECT_EQ(std::get<LocalLifecycleEvent>(*completed), done);

    SessionClose close;
    // An arbitrary value that the acknowledgement must echo.
    close.close_value = 12;
    EXPECT_TRUE(co_await conn.peer->write_packet(
        session_packet(MT::SessionClose, id, 0, record_bytes<SessionCloseCodec>(close))));
    auto closing = co_await session->next_event();
    EXPECT_TRUE(std::get<WireEvent>(*closing).message.is<SessionClose>());
    // The acknowledgement is read after the host's own close(), once the host has seen the
    // client's request.
    EXPECT_TRUE(co_await session->close());
    auto ack = co_await conn.peer->read_packet();
    EXPECT_EQ(ack->header.message_type, 10);
    EXPECT_EQ(decode_session_close_ack(ack->metadata)->close_status, 2u);
    EXPECT_EQ(decode_session_close_ack(ack->metadata)->close_value, 12u);

    // The connection lives on for its next session, under a new id: its client keeps the
    // closed one in the connection's lifecycle table.
    auto next = co_await conn.open(open_request());
    EXPECT_EQ(next.ack.session_id, 2u);
  });
  take_session(*runtime);
  // Only the second session is left. The first was opened without resume, so its record went with
  // the close.
  EXPECT_EQ(runtime->registry()->size(), 1u);
}

}  // namespace
