/*
 * Tests how a client session handles packets it receives. Most cases pass a packet straight to
 * decode_runtime_packet_client(), which checks it against the session and its operation book and
 * either returns an event or an error. Others send it through a peer and read it with
 * next_event(), which also delivers locally queued lifecycle events. The main table requires a
 * rejected packet to leave the session's bookkeeping as it was; the remaining tests cover accepted
 * packets, queue limits, retirement of operations, and an await that is given up halfway through a
 * packet.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "support/client_bench.h"
#include "support/frames.h"
#include "support/run_coro.h"
#include "support/with_timeout.h"

// Named, so its helpers keep to themselves inside a unity batch.
namespace client_inbound_test {

using namespace lorq;
using namespace std::chrono_literals;
using test::ClientBench;
using test::error_text;
using test::raw_packet;
using test::record_packet;
using test::with;

constexpr std::uint32_t sid = ClientBench::sid;

// Operation 11 is live under frame 3; operation 12 under frame 4, cancelled by the client.
struct InboundBench : ClientBench {
  InboundBench() {
    live(11, 3);
    live(12, 4);
    // Recording the state does not retire the operation: 12 remains live under frame 4. Packets
    // for it therefore pass the frame lookup and are judged by its cancelled state.
    session.book().record_state(12, OperationState::Cancelled);
  }
  // The state that a rejected packet must not change. Local events are compared by number only,
  // not by content.
  struct Snapshot {
    OperationBook::Frames operations;
    std::map<std::uint64_t, OperationState> states;
    std::size_t local_events;
    // The defaulted comparison covers every field, so a field added to the struct is compared
    // without further work, provided snapshot() fills it.
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const {
    return {session.book().live_operations(), session.book().recorded_states(), session.local_event_count()};
  }
};

std::string unexpected_text(const char* sentence) { return std::string("unexpected runtime message: ") + sentence; }
std::string rule_text(const char* rule) {
  return RuntimeError::protocol(ProtocolError::invalid_combination(rule)).to_string();
}
std::string enum_text(const char* field, std::uint64_t value) {
  return RuntimeError::protocol(ProtocolError::unknown_enum_value(field, value)).to_string();
}

struct Violation {
  const char* name;
  Packet packet;
  std::string expected;
};

TEST(ClientInbound, EachRuleViolationFailsWithItsSentenceAndChangesNothing) {
  using T = MessageType;
  // A valid record that the rows below copy through with() and spoil in one field. The other
  // records ahead of the table are used in the same way.
  const ControlRequest cancel11 = with(ControlRequest{}, [](auto& r) { r.operation_id = 11; });
  const PartialResult partial11 = with(PartialResult{}, [](auto& r) {
    r.operation_id = 11;
    // Declares one body byte, so rows that are meant to fail on something else attach
    // ByteVector(1). The body mismatch row sends this record unchanged and without a body.
    r.body_bytes = 1;
  });
  const TraceContext trace = with(TraceContext{}, [](auto& r) {
    r.trace_id = 6;
    r.span_id = 1;
  });
  // The last argument is the trace id in the header: 5 there against 6 in the record.
  Packet trace_header_mismatch = record_packet<TraceContextCodec>(T::TraceContext, sid, 3, trace, {}, 5);
  const ResultDropReason drop11 = with(ResultDropReason{}, [](auto& r) {
    r.operation_id = 11;
    r.drop_reason_code = 1;
  });
  const Pressure level = with(Pressure{}, [](auto& r) { r.pressure_level = 1; });

  std::vector<Violation> cases;
  // Takes the packet by value and moves it into the table, so a prepared packet can be handed over
  // with std::move.
  auto add = [&](const char* name, Packet packet, std::string expected) {
    cases.push_back({name, std::move(packet), std::move(expected)});
  };
  add("CACHE_PUT has no row", raw_packet(T::CachePut, sid, 0, ByteVector(40)),
      unexpected_text("client expected a runtime result or control event"));
  // The session is right and frame 3 is live, so the message type alone causes the refusal.
  add("FRAME_SUBMIT has no row", raw_packet(T::FrameSubmit, sid, 3, ByteVector(72)),
      unexpected_text("client expected a runtime result or control event"));
  // Frame 3 is live in this session; only the foreign session id 8 is wrong.
  add("result for another session", record_packet<ResultPushCodec>(T::ResultPush, 8, 3, ResultPush{}),
      unexpected_text("client received result for another session"));
  add("result metadata of 63 bytes", raw_packet(T::ResultPush, sid, 3, ByteVector(63)),
      unexpected_text("client received malformed RESULT_PUSH metadata length"));
  add("result for a frame never submitted", record_packet<ResultPushCodec>(T::ResultPush, sid, 9, ResultPush{}),
      unexpected_text("client terminal event references an unknown frame"));
  // Frame 3 would be valid for a drop, but a single body byte is enough to reject it.
  add("drop with a body", raw_packet(T::ResultDrop, sid, 3, {}, ByteVector(1)),
      rule_text("RESULT_DROP is header-only and requires meta_len=0 and body_len=0"));
  // Session 0 does not stand for the current session here, nor for the CANCEL below. Pressure and
  // trace packets do accept it, as AcceptedScopesAndLimits shows.
  add("drop for session 0", raw_packet(T::ResultDrop, 0, 3, {}), unexpected_text("client received drop for another session"));
  add("cancel on session 0", record_packet<ControlRequestCodec>(T::Cancel, 0, 3, cancel11),
      unexpected_text("client received control for another session"));
  add("cancel with runtime_role 200",
      record_packet<ControlRequestCodec>(T::Cancel, sid, 3, with(cancel11, [](auto& r) { r.runtime_role = 200; })),
      enum_text("runtime_role", 200));
  // The record declares two diagnostic bytes and one arrives.
  add("abort diagnostic shorter than declared",
      record_packet<ControlRequestCodec>(T::Abort, sid, 3, with(cancel11, [](auto& r) { r.diagnostic_bytes = 2; }),
                                         ByteVector(1)),
      unexpected_text("client received runtime control diagnostic body length mismatch"));
  // Frame 4 is live too, but it belongs to operation 12. Knowing both ids is not enough; they have
  // to be a pair.
  add("cancel under another frame", record_packet<ControlRequestCodec>(T::Cancel, sid, 4, cancel11),
      unexpected_text("client runtime event frame id does not match its operation"));
  add("cancel of an unknown operation",
      record_packet<ControlRequestCodec>(T::Cancel, sid, 3, with(cancel11, [](auto& r) { r.operation_id = 99; })),
      unexpected_text("client runtime event references an unknown operation"));
  // Operation and frame match, so the check of states decides: an ABORT would turn Cancelled into
  // Failed.
  add("abort of a cancelled operation",
      record_packet<ControlRequestCodec>(T::Abort, sid, 4, with(cancel11, [](auto& r) { r.operation_id = 12; })),
      RuntimeError::protocol(ProtocolError::invalid_transition(OperationState::Cancelled, OperationState::Failed))
          .to_string());
  add("deadline without a deadline",
      record_packet<SchedulingUpdateCodec>(T::Deadline, sid, 3, with(SchedulingUpdate{}, [](auto& r) { r.operation_id = 11; })),
      rule_text("DEADLINE and EXPIRE_AT require deadline_unix_ms"));
  // The 32 bytes of metadata are the right size. The unexpected body byte is reported with the
  // same sentence as a wrong metadata length.
  add("priority update with a body", raw_packet(T::PriorityUpdate, sid, 0, ByteVector(32), ByteVector(1)),
      unexpected_text("client received malformed scheduling metadata length"));
  add("supersede diagnostic mismatch",
      record_packet<SupersedeCodec>(T::Supersede, sid, 3, with(Supersede{}, [](auto& r) {
        r.operation_id = 11;
        r.diagnostic_bytes = 1;
      })),
      unexpected_text("client received SUPERSEDE diagnostic body length mismatch"));
  // 32 bytes is the size of the scheduling records, which BUDGET_UPDATE does not share.
  add("budget update of 32 bytes", raw_packet(T::BudgetUpdate, sid, 0, ByteVector(32)),
      unexpected_text("client received malformed BUDGET_UPDATE lengths"));
  add("progress without an operation", record_packet<ProgressCodec>(T::Progress, sid, 0, Progress{}),
      rule_text("PROGRESS requires a non-zero operation_id"));
  // The frame matches operation 12, which is still in the book, so this fails on the recorded
  // state and not as an unknown operation.
  add("progress of a cancelled operation",
      record_packet<ProgressCodec>(T::Progress, sid, 4, with(Progress{}, [](auto& r) { r.operation_id = 12; })),
      unexpected_text("client received PROGRESS for a terminal operation"));
  // The declared byte is present, so the body is consistent. What is missing is the object_id that
  // the flag calls for.
  add("partial result object-ref flag without object",
      record_packet<PartialResultCodec>(T::PartialResult, sid, 3, with(partial11, [](auto& r) { r.partial_flags = 2; }),
                                        ByteVector(1)),
      rule_text("PARTIAL_RESULT object-ref flag requires object_id"));
  // With body_bytes cleared and no object_id set, the record would deliver nothing.
  add("partial result with neither body nor object",
      record_packet<PartialResultCodec>(T::PartialResult, sid, 3, with(partial11, [](auto& r) { r.body_bytes = 0; })),
      rule_text("PARTIAL_RESULT requires inline body bytes or object_id"));
  add("partial result body mismatch", record_packet<PartialResultCodec>(T::PartialResult, sid, 3, partial11),
      unexpected_text("client received PARTIAL_RESULT body length mismatch"));
  add("partial result of a cancelled operation",
      record_packet<PartialResultCodec>(T::PartialResult, sid, 4, with(partial11, [](auto& r) { r.operation_id = 12; }),
                                        ByteVector(1)),
      unexpected_text("client received PARTIAL_RESULT for a terminal operation"));
  add("backpressure level 0", record_packet<PressureCodec>(T::Backpressure, sid, 0, Pressure{}),
      rule_text("BACKPRESSURE requires non-zero pressure_level"));
  // Level 0 has its own rule and level 4 is an unknown value, while level 1 is accepted in a later
  // test.
  add("backpressure level 4",
      record_packet<PressureCodec>(T::Backpressure, sid, 0, with(level, [](auto& r) { r.pressure_level = 4; })),
      enum_text("pressure_level", 4));
  // CREDIT_UPDATE uses the same record as BACKPRESSURE, and the sentence names neither type.
  add("pressure for another session", record_packet<PressureCodec>(T::CreditUpdate, 8, 0, level),
      unexpected_text("client received pressure update for another session"));
  // Session 0 is not the fault here: three body bytes are declared and none follow.
  add("capability body mismatch",
      record_packet<CapabilityCodec>(T::CapabilityNegotiation, 0, 0, with(Capability{}, [](auto& r) { r.body_bytes = 3; })),
      unexpected_text("client received capability body length mismatch"));
  add("trace without a span",
      record_packet<TraceContextCodec>(T::TraceContext, sid, 0, with(trace, [](auto& r) { r.span_id = 0; })),
      rule_text("TRACE_CONTEXT requires non-zero trace_id and span_id"));
  // No operation is live under frame 9. The next row uses frame 4, which is known but belongs to a
  // cancelled operation, and so gets a different sentence.
  add("trace for an unknown frame", record_packet<TraceContextCodec>(T::TraceContext, sid, 9, trace),
      unexpected_text("client TRACE_CONTEXT references an unknown operation frame"));
  add("trace for a cancelled operation", record_packet<TraceContextCodec>(T::TraceContext, sid, 4, trace),
      unexpected_text("client TRACE_CONTEXT references a terminal operation"));
  add("trace header id differs", std::move(trace_header_mismatch),
      unexpected_text("client TRACE_CONTEXT header trace id does not match metadata"));
  add("drop reason without a code",
      record_packet<ResultDropReasonCodec>(T::ResultDropReason, sid, 3, with(drop11, [](auto& r) { r.drop_reason_code = 0; })),
      rule_text("RESULT_DROP_REASON requires a non-zero drop_reason_code"));
  add("drop reason runtime_role 8",
      record_packet<ResultDropReasonCodec>(T::ResultDropReason, sid, 3, with(drop11, [](auto& r) { r.runtime_role = 8; })),
      enum_text("runtime_role", 8));
  add("drop reason under another frame", record_packet<ResultDropReasonCodec>(T::ResultDropReason, sid, 4, drop11),
      unexpected_text("client runtime event frame id does not match its operation"));
  // Frame 0 is no wildcard once an operation is named: operation 11 lives under frame 3, so 0
  // counts as a mismatch.
  add("object reference without its frame",
      record_packet<ObjectReferenceCodec>(T::ObjectRef, sid, 0, with(ObjectReference{}, [](auto& r) { r.operation_id = 11; })),
      unexpected_text("client runtime event frame id does not match its operation"));
  add("object delta lengths saturate",
      record_packet<ObjectDeltaCodec>(T::ObjectDelta, sid, 0, with(ObjectDelta{}, [](auto& r) {
        // The two lengths add up to 4294967296, one more than 32 bits can hold, and would wrap to
        // 0. The single body byte matches neither the full sum nor a wrapped one.
        r.metadata_bytes = 0xFFFFFFFFu;
        r.payload_bytes = 1;
      }), ByteVector(1)),
      unexpected_text("client received object delta body length mismatch"));
  add("cache miss diagnostic mismatch",
      record_packet<CacheMissCodec>(T::CacheMiss, sid, 0, CacheMiss{}, ByteVector(2)),
      unexpected_text("client received CACHE_MISS body length mismatch"));
  add("recoverable error for another session",
      record_packet<RecoverableErrorCodec>(T::ErrorRecoverable, 8, 0, RecoverableError{}),
      unexpected_text("client received recoverable error for another session"));
  add("result hint with a body", raw_packet(T::ResultHint, sid, 0, ByteVector(16), ByteVector(1)),
      unexpected_text("client received malformed RESULT_HINT payload"));
  // A default FlowUpdate has connection scope, which requires session id 0 in the header. The same
  // record on session 0 would not break this rule.
  add("connection-scope flow update on the session",
      record_packet<FlowUpdateCodec>(T::FlowUpdate, sid, 0, FlowUpdate{}),
      rule_text("connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared"));

  for (Violation& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row, so that a change made by one packet could not hide in the next
    // row's snapshot.
    InboundBench b;
    const auto before = b.snapshot();
    // Decodes directly, without a transport or a coroutine. The packet is moved out of the row,
    // which is why the loop variable is not const.
    EXPECT_EQ(error_text(decode_runtime_packet_client(b.session, std::move(c.packet))), c.expected);
    EXPECT_TRUE(b.snapshot() == before);
  }
}

// Follows operation 11 through one session: cancelled by the peer, refused further progress, and
// finally retired by its result.
TEST(ClientInbound, ReceivedCancelQueuesItsLifecycleEventForTheFollowingAwait) {
  InboundBench b;
  test::run_coro([&]() -> asio::awaitable<void> {
    const ControlRequest cancel = with(ControlRequest{}, [](auto& r) { r.operation_id = 11; });
    co_await b.peer.send(record_packet<ControlRequestCodec>(MessageType::Cancel, sid, 3, cancel));
    auto first = co_await b.session.next_event();
    // The packet itself comes out first; the lifecycle event it caused waits in the local queue.
    EXPECT_TRUE(std::get<WireEvent>(*first).message.is<ControlRequest>());
    // The peer has sent only one packet, so this await is served from the local queue and not from
    // the wire.
    auto second = co_await b.session.next_event();
    EXPECT_EQ(std::get<LocalLifecycleEvent>(*second), (LocalLifecycleEvent{11, 5}));

    // A cancelled operation refuses PROGRESS, yet its result still retires it.
    const Progress progress = with(Progress{}, [](auto& r) { r.operation_id = 11; });
    co_await b.peer.send(record_packet<ProgressCodec>(MessageType::Progress, sid, 3, progress));
    EXPECT_EQ(error_text(co_await b.session.next_event()),
              unexpected_text("client received PROGRESS for a terminal operation"));
    // The error above did not end the session. Retirement depends on the operation still being
    // live under frame 3, which a recorded cancel does not change.
    co_await b.peer.send(record_packet<ResultPushCodec>(MessageType::ResultPush, sid, 3, ResultPush{}));
    EXPECT_TRUE(co_await b.session.next_event());
    EXPECT_FALSE(b.session.book().is_live(11));
    // Retiring also removes the recorded state, so nothing about operation 11 stays behind in the
    // book.
    EXPECT_FALSE(b.session.book().recorded_state(11));
  }());
}

TEST(ClientInbound, AcceptedScopesAndLimits) {
  InboundBench b;
  const Pressure level = with(Pressure{}, [](auto& r) { r.pressure_level = 1; });
  // Session 0 is accepted for pressure, although session 8 was refused in the table above.
  EXPECT_TRUE(decode_runtime_packet_client(b.session, record_packet<PressureCodec>(MessageType::Backpressure, 0, 0, level)));
  const TraceContext trace = with(TraceContext{}, [](auto& r) {
    r.trace_id = 6;
    r.span_id = 1;
  });
  // With frame 0 no operation is looked up, so the trace context is accepted without naming a live
  // one.
  EXPECT_TRUE(decode_runtime_packet_client(b.session, record_packet<TraceContextCodec>(MessageType::TraceContext, 0, 0, trace)));
  const ObjectDelta full = with(ObjectDelta{}, [](auto& r) {
    // Metadata and payload share the body: 2 + 3 = 5 bytes, exactly what is attached below.
    r.metadata_bytes = 2;
    r.payload_bytes = 3;
  });
  auto delta = decode_runtime_packet_client(
      b.session, record_packet<ObjectDeltaCodec>(MessageType::ObjectDelta, sid, 0, full, ByteVector{1, 2, 3, 4, 5}));
  EXPECT_TRUE(delta);

  // A full local event queue refuses a CANCEL of a live operation, not one of operation 0.
  test::ClientSessionPeer::fill_local_events(b.session, 1024);
  const ControlRequest cancel = with(ControlRequest{}, [](auto& r) { r.operation_id = 11; });
  // Decoding this CANCEL would have to queue a lifecycle event as number 1025, so the packet fails
  // although it is otherwise valid.
  EXPECT_EQ(error_text(decode_runtime_packet_client(b.session, record_packet<ControlRequestCodec>(MessageType::Cancel, sid, 3, cancel))),
            unexpected_text("client local lifecycle event queue exceeded its limit"));
  // Operation 0 has no lifecycle to report, so this needs no room in the queue and the count stays
  // at 1024.
  EXPECT_TRUE(decode_runtime_packet_client(b.session, record_packet<ControlRequestCodec>(MessageType::Cancel, sid, 0, ControlRequest{})));
  EXPECT_EQ(b.session.local_event_count(), 1024u);

  // RESULT_DROP_REASON retires the operation it names; RESULT_DROP the one of its frame.
  const ResultDropReason drop = with(ResultDropReason{}, [](auto& r) {
    r.operation_id = 11;
    r.drop_reason_code = 3;
  });
  // Works with the local event queue still full, because retiring an operation adds no lifecycle
  // event.
  EXPECT_TRUE(decode_runtime_packet_client(b.session, record_packet<ResultDropReasonCodec>(MessageType::ResultDropReason, sid, 3, drop)));
  // The packet has no metadata, so frame 4 in its header is the only link to operation 12. Its
  // cancelled state does not stop the drop from retiring it.
  EXPECT_TRUE(decode_runtime_packet_client(b.session, raw_packet(MessageType::ResultDrop, sid, 4, {})));
  EXPECT_EQ(b.session.book().live_count(), 0u);
  // The frame lookup has to forget both frames as well, or a late packet could still find a
  // retired operation.
  EXPECT_FALSE(b.session.book().operation_of(3) || b.session.book().operation_of(4));
  // The cancelled state that the bench recorded for operation 12 has gone with the operation.
  EXPECT_EQ(b.session.book().recorded_count(), 0u);
}

// The await has no limit of its own: a caller's time-out abandons it, and the packet that was
// arriving meanwhile (half of it already read by the driver) reaches the next await.
TEST(ClientInbound, AnAwaitThatTimesOutLosesNoPacket) {
  test::OpenBench b;
  b.h.run([&]() -> asio::awaitable<void> {
    // The server answers from its own coroutine, since open_session() waits for replies that this
    // coroutine could not send meanwhile.
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await b.server.answer_hello();
      co_await b.server.accept_open(5);
    }, asio::detached);
    auto session = co_await ClientConnection::open_session(b.client, SessionOpenOptions{});
    if (!session) {
      // Reports the failure and leaves with co_return, because GoogleTest's ASSERT macros use a
      // plain return, which a coroutine does not allow.
      ADD_FAILURE() << error_text(session);
      co_return;
    }
    co_await session->submit(test::submit_request(1, 1));
    // Waits until the submit has reached the server, so the result for frame 1 is not written
    // before its request.
    co_await b.server.expect(MessageType::FrameSubmit);
    const ByteVector body = {4, 5, 6};
    const ByteVector bytes =
        *packet_serialize(record_packet<ResultPushCodec>(MessageType::ResultPush, 5, 1, ResultPush{}, body));
    // The first 50 bytes end before the packet does, so the await below cannot complete and has to
    // run into its time limit.
    b.server.write_raw(Bytes(bytes).first(50));
    auto timed_out = co_await test::with_timeout(session->next_event(), 50ms);
    // Abandoning the await reports an error to this caller only; the session stays usable.
    EXPECT_EQ(error_text(timed_out), operation_abandoned_error().to_string());
    // Only the remaining bytes are written. The next await can succeed only if the first 50 were
    // kept; otherwise this tail would be taken for the start of a packet.
    b.server.write_raw(Bytes(bytes).subspan(50));
    auto event = co_await session->next_event();
    EXPECT_EQ(error_text(event), "success");
    if (event) {
      // Comparing the body shows that both parts were joined without a lost or repeated byte.
      EXPECT_EQ(std::get<BodyBytes>(std::get<WireEvent>(*event).body).bytes, body);
    }
  });
}

}  // namespace client_inbound_test
