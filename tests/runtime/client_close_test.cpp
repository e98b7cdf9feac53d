/*
 * Checks what closing a client session does with packets that arrive around the acknowledgement.
 * Most tests queue the peer's packets and then await close(), which reads them in order until an
 * acknowledgement settles it or an error stops it. Results met on the way are handled at once and
 * kept as deferred events for later next_event() calls. The last test opens its session through a
 * connection, with a server coroutine answering beside it.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "support/client_bench.h"
#include "support/run_coro.h"

namespace {

using namespace lorq;
using test::ClientBench;
using test::error_text;
using test::record_packet;
using test::run_coro;

constexpr std::uint32_t sid = ClientBench::sid;

// The tests use three statuses: after 1 the close reads on, 2 completes it, and 3 refuses it and
// leaves the session open.
Packet close_ack(std::uint8_t status, std::uint32_t session_id = sid) {
  SessionCloseAck ack;
  ack.close_status = status;
  return record_packet<SessionCloseAckCodec>(MessageType::SessionCloseAck, session_id, 0, ack);
}
Packet push(std::uint32_t frame_id, std::uint8_t marker) {
  const ByteVector body = {marker};
  return record_packet<ResultPushCodec>(MessageType::ResultPush, sid, frame_id, ResultPush{}, body);
}
// Returns the single body byte of a wire event, or 0 for an error, another kind of event, or a
// body that is not exactly one byte. Markers must therefore be non-zero to differ from a failure.
std::uint8_t marker_of(const RuntimeResult<RuntimeEvent>& event) {
  if (!event) return 0;
  const auto* wire = std::get_if<WireEvent>(&*event);
  const auto* body = wire ? std::get_if<BodyBytes>(&wire->body) : nullptr;
  return body && body->bytes.size() == 1 ? body->bytes[0] : 0;
}

TEST(ClientClose, PacketsBeforeTheAcknowledgementReachLaterAwaitsInOrder) {
  ClientBench b;
  // live() takes the operation id first and the frame id second, so the pushes for frames 1 and 2
  // belong to operations 4 and 9.
  b.live(4, 1);
  b.live(9, 2);
  run_coro([&]() -> asio::awaitable<void> {
    co_await b.peer.send(push(1, 0xA1));
    co_await b.peer.send(close_ack(1));  // interim: not shown to the host
    co_await b.peer.send(push(2, 0xA2));
    co_await b.peer.send(close_ack(2));
    co_await b.peer.send(push(7, 0xA3));  // after the close: never read by it
    EXPECT_EQ(error_text(co_await b.session.close()), "success");

    Packet sent = co_await b.peer.expect(MessageType::SessionClose);
    EXPECT_EQ(sent.header.session_id, sid);
    auto record = decode_session_close(sent.metadata);
    EXPECT_EQ(record->close_reason, 1u);
    // The highest operation id the session has held, here 9 out of 4 and 9.
    EXPECT_EQ(record->close_value, 9u);
    EXPECT_EQ(record->close_param1, sid);
    EXPECT_TRUE(sent.body.empty());
    EXPECT_EQ(b.probe->graceful_closes.load(), 1);

    // Both results retired their operations during the close.
    EXPECT_EQ(b.session.book().live_count(), 0u);
    EXPECT_EQ(b.session.deferred_event_count(), 2u);
    EXPECT_EQ(marker_of(co_await b.session.next_event()), 0xA1);
    EXPECT_EQ(marker_of(co_await b.session.next_event()), 0xA2);
  }());
}

TEST(ClientClose, RefusedCloseKeepsItsDeferredResultAndMayBeRetried) {
  ClientBench b;
  b.live(4, 1);
  run_coro([&]() -> asio::awaitable<void> {
    co_await b.peer.send(push(1, 0xB1));
    co_await b.peer.send(close_ack(3));
    co_await b.peer.send(push(9, 0xB2));  // newer; its frame is unknown by then
    EXPECT_EQ(error_text(co_await b.session.close()), "unexpected runtime message: server rejected SESSION_CLOSE");
    // The result was processed before the refusal, so operation 4 is retired even though the close
    // failed.
    EXPECT_FALSE(b.session.book().is_live(4));
    EXPECT_EQ(marker_of(co_await b.session.next_event()), 0xB1);
    EXPECT_EQ(error_text(co_await b.session.next_event()),
              "unexpected runtime message: client terminal event references an unknown frame");

    co_await b.peer.send(close_ack(2));
    EXPECT_EQ(error_text(co_await b.session.close()), "success");  // the session was open again
    // The refused attempt wrote a SESSION_CLOSE too; it is taken off first so that the next one is
    // the retry's.
    co_await b.peer.expect(MessageType::SessionClose);
    Packet again = co_await b.peer.expect(MessageType::SessionClose);
    EXPECT_EQ(decode_session_close(again.metadata)->close_value, 4u);  // retirement keeps the highest id
  }());
}

TEST(ClientClose, FailuresBeforeTheAcknowledgementLeaveTheSessionClosing) {
  struct Case {
    const char* name;
    Packet packet;
    std::string expected;
  };
  ControlRequest foreign;
  std::vector<Case> cases;
  {
    // Wrong in two ways, so the expected text shows that the length is checked before the session
    // id. meta_len is raised with the extra byte to keep the header in step with the metadata.
    Packet long_ack = close_ack(2, 8);
    long_ack.metadata.push_back(0);
    long_ack.header.meta_len = 17;
    cases.push_back({"17-byte acknowledgement for another session", std::move(long_ack),
                     "unexpected runtime message: client received malformed SESSION_CLOSE_ACK metadata length"});
  }
  cases.push_back({"acknowledgement for another session", close_ack(2, 8),
                   "unexpected runtime message: client received SESSION_CLOSE_ACK for another session"});
  cases.push_back({"a malformed packet of another type",
                   record_packet<ControlRequestCodec>(MessageType::Cancel, 8, 0, foreign),
                   "unexpected runtime message: client received control for another session"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientBench b;
    run_coro([&]() -> asio::awaitable<void> {
      co_await b.peer.send(std::move(c.packet));
      EXPECT_EQ(error_text(co_await b.session.close()), c.expected);
      // Unlike a refusal with status 3, these errors do not reopen the session, so a second close
      // stops at the state check.
      EXPECT_EQ(error_text(co_await b.session.close()), "protocol validation failed: session is not open: 7");
      EXPECT_EQ(b.probe->graceful_closes.load(), 0);
    }());
  }
}

TEST(ClientClose, DeferredEventLimit) {
  ClientBench b;
  b.live(4, 1);
  // 1024 events fill the limit, which makes the result pushed next number 1025. No acknowledgement
  // is queued, since the close has to fail before reaching one.
  test::ClientSessionPeer::fill_deferred_events(b.session, 1024);
  run_coro([&]() -> asio::awaitable<void> {
    co_await b.peer.send(push(1, 0xC1));
    EXPECT_EQ(error_text(co_await b.session.close()),
              "unexpected runtime message: client session close exceeded the pending event limit before acknowledgement");
    EXPECT_FALSE(b.session.book().is_live(4));  // handled first, then dropped
    EXPECT_EQ(b.session.deferred_event_count(), 1024u);
  }());
}

TEST(ClientClose, AClosedSessionIdStaysTakenOnItsConnection) {
  test::OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await b.server.answer_hello();
      co_await b.server.accept_open(5);
      co_await b.server.expect(MessageType::SessionClose);
      co_await b.server.send(close_ack(2, 5));
      // The server grants id 5 a second time, and the client itself turns that down although its
      // first session 5 has closed.
      co_await b.server.accept_open(5);
    }, asio::detached);
    auto session = co_await ClientConnection::open_session(b.client, SessionOpenOptions{});
    if (!session) co_return;
    EXPECT_EQ(error_text(co_await session->close()), "success");
    EXPECT_EQ(error_text(co_await ClientConnection::open_session(b.client, SessionOpenOptions{})),
              "protocol validation failed: session already exists: 5");
  });
}

}  // namespace
