#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "lorq-runtime/client/client_connection.h"
#include "support/client_bench.h"
#include "support/scripted_peer.h"
#include "support/with_timeout.h"

namespace {

using namespace lorq;
using namespace std::chrono_literals;
using test::accepted_open_ack;
using test::error_text;
using test::ScriptedPeer;

using test::OpenBench;

asio::awaitable<RuntimeResult<ClientSession>> open(std::shared_ptr<ClientConnection> client,
                                                   SessionOpenOptions options = {}) {
  co_return co_await ClientConnection::open_session(std::move(client), std::move(options));
}

TEST(ClientOpen, MainRoadOpenSubmitPartialResultAndPush) {
  OpenBench b;
  EXPECT_EQ(b.probe->packets_written.load(), 0);  // connecting exchanges nothing
  b.h.run([&]() -> asio::awaitable<void> {
    SessionOpenOptions options;
    options.cache_object_kinds = {1, 3};
    options.open_param0 = 70000;
    options.requested_session_id = 9;
    options.profile = 2;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      ClientHello hello = co_await b.server.answer_hello();
      EXPECT_EQ(hello, client_hello_for(options));
      EXPECT_EQ(hello.supported_cache_object_bitmap, 5u);
      EXPECT_EQ(hello.hello_param5, 65535u);
      EXPECT_EQ(hello.hello_param8, 9u);
      SessionOpenAck ack = accepted_open_ack(5, 0);
      SessionOpen sent = co_await b.server.answer_open(ack);
      EXPECT_EQ(sent.open_param0, 70000u);
      EXPECT_EQ(sent.requested_session_id_u64, 9u);
      EXPECT_EQ(sent.requested_profile, 2u);
    }, asio::detached);
    auto session = co_await open(b.client, options);
    if (!session) {
      ADD_FAILURE() << error_text(session);
      co_return;
    }
    EXPECT_EQ(session->session_id(), 5u);
    EXPECT_EQ(session->reservations().limit(), 1u);  // max_in_flight 0 is raised to 1
    EXPECT_FALSE(session->recovery());

    const ByteVector payload = {1, 2, 3};
    auto submitted = co_await session->submit(test::submit_request(1, 11, payload));
    EXPECT_EQ(error_text(submitted), "success");
    Packet submit = co_await b.server.expect(MessageType::FrameSubmit);
    EXPECT_EQ(submit.header.session_id, 5u);
    EXPECT_EQ(submit.header.frame_id, 1u);
    EXPECT_EQ(decode_frame_submit(submit.metadata)->operation_id, 11u);
    EXPECT_EQ(submit.body, payload);

    PartialResult partial;
    partial.operation_id = 11;
    partial.body_bytes = 2;
    const ByteVector partial_body = {7, 8};
    const ByteVector push_body = {9};
    Packet partial_packet =
        test::record_packet<PartialResultCodec>(MessageType::PartialResult, 5, 1, partial, partial_body);
    Packet push_packet = test::record_packet<ResultPushCodec>(MessageType::ResultPush, 5, 1, ResultPush{}, push_body);
    co_await b.server.send(std::move(partial_packet));
    co_await b.server.send(std::move(push_packet));
    auto first = co_await session->next_event();
    auto* wire = std::get_if<WireEvent>(&*first);
    EXPECT_TRUE(wire && wire->message.is<PartialResult>());
    if (wire) {
      EXPECT_EQ(std::get<BodyBytes>(wire->body).bytes, partial_body);
    }
    EXPECT_TRUE(session->book().is_live(11));

    auto second = co_await session->next_event();
    wire = std::get_if<WireEvent>(&*second);
    EXPECT_TRUE(wire && wire->message.is<ResultPush>());
    if (wire) {
      EXPECT_EQ(std::get<BodyBytes>(wire->body).bytes, push_body);
    }
    EXPECT_EQ(session->book().live_count(), 0u);
    EXPECT_FALSE(session->book().operation_of(1));
    EXPECT_TRUE(session->book().was_submitted(11));
  });
}

TEST(ClientOpen, TwoSessionsOnOneConnectionReceiveOnlyTheirOwnPackets) {
  OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await b.server.answer_hello();
      co_await b.server.accept_open(5);
      co_await b.server.accept_open(6);  // no second CLIENT_HELLO comes first
    }, asio::detached);
    auto s5 = co_await open(b.client);
    auto s6 = co_await open(b.client);
    if (!s5 || !s6) {
      ADD_FAILURE() << error_text(s5) << " / " << error_text(s6);
      co_return;
    }
    // The connection's table holds both sessions; each session only its own entry.
    EXPECT_EQ(b.client->lifecycle_unlocked().sessions.size(), 2u);
    EXPECT_EQ(s6->lifecycle().sessions.size(), 1u);
    EXPECT_TRUE(s6->lifecycle().sessions.contains(6));
    co_await s5->submit(test::submit_request(1, 1));
    co_await s6->submit(test::submit_request(1, 1));
    co_await b.server.expect(MessageType::FrameSubmit);
    co_await b.server.expect(MessageType::FrameSubmit);
    const ByteVector five = {5};
    const ByteVector six = {6};
    Packet to_six = test::record_packet<ResultPushCodec>(MessageType::ResultPush, 6, 1, ResultPush{}, six);
    Packet to_five = test::record_packet<ResultPushCodec>(MessageType::ResultPush, 5, 1, ResultPush{}, five);
    co_await b.server.send(std::move(to_six));
    co_await b.server.send(std::move(to_five));
    auto e5 = co_await s5->next_event();
    auto e6 = co_await s6->next_event();
    EXPECT_EQ(std::get<WireEvent>(*e5).header.session_id, 5u);
    EXPECT_EQ(std::get<BodyBytes>(std::get<WireEvent>(*e5).body).bytes, five);
    EXPECT_EQ(std::get<WireEvent>(*e6).header.session_id, 6u);
    EXPECT_EQ(std::get<BodyBytes>(std::get<WireEvent>(*e6).body).bytes, six);
  });
}

TEST(ClientOpen, ASessionOutlivesItsDroppedConnection) {
  OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await b.server.answer_hello();
      co_await b.server.accept_open(5);
    }, asio::detached);
    auto session = co_await open(b.client);
    if (!session) co_return;
    b.client.reset();  // the driver keeps running for the session's transport
    EXPECT_EQ(error_text(co_await session->submit(test::submit_request(1, 2))), "success");
    co_await b.server.expect(MessageType::FrameSubmit);
    co_await b.server.send(test::record_packet<ResultPushCodec>(MessageType::ResultPush, 5, 1, ResultPush{}));
    EXPECT_EQ(error_text(co_await session->next_event()), "success");
  });
}

// One refused hello or open per row, each on a fresh connection.
struct RefusalCase {
  const char* name;
  enum class Hello { Accept, WrongType, WithBody, BadVersion } hello = Hello::Accept;
  bool open_answered_by_hello_ack = false;
  SessionOpenAck ack = accepted_open_ack(5);
  ByteVector ack_body;
  std::uint32_t token_capacity = 0;
  std::string expected;
};

TEST(ClientOpen, EachRefusalOfTheHelloAndOpenChecks) {
  const std::string unexpected_prefix = "unexpected runtime message: ";
  const std::string protocol_prefix = "protocol validation failed: invalid protocol combination: ";
  auto ack_with = [](auto change) {
    SessionOpenAck ack = accepted_open_ack(5);
    change(ack);
    return ack;
  };
  auto rejected = [&](std::uint32_t code, std::uint32_t diag) {
    return ack_with([&](SessionOpenAck& a) {
      a.session_id = 0;
      a.session_status = 1;
      a.session_error_code = code;
      a.diagnostic_bytes = diag;
    });
  };
  const std::string diag = "requested profile is unsupported";
  const std::vector<RefusalCase> cases = {
      {"hello answered by another type", RefusalCase::Hello::WrongType, {}, {}, {}, 0,
       unexpected_prefix + "client expected SERVER_HELLO_ACK"},
      {"hello ack with a body", RefusalCase::Hello::WithBody, {}, {}, {}, 0,
       unexpected_prefix + "SERVER_HELLO_ACK body must be empty without extensions"},
      {"hello ack outside the version window", RefusalCase::Hello::BadVersion, {}, {}, {}, 0,
       protocol_prefix + "SERVER_HELLO_ACK selected version must be inside client window"},
      {"open answered by another type", {}, true, accepted_open_ack(5), {}, 0,
       unexpected_prefix + "client expected SESSION_OPEN_ACK"},
      {"body one byte longer, checked before the status", {}, {}, rejected(0x10002, 0), ByteVector{1}, 0,
       unexpected_prefix + "SESSION_OPEN_ACK body length does not match token and extension lengths"},
      {"rejected with a diagnostic", {}, {}, rejected(0x10002, 32), ByteVector(diag.begin(), diag.end()), 0,
       "session open rejected with code 65538: requested profile is unsupported"},
      {"rejected with invalid UTF-8", {}, {}, rejected(7, 5), ByteVector{'a', 0xFF, 'b', 0xE2, 0x82}, 0,
       "session open rejected with code 7: a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"accepted with a diagnostic", {}, {}, ack_with([](SessionOpenAck& a) { a.diagnostic_bytes = 1; }),
       ByteVector{1}, 0, unexpected_prefix + "accepted SESSION_OPEN_ACK has an unsupported extension body"},
      {"token beyond the capacity", {}, {},
       ack_with([](SessionOpenAck& a) {
         a.resume_token_bytes = 24;
         a.resume_window_ms = 1000;
         a.flags = 1;
       }),
       ByteVector(24, 0xAB), 16, unexpected_prefix + "SESSION_OPEN_ACK resume token exceeds client capacity"},
      {"resume enabled without a token", {}, {}, ack_with([](SessionOpenAck& a) { a.flags = 1; a.resume_window_ms = 5; }),
       {}, 0, protocol_prefix + "resume_enabled ack requires non-zero resume window and token bytes"},
      {"resumed answer to a fresh open", {}, {}, ack_with([](SessionOpenAck& a) { a.session_status = 3; }), {}, 0,
       protocol_prefix + "resumed ack requires a resume token in the request"},
      {"accepted without a session id", {}, {}, ack_with([](SessionOpenAck& a) { a.session_id = 0; }), {}, 0,
       protocol_prefix + "successful SESSION_OPEN_ACK requires a non-zero session_id"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBench b;
    b.h.run([&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
        ClientHello hello = co_await b.server.read_hello();
        ServerHelloAck hello_ack = test::accepting_hello_ack(hello);
        if (c.hello == RefusalCase::Hello::BadVersion) hello_ack.selected_version = 2;
        if (c.hello == RefusalCase::Hello::WrongType) {
          co_await b.server.send_record<ServerHelloAckCodec>(MessageType::SessionOpenAck, 0, 0, hello_ack);
          co_return;
        }
        ByteVector body;
        if (c.hello == RefusalCase::Hello::WithBody) body = {0};
        co_await b.server.send_record<ServerHelloAckCodec>(MessageType::ServerHelloAck, 0, 0, hello_ack, body);
        if (c.hello != RefusalCase::Hello::Accept) co_return;
        co_await b.server.read_open();
        if (c.open_answered_by_hello_ack) {
          co_await b.server.send_record<ServerHelloAckCodec>(MessageType::ServerHelloAck, 0, 0, hello_ack);
        } else {
          co_await b.server.send_record<SessionOpenAckCodec>(MessageType::SessionOpenAck, 0, 0, c.ack, c.ack_body);
        }
      }, asio::detached);
      SessionOpenOptions options;
      options.resume_token_capacity = c.token_capacity;
      auto session = co_await open(b.client, options);
      EXPECT_EQ(error_text(session), c.expected);
      EXPECT_EQ(b.client->hello_state_unlocked().established(), c.hello == RefusalCase::Hello::Accept);
    });
  }
}

TEST(ClientOpen, RejectedOpenLeavesTheConnectionUsableAndCacheKindsStayWithinTheHello) {
  OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    SessionOpenAck rejected = accepted_open_ack(0);
    rejected.session_status = 2;
    SessionOpenAck with_token = accepted_open_ack(8, 3);
    with_token.flags = 1;
    with_token.resume_window_ms = 500;
    with_token.resume_token_bytes = 24;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await b.server.answer_hello();
      co_await b.server.answer_open(rejected);
      const ByteVector token(24, 0x5C);
      co_await b.server.answer_open(with_token, token);  // no CLIENT_HELLO again
    }, asio::detached);
    SessionOpenOptions announced;
    announced.cache_object_kinds = {2, 4};
    EXPECT_EQ(error_text(co_await open(b.client, announced)), "session open rejected with code 0: ");

    const int written = b.probe->packets_written;
    SessionOpenOptions wider;
    wider.cache_object_kinds = {2, 5};
    EXPECT_EQ(error_text(co_await open(b.client, wider)),
              "unexpected runtime message: session cache hints exceed the established CLIENT_HELLO capability");
    EXPECT_EQ(b.probe->packets_written.load(), written);  // nothing sent

    SessionOpenOptions subset;
    subset.cache_object_kinds = {4};
    subset.resume_token_capacity = 24;
    auto session = co_await open(b.client, subset);
    EXPECT_EQ(error_text(session), "success");
    if (!session) co_return;
    EXPECT_EQ(session->reservations().limit(), 3u);
    EXPECT_TRUE(session->recovery());
    if (session->recovery()) {
      EXPECT_EQ(session->recovery()->resume_token, ByteVector(24, 0x5C));
    }
    EXPECT_TRUE(b.client->lifecycle_unlocked().sessions.contains(8));
  });
}

// An open abandoned after its SESSION_OPEN went out leaves its acknowledgement owed: the next
// open drops that late acknowledgement and reports its own session, and so does every later one.
TEST(ClientOpen, LateAcknowledgementOfAnAbandonedOpenIsNotTakenByTheNextOpen) {
  OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [fire, fired] = sync::make_oneshot<bool>();
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await b.server.answer_hello();
      co_await b.server.read_open();  // and no answer yet
      fire.send(true);
    }, asio::detached);
    auto abandoned = co_await test::abandon_when(open(b.client), test::signalled(std::move(fired)));
    EXPECT_EQ(error_text(abandoned), operation_abandoned_error().to_string());
    EXPECT_EQ(b.client->owed_open_acks(), 1u);

    co_await b.server.send_record<SessionOpenAckCodec>(MessageType::SessionOpenAck, 5, 0, accepted_open_ack(5));
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await b.server.accept_open(6);
      co_await b.server.accept_open(7);
    }, asio::detached);
    auto second = co_await open(b.client);
    auto third = co_await open(b.client);
    EXPECT_EQ(second ? second->session_id() : 0u, 6u);
    EXPECT_EQ(third ? third->session_id() : 0u, 7u);
    EXPECT_EQ(b.client->owed_open_acks(), 0u);
  });
}

// An open abandoned while its CLIENT_HELLO waited for an answer leaves the hello pending: the
// next open sends no second hello, takes the late answer and checks it against the hello sent.
TEST(ClientOpen, PendingHelloOfAnAbandonedOpenIsAnsweredForTheNextOpen) {
  OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    SessionOpenOptions first;
    first.cache_object_kinds = {1, 2};
    ClientHello sent;
    auto [fire, fired] = sync::make_oneshot<bool>();
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      sent = co_await b.server.read_hello();
      fire.send(true);
    }, asio::detached);
    auto abandoned = co_await test::abandon_when(open(b.client, first), test::signalled(std::move(fired)));
    EXPECT_EQ(error_text(abandoned), operation_abandoned_error().to_string());
    EXPECT_FALSE(b.client->hello_state_unlocked().established());
    EXPECT_TRUE(b.client->hello_state_unlocked().sent);

    SessionOpenOptions wider;
    wider.cache_object_kinds = {3};
    EXPECT_EQ(error_text(co_await open(b.client, wider)),
              "unexpected runtime message: session cache hints exceed the established CLIENT_HELLO capability");

    // The late answer is checked against the hello that was sent (cache kinds 1 and 2).
    co_await b.server.send_record<ServerHelloAckCodec>(MessageType::ServerHelloAck, 0, 0,
                                                       test::accepting_hello_ack(sent));
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await b.server.accept_open(4);  // expect() fails on a second CLIENT_HELLO
    }, asio::detached);
    SessionOpenOptions subset;
    subset.cache_object_kinds = {2};
    auto session = co_await open(b.client, subset);
    EXPECT_EQ(session ? session->session_id() : 0u, 4u);
    EXPECT_TRUE(b.client->hello_state_unlocked().established());
  });
}

}  // namespace
