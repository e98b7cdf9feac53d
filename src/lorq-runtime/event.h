// Runtime events: what an await hands upward. Either one inbound message of a session, decoded,
// with its header fields and its variable part, or an operation lifecycle change the client
// generates itself. Wire events turn back into the bytes the host receives: the message's fixed
// record re-encoded, followed by its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorq-core/bytes.h"
#include "lorq-core/cache.h"
#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/frame.h"
#include "lorq-core/header.h"
#include "lorq-core/object.h"
#include "lorq-core/protocol_error.h"
#include "lorq-core/session_messages.h"

namespace lorq {

// The decoded fixed record of one inbound message. Every kind but Empty is the record type of
// its message; the kinds are held in this order, so index() is the kind number.
class RuntimeMessage {
 public:
  // FRAME_CANCEL on a server session, RESULT_DROP on a client session: header-only messages.
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  using FrameSubmit = lorq::FrameSubmit;            // FRAME_SUBMIT
  using ResultPush = lorq::ResultPush;              // RESULT_PUSH
  using ResultHint = lorq::ResultHint;              // RESULT_HINT
  using ControlRequest = lorq::ControlRequest;      // CANCEL, ABORT
  using SchedulingUpdate = lorq::SchedulingUpdate;  // PRIORITY_UPDATE, DEADLINE, EXPIRE_AT
  using Supersede = lorq::Supersede;                // SUPERSEDE
  using BudgetUpdate = lorq::BudgetUpdate;          // BUDGET_UPDATE
  using Progress = lorq::Progress;                  // PROGRESS
  using PartialResult = lorq::PartialResult;        // PARTIAL_RESULT
  using Pressure = lorq::Pressure;                  // BACKPRESSURE, CREDIT_UPDATE
  using Capability = lorq::Capability;              // CAPABILITY_NEGOTIATION, DEGRADE_PROFILE
  using RouteHint = lorq::RouteHint;                // ROUTE_HINT, EXECUTION_HINT
  using TraceContext = lorq::TraceContext;          // TRACE_CONTEXT
  using ResultDropReason = lorq::ResultDropReason;  // RESULT_DROP_REASON
  using RecoverableError = lorq::RecoverableError;  // ERROR_RECOVERABLE
  using RetryAfter = lorq::RetryAfter;              // RETRY_AFTER
  using FlowUpdate = lorq::FlowUpdate;              // FLOW_UPDATE
  using ObjectDescriptor = lorq::ObjectDescriptor;  // OBJECT_DECLARE
  using ObjectReference = lorq::ObjectReference;    // OBJECT_REF
  using ObjectRelease = lorq::ObjectRelease;        // OBJECT_RELEASE
  using ObjectDelta = lorq::ObjectDelta;            // OBJECT_PATCH, OBJECT_DELTA
  using CacheReference = lorq::CacheReference;      // CACHE_REFERENCE
  using CacheMiss = lorq::CacheMiss;                // CACHE_MISS
  using CacheInvalidate = lorq::CacheInvalidate;    // CACHE_INVALIDATE
  using SessionClose = lorq::SessionClose;          // SESSION_CLOSE

  using Variant = std::variant<Empty, FrameSubmit, ResultPush, ResultHint, ControlRequest, SchedulingUpdate,
                               Supersede, BudgetUpdate, Progress, PartialResult, Pressure, Capability,
                               RouteHint, TraceContext, ResultDropReason, RecoverableError, RetryAfter,
                               FlowUpdate, ObjectDescriptor, ObjectReference, ObjectRelease, ObjectDelta,
                               CacheReference, CacheMiss, CacheInvalidate, SessionClose>;
  static constexpr std::size_t kind_count = std::variant_size_v<Variant>;
  // True for the record types the variant holds.
  template <class Record>
  static constexpr bool holds = []<class... Kinds>(std::variant<Kinds...>*) {
    return (std::is_same_v<Record, Kinds> || ...);
  }(static_cast<Variant*>(nullptr));

  RuntimeMessage() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, RuntimeMessage>)
  RuntimeMessage(V&& value) : value_(std::forward<V>(value)) {}

  std::size_t index() const { return value_.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  const Variant& value() const { return value_; }

  bool operator==(const RuntimeMessage&) const = default;

 private:
  Variant value_;
};

// The header fields a wire event keeps from its packet.
struct EventHeader {
  std::uint64_t trace_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t header_aux = 0;  // the u32 at header offset 28
  std::uint8_t version = 0;
  std::uint8_t wire_format = 0;
  std::uint8_t message_type = 0;

  static EventHeader from_packet(const PacketHeader& header);

  bool operator==(const EventHeader&) const = default;
};

// The variable part of a wire event, owned by the event.
struct NoBody {
  bool operator==(const NoBody&) const = default;
};
struct BodyBytes {
  ByteVector bytes;
  bool operator==(const BodyBytes&) const = default;
};
struct DiagnosticBytes {
  ByteVector bytes;
  bool operator==(const DiagnosticBytes&) const = default;
};
// OBJECT_PATCH and OBJECT_DELTA: the metadata bytes, then the payload bytes.
struct TwoParts {
  ByteVector metadata;
  ByteVector payload;
  bool operator==(const TwoParts&) const = default;
};
using EventBody = std::variant<NoBody, BodyBytes, DiagnosticBytes, TwoParts>;

// One inbound message of a session.
struct WireEvent {
  EventHeader header;
  RuntimeMessage message;
  EventBody body;

  bool operator==(const WireEvent&) const = default;
};

// An operation lifecycle change the client generates itself: the OperationState value the
// operation reached (4 Superseded, 5 Cancelled, 6 Failed, 7 Completed).
struct LocalLifecycleEvent {
  std::uint64_t operation_id = 0;
  std::uint8_t state = 0;

  bool operator==(const LocalLifecycleEvent&) const = default;
};

using RuntimeEvent = std::variant<LocalLifecycleEvent, WireEvent>;

// What the inbound handling of either side produces for one packet it has decoded and checked:
// the packet's header, the message's fixed record, and the message's variable part as it
// arrived (already length-checked against the record).
struct InboundMessage {
  PacketHeader header;
  RuntimeMessage message;
  ByteVector variable;
};

// The event of a packet on a client session. A client session never yields FrameSubmit or
// SessionClose; handing one over is a broken invariant.
RuntimeEvent packet_to_event_client(InboundMessage inbound);
// The event of a packet on a server session. A server session never yields ResultPush or
// ResultHint; handing one over is a broken invariant.
RuntimeEvent packet_to_event_server(InboundMessage inbound);

// The message's fixed record as its encoder writes it (empty for Empty): the metadata of the
// packet the event came from.
ProtocolResult<ByteVector> event_to_packet_metadata(const WireEvent& event);
// Appends the body part: nothing, the one array, or the metadata then the payload.
void append_event_body(const WireEvent& event, ByteVector& out);
// The metadata followed by the body part.
ProtocolResult<ByteVector> event_wire_bytes(const WireEvent& event);
// The same, consuming the event: its arrays are released afterwards, also on failure.
ProtocolResult<ByteVector> event_into_wire_bytes(WireEvent event);

}  // namespace lorq
