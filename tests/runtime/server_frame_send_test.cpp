/*
 * Feeds encoded records to server_frame_send and looks at three things afterwards: the packets the
 * client reads, the state of the session's operations and the session's pending input. Small
 * builders make the records, and frame_unchecked encodes them even when they are inconsistent, so
 * it is the sender that must object. Operations are submitted through the fixture first, because
 * many messages have to refer to a known operation or frame. Sends are run to their end one at a
 * time, except in the mutex test, where a send and an await overlap on a pool.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <initializer_list>
#include <string_view>

#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/server/frame_send.h"
#include "support/frames.h"
#include "support/server_peer.h"
#include "support/server_session_fixture.h"

// Named, so its helpers keep to themselves inside a unity batch.
namespace server_frame_send_test {

using namespace lorq;
using namespace lorq::test;
using MT = MessageType;
// Shared by identities and expected headers. The refusal that needs a foreign session writes 2 by
// hand.
constexpr std::uint32_t id = SessionFixture::id;

OperationIdentity identity(std::uint32_t frame, std::uint64_t operation) { return {id, frame, operation}; }

// Each token is preceded by two bytes, its length and a zero. For "object.cost" that is 11, 0 and
// then the 11 letters. As the second byte is fixed at 0, tokens have to be shorter than 256 bytes.
ByteVector token_list(std::initializer_list<std::string_view> tokens) {
  ByteVector body;
  for (std::string_view token : tokens) {
    body.push_back(static_cast<std::uint8_t>(token.size()));
    body.push_back(0);
    body.insert(body.end(), token.begin(), token.end());
  }
  return body;
}

// Returns only when the send has finished, so a test can look at packets and state directly
// afterwards. The target is a frame id, which the tests set only for TRACE_CONTEXT; the identity
// is what PROGRESS, PARTIAL_RESULT and RESULT_DROP_REASON need.
RuntimeStatus send(SessionFixture& f, MT type, ByteVector bytes, std::optional<OperationIdentity> who = std::nullopt,
                   std::uint32_t target = 0) {
  return run_coro(server_frame_send(f.session, who, static_cast<std::uint8_t>(type), std::move(bytes), target));
}

// The error may be read only from a failed status, so success needs its own word.
std::string shown(const RuntimeStatus& status) { return status ? "success" : status.error().to_string(); }

// The packet as the client reads it: every header field, the metadata and the body.
void expect_packet(const Packet& packet, MT type, std::uint32_t session_id, std::uint32_t frame_id,
                   std::uint64_t trace_id, const ByteVector& metadata, const ByteVector& body, const char* name = "") {
  // The header is compared as a whole, so a field that nobody set on purpose fails the check too.
  // Both lengths come from the expected metadata and body.
  PacketHeader expected = PacketHeader::make(type, session_id, frame_id);
  expected.trace_id = trace_id;
  expected.meta_len = static_cast<std::uint32_t>(metadata.size());
  expected.body_len = static_cast<std::uint32_t>(body.size());
  EXPECT_EQ(packet.header, expected) << name;
  EXPECT_EQ(packet.metadata, metadata) << name;
  EXPECT_EQ(packet.body, body) << name;
}

ControlRequest control(std::uint64_t operation, std::uint8_t role = 0, std::uint32_t diagnostic = 0) {
  // The qualified name is needed: a plain control(operation) would find this function first and
  // call itself without end.
  ControlRequest record = lorq::test::control(operation);
  record.control_reason_code = 3;
  record.runtime_role = role;
  // Only the declared length. The diagnostic bytes are given separately to frame_unchecked, which
  // lets a test make the two disagree.
  record.diagnostic_bytes = diagnostic;
  return record;
}

Supersede supersede(std::uint64_t operation, std::uint32_t diagnostic = 0) {
  Supersede record;
  record.operation_id = operation;
  record.supersede_param0 = 9;
  record.diagnostic_bytes = diagnostic;
  return record;
}

// Scope 0 is the connection, 1 the session and 2 one operation. A valid record leaves the fields
// of the other scopes at 0, and a retry time needs its flag, which is the value 2 in the accepted
// case below.
FlowUpdate flow(std::uint8_t scope, std::uint16_t connection, std::uint16_t session, std::uint64_t operation,
                std::uint32_t retry = 0, std::uint32_t flags = 0) {
  FlowUpdate record;
  record.scope_kind = scope;
  record.connection_scope_value = connection;
  record.session_scope_value = session;
  record.operation_id = operation;
  record.retry_after_ms = retry;
  record.flow_flags = flags;
  return record;
}

Progress progress(std::uint64_t operation, std::uint32_t body_bytes = 0) {
  Progress record;
  record.operation_id = operation;
  record.percent_x100 = 5000;
  record.body_bytes = body_bytes;
  return record;
}

PartialResult partial(std::uint64_t operation, std::uint32_t body_bytes) {
  PartialResult record;
  record.operation_id = operation;
  record.body_bytes = body_bytes;
  return record;
}

// The default code is non-zero because a drop reason of 0 is refused.
ResultDropReason drop(std::uint64_t operation, std::uint16_t code = 3) {
  ResultDropReason record;
  record.operation_id = operation;
  record.drop_reason_code = code;
  return record;
}

Pressure pressure(std::uint16_t level) {
  Pressure record;
  record.pressure_level = level;
  return record;
}

// The count comes from the caller while the byte length is measured, so a test can get the count
// wrong and leave the length right.
Capability capability(std::uint16_t count, const ByteVector& body) {
  Capability record;
  record.capability_count = count;
  record.body_bytes = static_cast<std::uint32_t>(body.size());
  return record;
}

TraceContext trace(std::uint64_t trace_id, std::uint64_t span_id) {
  TraceContext record;
  record.trace_id = trace_id;
  record.span_id = span_id;
  return record;
}

ObjectDelta delta(std::uint32_t metadata, std::uint32_t payload) {
  ObjectDelta record;
  record.metadata_bytes = metadata;
  record.payload_bytes = payload;
  return record;
}

// The record type cannot be deduced from the argument, so callers name it, as in
// with_operation<RouteHint>(9).
template <class R>
R with_operation(std::uint64_t operation) {
  R record;
  record.operation_id = operation;
  return record;
}

// Operation 1 Accepted under frame 10, 2 Cancelled by its client under frame 20, 3 Completed by
// a result under frame 30; nothing left unread by the client.
struct Operations : SessionFixture {
  Operations() {
    submit(1, 10);
    submit(2, 20);
    submit(3, 30);
    // A failed step stops the program, since gtest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    if (!inbound(session_packet(MT::FrameCancel, id, 20))) lorq::fatal("fixture cancel was refused");
    if (!run_coro(session->send_result(identity(30, 3), ResultPush{}, {}))) lorq::fatal("fixture result was refused");
    // Reads off the packet of the result just sent, so that a later written() returns only what
    // the test itself caused.
    written();
  }
};

// ---- refusals

TEST(ServerFrameSend, RefusalsWriteNothingAndChangeNothing) {
  // One send that must fail, with the exact error. Both identity and target are part of the case
  // because some refusals depend on them and not on the record.
  struct Case {
    const char* name;
    MT type;
    ByteVector bytes;
    std::optional<OperationIdentity> who;
    std::uint32_t target;
    RuntimeError error;
  };
  const auto direction = unexpected_text("server runtime frame direction is unsupported");
  const auto combination = [](const char* rule) { return protocol_error(ProtocolError::invalid_combination(rule)); };
  const auto unknown = protocol_error(ProtocolError::operation_unknown(9));
  const auto mismatch = unexpected_text("server operation metadata operation id mismatch");
  // The same bytes serve all five unsupported types, so the type alone has to cause the refusal.
  const ByteVector zeros(32, 0);
  const ByteVector two_tokens = token_list({"cache.reference", "object.cost"});
  // Operation 9 and frame 99 are never submitted and stand for unknown ones. Some rows also fix
  // the order of checks: "ABORT role 200" names the unknown operation 9, yet the role is reported,
  // so the record is checked before the operation is looked up. In "PROGRESS other operation" the
  // identity is valid, but the record names operation 2 where the identity says 1.
  const Case cases[] = {
      {"type 20", static_cast<MT>(20), zeros, {}, 0, direction},
      {"type 21", static_cast<MT>(21), zeros, {}, 0, direction},
      {"type 30", static_cast<MT>(30), zeros, {}, 0, direction},
      {"type 47", static_cast<MT>(47), zeros, {}, 0, direction},
      {"type 74", static_cast<MT>(74), zeros, {}, 0, direction},
      {"short PRIORITY_UPDATE", MT::PriorityUpdate, ByteVector(31, 0), {}, 0,
       protocol_error(ProtocolError::source_too_short(32, 31))},
      {"CANCEL diagnostic length", MT::Cancel, frame_unchecked<ControlRequestCodec>(control(1, 0, 2), {7}), {}, 0,
       protocol_error(ProtocolError::field_length_mismatch("control_request.diagnostic_bytes", 2, 1))},
      {"CANCEL role 8", MT::Cancel, frame_unchecked<ControlRequestCodec>(control(1, 8)), {}, 0,
       protocol_error(ProtocolError::unknown_enum_value("runtime_role", 8))},
      {"ABORT role 200", MT::Abort, frame_unchecked<ControlRequestCodec>(control(9, 200)), {}, 0,
       protocol_error(ProtocolError::unknown_enum_value("runtime_role", 200))},
      {"CANCEL unknown", MT::Cancel, frame_unchecked<ControlRequestCodec>(control(9)), {}, 0, unknown},
      {"CANCEL cancelled", MT::Cancel, frame_unchecked<ControlRequestCodec>(control(2)), {}, 0,
       protocol_error(ProtocolError::invalid_transition(OperationState::Cancelled, OperationState::Cancelled))},
      {"ABORT completed", MT::Abort, frame_unchecked<ControlRequestCodec>(control(3)), {}, 0,
       protocol_error(ProtocolError::invalid_transition(OperationState::Completed, OperationState::Failed))},
      {"SUPERSEDE cancelled", MT::Supersede, frame_unchecked<SupersedeCodec>(supersede(2)), {}, 0,
       protocol_error(ProtocolError::invalid_transition(OperationState::Cancelled, OperationState::Superseded))},
      {"SUPERSEDE unknown", MT::Supersede, frame_unchecked<SupersedeCodec>(supersede(9)), {}, 0, unknown},
      {"DEADLINE without deadline", MT::Deadline, frame_unchecked<SchedulingUpdateCodec>(scheduling(1, 0)), {}, 0,
       combination("DEADLINE and EXPIRE_AT require deadline_unix_ms")},
      {"EXPIRE_AT unknown", MT::ExpireAt, frame_unchecked<SchedulingUpdateCodec>(scheduling(9, 5)), {}, 0, unknown},
      {"BUDGET_UPDATE unknown", MT::BudgetUpdate, frame_unchecked<BudgetUpdateCodec>(with_operation<BudgetUpdate>(9)),
       {}, 0, unknown},
      {"ROUTE_HINT unknown", MT::RouteHint, frame_unchecked<RouteHintCodec>(with_operation<RouteHint>(9)), {}, 0,
       unknown},
      {"OBJECT_REF unknown", MT::ObjectRef, frame_unchecked<ObjectReferenceCodec>(with_operation<ObjectReference>(9)),
       {}, 0, unknown},
      {"OBJECT_RELEASE unknown", MT::ObjectRelease,
       frame_unchecked<ObjectReleaseCodec>(with_operation<ObjectRelease>(9)), {}, 0, unknown},
      {"connection scope with a session value", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(0, 0, 1, 0)), {},
       0, combination("connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared")},
      {"session scope with an operation", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(1, 0, 0, 1)), {}, 0,
       combination("session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields cleared")},
      {"operation scope without one", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(2, 0, 0, 0, 5)), {}, 0,
       combination("operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0")},
      {"retry without its flag", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(1, 0, 2, 0, 5)), {}, 0,
       combination("FLOW_UPDATE retry_after_ms requires retry_after_valid flag")},
      {"scope 3", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(3, 0, 0, 0)), {}, 0,
       protocol_error(ProtocolError::unknown_enum_value("scope_kind", 3))},
      {"PROGRESS without identity", MT::Progress, frame_unchecked<ProgressCodec>(progress(1)), {}, 0,
       unexpected_text("server PROGRESS requires an operation handle")},
      {"PROGRESS other session", MT::Progress, frame_unchecked<ProgressCodec>(progress(1)), OperationIdentity{2, 10, 1},
       0, unexpected_text("server operation does not belong to this session")},
      {"PROGRESS unbound frame", MT::Progress, frame_unchecked<ProgressCodec>(progress(1)), identity(99, 1), 0,
       unexpected_text("server frame id is not bound to an operation")},
      {"PROGRESS other operation", MT::Progress, frame_unchecked<ProgressCodec>(progress(2)), identity(10, 1), 0,
       mismatch},
      {"PROGRESS completed", MT::Progress, frame_unchecked<ProgressCodec>(progress(3)), identity(30, 3), 0,
       unexpected_text("server PROGRESS references a terminal operation")},
      {"PROGRESS body length", MT::Progress, frame_unchecked<ProgressCodec>(progress(1, 3), {1}), identity(10, 1), 0,
       protocol_error(ProtocolError::field_length_mismatch("progress.body_bytes", 3, 1))},
      {"PARTIAL_RESULT without identity", MT::PartialResult, frame_unchecked<PartialResultCodec>(partial(1, 1), {5}),
       {}, 0, unexpected_text("server PARTIAL_RESULT requires an operation handle")},
      {"PARTIAL_RESULT other operation", MT::PartialResult, frame_unchecked<PartialResultCodec>(partial(2, 1), {5}),
       identity(10, 1), 0, mismatch},
      {"PARTIAL_RESULT cancelled", MT::PartialResult, frame_unchecked<PartialResultCodec>(partial(2, 1), {5}),
       identity(20, 2), 0, unexpected_text("server PARTIAL_RESULT references a terminal operation")},
      {"RESULT_DROP_REASON without identity", MT::ResultDropReason, frame_unchecked<ResultDropReasonCodec>(drop(1)), {},
       0, unexpected_text("server RESULT_DROP_REASON requires an operation handle")},
      {"RESULT_DROP_REASON code 0", MT::ResultDropReason, frame_unchecked<ResultDropReasonCodec>(drop(1, 0)),
       identity(10, 1), 0, combination("RESULT_DROP_REASON requires a non-zero drop_reason_code")},
      {"BACKPRESSURE level 0", MT::Backpressure, frame_unchecked<PressureCodec>(pressure(0)), {}, 0,
       combination("BACKPRESSURE requires non-zero pressure_level")},
      {"BACKPRESSURE level 4", MT::Backpressure, frame_unchecked<PressureCodec>(pressure(4)), {}, 0,
       protocol_error(ProtocolError::unknown_enum_value("pressure_level", 4))},
      {"capability count", MT::CapabilityNegotiation,
       frame_unchecked<CapabilityCodec>(capability(3, two_tokens), two_tokens), {},
       0, protocol_error(ProtocolError::field_length_mismatch("capability_count", 3, 2))},
      {"unknown capability", MT::DegradeProfile,
       frame_unchecked<CapabilityCodec>(capability(1, token_list({"zz.custom"})), token_list({"zz.custom"})), {}, 0,
       protocol_error(ProtocolError::unknown_capability_token("zz.custom"))},
      {"TRACE_CONTEXT span 0", MT::TraceContext, frame_unchecked<TraceContextCodec>(trace(5, 0)), {}, 0,
       combination("TRACE_CONTEXT requires non-zero trace_id and span_id")},
      {"TRACE_CONTEXT unknown frame", MT::TraceContext, frame_unchecked<TraceContextCodec>(trace(5, 6)), {}, 99,
       unexpected_text("server TRACE_CONTEXT references an unknown operation frame")},
      {"TRACE_CONTEXT cancelled", MT::TraceContext, frame_unchecked<TraceContextCodec>(trace(5, 6)), {}, 20,
       unexpected_text("server TRACE_CONTEXT references a terminal operation")},
      {"OBJECT_DELTA one byte short", MT::ObjectDelta, frame_unchecked<ObjectDeltaCodec>(delta(1, 3), {1, 2, 3}), {}, 0,
       unexpected_text("server object delta body length mismatch")},
      {"short OBJECT_PATCH", MT::ObjectPatch, ByteVector(39, 0), {}, 0,
       protocol_error(ProtocolError::source_too_short(40, 39))},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so a change made by one refusal cannot hide in the next.
    Operations f;
    // The fixture's own cancel and result may already have queued something, so the count is
    // compared with itself and not with 0.
    const auto pending = f.session->pending_input().size();
    auto status = send(f, c.type, c.bytes, c.who, c.target);
    // Has to stop the test on success, because the next line reads the error.
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), c.error) << c.name << ": " << status.error().to_string();
    EXPECT_TRUE(f.written().empty()) << c.name;
    EXPECT_EQ(f.session->pending_input().size(), pending) << c.name;
    // Operation 1 is the one a wrongly applied control would end; operation 2 must not move from
    // one terminal state to another.
    EXPECT_EQ(f.state(1), OperationState::Accepted) << c.name;
    EXPECT_EQ(f.state(2), OperationState::Cancelled) << c.name;
  }
}

// ---- the messages that end an operation

TEST(ServerFrameSend, ControlsEndTheirOperationAfterTheWriteAndQueueItsLifecycleEvent) {
  SessionFixture f;
  f.submit(1, 10);
  f.submit(2, 20);
  f.submit(3, 30);
  // Role 7 is accepted where 8 is refused in the table above. The two bytes after the record are
  // its diagnostic and match the declared length of 2.
  const ByteVector cancel = frame_unchecked<ControlRequestCodec>(control(1, 7, 2), {0xd, 0xe});
  const ByteVector abort = frame_unchecked<ControlRequestCodec>(control(2));
  const ByteVector end = frame_unchecked<SupersedeCodec>(supersede(3, 1), {0xf});
  // Operation 0 addresses no operation. The packet is still written, but no state changes and no
  // event is queued.
  const ByteVector broadcast = frame_unchecked<ControlRequestCodec>(control(0));
  // No identity is passed in any of these sends. The frame id has to be found from the operation
  // id in the record.
  ASSERT_TRUE(send(f, MT::Cancel, cancel));
  ASSERT_TRUE(send(f, MT::Abort, abort));
  ASSERT_TRUE(send(f, MT::Supersede, end));
  ASSERT_TRUE(send(f, MT::Cancel, broadcast));

  auto packets = f.written();
  ASSERT_EQ(packets.size(), 4u);
  // The cancel has 34 bytes: the first 32 become the metadata and the diagnostic 0xd, 0xe becomes
  // the body. Frame 10 is where operation 1 was submitted.
  expect_packet(packets[0], MT::Cancel, id, 10, 0, ByteVector(cancel.begin(), cancel.begin() + 32), {0xd, 0xe});
  expect_packet(packets[1], MT::Abort, id, 20, 0, abort, {});
  expect_packet(packets[2], MT::Supersede, id, 30, 0, ByteVector(end.begin(), end.begin() + 32), {0xf});
  expect_packet(packets[3], MT::Cancel, id, 0, 0, broadcast, {});
  EXPECT_EQ(f.state(1), OperationState::Cancelled);
  // An abort ends its operation as Failed, whereas a cancel ends it as Cancelled.
  EXPECT_EQ(f.state(2), OperationState::Failed);
  EXPECT_EQ(f.state(3), OperationState::Superseded);

  // The host's next awaits see one lifecycle event per ended operation, and none for operation 0.
  ASSERT_EQ(f.session->pending_input().size(), 3u);
  // Events come out in the order of the sends, with 5 for the cancel, 6 for the abort and 4 for
  // the supersede. The size is asserted beforehand because next_event() on an empty queue would
  // wait for the client.
  for (const LocalLifecycleEvent expected : {LocalLifecycleEvent{1, 5}, LocalLifecycleEvent{2, 6}, LocalLifecycleEvent{3, 4}}) {
    auto event = run_coro(f.session->next_event());
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<LocalLifecycleEvent>(*event), expected);
  }

  // Ended operations refuse a second control.
  EXPECT_EQ(send(f, MT::Cancel, cancel).error(),
            protocol_error(ProtocolError::invalid_transition(OperationState::Cancelled, OperationState::Cancelled)));
  EXPECT_EQ(send(f, MT::Supersede, end).error(),
            protocol_error(ProtocolError::invalid_transition(OperationState::Superseded, OperationState::Superseded)));
  // The earlier packets were already read off, so an empty result means that neither repeated
  // control was written.
  EXPECT_TRUE(f.written().empty());
}

// An ending control also queues an event for the host. Room for it is checked before the write,
// since a packet the client has received cannot be taken back when the queue turns out to be full.
TEST(ServerFrameSend, FullPendingInputRefusesAnEndingControlBeforeTheWrite) {
  SessionFixture f;
  f.submit(1, 10);
  // Ids from 100 upwards keep these events apart from operation 1. Every push has to succeed,
  // which leaves the queue exactly at its limit.
  for (std::uint64_t op = 100; op < 100 + pending_input_limit; ++op)
    ASSERT_TRUE(f.session->push_operation_lifecycle_event(op, OperationState::Completed));
  const auto full = unexpected_text("server session exceeded the pending input limit");
  EXPECT_EQ(send(f, MT::Cancel, frame_unchecked<ControlRequestCodec>(control(1))).error(), full);
  EXPECT_EQ(send(f, MT::Supersede, frame_unchecked<SupersedeCodec>(supersede(1))).error(), full);
  EXPECT_TRUE(f.written().empty());
  // A refused control leaves the operation running, so it can still be ended once there is room.
  EXPECT_EQ(f.state(1), OperationState::Accepted);
  // A control for no operation ends nothing and needs no room.
  EXPECT_TRUE(send(f, MT::Cancel, frame_unchecked<ControlRequestCodec>(control(0))));
  EXPECT_EQ(f.written().size(), 1u);
  // The accepted broadcast added nothing, so the queue stands at its limit and not one above it.
  EXPECT_EQ(f.session->pending_input().size(), pending_input_limit);
}

// State and queue change only after the transport has taken the packet. Otherwise the host would
// see an operation as ended while the client had never been told.
TEST(ServerFrameSend, FailedWriteLeavesTheOperationAndTheQueueAlone) {
  const std::pair<MT, ByteVector> sends[] = {
      {MT::Cancel, frame_unchecked<ControlRequestCodec>(control(1))},
      {MT::Abort, frame_unchecked<ControlRequestCodec>(control(1))},
      {MT::Supersede, frame_unchecked<SupersedeCodec>(supersede(1))},
  };
  for (const auto& [type, bytes] : sends) {
    SessionFixture f;
    f.submit(1, 10);
    // Set after the submit, so that only the send under test meets the failing transport.
    f.pair.local_probe->fail_writes = true;
    auto status = send(f, type, bytes);
    ASSERT_FALSE(status);
    EXPECT_EQ(shown(status), "transport I/O failed: in-process write refused");
    EXPECT_EQ(f.state(1), OperationState::Accepted);
    EXPECT_TRUE(f.session->pending_input().empty());
    // Nothing was half applied: the same send succeeds once the transport writes again.
    f.pair.local_probe->fail_writes = false;
    EXPECT_TRUE(send(f, type, bytes)) << static_cast<int>(type);
    // Two attempts but one event: the failed send left nothing behind.
    EXPECT_EQ(f.session->pending_input().size(), 1u);
  }
}

// ---- the messages that change no operation

TEST(ServerFrameSend, PacketsOfEachFamilyAsTheClientReadsThem) {
  // One accepted send and the header the client must see. The ids are written out, not derived,
  // because the rule for them differs between message types.
  struct Case {
    const char* name;
    MT type;
    ByteVector bytes;
    std::uint32_t target;
    // What the client receives.
    std::uint32_t session_id;
    std::uint32_t frame_id;
    std::uint64_t trace_id;
    // Where the bytes are split: the first record_size bytes arrive as metadata and the rest as
    // the body.
    std::size_t record_size;
  };
  const ByteVector tokens = token_list({"cache.reference", "object.cost"});
  RecoverableError recoverable;
  // No operation is bound to frame 77. The packet still carries it, so this message takes its
  // frame from the record without a lookup.
  recoverable.frame_id = 77;
  // This length and those in the records below equal the number of bytes appended in the table,
  // for example 2 for 'n' and 'o'. A mismatch would be refused.
  recoverable.diagnostic_bytes = 2;
  CacheReference reference;
  reference.metadata_bytes = 3;
  reference.cache_reuse_scope = 2;
  CacheInvalidate invalidate;
  invalidate.cache_invalidate_scope = 1;
  invalidate.identity0 = 42;
  ObjectDescriptor declared;
  declared.runtime_object_kind = 3;
  declared.metadata_bytes = 1;
  ObjectReference object_ref = with_operation<ObjectReference>(1);
  object_ref.metadata_bytes = 2;
  RouteHint hint = with_operation<RouteHint>(1);
  hint.body_bytes = 1;
  SchedulingUpdate priority = scheduling(1, 0);
  priority.priority = 4;
  // Records that name operation 1 travel under its frame 10, and those for operation 0 under frame
  // 0. FLOW_UPDATE is different: it keeps frame 0 even at operation scope, and session 0 at
  // connection scope. TRACE_CONTEXT copies its trace id into the header and takes its frame from
  // the target.
  const Case cases[] = {
      {"connection FLOW_UPDATE", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(0, 3, 0, 0)), 0, 0, 0, 0, 32},
      {"session FLOW_UPDATE", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(1, 0, 2, 0)), 0, id, 0, 0, 32},
      {"operation FLOW_UPDATE with retry", MT::FlowUpdate, frame_unchecked<FlowUpdateCodec>(flow(2, 0, 0, 1, 5, 2)), 0,
       id, 0, 0, 32},
      {"DEADLINE", MT::Deadline, frame_unchecked<SchedulingUpdateCodec>(scheduling(1, 4'000'000'000'000)), 0, id, 10, 0,
       32},
      {"PRIORITY_UPDATE with extra bytes", MT::PriorityUpdate,
       frame_unchecked<SchedulingUpdateCodec>(priority, ByteVector(8, 0xaa)), 0, id, 10, 0, 32},
      {"PRIORITY_UPDATE for no operation", MT::PriorityUpdate, frame_unchecked<SchedulingUpdateCodec>(scheduling(0, 0)),
       0, id, 0, 0, 32},
      {"BUDGET_UPDATE", MT::BudgetUpdate, frame_unchecked<BudgetUpdateCodec>(with_operation<BudgetUpdate>(1)), 0, id,
       10, 0, 40},
      {"PROGRESS", MT::Progress, frame_unchecked<ProgressCodec>(progress(1, 2), {1, 2}), 0, id, 10, 0, 32},
      {"BACKPRESSURE", MT::Backpressure, frame_unchecked<PressureCodec>(pressure(3)), 0, id, 0, 0, 32},
      {"CREDIT_UPDATE level 0", MT::CreditUpdate, frame_unchecked<PressureCodec>(pressure(0)), 0, id, 0, 0, 32},
      {"CAPABILITY_NEGOTIATION", MT::CapabilityNegotiation,
       frame_unchecked<CapabilityCodec>(capability(2, tokens), tokens), 0, id, 0, 0, 32},
      {"empty DEGRADE_PROFILE", MT::DegradeProfile, frame_unchecked<CapabilityCodec>(capability(0, {})), 0, id, 0, 0,
       32},
      {"EXECUTION_HINT", MT::ExecutionHint, frame_unchecked<RouteHintCodec>(hint, {9}), 0, id, 10, 0, 32},
      {"TRACE_CONTEXT for the session", MT::TraceContext,
       frame_unchecked<TraceContextCodec>(trace(0x1122334455667788, 6)), 0, id, 0, 0x1122334455667788, 32},
      {"TRACE_CONTEXT for an operation", MT::TraceContext, frame_unchecked<TraceContextCodec>(trace(5, 6)), 10, id, 10,
       5, 32},
      {"RESULT_HINT", MT::ResultHint, ByteVector{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, 0, id, 0, 0, 16},
      {"OBJECT_DECLARE", MT::ObjectDeclare, frame_unchecked<ObjectDescriptorCodec>(declared, {8}), 0, id, 0, 0, 48},
      {"OBJECT_REF", MT::ObjectRef, frame_unchecked<ObjectReferenceCodec>(object_ref, {1, 2}), 0, id, 10, 0, 48},
      {"OBJECT_RELEASE for no operation", MT::ObjectRelease,
       frame_unchecked<ObjectReleaseCodec>(with_operation<ObjectRelease>(0)), 0, id, 0, 0, 32},
      {"OBJECT_DELTA", MT::ObjectDelta, frame_unchecked<ObjectDeltaCodec>(delta(1, 2), {1, 2, 3}), 0, id, 0, 0, 40},
      {"OBJECT_PATCH", MT::ObjectPatch, frame_unchecked<ObjectDeltaCodec>(delta(0, 0)), 0, id, 0, 0, 40},
      {"CACHE_INVALIDATE", MT::CacheInvalidate, frame_unchecked<CacheInvalidateCodec>(invalidate), 0, id, 0, 0, 32},
      {"CACHE_REFERENCE", MT::CacheReference, frame_unchecked<CacheReferenceCodec>(reference, {4, 5, 6}), 0, id, 0, 0,
       56},
      {"ERROR_RECOVERABLE", MT::ErrorRecoverable, frame_unchecked<RecoverableErrorCodec>(recoverable, {'n', 'o'}), 0,
       id, 77, 0, 32},
  };
  for (const auto& c : cases) {
    SessionFixture f;
    f.submit(1, 10);
    // A copy taken before the send; the whole record is compared afterwards, not just its state.
    const OperationRecord before = *f.session->operations().get(1);
    // The identity goes to every case although only PROGRESS needs it here. The others must not
    // let it change their header: the connection FLOW_UPDATE still leaves with session 0 and frame
    // 0.
    auto status = send(f, c.type, c.bytes, identity(10, 1), c.target);
    ASSERT_TRUE(status) << c.name << ": " << shown(status);
    auto packets = f.written();
    ASSERT_EQ(packets.size(), 1u) << c.name;
    const ByteVector record(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.record_size));
    // Records without a variable part drop whatever follows them.
    const bool has_body = c.type != MT::PriorityUpdate;
    // One PRIORITY_UPDATE case appends eight 0xaa bytes that must not reach the client, so its
    // expected body is empty. Other records without a variable part have nothing appended, and the
    // slice is empty by itself.
    const ByteVector body = has_body ? ByteVector(c.bytes.begin() + static_cast<std::ptrdiff_t>(c.record_size),
                                                  c.bytes.end())
                                     : ByteVector{};
    expect_packet(packets[0], c.type, c.session_id, c.frame_id, c.trace_id, record, body, c.name);
    EXPECT_EQ(*f.session->operations().get(1), before) << c.name;
    EXPECT_TRUE(f.session->pending_input().empty()) << c.name;
  }
}

// These two act on the operation's result, so the sends also show its effect on the state: a
// partial result leaves the operation Accepted, while a drop reason ends it as Superseded.
TEST(ServerFrameSend, PartialResultAndDropReasonGoThroughResultSending) {
  SessionFixture f;
  f.submit(1, 10);
  const ByteVector partial_bytes = frame_unchecked<PartialResultCodec>(partial(1, 2), {5, 6});
  ResultDropReason reason = drop(1);
  reason.runtime_role = 2;
  reason.diagnostic_bytes = 1;
  const ByteVector drop_bytes = frame_unchecked<ResultDropReasonCodec>(reason, {'x'});
  ASSERT_TRUE(send(f, MT::PartialResult, partial_bytes, identity(10, 1)));
  EXPECT_EQ(f.state(1), OperationState::Accepted);
  ASSERT_TRUE(send(f, MT::ResultDropReason, drop_bytes, identity(10, 1)));
  EXPECT_EQ(f.state(1), OperationState::Superseded);

  auto packets = f.written();
  ASSERT_EQ(packets.size(), 2u);
  // A partial result's record takes 40 bytes, against 32 for the drop reason below; what follows
  // each is the body.
  expect_packet(packets[0], MT::PartialResult, id, 10, 0, ByteVector(partial_bytes.begin(), partial_bytes.begin() + 40),
                {5, 6});
  expect_packet(packets[1], MT::ResultDropReason, id, 10, 0, ByteVector(drop_bytes.begin(), drop_bytes.begin() + 32),
                {'x'});
  auto event = run_coro(f.session->next_event());
  ASSERT_TRUE(event);
  // The event value 4 is the one a SUPERSEDE control gives, matching the state both lead to.
  EXPECT_EQ(std::get<LocalLifecycleEvent>(*event), (LocalLifecycleEvent{1, 4}));

  // A superseded operation takes no further partial result.
  EXPECT_EQ(shown(send(f, MT::PartialResult, partial_bytes, identity(10, 1))),
            "unexpected runtime message: server PARTIAL_RESULT references a terminal operation");
}

// ---- the session mutex

TEST(ServerFrameSend, WaitsForAnAwaitThatHoldsTheSession) {
  SessionFixture f;
  ServerHarness harness;
  // Nothing is queued, so this await goes to the transport to read and holds the session while it
  // waits for the client.
  auto awaited = asio::co_spawn(harness.pool, f.session->next_event(), asio::use_future);
  // The send must not start before the await has the session, or it could go first and the test
  // would show nothing. A started read is the sign that it has.
  ASSERT_TRUE(eventually([&] { return f.pair.local_probe->reads_started > 0; }));
  auto sent = asio::co_spawn(harness.pool,
                             server_frame_send(f.session, std::nullopt, static_cast<std::uint8_t>(MT::Backpressure),
                                               frame_unchecked<PressureCodec>(pressure(1)), 0),
                             asio::use_future);
  // The timeout is the expected outcome: the send is still waiting. The packet count below
  // confirms that it did not write before waiting.
  EXPECT_EQ(sent.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(f.pair.local_probe->packets_written, 0);
  // Any message the session accepts would do; it lets the await return and give up the session.
  // The 40 zero bytes are a whole BUDGET_UPDATE record for operation 0.
  ASSERT_TRUE(run_coro(f.peer->write_packet(session_packet(MT::BudgetUpdate, id, 0, ByteVector(40, 0)))));
  ASSERT_EQ(awaited.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(awaited.get());
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  // Exactly one packet, so the wait delayed the send without losing or repeating it.
  EXPECT_EQ(f.written().size(), 1u);
}

// ---- the shared length rule

TEST(ServerFrameSend, ObjectDeltaLengthSumIsHeldAtTheU32Maximum) {
  // Wrapping to 0 would let an empty body pass.
  EXPECT_NE(object_delta_declared_length(delta(0xffffffff, 1)), 0u);
  // The true sum is 0x100000000, one more than 32 bits can hold, so the result stays at
  // 0xffffffff.
  EXPECT_EQ(object_delta_declared_length(delta(0xffffffff, 1)), 0xffffffffu);
  // Sums that fit are returned exactly.
  EXPECT_EQ(object_delta_declared_length(delta(2, 3)), 5u);
}

}  // namespace server_frame_send_test
