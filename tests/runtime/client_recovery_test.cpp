#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "support/client_bench.h"

namespace {

using namespace lorq;
using test::error_text;

RecoveryState state_of(std::uint32_t session_id, std::size_t token_bytes, std::optional<std::uint64_t> carried = {}) {
  RecoveryState state;
  state.resume_token = ByteVector(token_bytes, 0x3C);
  state.session_id = session_id;
  state.resume_window_ms = 1500;
  state.carried_high_water = carried;
  return state;
}

TEST(RecoveryTicket, SnapshotMergesTheHighWaterAndRoundTrips) {
  struct Case {
    std::optional<std::uint64_t> carried;
    std::uint64_t highest;
    std::optional<std::uint64_t> high_water;
  };
  const Case cases[] = {{{}, 0, {}}, {{}, 5, 5}, {9, 4, 9}, {9, 12, 12}, {9, 0, 9}};
  for (const Case& c : cases) {
    const RecoveryTicket ticket = recovery_snapshot(state_of(3, 24, c.carried), c.highest);
    EXPECT_EQ(ticket.high_water, c.high_water);
    const ByteVector bytes = recovery_ticket_encode(ticket);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(ByteVector(bytes.begin(), bytes.begin() + 4), (ByteVector{'W', 'B', 'X', 'L'}));
    EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 4), 1u);
    EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 6), c.high_water ? 1u : 0u);
    EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + 20), c.high_water.value_or(0));
    EXPECT_EQ(recovery_ticket_decode(bytes), ticket);
  }
}

TEST(RecoveryTicket, MalformedTicketsAndTheBytesThatAreIgnored) {
  const ByteVector valid = recovery_ticket_encode(recovery_snapshot(state_of(3, 5), 7));
  auto changed = [&](std::size_t offset, std::uint8_t value) {
    ByteVector bytes = valid;
    bytes[offset] = value;
    return bytes;
  };
  ByteVector trailing = valid;
  trailing.push_back(0);
  struct Case {
    const char* name;
    ByteVector bytes;
    const char* sentence;
  };
  const Case cases[] = {
      {"27 bytes", ByteVector(valid.begin(), valid.begin() + 27), "ticket is truncated"},
      {"empty", {}, "ticket is truncated"},
      {"magic", changed(3, 'M'), "magic does not match WBXL"},
      {"version 2", changed(4, 2), "version is unsupported"},
      {"flags 2", changed(6, 2), "reserved flags are non-zero"},
      {"flags high bit", changed(7, 0x80), "reserved flags are non-zero"},
      {"session id 0", [&] {
         ByteVector bytes = valid;
         store_le<std::uint32_t>(bytes.data() + 8, 0);
         return bytes;
       }(), "session id is zero"},
      {"token length 0", changed(12, 0), "resume token is empty"},
      {"one byte after the token", trailing, "ticket has truncated or trailing token bytes"},
      {"token cut short", ByteVector(valid.begin(), valid.end() - 1), "ticket has truncated or trailing token bytes"},
      {"token length beyond the input", changed(15, 0xFF), "ticket has truncated or trailing token bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(recovery_ticket_decode(c.bytes)),
              std::string("invalid session recovery ticket: ") + c.sentence);
  }

  // Without flag bit 0 the high-water bytes are ignored, whatever they hold.
  ByteVector no_flag = recovery_ticket_encode(recovery_snapshot(state_of(3, 1), 0));
  ASSERT_EQ(no_flag.size(), 29u);
  store_le<std::uint64_t>(no_flag.data() + 20, 0xDEADBEEF);
  auto decoded = recovery_ticket_decode(no_flag);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->high_water);
  EXPECT_EQ(decoded->resume_token, ByteVector(1, 0x3C));

  // Total on any bytes: every prefix and every single-byte change decodes or fails cleanly.
  for (std::size_t n = 0; n <= valid.size(); ++n) (void)recovery_ticket_decode(Bytes(valid).first(n));
  for (std::size_t i = 0; i < valid.size(); ++i)
    for (int v : {0x00, 0x01, 0x7F, 0xFF}) (void)recovery_ticket_decode(changed(i, static_cast<std::uint8_t>(v)));
}

TEST(RecoveryTicket, ResumeAcknowledgementRules) {
  auto ack = [](std::uint8_t status, std::uint32_t flags, std::uint32_t code = 0) {
    SessionOpenAck a = test::accepted_open_ack(status == 0 || status == 3 ? 5 : 0);
    a.session_status = status;
    a.flags = flags;
    a.session_error_code = code;
    a.resume_window_ms = 700;
    a.resume_token_bytes = flags ? 8 : 0;
    return a;
  };
  using K = ResumeAckOutcomeKind;
  struct Case {
    std::uint32_t request_token;
    SessionOpenAck ack;
    std::string outcome;  // "kind/window" or the error text
  };
  auto text = [](const ProtocolResult<ResumeAckOutcome>& r) {
    if (!r) return r.error().to_string();
    return std::to_string(static_cast<std::uint32_t>(r->kind)) + "/" + std::to_string(r->resume_window_ms);
  };
  SessionOpenAck no_token = ack(0, 1);
  no_token.resume_token_bytes = 0;
  const std::string rule = "invalid protocol combination: ";
  const Case cases[] = {
      {0, ack(0, 0), "0/0"},
      {0, ack(0, 1), "1/700"},
      {0, ack(1, 0, 0x10006), "3/0"},
      {0, ack(1, 0, 0x10002), "0/0"},
      {0, ack(2, 0), "0/0"},
      {8, ack(3, 1), "2/700"},
      {0, ack(3, 1), rule + "resumed ack requires a resume token in the request"},
      {8, ack(3, 1, 4), rule + "resumed ack must not carry a session error"},
      {8, ack(3, 0), rule + "resumed ack must keep resume_enabled set"},
      {8, no_token, rule + "resume_enabled ack requires non-zero resume window and token bytes"},
  };
  (void)K::NotResumable;
  for (const Case& c : cases) EXPECT_EQ(text(check_resumed_session_open_ack(c.request_token, c.ack)), c.outcome);
}

TEST(RecoveryTicket, ResumeOnANewConnection) {
  test::OpenBench first;
  test::OpenBench second;
  const ByteVector token(24, 0x11);
  const ByteVector new_token(16, 0x22);
  first.h.run([&]() -> asio::awaitable<void> {
    SessionOpenAck enabled = test::accepted_open_ack(5);
    enabled.flags = 1;
    enabled.resume_window_ms = 1000;
    enabled.resume_token_bytes = 24;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await first.server.answer_hello();
      SessionOpen open = co_await first.server.answer_open(enabled, token);
      EXPECT_EQ(open.flags, 1u);
    }, asio::detached);
    SessionOpenOptions options;
    options.allow_resume = 1;
    auto session = co_await ClientConnection::open_session(first.client, options);
    if (!session) {
      ADD_FAILURE() << error_text(session);
      co_return;
    }
    co_await session->submit(test::submit_request(1, 5));
    co_await session->submit(test::submit_request(2, 3));
    auto bytes = session->recovery_ticket();
    auto ticket = recovery_ticket_decode(*bytes);
    EXPECT_EQ(ticket->high_water, std::optional<std::uint64_t>(5));

    SessionOpenAck resumed = test::accepted_open_ack(5);
    resumed.session_status = 3;
    resumed.flags = 1;
    resumed.resume_window_ms = 2000;
    resumed.resume_token_bytes = 16;
    ByteVector presented;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await second.server.answer_hello();
      SessionOpen open = co_await second.server.answer_open(resumed, new_token, &presented);
      EXPECT_EQ(open.requested_session_id, 5u);
      EXPECT_EQ(open.flags, 1u);
      EXPECT_EQ(open.resume_token_bytes, 24u);
    }, asio::detached);
    auto again = co_await ClientConnection::resume_session(second.client, SessionOpenOptions{}, *ticket);
    EXPECT_EQ(error_text(again), "success");
    if (!again) co_return;
    EXPECT_EQ(presented, token);
    EXPECT_EQ(again->recovery()->resume_token, new_token);
    EXPECT_EQ(again->recovery()->resume_window_ms, 2000u);
    EXPECT_EQ(again->recovery()->carried_high_water, std::optional<std::uint64_t>(5));
    EXPECT_EQ(again->lifecycle().sessions.at(5).state, SessionState::OpenResumed);
    co_await again->submit(test::submit_request(1, 4));
    EXPECT_EQ(recovery_ticket_decode(*again->recovery_ticket())->high_water, std::optional<std::uint64_t>(5));
  });
}

TEST(RecoveryTicket, RefusedResumeAndASessionWithoutRecovery) {
  test::OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    SessionOpenAck refused = test::accepted_open_ack(0);
    refused.session_status = 1;
    refused.session_error_code = 0x10006;
    refused.diagnostic_bytes = 7;
    const std::string diagnostic = "expired";
    const ByteVector body(diagnostic.begin(), diagnostic.end());
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await b.server.answer_hello();
      co_await b.server.answer_open(refused, body);
      co_await b.server.accept_open(6);
    }, asio::detached);
    RecoveryTicket ticket;
    ticket.session_id = 5;
    ticket.resume_token = ByteVector(4, 9);
    EXPECT_EQ(error_text(co_await ClientConnection::resume_session(b.client, SessionOpenOptions{}, ticket)),
              "session open rejected with code 65542: expired");
    auto plain = co_await ClientConnection::open_session(b.client, SessionOpenOptions{});
    if (!plain) co_return;
    EXPECT_EQ(error_text(plain->recovery_ticket()),
              "invalid session recovery ticket: session did not negotiate recovery");
  });
}

}  // namespace
