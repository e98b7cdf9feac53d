/*
 * Hands hand-built packets to a server session and checks the outcome of each: the event returned,
 * the exact error, or the change left in operations, frame bindings, reservations, queued
 * lifecycle events and the registry. A packet is judged against what earlier ones left behind, so
 * the tests first submit operations and then send the message under test. The violation table
 * rebuilds that state for each case and also demands that a refusal writes nothing and leaves the
 * session usable. The later tests follow accepted messages to their effect, which often shows up
 * in the session's queue or tables and not in the returned event.
 */
#include <gtest/gtest.h>

#include "support/frames.h"
#include "support/server_session_fixture.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using MT = MessageType;
// The session the fixture serves. Packets below that carry 2 in its place address a session this
// one must not answer for, while 0 is accepted for some messages.
constexpr std::uint32_t id = SessionFixture::id;

// Lets a test compare an error by its whole sentence. A success turns into a fixed phrase, so an
// unexpected event fails the comparison readably and the error of a successful result is never
// touched.
std::string shown(const RuntimeResult<RuntimeEvent>& result) {
  return result ? std::string("an event") : result.error().to_string();
}

// Operation 10 on frame 100 is live, operation 20 on frame 200 is cancelled.
struct Prepared : SessionFixture {
  // Both submits have to come before the cancel, because FRAME_CANCEL names only a frame and finds
  // its operation through the binding the submit made. Afterwards frame 200 is still bound, but to
  // a terminal operation, which the terminal cases rely on.
  Prepared() {
    submit(10, 100);
    submit(20, 200);
    (void)inbound(session_packet(MT::FrameCancel, id, 200));
  }
};

// Each packet is meant to break one rule and to satisfy those checked before it, so the expected
// error also pins which check speaks first. A new check placed earlier in the session can change
// the sentence of a case that looks unrelated.
TEST(ServerInbound, RuleViolationsFailTheAwaitWithTheirSentence) {
  // Starts from a control for the live operation 10, which leaves the role as the only reason for
  // refusal.
  const ControlRequest role8 = with(control(10), [](auto& r) { r.runtime_role = 8; });
  // Announces three diagnostic bytes, while its case sends a body of one.
  const ControlRequest with_diag = with(control(10), [](auto& r) { r.diagnostic_bytes = 3; });
  const Progress progress0{};
  // Operation 20 exists but is cancelled, so the refusal is about its state and not about an
  // unknown id.
  const Progress progress_done = with(Progress{}, [](auto& r) { r.operation_id = 20; });
  // Flag value 2 claims an object reference while object_id stays 0. The next record sets no flag
  // and has neither body nor object, so the two reach different rules.
  const PartialResult objref = with(PartialResult{}, [](auto& r) { r.operation_id = 10; r.partial_flags = 2; });
  const PartialResult empty = with(PartialResult{}, [](auto& r) { r.operation_id = 10; });
  const Pressure level0{};
  // Level 0 and level 4 are both refused but with different errors: 0 as an invalid combination, 4
  // as an unknown enum value.
  const Pressure level4 = with(Pressure{}, [](auto& r) { r.pressure_level = 4; });
  const TraceContext trace = with(TraceContext{}, [](auto& r) { r.trace_id = 5; r.span_id = 6; });
  // The record announces 2 + 2 = 4 body bytes and its case sends 3, so the sum of both lengths is
  // what must match the body.
  const ObjectDelta delta = with(ObjectDelta{}, [](auto& r) { r.metadata_bytes = 2; r.payload_bytes = 2; });
  const CacheMiss miss = with(CacheMiss{}, [](auto& r) { r.diagnostic_bytes = 1; });
  // Names a live operation and leaves the reason code at 0, so the code is what gets refused.
  const ResultDropReason drop_code0 = with(ResultDropReason{}, [](auto& r) { r.operation_id = 10; });
  // Operation 30 is new, so only its frame, 100, is a duplicate.
  const FrameSubmit submit = with(FrameSubmit{}, [](auto& r) { r.operation_id = 30; });
  const Supersede supersede_done = with(Supersede{}, [](auto& r) { r.operation_id = 20; });

  struct Case {
    const char* name;
    Packet packet;
    RuntimeError error;
  };
  // Operations 10 and 20 exist, 50 and 99 do not; frames 100 and 200 are bound, 7 and 999 are not.
  // Control of 10 on frame 200 thus pairs two known ids that do not belong together, while control
  // of 99 on frame 100 fails on the operation. A DEADLINE for the unknown operation 50 counts as
  // sent ahead of its submit and is refused because frame 100 is in use; a PRIORITY_UPDATE for the
  // same operation is simply unknown, even on the free frame 7.
  const Case cases[] = {
      {"close for another session", session_packet(MT::SessionClose, 2, 0, ByteVector(24, 0)),
       unexpected_text("server received close for another session")},
      {"submit metadata", session_packet(MT::FrameSubmit, id, 300, ByteVector(71, 0)),
       unexpected_text("server received malformed FRAME_SUBMIT metadata length")},
      {"duplicate frame", session_packet(MT::FrameSubmit, id, 100, record_bytes<FrameSubmitCodec>(submit)),
       unexpected_text("server received duplicate FRAME_SUBMIT frame id")},
      {"frame cancel body", session_packet(MT::FrameCancel, id, 100, {}, {1}),
       unexpected_text("server received malformed FRAME_CANCEL lengths")},
      {"frame cancel unbound", session_packet(MT::FrameCancel, id, 999),
       unexpected_text("server frame id is not bound to an operation")},
      {"control for another session", session_packet(MT::Cancel, 2, 100, record_bytes<ControlRequestCodec>(control(10))),
       unexpected_text("server received control for another session")},
      {"runtime role", session_packet(MT::Abort, id, 100, record_bytes<ControlRequestCodec>(role8)),
       protocol_error(ProtocolError::unknown_enum_value("runtime_role", 8))},
      {"control diagnostic", session_packet(MT::Cancel, id, 100, record_bytes<ControlRequestCodec>(with_diag), {1}),
       unexpected_text("server received runtime control diagnostic body length mismatch")},
      {"control frame", session_packet(MT::Cancel, id, 200, record_bytes<ControlRequestCodec>(control(10))),
       unexpected_text("server runtime event frame id does not match its operation")},
      {"control unknown op", session_packet(MT::Cancel, id, 100, record_bytes<ControlRequestCodec>(control(99))),
       protocol_error(ProtocolError::operation_unknown(99))},
      {"cancel terminal", session_packet(MT::Cancel, id, 200, record_bytes<ControlRequestCodec>(control(20))),
       unexpected_text("server cancel did not transition an active operation")},
      {"deadline 0", session_packet(MT::Deadline, id, 100, record_bytes<SchedulingUpdateCodec>(scheduling(10, 0))),
       protocol_error(ProtocolError::invalid_combination("DEADLINE and EXPIRE_AT require deadline_unix_ms"))},
      {"scheduling frame", session_packet(MT::PriorityUpdate, id, 200, record_bytes<SchedulingUpdateCodec>(scheduling(10, 0))),
       unexpected_text("server runtime event frame id does not match its operation")},
      {"pre-submit reused frame",
       session_packet(MT::Deadline, id, 100, record_bytes<SchedulingUpdateCodec>(scheduling(50, UINT64_MAX))),
       unexpected_text("server received pre-submit DEADLINE for a reused frame id")},
      {"priority unknown", session_packet(MT::PriorityUpdate, id, 7, record_bytes<SchedulingUpdateCodec>(scheduling(50, 0))),
       protocol_error(ProtocolError::operation_unknown(50))},
      {"supersede terminal", session_packet(MT::Supersede, id, 200, record_bytes<SupersedeCodec>(supersede_done)),
       protocol_error(ProtocolError::invalid_transition(OperationState::Cancelled, OperationState::Superseded))},
      {"progress op 0", session_packet(MT::Progress, id, 0, record_bytes<ProgressCodec>(progress0)),
       protocol_error(ProtocolError::invalid_combination("PROGRESS requires a non-zero operation_id"))},
      {"progress terminal", session_packet(MT::Progress, id, 200, record_bytes<ProgressCodec>(progress_done)),
       unexpected_text("server received PROGRESS for a terminal operation")},
      {"partial object-ref", session_packet(MT::PartialResult, id, 100, record_bytes<PartialResultCodec>(objref)),
       protocol_error(ProtocolError::invalid_combination("PARTIAL_RESULT object-ref flag requires object_id"))},
      {"partial empty", session_packet(MT::PartialResult, id, 100, record_bytes<PartialResultCodec>(empty)),
       protocol_error(ProtocolError::invalid_combination("PARTIAL_RESULT requires inline body bytes or object_id"))},
      {"backpressure 0", session_packet(MT::Backpressure, 0, 0, record_bytes<PressureCodec>(level0)),
       protocol_error(ProtocolError::invalid_combination("BACKPRESSURE requires non-zero pressure_level"))},
      {"backpressure 4", session_packet(MT::Backpressure, id, 0, record_bytes<PressureCodec>(level4)),
       protocol_error(ProtocolError::unknown_enum_value("pressure_level", 4))},
      {"trace unbound frame", session_packet(MT::TraceContext, id, 999, record_bytes<TraceContextCodec>(trace)),
       unexpected_text("server TRACE_CONTEXT references an unknown operation frame")},
      {"trace terminal", session_packet(MT::TraceContext, id, 200, record_bytes<TraceContextCodec>(trace)),
       unexpected_text("server TRACE_CONTEXT references a terminal operation")},
      {"drop code 0", session_packet(MT::ResultDropReason, id, 100, record_bytes<ResultDropReasonCodec>(drop_code0)),
       protocol_error(ProtocolError::invalid_combination("RESULT_DROP_REASON requires a non-zero drop_reason_code"))},
      {"object delta length", session_packet(MT::ObjectDelta, id, 0, record_bytes<ObjectDeltaCodec>(delta), {1, 2, 3}),
       unexpected_text("server received object delta body length mismatch")},
      {"cache miss diagnostic", session_packet(MT::CacheMiss, id, 0, record_bytes<CacheMissCodec>(miss)),
       unexpected_text("server received CACHE_MISS diagnostic body length mismatch")},
      {"flow update metadata", session_packet(MT::FlowUpdate, 9, 0, ByteVector(31, 0)),
       unexpected_text("server received malformed FLOW_UPDATE lengths")},
      {"result push", session_packet(MT::ResultPush, id, 100, ByteVector(64, 0)),
       unexpected_text("server expected a submit, control, object, cache, or close event")},
  };
  for (const auto& c : cases) {
    // A new session for each case, so that no case depends on what the one before it changed.
    Prepared f;
    auto result = f.inbound(c.packet);
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << shown(result);
    // A refusal is reported to the caller alone; the peer is sent no packet about it.
    EXPECT_TRUE(f.written().empty()) << c.name;
    // The session stays usable.
    EXPECT_TRUE(f.inbound(session_packet(MT::BudgetUpdate, id, 0, ByteVector(40, 0)))) << c.name;
  }

  // A TRACE_CONTEXT whose header carries another trace id than its record.
  Prepared f;
  // The header says trace 6 and the record says 5. Frame 100 belongs to a live operation, so the
  // earlier frame and state checks pass.
  Packet mismatched = session_packet(MT::TraceContext, id, 100, record_bytes<TraceContextCodec>(trace));
  mismatched.header.trace_id = 6;
  EXPECT_EQ(shown(f.inbound(mismatched)),
            "unexpected runtime message: server TRACE_CONTEXT header trace id does not match metadata");
  // The session id is 0 here as well, which shows that 0 is not treated as another session.
  Packet header_zero = session_packet(MT::TraceContext, 0, 100, record_bytes<TraceContextCodec>(trace));
  EXPECT_TRUE(f.inbound(header_zero));  // header trace id 0 accepted whatever the record says
}

// Besides creating the operation, a submit lifts the registry's high water for the session id, and
// it does so without asking who owns the record.
TEST(ServerInbound, SubmitRegistersTheOperationAndRaisesTheHighWaterOfAForeignRecord) {
  SessionFixture f;
  // Works on a copy and inserts it again under the same id, which replaces the stored record.
  // Owner 999 then differs from the connection that receives the submit.
  ServerSessionRecord foreign = *f.registry->find(id);
  foreign.owner = 999;
  (*f.registry->lock()).insert(foreign);
  FrameSubmit record;
  record.operation_id = 42;
  auto event = f.inbound(session_packet(MT::FrameSubmit, id, 7, record_bytes<FrameSubmitCodec>(record), {9, 9}));
  ASSERT_TRUE(event);
  const auto& wire = std::get<WireEvent>(*event);
  EXPECT_EQ(wire.header.frame_id, 7u);
  EXPECT_EQ(wire.message.get<FrameSubmit>()->operation_id, 42u);
  EXPECT_EQ(std::get<BodyBytes>(wire.body).bytes, (ByteVector{9, 9}));
  EXPECT_EQ(f.state(42), OperationState::Accepted);
  // The binding has to resolve in both directions: inbound frame messages look up the operation,
  // and sending needs the frame.
  EXPECT_EQ(*f.session->operation_for_frame_id(7), 42u);
  EXPECT_EQ(*f.session->frame_id_for_operation(42), 7u);
  // The high water is the submitted operation id itself, 42, not a count of submits.
  EXPECT_EQ(f.registry->find(id)->high_water, 42u);
}

// A DEADLINE may arrive before the operation it names. It is then held as a reservation for
// operation 8 on frame 5, and the matching submit consumes it.
TEST(ServerInbound, PreSubmitDeadlineIsAppliedByItsSubmit) {
  SessionFixture f;
  // Ten minutes ahead on the fixture's clock, so the reservation cannot expire before the submit.
  const std::uint64_t deadline = f.clock->unix_ms() + 600000;
  ASSERT_TRUE(f.inbound(session_packet(MT::Deadline, id, 5, record_bytes<SchedulingUpdateCodec>(scheduling(8, deadline)))));
  EXPECT_EQ(f.session->reservations().size(), 1u);
  f.submit(8, 5);
  EXPECT_EQ(f.session->reservations().size(), 0u);
  EXPECT_EQ(f.session->operations().get(8)->deadline_unix_ms, deadline);
}

// Three controls change an operation and queue one event each, in order of arrival; the two
// packets after them succeed but must add nothing to the queue.
TEST(ServerInbound, ControlMessagesQueueTheStateTheOperationReached) {
  SessionFixture f;
  f.submit(1, 11);
  f.submit(2, 12);
  f.submit(3, 13);
  Supersede supersede;
  supersede.operation_id = 3;
  ASSERT_TRUE(f.inbound(session_packet(MT::Cancel, id, 11, record_bytes<ControlRequestCodec>(control(1)))));
  ASSERT_TRUE(f.inbound(session_packet(MT::Abort, 0, 12, record_bytes<ControlRequestCodec>(control(2)))));
  ASSERT_TRUE(f.inbound(session_packet(MT::Supersede, id, 13, record_bytes<SupersedeCodec>(supersede))));
  // A FRAME_CANCEL for a terminal operation is accepted and queues nothing.
  ASSERT_TRUE(f.inbound(session_packet(MT::FrameCancel, id, 11)));
  // CANCEL of operation 0 on frame 0 is an event that changes nothing.
  ASSERT_TRUE(f.inbound(session_packet(MT::Cancel, id, 0, record_bytes<ControlRequestCodec>(control(0)))));

  // Each pair is an operation id and the number of the state it reached: 5 after CANCEL, 6 after
  // ABORT, 4 after SUPERSEDE.
  const std::vector<LocalLifecycleEvent> expected{{1, 5}, {2, 6}, {3, 4}};
  std::vector<LocalLifecycleEvent> queued;
  // Either std::get throws if the entry holds something else, so a raw packet or a wire event in
  // the queue fails the test too.
  for (const auto& entry : f.session->pending_input())
    queued.push_back(std::get<LocalLifecycleEvent>(std::get<RuntimeEvent>(entry)));
  EXPECT_EQ(queued, expected);
}

// Receiving the close only stores it and moves the session to Closing. The acknowledgement is left
// to the session's own close().
TEST(ServerInbound, SessionCloseBecomesThePendingClose) {
  SessionFixture f;
  SessionClose close;
  close.close_value = 0x1234;
  ASSERT_TRUE(f.inbound(session_packet(MT::SessionClose, id, 0, record_bytes<SessionCloseCodec>(close))));
  EXPECT_EQ(f.session->pending_close(), close);
  EXPECT_EQ(f.session->lifecycle().sessions.at(id).state, SessionState::Closing);
}

// The header names session 2 while the record's scope names the served session. A Protocol error
// shows that the lifecycle route refused it; the session rule would have given an
// unexpected-message error about another session.
TEST(ServerInbound, FlowUpdateIsJudgedByTheLifecycleRouteAloneNotTheSessionRule) {
  SessionFixture f;
  FlowUpdate update;
  update.scope_kind = 1;
  update.session_scope_value = id;
  auto other = f.inbound(session_packet(MT::FlowUpdate, 2, 0, record_bytes<FlowUpdateCodec>(update)));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<RuntimeError::Protocol>());
}

}  // namespace
