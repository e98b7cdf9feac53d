/*
 * Drives session admission from a test client and checks the answers against what the runtime
 * keeps. Each test puts a config into a ServerRuntime, connects a ServerConnection on the harness
 * pool, sends hello first and then one or more opens. The registry is the state the admissions
 * share: tests seed it with records or reservations beforehand and read it afterwards. Admitted
 * sessions also pass through the runtime's waiting channel, from which take_session collects them.
 * Two scripted policies stand in for the host: one refuses by field value, the other lines up
 * concurrent admissions.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "lorq-runtime/server/handshake.h"
#include "support/server_peer.h"
#include "support/test_clock.h"

namespace {

using namespace lorq;
using namespace lorq::test;

// The session_status of a refused open. The other values expected here are 0 for a new session and
// 3 for a resumed one.
constexpr std::uint8_t refused = 1;

// Refuses the opens whose open_param0 is 0xbad with code 0x12345 and "busy"; counts calls.
// Refuses those whose open_param0 is 0xfa57 at once, with code 0x54321 and "now".
class ScriptedPolicy final : public ServerPolicy {
 public:
  // Counted on the server's side and read by the test body, hence atomic. Tests that make several
  // opens compare differences, as admitted opens count too.
  std::atomic<int> calls{0};
  // An empty result passes the open on to evaluate(). A decision given here settles it, so calls
  // does not move. The accept field is left at its default, which the "policy at once" case
  // expects to mean a refusal.
  std::optional<PolicyDecision> decide_at_once(const SessionOpen& open) override {
    if (open.open_param0 != 0xfa57) return std::nullopt;
    PolicyDecision decision;
    decision.code = 0x54321;
    decision.diagnostic = "now";
    return decision;
  }
  // Code and diagnostic are filled in on acceptance as well; accept alone separates the two
  // outcomes.
  asio::awaitable<PolicyDecision> evaluate(SessionOpen open) override {
    ++calls;
    PolicyDecision decision;
    decision.accept = open.open_param0 != 0xbad;
    decision.code = 0x12345;
    decision.diagnostic = "busy";
    co_return decision;
  }
};

// Holds every evaluation until `width` of them are waiting, so admissions meet at the registry.
class GatePolicy final : public ServerPolicy {
 public:
  // At least width admissions must reach evaluate(), since the wait has no time limit. With width
  // 2 the first arrival sees a count of 1 and sleeps in 1 ms steps; the second makes it 2 and both
  // go on.
  explicit GatePolicy(int width) : width_(width) {}
  asio::awaitable<PolicyDecision> evaluate(SessionOpen) override {
    ++arrived_;
    while (arrived_ < width_) co_await sleep_for(1ms);
    PolicyDecision decision;
    decision.accept = true;
    co_return decision;
  }

 private:
  // Never lowered, so once the gate has opened it stays open for later evaluations.
  std::atomic<int> arrived_{0};
  int width_;
};

std::string text(const ByteVector& body) { return std::string(body.begin(), body.end()); }

// Each refused open is followed by a plain one on the same connection, which must be admitted.
// That shows a refusal ends neither the connection nor its ability to open sessions.
TEST(ServerAdmission, RefusalsAnswerAndTheConnectionGoesOn) {
  ServerHarness h;
  auto policy = std::make_shared<ScriptedPolicy>();
  ServerConfig config;
  // Profile 3 is listed on purpose: the profile3 case shows that being listed is not enough when
  // the profile is above 2.
  config.supported_profiles = {1, 2, 3};
  config.session_policy = policy;
  auto runtime = ServerRuntime::create({}, config);
  ServerConnection conn(h.pool, *runtime);

  struct Case {
    const char* name;
    SessionOpen open;
    std::uint32_t code;
    std::string diagnostic;
    // Whether evaluate() must have run. It is false for requests refused by the earlier checks and
    // for the decision made by decide_at_once().
    bool policy_consulted;
  };
  // The two requests for id 5 collide with the session opened at the start of the run, so the
  // registry has a reason to refuse them.
  SessionOpen profile3 = open_request(), profile0 = open_request(), schema = open_request(),
              in_flight = open_request(), policy_refusal = open_request(), taken = open_request(5),
              both = open_request(5), at_once = open_request();
  profile3.requested_profile = 3;  // listed, but above 2
  profile0.requested_profile = 0;
  schema.schema_version = 4;
  in_flight.requested_in_flight = 5;
  policy_refusal.open_param0 = 0xbad;
  both.open_param0 = 0xbad;  // refused by the policy and the registry: the policy's code
  at_once.open_param0 = 0xfa57;  // decided without an evaluation
  // Code 0x10007 stands for two refusals here. The in-flight one comes before the policy and has a
  // diagnostic; the taken id is found only after the policy has accepted, and its diagnostic is
  // empty.
  const Case cases[] = {
      {"profile above 2", profile3, 0x10002, "requested profile is unsupported", false},
      {"profile not listed", profile0, 0x10002, "requested profile is unsupported", false},
      {"schema", schema, 0x10003, "requested schema is unsupported", false},
      {"in-flight", in_flight, 0x10007, "requested in-flight limit exceeds the server limit", false},
      {"policy", policy_refusal, 0x12345, "busy", true},
      {"id taken", taken, 0x10007, "", true},
      {"policy and registry", both, 0x12345, "busy", true},
      {"policy at once", at_once, 0x54321, "now", false},
  };

  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    // Session 5 stays attached throughout the loop because the connection stays open; without it
    // "id taken" would be admitted.
    auto first = co_await conn.open(open_request(5));
    EXPECT_EQ(first.ack.session_id, 5u);
    for (const auto& c : cases) {
      const int calls_before = policy->calls;
      auto reply = co_await conn.open(c.open);
      // A refusal names no session: the header and both id fields of the acknowledgement are 0,
      // even where the client asked for id 5.
      EXPECT_EQ(reply.header.session_id, 0u) << c.name;
      EXPECT_EQ(reply.ack.session_id, 0u) << c.name;
      EXPECT_EQ(reply.ack.session_id_u64, 0u) << c.name;
      EXPECT_EQ(reply.ack.session_status, refused) << c.name;
      EXPECT_EQ(reply.ack.session_error_code, c.code) << c.name;
      EXPECT_EQ(reply.ack.diagnostic_bytes, c.diagnostic.size()) << c.name;
      EXPECT_EQ(reply.ack.resume_token_bytes, 0u) << c.name;
      EXPECT_EQ(text(reply.body), c.diagnostic) << c.name;
      // The requested profile is echoed even when it is the reason for the refusal, as with 3 and
      // 0.
      EXPECT_EQ(reply.ack.profile, c.open.requested_profile) << c.name;
      // Must be read before the follow-up open below, which goes through evaluate() itself and
      // raises the count by one more.
      EXPECT_EQ(policy->calls - calls_before, c.policy_consulted ? 1 : 0) << c.name;

      auto next = co_await conn.open(open_request());
      EXPECT_EQ(next.ack.session_status, 0u) << c.name;
      EXPECT_NE(next.ack.session_id, 0u) << c.name;
    }
  });
  // Every admitted session waits in the channel.
  for (std::size_t i = 0; i < 1 + std::size(cases); ++i) take_session(*runtime);
  // The loop above took 9 sessions, the one with id 5 and one follow-up for each of the 8 cases.
  // Anything still waiting would have come from a refused open.
  EXPECT_FALSE(runtime->try_take_waiting_session());
}

TEST(ServerAdmission, AdmittedAcknowledgementAndHandedOverSession) {
  ServerHarness h;
  // The numeric limits and times get values that differ from one another, so an acknowledgement
  // field filled from the wrong setting fails its check.
  ServerConfig config;
  config.default_in_flight = 3;
  config.max_in_flight = 6;
  config.open_ack_duration_ms = 1234;
  config.resume_window_ms = 4321;
  config.cache_object_kinds = {2, 4};
  config.hello_limit_u64 = 99;
  config.hello_limit_u32 = 98;
  // The expiry is compared for equality at the end of the test, so admission and test must read
  // the same time from the same clock.
  const auto clock = make_test_clock();
  config.clock = clock;
  auto runtime = ServerRuntime::create({}, config);
  ServerConnection conn(h.pool, *runtime, TransportKind::Tcp);
  SessionOpen open = open_request();
  open.session_priority_class = 2;
  // Equal to max_in_flight, so this also shows that the limit itself may still be requested.
  open.requested_in_flight = 6;
  open.flags = session_open_flag_allow_resume;

  auto reply = h.run([&]() -> asio::awaitable<OpenReply> {
    co_await conn.hello();
    co_return co_await conn.open(open);
  });
  EXPECT_EQ(reply.header.session_id, 1u);
  const SessionOpenAck& ack = reply.ack;
  EXPECT_EQ(ack.session_id, 1u);
  EXPECT_EQ(ack.session_id_u64, 1u);
  EXPECT_EQ(ack.session_status, 0u);
  EXPECT_EQ(ack.session_priority_class, 2u);
  EXPECT_EQ(ack.schema_id, token_delta_schema_id);
  // Still the configured 3 although the client requested 6: the request does not alter the
  // reported default.
  EXPECT_EQ(ack.default_in_flight, 3u);
  EXPECT_EQ(ack.max_in_flight, 6u);
  EXPECT_EQ(ack.open_ack_duration_ms, 1234u);
  EXPECT_EQ(ack.resume_window_ms, 4321u);
  // The body carries the token alone, since the diagnostic length is 0. 24 bytes is the length
  // used when the config does not set one.
  EXPECT_EQ(ack.resume_token_bytes, 24u);
  EXPECT_EQ(reply.body.size(), 24u);
  EXPECT_EQ(ack.diagnostic_bytes, 0u);
  EXPECT_EQ(ack.session_error_code, 0u);
  EXPECT_EQ(ack.flags, session_open_ack_flag_resume_enabled);

  auto session = take_session(*runtime);
  const ServerSession& s = *session;
  EXPECT_EQ(s.session_id(), 1u);
  EXPECT_EQ(s.transport_kind(), TransportKind::Tcp);
  EXPECT_EQ(s.open_record(), open);
  EXPECT_EQ(s.cache_object_kinds(), config.cache_object_kinds);
  EXPECT_EQ(s.hello_limit_u64(), 99u);
  EXPECT_EQ(s.hello_limit_u32(), 98u);
  EXPECT_EQ(s.lifecycle().sessions.at(1).state, SessionState::Open);

  auto record = runtime->registry()->find(1);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->attached);
  EXPECT_TRUE(record->resumable);
  EXPECT_EQ(record->owner, s.connection_number());
  // The registry keeps the very bytes the client received; a later resume has to present them
  // again.
  EXPECT_EQ(record->resume_token, reply.body);
  EXPECT_EQ(record->token_length, 24u);
  EXPECT_EQ(record->profile, 2u);
  // Admission time plus resume_window_ms, in milliseconds.
  EXPECT_EQ(record->expiry, clock->unix_ms() + 4321);
}

// With 2 held by a detached record, the automatic choice gives 1, passes over 2 and gives 3.
TEST(ServerAdmission, AutomaticIdsSkipTakenAndDetachedIds) {
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, ServerConfig{});
  ServerSessionRecord detached;
  detached.session_id = 2;
  detached.resumable = true;
  // The largest possible expiry keeps the record from running out during the test.
  detached.expiry = UINT64_MAX;
  (*runtime->registry()->lock()).insert(detached);
  ServerConnection conn(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    EXPECT_EQ((co_await conn.open(open_request())).ack.session_id, 1u);
    EXPECT_EQ((co_await conn.open(open_request())).ack.session_id, 3u);
    auto refused_open = co_await conn.open(open_request(2));  // the detached record keeps its id
    // Claiming a detached id gives the code of a taken id, 0x10007, and not the 0x10006 of a
    // failed resume.
    EXPECT_EQ(refused_open.ack.session_error_code, 0x10007u);
    EXPECT_TRUE(refused_open.body.empty());
  });
}

// Covers both ends of the token length: 0 admits without a token, 4096 still works, and 4097 ends
// the connection once a token would have to be issued.
TEST(ServerAdmission, TokenLengthsOfTheConfiguration) {
  struct Case {
    std::uint32_t length;
    bool closes;
  };
  for (const Case c : {Case{0, false}, Case{4096, false}, Case{4097, true}}) {
    ServerHarness h;
    ServerConfig config;
    config.resume_token_length = c.length;
    // Used only as a counter here; both opens are accepted by it.
    auto policy = std::make_shared<ScriptedPolicy>();
    config.session_policy = policy;
    auto runtime = ServerRuntime::create({}, config);
    ServerConnection conn(h.pool, *runtime);
    h.run([&]() -> asio::awaitable<void> {
      co_await conn.hello();
      // Without allow_resume no token is issued whatever the length.
      auto plain = co_await conn.open(open_request());
      EXPECT_EQ(plain.ack.flags, 0u);
      EXPECT_TRUE(plain.body.empty());
      if (c.closes) {
        // Written straight to the peer because conn.open() returns a reply, and here the server
        // closes without giving one.
        co_await conn.peer->write_packet(open_packet(resume_request(0, 0)));
        EXPECT_TRUE(co_await conn.closed_by_server());
        // Leaves only this coroutine. The checks after h.run() still apply to the closing case.
        co_return;
      }
      // Id 0 with no token asks for a new session that may be resumed later, not for an existing
      // one.
      auto reply = co_await conn.open(resume_request(0, 0));
      EXPECT_EQ(reply.ack.session_status, 0u) << c.length;
      EXPECT_EQ(reply.ack.resume_token_bytes, c.length);
      EXPECT_EQ(reply.body.size(), c.length);
      EXPECT_EQ(reply.ack.flags, c.length ? session_open_ack_flag_resume_enabled : 0u);
    });
    if (!c.closes) {
      take_session(*runtime);
      // The first session taken is the plain one, so the second belongs to the resume request.
      // With length 0 its record must not be resumable, as there is no token to present.
      auto second = take_session(*runtime);
      EXPECT_EQ(runtime->registry()->find(second->session_id())->resumable, c.length != 0);
    }
    if (c.closes) {
      EXPECT_EQ(policy->calls, 2);  // the policy and the registry decision ran first
      // Polled because the client can see the close before the registry has been cleared. The
      // plain session's record has to go too, since it was not resumable.
      EXPECT_TRUE(eventually([&] { return runtime->registry()->size() == 0; }));
    }
  }
}

// Each open breaks one rule: a token without the resume flag, a token for id 0, a declared length
// of 2 with one byte sent, and a body where none is declared. The answer is a closed connection,
// not a refusing acknowledgement.
TEST(ServerAdmission, MalformedResumeRequestsEndTheConnection) {
  SessionOpen no_flag = open_request(3);
  no_flag.resume_token_bytes = 2;
  const SessionOpen no_id = resume_request(0, 2);
  const SessionOpen body_mismatch = resume_request(3, 2);
  struct Case {
    SessionOpen open;
    ByteVector body;
  };
  for (const Case& c : {Case{no_flag, {1, 2}}, Case{no_id, {1, 2}}, Case{body_mismatch, {1}},
                        Case{open_request(), {1}}}) {
    ServerHarness h;
    auto runtime = ServerRuntime::create({}, ServerConfig{});
    ServerConnection conn(h.pool, *runtime);
    h.run([&]() -> asio::awaitable<void> {
      co_await conn.hello();
      co_await conn.peer->write_packet(open_packet(c.open, c.body));
      EXPECT_TRUE(co_await conn.closed_by_server());
    });
  }
}

// Follows one id through three stages: attached elsewhere and refused, detached, then resumed. The
// high-water mark must survive the move while the token is replaced.
TEST(ServerAdmission, ResumeOnANewConnectionCarriesTheSessionOver) {
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, ServerConfig{});
  ServerConnection first(h.pool, *runtime);
  const auto opened = h.run([&]() -> asio::awaitable<OpenReply> {
    co_await first.hello();
    co_return co_await first.open(resume_request(0, 0));
  });
  const std::uint32_t id = opened.ack.session_id;
  ASSERT_EQ(opened.body.size(), 24u);
  // The returned session is dropped at once, yet the record stays attached, as the first resume
  // attempt shows.
  take_session(*runtime);
  // A marker value, looked for again after the resume to show that the record was carried over and
  // not made anew.
  EXPECT_TRUE(runtime->registry()->raise_high_water(id, 77));

  ServerConnection second(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await second.hello();
    // Still attached to the first connection: refused.
    auto attached = co_await second.open(resume_request(id, 24), opened.body);
    // The refusal costs the second connection nothing; it makes the successful resume further
    // down.
    EXPECT_EQ(attached.ack.session_error_code, 0x10006u);
    EXPECT_TRUE(attached.body.empty());
    // The first connection ends; the record stays, detached.
    co_await first.peer->write_packet(control_packet(MessageType::FrameCancel, {}));
    EXPECT_TRUE(co_await first.closed_by_server());
  });
  // Detaching may lag behind the close the client saw. A resume sent too early would be refused
  // with 0x10006 again.
  ASSERT_TRUE(eventually([&] { return !runtime->registry()->find(id)->attached; }));

  const auto resumed = h.run([&]() -> asio::awaitable<OpenReply> {
    co_return co_await second.open(resume_request(id, 24), opened.body);
  });
  auto last = take_session(*runtime);
  EXPECT_EQ(last->lifecycle().sessions.at(id).state, SessionState::OpenResumed);
  EXPECT_EQ(resumed.ack.session_status, 3u);
  EXPECT_EQ(resumed.ack.session_id, id);
  EXPECT_EQ(resumed.body.size(), 24u);
  // A resume issues a fresh token, and the record then holds that one in place of the token just
  // presented.
  EXPECT_NE(resumed.body, opened.body);
  auto record = runtime->registry()->find(id);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->attached);
  EXPECT_EQ(record->high_water, 77u);
  EXPECT_EQ(record->resume_token, resumed.body);

}

// Every case spoils one condition of a resume. All of them give the same status, code and empty
// body, so the reply does not tell the reasons apart.
TEST(ServerAdmission, ResumeRefusals) {
  const ByteVector token{1, 2, 3, 4};
  struct Case {
    const char* name;
    ServerSessionRecord record;
    ByteVector presented;
  };
  // A record that could be resumed with the right token; the variants below are copies with one
  // property changed.
  ServerSessionRecord good;
  good.session_id = 9;
  good.resume_token = token;
  good.token_length = 4;
  good.resumable = true;
  good.expiry = UINT64_MAX;
  ServerSessionRecord attached = good, expired = good, no_token = good, not_resumable = good;
  attached.attached = true;
  expired.expiry = 1;
  // Token and length are cleared together so that the record stays consistent with itself.
  no_token.resume_token.clear();
  no_token.token_length = 0;
  not_resumable.resumable = false;
  const Case cases[] = {
      {"wrong content", good, {1, 2, 3, 5}}, {"wrong length", good, {1, 2, 3}},
      {"still attached", attached, token},   {"expired", expired, token},
      {"none issued", no_token, token},      {"not resumable", not_resumable, token},
  };
  for (const auto& c : cases) {
    ServerHarness h;
    auto runtime = ServerRuntime::create({}, ServerConfig{});
    (*runtime->registry()->lock()).insert(c.record);
    ServerConnection conn(h.pool, *runtime);
    auto reply = h.run([&]() -> asio::awaitable<OpenReply> {
      co_await conn.hello();
      // The declared length follows the bytes really sent, so the packet is well formed. "wrong
      // length" is therefore refused by comparison with the record, not by closing the connection.
      co_return co_await conn.open(resume_request(9, static_cast<std::uint32_t>(c.presented.size())), c.presented);
    });
    EXPECT_EQ(reply.ack.session_status, refused) << c.name;
    EXPECT_EQ(reply.ack.session_error_code, 0x10006u) << c.name;
    EXPECT_TRUE(reply.body.empty()) << c.name;
  }
}

// Id 4 belongs to a record that ran out one millisecond before the clock's time. Were it still
// there at the decision, the claim would be refused as taken.
TEST(ServerAdmission, ExpiredRecordIsSweptBeforeTheDecision) {
  ServerHarness h;
  ServerConfig config;
  config.resume_window_ms = 0;
  const auto clock = make_test_clock();
  config.clock = clock;
  auto runtime = ServerRuntime::create({}, config);
  ServerSessionRecord old;
  old.session_id = 4;
  old.resumable = true;
  old.expiry = clock->unix_ms() - 1;
  (*runtime->registry()->lock()).insert(old);
  ServerConnection conn(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    EXPECT_EQ((co_await conn.open(open_request(4))).ack.session_id, 4u);
  });
}

// An id chosen by an admission still under way counts as attached: neither a resume nor a
// claim of it, nor the automatic choice, can take it before that admission ends.
TEST(ServerAdmission, ReservedIdIsTakenForEveryOtherAdmission) {
  ServerHarness h;
  auto runtime = ServerRuntime::create({}, ServerConfig{});
  const ByteVector token{9, 9, 9};
  ServerSessionRecord record;
  record.session_id = 1;
  record.resume_token = token;
  record.token_length = 3;
  record.resumable = true;
  record.expiry = UINT64_MAX;
  {
    // The inner block releases the registry before the opens start, because admission needs the
    // registry as well.
    auto locked = *runtime->registry()->lock();
    locked.insert(record);
    // Id 1 has a record and a reservation, id 2 only a reservation. So the resume of 1 and the
    // claim of 2 are refused, and the automatic choice lands on 3.
    locked.reserve(1);
    locked.reserve(2);
  }
  ServerConnection conn(h.pool, *runtime);
  h.run([&]() -> asio::awaitable<void> {
    co_await conn.hello();
    EXPECT_EQ((co_await conn.open(resume_request(1, 3), token)).ack.session_error_code, 0x10006u);
    EXPECT_EQ((co_await conn.open(open_request(2))).ack.session_error_code, 0x10007u);
    EXPECT_EQ((co_await conn.open(open_request())).ack.session_id, 3u);
  });
  take_session(*runtime);
  // Once the reservation is gone the same token resumes the session, so the refused attempt used
  // up neither record nor token.
  runtime->registry()->withdraw_reservation(1);
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await conn.open(resume_request(1, 3), token)).ack.session_status, 3u);
  });
}

// Two connections present one token, or claim one id, at the same moment: exactly one wins.
TEST(ServerAdmission, RacingAdmissionsNeverShareAnIdOrAToken) {
  // Who arrives first depends on timing, hence the repetition: even rounds race for a resume, odd
  // rounds for a claim, ten of each.
  for (int round = 0; round < 20; ++round) {
    const bool resume = round % 2 == 0;
    ServerHarness h;
    ServerConfig config;
    // The width matches the two connections. If one open failed before evaluate(), the other would
    // wait at the gate until the 20 s limits below report it.
    config.session_policy = std::make_shared<GatePolicy>(2);
    auto runtime = ServerRuntime::create({}, config);
    const ByteVector token(24, 0x5a);
    ServerSessionRecord record;
    record.session_id = 11;
    record.resume_token = token;
    record.token_length = 24;
    record.resumable = true;
    record.expiry = UINT64_MAX;
    // In claim rounds the registry starts empty, so id 11 is free for whichever admission gets
    // there first.
    if (resume) (*runtime->registry()->lock()).insert(record);

    ServerConnection a(h.pool, *runtime), b(h.pool, *runtime);
    const SessionOpen open = resume ? resume_request(11, 24) : open_request(11);
    const ByteVector body = resume ? token : ByteVector{};
    auto race = [&](ServerConnection& conn) {
      return asio::co_spawn(
          h.pool,
          [&conn, open, body]() -> asio::awaitable<OpenReply> {
            co_await conn.hello();
            co_return co_await conn.open(open, body);
          },
          asio::use_future);
    };
    auto fa = race(a);
    // Both must be started before the first wait, as the gate opens only at the second arrival.
    auto fb = race(b);
    ASSERT_EQ(fa.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(20s), std::future_status::ready);
    const OpenReply ra = fa.get(), rb = fb.get();
    // A refused reply carries id 0, so the sum counts the admitted ones: 11 and 0 give 1, while 11
    // and 11 would give 2.
    const int winners = (ra.ack.session_id == 11) + (rb.ack.session_id == 11);
    EXPECT_EQ(winners, 1) << (resume ? "resume" : "claim");
    const OpenReply& loser = ra.ack.session_id == 11 ? rb : ra;
    EXPECT_EQ(loser.ack.session_error_code, resume ? 0x10006u : 0x10007u);
    const OpenReply& winner = ra.ack.session_id == 11 ? ra : rb;
    EXPECT_EQ(winner.ack.session_status, resume ? 3u : 0u);
  }
}

}  // namespace
