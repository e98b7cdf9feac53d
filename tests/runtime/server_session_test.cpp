/*
 * Drives a server session from the host's side: awaiting events, sending results and closing.
 * Packets come in through the fixture or its peer, and the tests then read back what was written,
 * what is queued and which state each operation reached. Queue and wire are linked, since
 * finishing an operation by sending also queues a lifecycle event that the next await returns
 * before it reads the transport. Closing ties the session to the registry and the transport, so
 * those tests check the order in which the three are let go.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/server_session_fixture.h"

// Named, so its helpers keep to themselves inside a unity batch.
namespace server_session_test {

using namespace lorq;
using namespace lorq::test;
using MT = MessageType;
constexpr std::uint32_t id = SessionFixture::id;

// Keeps failure output readable for any result type, and lets a test compare the full error
// sentence without first checking that there is an error.
template <class T>
std::string shown(const RuntimeResult<T>& result) {
  return result ? std::string("success") : result.error().to_string();
}

// Runs one await to its end. A test must make sure that an event, a packet or an error is due, or
// the read has nothing to finish on.
RuntimeResult<RuntimeEvent> await_event(SessionFixture& f) { return run_coro(f.session->next_event()); }

// Requires a successful lifecycle event; std::get throws on another kind, but an error result must
// be ruled out by the caller.
LocalLifecycleEvent lifecycle_of(const RuntimeResult<RuntimeEvent>& event) {
  return std::get<LocalLifecycleEvent>(*event);
}

// Takes the frame before the operation, the reverse of submit(operation, frame), so identity(40,
// 4) matches submit(4, 40).
OperationIdentity identity(std::uint32_t frame, std::uint64_t operation) { return {id, frame, operation}; }

// body_bytes is set apart from the real body, so that a case can announce a length it does not
// send.
PartialResult partial(std::uint64_t operation, std::uint32_t body_bytes, std::uint64_t object = 0) {
  PartialResult record;
  record.operation_id = operation;
  record.body_bytes = body_bytes;
  record.object_id = object;
  return record;
}

// The defaults make a valid record: a non-zero reason code and no diagnostic. Each case then
// overrides the one field it wants refused.
ResultDropReason drop(std::uint64_t operation, std::uint16_t code = 3, std::uint32_t diagnostic = 0) {
  ResultDropReason record;
  record.operation_id = operation;
  record.drop_reason_code = code;
  record.diagnostic_bytes = diagnostic;
  return record;
}

// ---- the event pump

TEST(ServerEventPump, DedicatedRoleMessageBlocksEveryLaterAwait) {
  SessionFixture f;
  ASSERT_TRUE(run_coro(f.peer->write_packet(session_packet(MT::CachePut, id, 0, ByteVector(8, 0)))));
  // An ordinary event waits behind the blocking packet. If an await skipped the packet, it would
  // return this one and the checks below would fail.
  ASSERT_TRUE(run_coro(f.peer->write_packet(session_packet(MT::BudgetUpdate, id, 0, ByteVector(40, 0)))));
  EXPECT_EQ(shown(await_event(f)), "unexpected runtime message: server event pump received a dedicated role message");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(shown(await_event(f)),
              "unexpected runtime message: server event pump is blocked by a dedicated role message");
  // Repeated awaits neither add entries nor take the packet out, so it is still there for whoever
  // handles that role.
  ASSERT_EQ(f.session->pending_input().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Packet>(f.session->pending_input().front()));
}

TEST(ServerEventPump, QueuedEventsComeBeforeTheTransport) {
  SessionFixture f;
  f.submit(4, 40);
  // Sending the result completes operation 4 and queues its event, before the peer's packet is
  // even written.
  ASSERT_TRUE(run_coro(f.session->send_result(identity(40, 4), ResultPush{}, {})));
  ASSERT_TRUE(run_coro(f.peer->write_packet(session_packet(MT::BudgetUpdate, id, 0, ByteVector(40, 0)))));
  // The pair is operation 4 and state 7, completed.
  EXPECT_EQ(lifecycle_of(await_event(f)), (LocalLifecycleEvent{4, 7}));
  auto next = await_event(f);
  ASSERT_TRUE(next) << shown(next);
  EXPECT_TRUE(std::get<WireEvent>(*next).message.is<BudgetUpdate>());
}

// Packets and lifecycle events share one limit of 1024 entries, and a refused push leaves the
// queue as it was.
TEST(ServerEventPump, PendingInputHoldsAtMost1024Entries) {
  SessionFixture f;
  // None of these operations was submitted: queuing an event checks that the id is not 0, not that
  // the operation exists.
  for (std::uint64_t op = 1; op <= 1024; ++op) ASSERT_TRUE(f.session->push_operation_lifecycle_event(op, OperationState::Completed));
  const auto full = unexpected_text("server session exceeded the pending input limit");
  EXPECT_EQ(f.session->push_pending_input(session_packet(MT::CachePut, id, 0)).error(), full);
  EXPECT_EQ(f.session->push_operation_lifecycle_event(0, OperationState::Completed).error(), full);  // limit first
  EXPECT_EQ(f.session->pending_input().size(), 1024u);
  // A session with an empty queue shows the zero-id error that the full one hides behind its
  // limit.
  SessionFixture g;
  EXPECT_EQ(g.session->push_operation_lifecycle_event(0, OperationState::Completed).error(),
            protocol_error(ProtocolError::invalid_relationship("operation lifecycle event requires a non-zero operation_id")));
}

// A reservation made by an early DEADLINE can run out before its submit comes. The failure
// surfaces on the next read, and the submit read with it creates no operation.
TEST(ServerEventPump, ExpiredPreSubmitDeadlineFailsTheNextReadAndLosesThePacket) {
  SessionFixture f;
  // Twenty milliseconds ahead when the DEADLINE arrives, so it is accepted; advancing the clock by
  // 40 then puts it 20 in the past without any waiting.
  const std::uint64_t deadline = f.clock->unix_ms() + 20;
  ASSERT_TRUE(f.inbound(session_packet(MT::Deadline, id, 5, record_bytes<SchedulingUpdateCodec>(scheduling(8, deadline)))));
  f.clock->advance_ms(40);
  FrameSubmit submit;
  submit.operation_id = 8;
  ASSERT_TRUE(run_coro(f.peer->write_packet(session_packet(MT::FrameSubmit, id, 5, record_bytes<FrameSubmitCodec>(submit)))));
  EXPECT_EQ(shown(await_event(f)), "unexpected runtime message: pre-submit DEADLINE expired before FRAME_SUBMIT");
  EXPECT_EQ(f.session->operations().size(), 0u);
}

// ---- result sending

TEST(ServerResults, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<RuntimeStatus>(ServerSession&)> send;
    RuntimeError error;
  };
  // Serves both a wrong session and a frame bound to a different operation; the caller sees the
  // same error for either.
  const auto foreign = unexpected_text("server operation does not belong to this session");
  // The identities refer to the setup in the loop: operation 1 is live on frame 10, 2 is cancelled
  // on frame 20 and 3 is completed on frame 30. Frame 10 with operation 2 thus names two existing
  // ids that are not bound together, and frame 99 is bound to nothing.
  const Case cases[] = {
      {"other session", [](ServerSession& s) { return s.send_result({2, 10, 1}, ResultPush{}, {}); }, foreign},
      {"unbound frame", [](ServerSession& s) { return s.send_result(identity(99, 1), ResultPush{}, {}); },
       unexpected_text("server frame id is not bound to an operation")},
      {"other operation", [](ServerSession& s) { return s.send_result(identity(10, 2), ResultPush{}, {}); }, foreign},
      {"result twice", [](ServerSession& s) { return s.send_result(identity(30, 3), ResultPush{}, {}); },
       protocol_error(ProtocolError::invalid_transition(OperationState::Completed, OperationState::Completed))},
      {"result for a cancelled operation", [](ServerSession& s) { return s.send_result(identity(20, 2), ResultPush{}, {}); },
       protocol_error(ProtocolError::invalid_transition(OperationState::Cancelled, OperationState::Completed))},
      {"partial operation mismatch",
       [](ServerSession& s) { return s.send_partial_result(identity(10, 1), partial(2, 1), {1}); },
       unexpected_text("server operation metadata operation id mismatch")},
      {"partial empty", [](ServerSession& s) { return s.send_partial_result(identity(10, 1), partial(1, 0), {}); },
       protocol_error(ProtocolError::invalid_combination("PARTIAL_RESULT requires inline body bytes or object_id"))},
      {"partial body length", [](ServerSession& s) { return s.send_partial_result(identity(10, 1), partial(1, 2), {1}); },
       unexpected_text("server PARTIAL_RESULT body length mismatch")},
      {"partial terminal", [](ServerSession& s) { return s.send_partial_result(identity(20, 2), partial(2, 1), {1}); },
       unexpected_text("server PARTIAL_RESULT references a terminal operation")},
      {"drop code 0", [](ServerSession& s) { return s.drop_stale_result(identity(10, 1), drop(1, 0), {}); },
       protocol_error(ProtocolError::invalid_combination("RESULT_DROP_REASON requires a non-zero drop_reason_code"))},
      {"drop role", [](ServerSession& s) {
         // The role is not a parameter of the helper, so it is set here on an otherwise valid
         // record.
         auto record = drop(1);
         record.runtime_role = 8;
         return s.drop_stale_result(identity(10, 1), record, {});
       },
       protocol_error(ProtocolError::unknown_enum_value("runtime_role", 8))},
      {"drop diagnostic", [](ServerSession& s) { return s.drop_stale_result(identity(10, 1), drop(1, 3, 2), {1}); },
       unexpected_text("server RESULT_DROP_REASON diagnostic body length mismatch")},
      {"drop mismatch", [](ServerSession& s) { return s.drop_stale_result(identity(10, 1), drop(2), {}); },
       unexpected_text("server operation metadata operation id mismatch")},
  };
  for (const auto& c : cases) {
    SessionFixture f;
    f.submit(1, 10);
    f.submit(2, 20);
    f.submit(3, 30);
    ASSERT_TRUE(f.inbound(session_packet(MT::FrameCancel, id, 20)));
    ASSERT_TRUE(run_coro(f.session->send_result(identity(30, 3), ResultPush{}, {})));
    // Reads away the result just sent for operation 3, so that a later non-empty read can only
    // come from the refused call.
    f.written();
    // The setup has queued events of its own, so the count is compared with this value and not
    // with zero.
    const auto pending = f.session->pending_input().size();
    auto status = run_coro(c.send(*f.session));
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), c.error) << c.name << ": " << status.error().to_string();
    EXPECT_TRUE(f.written().empty()) << c.name;
    EXPECT_EQ(f.session->pending_input().size(), pending) << c.name;
    // Operation 1 is the target of several refused sends and must still be able to complete.
    EXPECT_EQ(f.state(1), OperationState::Accepted) << c.name;
  }
}

// The frame in each header comes from the identity the host passes. Partial results leave the
// operation open, so two can go out before the final result completes it.
TEST(ServerResults, PacketsCarryTheOperationFrame) {
  SessionFixture f;
  f.submit(1, 10);
  ResultPush push;
  push.push_param0 = 7;
  ASSERT_TRUE(run_coro(f.session->send_partial_result(identity(10, 1), partial(1, 2), {5, 6})));
  // With object 99 named, an empty body is allowed; without it the same record is refused as
  // empty.
  ASSERT_TRUE(run_coro(f.session->send_partial_result(identity(10, 1), partial(1, 0, 99), {})));  // by object
  ASSERT_TRUE(run_coro(f.session->send_result(identity(10, 1), push, {8})));
  auto packets = f.written();
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.header.session_id, id);
    EXPECT_EQ(p.header.frame_id, 10u);
  }
  EXPECT_EQ(packets[0].header.message_type, 56);
  EXPECT_EQ(packets[0].body, (ByteVector{5, 6}));
  EXPECT_EQ(decode_partial_result(packets[1].metadata)->object_id, 99u);
  EXPECT_EQ(packets[2].header.message_type, 18);
  EXPECT_EQ(*decode_result_push(packets[2].metadata), push);
  EXPECT_EQ(packets[2].body, (ByteVector{8}));
  EXPECT_EQ(f.state(1), OperationState::Completed);
}

// Dropping writes a reason packet in both cases, but only an operation that has not finished
// changes state by it.
TEST(ServerResults, DropSupersedesALiveOperationAndOnlyReportsAFinishedOne) {
  SessionFixture f;
  f.submit(1, 10);
  f.submit(2, 20);
  ASSERT_TRUE(run_coro(f.session->send_result(identity(20, 2), ResultPush{}, {})));
  ASSERT_TRUE(run_coro(f.session->drop_stale_result(identity(10, 1), drop(1, 3, 2), {4, 2})));
  ASSERT_TRUE(run_coro(f.session->drop_stale_result(identity(20, 2), drop(2), {})));
  EXPECT_EQ(f.state(1), OperationState::Superseded);
  EXPECT_EQ(f.state(2), OperationState::Completed);
  auto packets = f.written();
  // One result and two drop reasons, in the order they were sent.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1].header.message_type, 64);
  EXPECT_EQ(packets[1].header.frame_id, 10u);
  EXPECT_EQ(packets[1].body, (ByteVector{4, 2}));
  EXPECT_EQ(packets[2].header.frame_id, 20u);
  // Operation 2 completed first, so its event leads. The drop of the finished operation comes last
  // and is not expected to queue a second event for it.
  EXPECT_EQ(lifecycle_of(await_event(f)), (LocalLifecycleEvent{2, 7}));
  EXPECT_EQ(lifecycle_of(await_event(f)), (LocalLifecycleEvent{1, 4}));
}

// Expiry is applied when the host tries to send: the operation turns superseded, the send fails
// and the result never reaches the wire.
TEST(ServerResults, ExpiredOperationIsSupersededInsteadOfCompleted) {
  // Both flag values expire the operation. Only with 3 is the peer told through a drop reason,
  // which the branches below tell apart.
  for (const std::uint32_t flags : {1u, 3u}) {
    SessionFixture f;
    f.submit(1, 10);
    // The deadline is one millisecond after the epoch, long past on the clock, yet the message
    // itself is accepted.
    ASSERT_TRUE(f.inbound(session_packet(MT::ExpireAt, id, 10, record_bytes<SchedulingUpdateCodec>(scheduling(1, 1, flags)))));
    auto status = run_coro(f.session->send_result(identity(10, 1), ResultPush{}, {}));
    ASSERT_FALSE(status);
    // The error names Superseded as the starting state, which shows that the expiry took effect
    // before the completion was judged.
    EXPECT_EQ(status.error(),
              protocol_error(ProtocolError::invalid_transition(OperationState::Superseded, OperationState::Completed)));
    auto packets = f.written();
    if (flags == 1) {
      EXPECT_TRUE(packets.empty());
    } else {
      ASSERT_EQ(packets.size(), 1u);  // the drop reason the expiry flags ask for, and no result
      auto reason = decode_result_drop_reason(packets[0].metadata);
      EXPECT_EQ(reason->operation_id, 1u);
      // The first eight bytes of the drop data are read as one little-endian number.
      EXPECT_EQ(load_le<std::uint64_t>(reason->drop_data.data()), 0x55u);
      EXPECT_EQ(reason->drop_reason_code, 1u);
      EXPECT_EQ(reason->runtime_role, 2u);
      EXPECT_EQ(packets[0].header.frame_id, 10u);
    }
    // The supersession is queued with either flag value, so the host learns of it even when the
    // peer is told nothing.
    EXPECT_EQ(lifecycle_of(await_event(f)), (LocalLifecycleEvent{1, 4}));
  }
}

// The checks only ask. After Running was allowed, the next error still gives Accepted as the
// current state, so asking did not move the operation.
TEST(ServerResults, TransitionPreChecks) {
  SessionFixture f;
  f.submit(1, 10);
  EXPECT_TRUE(f.session->check_operation_transition(1, OperationState::Running));
  EXPECT_EQ(f.session->check_operation_transition(1, OperationState::Partial).error(),
            protocol_error(ProtocolError::invalid_transition(OperationState::Accepted, OperationState::Partial)));
  EXPECT_EQ(f.session->check_operation_transition(9, OperationState::Running).error(),
            protocol_error(ProtocolError::operation_unknown(9)));
  EXPECT_EQ(*f.session->check_drop_transition(1), true);
  // Operation 0 maps to frame 0 instead of failing as unknown.
  EXPECT_EQ(*f.session->frame_id_for_operation(0), 0u);
}

// ---- close

TEST(ServerSessionClose, AnswersThePendingCloseThenDropsTheRecordAndUnregisters) {
  // The argument makes the session's record resumable, which matters for the registry check
  // further down.
  SessionFixture f(true);
  SessionClose close;
  close.close_value = 0xabcdef;
  close.close_code = 9;
  ASSERT_TRUE(f.inbound(session_packet(MT::SessionClose, id, 0, record_bytes<SessionCloseCodec>(close))));
  ASSERT_TRUE(run_coro(f.session->close()));
  auto packets = f.written();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].header.message_type, 10);
  EXPECT_EQ(packets[0].header.session_id, id);
  EXPECT_EQ(packets[0].header.frame_id, 0u);
  SessionCloseAck expected;
  // The acknowledgement repeats the peer's close_value and carries a status of its own. The
  // close_code of 9 is not echoed, so every other field has to equal its default.
  expected.close_status = 2;
  expected.close_value = 0xabcdef;
  EXPECT_EQ(*decode_session_close_ack(packets[0].metadata), expected);
  EXPECT_EQ(f.session->lifecycle().sessions.at(id).state, SessionState::Closed);
  EXPECT_FALSE(f.registry->find(id));  // removed although resumable
  EXPECT_EQ(f.pair.local_probe->graceful_closes, 1);
  // A second close writes nothing and succeeds.
  EXPECT_TRUE(run_coro(f.session->close()));
  EXPECT_TRUE(f.written().empty());
}

// When the host closes unasked there is no request to acknowledge. Removal from the registry goes
// by owner, so a record that now belongs to connection 5 survives.
TEST(ServerSessionClose, WithoutAPendingCloseNothingIsWrittenAndAForeignRecordStays) {
  SessionFixture f;
  ServerSessionRecord foreign = *f.registry->find(id);
  foreign.owner = 5;  // resumed on another connection meanwhile
  (*f.registry->lock()).insert(foreign);
  ASSERT_TRUE(run_coro(f.session->close()));
  EXPECT_TRUE(f.written().empty());
  EXPECT_TRUE(f.registry->find(id));
}

// The acknowledgement is written before the record is removed and the transport closed, so a
// failed write stops the close with both still in place.
TEST(ServerSessionClose, FailedWriteLeavesTheSessionInPlace) {
  SessionFixture f;
  ASSERT_TRUE(f.inbound(session_packet(MT::SessionClose, id, 0, ByteVector(24, 0))));
  f.pair.local_probe->fail_writes = true;
  auto status = run_coro(f.session->close());
  EXPECT_FALSE(status);
  EXPECT_TRUE(f.registry->find(id));
  EXPECT_EQ(f.pair.local_probe->graceful_closes, 0);
  // The pending close is taken out before the write is tried, and a failure does not put it back.
  EXPECT_FALSE(f.session->pending_close());
  // The pending close is gone: the next close goes straight to the registry and the transport.
  EXPECT_TRUE(run_coro(f.session->close()));
  EXPECT_FALSE(f.registry->find(id));
  // Writes still fail at this point, so this close succeeds only because it has nothing left to
  // write.
  EXPECT_EQ(f.pair.local_probe->graceful_closes, 1);
}

}  // namespace server_session_test
