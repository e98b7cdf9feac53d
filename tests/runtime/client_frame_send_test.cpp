/*
 * Exercises send_runtime_frame(), which takes a message type number, the encoded record with its
 * body in one byte vector, and a target frame id. A table of refusals shows that nothing is
 * written or reserved when a check fails. The other tests read the written packets back at the
 * peer to compare their headers, then look at the operation book, the local event queue and the
 * reservations to see what a send leaves behind. Most of them start from the two live operations
 * that FrameBench sets up.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/client_bench.h"
#include "support/frames.h"
#include "support/run_coro.h"

// Named, so its helpers keep to themselves inside a unity batch.
namespace client_frame_send_test {

using namespace lorq;
using test::ClientBench;
using test::error_text;
using test::frame;
using test::run_coro;
using test::with;

constexpr std::uint32_t sid = ClientBench::sid;

// Spells out the prefix and sentence literally, so a change of wording fails the test.
// protocol_text() and rule_text() instead take their wording from the library's own to_string().
std::string unexpected_text(const char* sentence) { return std::string("unexpected runtime message: ") + sentence; }
std::string protocol_text(ProtocolError error) { return RuntimeError::protocol(std::move(error)).to_string(); }
std::string rule_text(const char* rule) { return protocol_text(ProtocolError::invalid_combination(rule)); }

// Operation 11 is live under frame 3, operation 12 under frame 4 with a CANCEL pending;
// next_frame_id is 5.
struct FrameBench : ClientBench {
  FrameBench() {
    live(11, 3);
    live(12, 4);
    // A requested state is kept apart from a recorded one: operation 12 stays live and
    // recorded_count() stays 0, yet later frames for it are checked as if it were cancelled.
    session.book().request_state(12, OperationState::Cancelled);
  }
  // Sends through the session and returns the packet as the peer received it. An error is returned
  // before peer.next(), so a refused send does not wait for a packet.
  asio::awaitable<RuntimeResult<Packet>> send(std::uint8_t type, ByteVector bytes, std::uint32_t target = 0) {
    auto sent = co_await session.send_runtime_frame(type, std::move(bytes), target);
    if (!sent) co_return unexpected(std::move(sent).error());
    co_return co_await peer.next();
  }
};

// One row of the refusal table: bytes holds the record followed by its body, target is the frame
// id argument, and expected is the complete error text.
struct Refusal {
  const char* name;
  std::uint8_t type;
  ByteVector bytes;
  std::uint32_t target;
  std::string expected;
};

TEST(ClientFrameSend, EachRefusalWritesNothing) {
  using T = MessageType;
  auto t = [](T type) { return static_cast<std::uint8_t>(type); };
  // A valid base for the DEADLINE rows: operation 9 is not live and the time lies ten minutes
  // (600000 ms) ahead. Each row then spoils one thing, either a field or the target frame, so that
  // its own check is the one to fail.
  const SchedulingUpdate deadline = with(SchedulingUpdate{}, [](auto& r) {
    r.operation_id = 9;
    r.deadline_unix_ms = system_wall_clock()->unix_ms() + 600000;
  });
  const ControlRequest cancel11 = with(ControlRequest{}, [](auto& r) { r.operation_id = 11; });
  const TraceContext trace = with(TraceContext{}, [](auto& r) {
    r.trace_id = 6;
    r.span_id = 2;
  });
  const std::string direction = unexpected_text("client runtime frame direction is unsupported");
  // A target of 0 leaves the frame to be looked up from the operation. For an operation that is
  // not live, a DEADLINE has to name a new frame: with next_frame_id at 5, target 4 is refused as
  // already passed, while target 5 gets as far as the operation id check. For live operation 11
  // the target has to be its own frame 3, so 5 fails there.
  const std::vector<Refusal> cases = {
      {"RESULT_HINT", 24, ByteVector(16), 0, direction},
      {"type 30", 30, ByteVector(32), 0, direction},
      {"type 74", 74, ByteVector(32), 0, direction},
      {"31-byte PRIORITY_UPDATE", t(T::PriorityUpdate), ByteVector(31), 0,
       protocol_text(ProtocolError::source_too_short(32, 31))},
      {"CANCEL with runtime_role 8", t(T::Cancel),
       frame<ControlRequestCodec>(with(cancel11, [](auto& r) { r.runtime_role = 8; })), 0,
       protocol_text(ProtocolError::unknown_enum_value("runtime_role", 8))},
      {"CANCEL of an operation not live", t(T::Cancel),
       frame<ControlRequestCodec>(with(cancel11, [](auto& r) { r.operation_id = 99; })), 0,
       unexpected_text("client runtime event references an unknown operation")},
      {"ABORT with a CANCEL pending", t(T::Abort),
       frame<ControlRequestCodec>(with(cancel11, [](auto& r) { r.operation_id = 12; })), 0,
       protocol_text(ProtocolError::invalid_transition(OperationState::Cancelled, OperationState::Failed))},
      {"PROGRESS with a CANCEL pending", t(T::Progress),
       frame<ProgressCodec>(with(Progress{}, [](auto& r) { r.operation_id = 12; })), 0,
       unexpected_text("client PROGRESS references a terminal operation")},
      {"PROGRESS without an operation", t(T::Progress), frame<ProgressCodec>(Progress{}), 0,
       rule_text("PROGRESS requires a non-zero operation_id")},
      {"PARTIAL_RESULT with a CANCEL pending", t(T::PartialResult),
       frame<PartialResultCodec>(with(PartialResult{}, [](auto& r) {
         r.operation_id = 12;
         // The record carries no inline body, so it names an object instead; otherwise it would be
         // an empty partial result and not a clean test of the terminal check.
         r.object_id = 1;
       })),
       0, unexpected_text("client PARTIAL_RESULT references a terminal operation")},
      {"PRIORITY_UPDATE for operation 0", t(T::PriorityUpdate), frame<SchedulingUpdateCodec>(SchedulingUpdate{}), 0,
       protocol_text(ProtocolError::operation_unknown(0))},
      {"DEADLINE without a deadline", t(T::Deadline),
       frame<SchedulingUpdateCodec>(with(deadline, [](auto& r) { r.deadline_unix_ms = 0; })), 5,
       rule_text("DEADLINE and EXPIRE_AT require deadline_unix_ms")},
      {"pre-submit DEADLINE below next_frame_id", t(T::Deadline), frame<SchedulingUpdateCodec>(deadline), 4,
       unexpected_text("client frame id must not be zero, reused, or moved backward")},
      {"pre-submit DEADLINE for a used operation", t(T::Deadline),
       frame<SchedulingUpdateCodec>(with(deadline, [](auto& r) { r.operation_id = 0; })), 5,
       unexpected_text("client operation id must not be zero or reused")},
      {"DEADLINE for a live operation under another frame", t(T::Deadline),
       frame<SchedulingUpdateCodec>(with(deadline, [](auto& r) { r.operation_id = 11; })), 5,
       unexpected_text("client scheduling frame id does not match its operation")},
      {"connection-scope FLOW_UPDATE with a session value", t(T::FlowUpdate),
       frame<FlowUpdateCodec>(with(FlowUpdate{}, [](auto& r) { r.session_scope_value = 1; })), 0,
       rule_text("connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared")},
      {"retry_after_ms without its flag", t(T::FlowUpdate),
       frame<FlowUpdateCodec>(with(FlowUpdate{}, [](auto& r) { r.retry_after_ms = 5; })), 0,
       rule_text("FLOW_UPDATE retry_after_ms requires retry_after_valid flag")},
      {"BACKPRESSURE level 0", t(T::Backpressure), frame<PressureCodec>(Pressure{}), 0,
       rule_text("BACKPRESSURE requires non-zero pressure_level")},
      {"BACKPRESSURE level 4", t(T::Backpressure),
       frame<PressureCodec>(with(Pressure{}, [](auto& r) { r.pressure_level = 4; })), 0,
       protocol_text(ProtocolError::unknown_enum_value("pressure_level", 4))},
      {"TRACE_CONTEXT for an operation with a CANCEL pending", t(T::TraceContext), frame<TraceContextCodec>(trace), 4,
       unexpected_text("client TRACE_CONTEXT references a terminal operation")},
      {"OBJECT_DELTA one byte short", t(T::ObjectDelta),
       frame<ObjectDeltaCodec>(with(ObjectDelta{}, [](auto& r) {
         // The record declares 2 + 2 = 4 bytes after itself, but only 3 follow.
         r.metadata_bytes = 2;
         r.payload_bytes = 2;
       }), ByteVector(3)),
       0, unexpected_text("client object delta body length mismatch")},
      {"SUPERSEDE of an operation not live", t(T::Supersede),
       frame<SupersedeCodec>(with(Supersede{}, [](auto& r) { r.operation_id = 99; })), 0,
       unexpected_text("client runtime event references an unknown operation")},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new bench, so the counters below start at zero and no row depends on an
    // earlier one.
    FrameBench b;
    run_coro([&]() -> asio::awaitable<void> {
      EXPECT_EQ(error_text(co_await b.session.send_runtime_frame(c.type, c.bytes, c.target)), c.expected);
    }());
    EXPECT_EQ(b.probe->packets_written.load(), 0);
    // Matters most for the DEADLINE rows: a refused one must not keep its operation and frame ids
    // reserved.
    EXPECT_EQ(b.session.reservations().size(), 0u);
  }
}

// Shows where each header field comes from: the scope of the record, the record itself, the target
// argument, or the frame looked up from the operation.
TEST(ClientFrameSend, HeadersOfTheWrittenPackets) {
  FrameBench b;
  run_coro([&]() -> asio::awaitable<void> {
    auto flow = co_await b.send(23, frame<FlowUpdateCodec>(with(FlowUpdate{}, [](auto& r) { r.connection_scope_value = 3; })));
    EXPECT_EQ(flow->header.session_id, 0u);  // connection scope, although sent on the session

    const TraceContext trace = with(TraceContext{}, [](auto& r) {
      r.trace_id = 77;
      r.span_id = 2;
    });
    auto traced = co_await b.send(63, frame<TraceContextCodec>(trace), 3);
    // The header's trace id is copied from the record, while the frame id is the target as given.
    // With target 0 below, the frame stays 0 because the record names no operation to look up.
    EXPECT_EQ(traced->header.trace_id, 77u);
    EXPECT_EQ(traced->header.frame_id, 3u);
    EXPECT_EQ(traced->header.session_id, sid);
    auto untargeted = co_await b.send(63, frame<TraceContextCodec>(trace), 0);
    EXPECT_EQ(untargeted->header.frame_id, 0u);

    // The frame id comes from the record here. The target is 0, and 40 is sent although no live
    // operation uses that frame.
    auto error = co_await b.send(72, frame<RecoverableErrorCodec>(with(RecoverableError{}, [](auto& r) { r.frame_id = 40; })));
    EXPECT_EQ(error->header.frame_id, 40u);
    EXPECT_EQ(error->header.trace_id, 0u);

    ByteVector long_priority = frame<SchedulingUpdateCodec>(with(SchedulingUpdate{}, [](auto& r) { r.operation_id = 11; }));
    // Eight bytes too many. The session cuts the input to the 32-byte record and drops the rest
    // instead of sending it as a body, whereas the table above shows that 31 bytes are refused.
    long_priority.resize(40, 0xEE);
    auto priority = co_await b.send(50, long_priority, 3);
    EXPECT_EQ(priority->metadata.size(), 32u);
    EXPECT_TRUE(priority->body.empty());
    EXPECT_EQ(priority->header.frame_id, 3u);

    const ResultDropReason drop = with(ResultDropReason{}, [](auto& r) {
      r.operation_id = 11;
      r.drop_reason_code = 2;
      // Has to equal the length of the diagnostic that follows the record, here the two bytes of
      // "no".
      r.diagnostic_bytes = 2;
    });
    const ByteVector diagnostic = {'n', 'o'};
    auto dropped = co_await b.send(64, frame<ResultDropReasonCodec>(drop, diagnostic));
    // No target was passed, so frame 3 was found through operation 11.
    EXPECT_EQ(dropped->header.frame_id, 3u);
    EXPECT_EQ(dropped->body, diagnostic);
    // Sending a drop reason does not retire the operation, unlike receiving one, which the inbound
    // tests show removing it from the book.
    EXPECT_TRUE(b.session.book().is_live(11));  // nothing changes locally
    EXPECT_EQ(b.session.book().recorded_count(), 0u);
  }());
}

// Compares what each control leaves in the book. CANCEL only stores a requested state and queues
// no local event, while SUPERSEDE records a final state and queues one.
TEST(ClientFrameSend, CancelAbortAndSupersedeBookkeeping) {
  FrameBench b;
  run_coro([&]() -> asio::awaitable<void> {
    const ControlRequest cancel11 = with(ControlRequest{}, [](auto& r) { r.operation_id = 11; });
    auto cancelled = co_await b.send(48, frame<ControlRequestCodec>(cancel11));
    EXPECT_EQ(cancelled->header.frame_id, 3u);
    EXPECT_EQ(b.session.book().requested_state(11), OperationState::Cancelled);
    EXPECT_EQ(b.session.local_event_count(), 0u);
    EXPECT_TRUE(b.session.book().is_live(11));

    // The pending control limit, which a CANCEL of operation 0 does not meet.
    for (std::uint64_t op = 100; b.session.book().requested_count() < 1024; ++op)
      b.session.book().request_state(op, OperationState::Cancelled);
    // The loop has brought the pending requests to 1024, so a CANCEL of this newly live operation
    // would be number 1025.
    b.live(20, 9);
    EXPECT_EQ(error_text(co_await b.session.send_runtime_frame(
                  48, frame<ControlRequestCodec>(with(cancel11, [](auto& r) { r.operation_id = 20; })), 0)),
              unexpected_text("client pending terminal control queue exceeded its limit"));
    auto zero = co_await b.send(48, frame<ControlRequestCodec>(ControlRequest{}));
    EXPECT_EQ(zero->header.frame_id, 0u);

    // SUPERSEDE records its state after the write; for operation 0 it is written, then refused.
    auto superseded = co_await b.send(53, frame<SupersedeCodec>(with(Supersede{}, [](auto& r) { r.operation_id = 20; })));
    EXPECT_EQ(superseded->header.frame_id, 9u);
    // This succeeds with the request limit still reached, because SUPERSEDE records a state and
    // adds no pending request.
    EXPECT_EQ(b.session.book().recorded_state(20), OperationState::Superseded);
    EXPECT_EQ(b.session.local_event_count(), 1u);
    // Earlier sends have been counted already, so the check below compares against this value. The
    // call in between goes to the session directly, since it returns an error and still writes a
    // packet: the count rises by exactly one.
    const int written = b.probe->packets_written;
    EXPECT_EQ(error_text(co_await b.session.send_runtime_frame(53, frame<SupersedeCodec>(Supersede{}), 0)),
              protocol_text(ProtocolError::invalid_relationship("operation lifecycle event requires a non-zero operation_id")));
    EXPECT_EQ(b.probe->packets_written.load(), written + 1);
  }());
}

// A DEADLINE sent before its FRAME_SUBMIT reserves the operation and frame ids. The reservation
// must outlast a successful write but not a failed one.
TEST(ClientFrameSend, PreSubmitDeadlineIsReservedAndReleasedWhenItsWriteFails) {
  FrameBench b;
  const SchedulingUpdate deadline = with(SchedulingUpdate{}, [](auto& r) {
    r.operation_id = 9;
    r.deadline_unix_ms = system_wall_clock()->unix_ms() + 600000;
  });
  run_coro([&]() -> asio::awaitable<void> {
    // Makes the transport refuse the write, which comes after the checks have passed, so the error
    // is the transport's own.
    b.probe->fail_writes = true;
    EXPECT_EQ(error_text(co_await b.session.send_runtime_frame(51, frame<SchedulingUpdateCodec>(deadline), 5)),
              "transport I/O failed: in-process write refused");
    EXPECT_EQ(b.session.reservations().size(), 0u);

    b.probe->fail_writes = false;
    // The same operation and frame are accepted again, which relies on the failed attempt having
    // used up neither id.
    auto sent = co_await b.send(51, frame<SchedulingUpdateCodec>(deadline), 5);
    EXPECT_EQ(sent->header.frame_id, 5u);
    // The lookup is by operation id. submit_request() takes the frame first and the operation
    // second, the reverse of live(), so the submit below tries operation 9 under frame 6 and fails
    // against the reserved frame 5.
    EXPECT_TRUE(b.session.reservations().find(9));
    // The FRAME_SUBMIT of operation 9 must use frame 5.
    EXPECT_FALSE(co_await b.session.submit(test::submit_request(6, 9)));
  }());
}

}  // namespace client_frame_send_test
