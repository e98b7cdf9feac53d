// The inbound handling of a server session: one packet's checks and effects, per message type.
#include <string>

#include "lorq-core/capability_list.h"
#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/server/session.h"
#include "lorq-runtime/server/wire.h"

namespace lorq {

namespace {

enum class SessionRule { Equal, ZeroOrEqual, None };

RuntimeError received(const char* piece) {
  return RuntimeError::unexpected_message(std::string("server received ") + piece);
}

RuntimeStatus check_session(std::uint32_t own, const PacketHeader& header, SessionRule rule, const char* piece) {
  const bool ok = rule == SessionRule::None || header.session_id == own ||
                  (rule == SessionRule::ZeroOrEqual && header.session_id == 0);
  if (!ok) return unexpected(received(piece));
  return {};
}

// The metadata must be exactly the record; with `body_empty` the body must be empty too.
RuntimeStatus check_metadata(const Packet& packet, std::size_t size, bool body_empty, const char* piece) {
  if (packet.metadata.size() != size || (body_empty && !packet.body.empty())) return unexpected(received(piece));
  return {};
}

RuntimeStatus check_body(const Packet& packet, std::uint64_t declared, const char* piece) {
  if (packet.body.size() != declared) return unexpected(received(piece));
  return {};
}

RuntimeEvent event_of(Packet& packet, RuntimeMessage message, bool keep_body = true) {
  InboundMessage inbound{packet.header, std::move(message), keep_body ? std::move(packet.body) : ByteVector{}};
  return packet_to_event_server(std::move(inbound));
}

template <class R>
RuntimeResult<R> decode(const Packet& packet, ProtocolResult<R> (*decoder)(Bytes)) {
  return lift(decoder(packet.metadata));
}

}  // namespace

RuntimeResult<RuntimeEvent> decode_runtime_packet_server(ServerSession& s, Packet packet) {
  const PacketHeader header = packet.header;
  const std::uint32_t own = s.session_id_;
  const auto type = static_cast<MessageType>(header.message_type);
  using SR = SessionRule;

  switch (type) {
    case MessageType::SessionClose: {
      LORQ_TRY(check_session(own, header, SR::Equal, "close for another session"));
      LORQ_TRY_ASSIGN(const SessionClose close, decode(packet, &decode_session_close));
      LORQ_TRY(lift(s.lifecycle_.on_session_close(header, close)));
      s.pending_close_ = close;
      return event_of(packet, close, false);
    }

    case MessageType::FrameSubmit: {
      LORQ_TRY(check_session(own, header, SR::Equal, "submit for another session"));
      LORQ_TRY(check_metadata(packet, 72, false, "malformed FRAME_SUBMIT metadata length"));
      LORQ_TRY_ASSIGN(const FrameSubmit submit, decode(packet, &decode_frame_submit));
      if (s.frame_to_operation_.contains(header.frame_id)) return unexpected(received("duplicate FRAME_SUBMIT frame id"));
      LORQ_TRY_ASSIGN(const auto reservation,
                      s.reservations_.take_for_submit(submit.operation_id, header.frame_id, unix_time_millis()));
      OperationRequest request;
      request.operation_id = submit.operation_id;
      request.session_id = own;
      LORQ_TRY(lift(s.operations_.register_operation(request)));
      if (reservation)
        LORQ_TRY(lift(s.operations_.apply_scheduling_update(own, MessageType::Deadline, reservation->update)));
      s.frame_to_operation_[header.frame_id] = submit.operation_id;
      s.operation_to_frame_[submit.operation_id] = header.frame_id;
      LORQ_TRY(s.registry_->raise_high_water(own, submit.operation_id));
      return event_of(packet, submit);
    }

    case MessageType::FrameCancel: {
      LORQ_TRY(check_session(own, header, SR::Equal, "cancel for another session"));
      LORQ_TRY(check_metadata(packet, 0, true, "malformed FRAME_CANCEL lengths"));
      LORQ_TRY_ASSIGN(const std::uint64_t operation_id, s.operation_for_frame_id(header.frame_id));
      LORQ_TRY(s.pending_check());
      LORQ_TRY_ASSIGN(const auto cancelled,
                      lift(s.operations_.cancel(CancelRequest{operation_id, own, cancel_scope_target})));
      for (std::uint64_t id : cancelled) LORQ_TRY(s.push_operation_lifecycle_event(id, OperationState::Cancelled));
      return event_of(packet, RuntimeMessage::Empty{});
    }

    case MessageType::CacheInvalidate: {
      LORQ_TRY(check_session(own, header, SR::Equal, "cache invalidate for another session"));
      LORQ_TRY(check_metadata(packet, 32, true, "malformed CACHE_INVALIDATE lengths"));
      LORQ_TRY_ASSIGN(const CacheInvalidate record, decode(packet, &decode_cache_invalidate));
      return event_of(packet, record);
    }

    case MessageType::FlowUpdate: {
      LORQ_TRY(check_metadata(packet, 32, true, "malformed FLOW_UPDATE lengths"));
      LORQ_TRY_ASSIGN(const FlowUpdate record, decode(packet, &decode_flow_update));
      LORQ_TRY(lift(s.lifecycle_.check_flow_update_route(header, record)));
      return event_of(packet, record);
    }

    case MessageType::Cancel:
    case MessageType::Abort: {
      LORQ_TRY(check_session(own, header, SR::ZeroOrEqual, "control for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed runtime control lengths"));
      LORQ_TRY_ASSIGN(const ControlRequest record, decode(packet, &decode_control_request));
      LORQ_TRY(lift(check_control_request_rules(record)));
      LORQ_TRY(check_body(packet, record.diagnostic_bytes, "runtime control diagnostic body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      if (record.operation_id != 0) {
        LORQ_TRY(s.pending_check());
        OperationState reached = OperationState::Cancelled;
        if (type == MessageType::Cancel) {
          LORQ_TRY_ASSIGN(const auto cancelled,
                          lift(s.operations_.cancel(CancelRequest{record.operation_id, own, cancel_scope_target})));
          if (cancelled.empty())
            return unexpected(RuntimeError::unexpected_message("server cancel did not transition an active operation"));
        } else {
          LORQ_TRY(lift(s.operations_.abort(record.operation_id)));
          reached = OperationState::Failed;
        }
        LORQ_TRY(s.push_operation_lifecycle_event(record.operation_id, reached));
      }
      return event_of(packet, record);
    }

    case MessageType::PriorityUpdate:
    case MessageType::Deadline:
    case MessageType::ExpireAt: {
      LORQ_TRY(check_session(own, header, SR::Equal, "scheduling update for another session"));
      LORQ_TRY(check_metadata(packet, 32, true, "malformed scheduling metadata length"));
      LORQ_TRY_ASSIGN(const SchedulingUpdate record, decode(packet, &decode_scheduling_update));
      LORQ_TRY(lift(check_scheduling_update_rules(type, record)));
      if (s.operations_.get(record.operation_id)) {
        auto bound = s.operation_to_frame_.find(record.operation_id);
        if (bound == s.operation_to_frame_.end() || bound->second != header.frame_id)
          return unexpected(
              RuntimeError::unexpected_message("server runtime event frame id does not match its operation"));
        LORQ_TRY(lift(s.operations_.apply_scheduling_update(own, type, record)));
      } else if (type == MessageType::Deadline) {
        if (s.frame_to_operation_.contains(header.frame_id))
          return unexpected(received("pre-submit DEADLINE for a reused frame id"));
        LORQ_TRY(s.reservations_.reserve(record, header.frame_id, unix_time_millis()));
      } else {
        return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(record.operation_id)));
      }
      return event_of(packet, record);
    }

    case MessageType::Supersede: {
      LORQ_TRY(check_session(own, header, SR::Equal, "supersede for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed SUPERSEDE metadata length"));
      LORQ_TRY_ASSIGN(const Supersede record, decode(packet, &decode_supersede));
      LORQ_TRY(check_body(packet, record.diagnostic_bytes, "SUPERSEDE diagnostic body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      LORQ_TRY(s.pending_check());
      LORQ_TRY(lift(s.operations_.transition(record.operation_id, OperationState::Superseded)));
      LORQ_TRY(s.push_operation_lifecycle_event(record.operation_id, OperationState::Superseded));
      return event_of(packet, record);
    }

    case MessageType::BudgetUpdate: {
      LORQ_TRY(check_session(own, header, SR::Equal, "budget update for another session"));
      LORQ_TRY(check_metadata(packet, 40, true, "malformed BUDGET_UPDATE lengths"));
      LORQ_TRY_ASSIGN(const BudgetUpdate record, decode(packet, &decode_budget_update));
      return event_of(packet, record);
    }

    case MessageType::Progress: {
      LORQ_TRY(check_session(own, header, SR::Equal, "progress for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed PROGRESS metadata length"));
      LORQ_TRY_ASSIGN(const Progress record, decode(packet, &decode_progress));
      LORQ_TRY(lift(check_progress_rules(record)));
      LORQ_TRY(check_body(packet, record.body_bytes, "PROGRESS body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      LORQ_TRY(s.check_operation_not_terminal(record.operation_id, "server received PROGRESS for an unknown operation",
                                              "server received PROGRESS for a terminal operation"));
      return event_of(packet, record);
    }

    case MessageType::PartialResult: {
      LORQ_TRY(check_session(own, header, SR::Equal, "partial result for another session"));
      LORQ_TRY(check_metadata(packet, 40, false, "malformed PARTIAL_RESULT metadata length"));
      LORQ_TRY_ASSIGN(const PartialResult record, decode(packet, &decode_partial_result));
      LORQ_TRY(lift(check_partial_result_rules(record)));
      LORQ_TRY(check_body(packet, record.body_bytes, "PARTIAL_RESULT body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      LORQ_TRY(s.check_operation_not_terminal(record.operation_id,
                                              "server received PARTIAL_RESULT for an unknown operation",
                                              "server received PARTIAL_RESULT for a terminal operation"));
      return event_of(packet, record);
    }

    case MessageType::Backpressure:
    case MessageType::CreditUpdate: {
      LORQ_TRY(check_session(own, header, SR::ZeroOrEqual, "pressure update for another session"));
      LORQ_TRY(check_metadata(packet, 32, true, "malformed pressure metadata length"));
      LORQ_TRY_ASSIGN(const Pressure record, decode(packet, &decode_pressure));
      LORQ_TRY(lift(check_pressure_rules(type, record)));
      return event_of(packet, record);
    }

    case MessageType::CapabilityNegotiation:
    case MessageType::DegradeProfile: {
      LORQ_TRY(check_session(own, header, SR::ZeroOrEqual, "capability update for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed capability metadata length"));
      LORQ_TRY_ASSIGN(const Capability record, decode(packet, &decode_capability));
      LORQ_TRY(check_body(packet, record.body_bytes, "capability body length mismatch"));
      LORQ_TRY(lift(CapabilityList::parse(packet.body, record.capability_count)));
      return event_of(packet, record);
    }

    case MessageType::RouteHint:
    case MessageType::ExecutionHint: {
      LORQ_TRY(check_session(own, header, SR::ZeroOrEqual, "route hint for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed route hint metadata length"));
      LORQ_TRY_ASSIGN(const RouteHint record, decode(packet, &decode_route_hint));
      LORQ_TRY(check_body(packet, record.body_bytes, "route hint body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      return event_of(packet, record);
    }

    case MessageType::TraceContext: {
      LORQ_TRY(check_session(own, header, SR::ZeroOrEqual, "trace context for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed TRACE_CONTEXT metadata length"));
      LORQ_TRY_ASSIGN(const TraceContext record, decode(packet, &decode_trace_context));
      LORQ_TRY(lift(check_trace_context_rules(record)));
      LORQ_TRY(s.check_trace_context_operation(header.frame_id));
      if (header.trace_id != 0 && header.trace_id != record.trace_id)
        return unexpected(RuntimeError::unexpected_message("server TRACE_CONTEXT header trace id does not match metadata"));
      LORQ_TRY(check_body(packet, record.body_bytes, "TRACE_CONTEXT body length mismatch"));
      return event_of(packet, record);
    }

    case MessageType::ResultDropReason: {
      LORQ_TRY(check_session(own, header, SR::Equal, "drop reason for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed RESULT_DROP_REASON metadata length"));
      LORQ_TRY_ASSIGN(const ResultDropReason record, decode(packet, &decode_result_drop_reason));
      LORQ_TRY(lift(check_result_drop_reason_rules(record)));
      LORQ_TRY(check_body(packet, record.diagnostic_bytes, "RESULT_DROP_REASON body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      return event_of(packet, record);
    }

    case MessageType::ObjectDeclare: {
      LORQ_TRY(check_session(own, header, SR::Equal, "object declaration for another session"));
      LORQ_TRY(check_metadata(packet, 48, false, "malformed OBJECT_DECLARE metadata length"));
      LORQ_TRY_ASSIGN(const ObjectDescriptor record, decode(packet, &decode_object_descriptor));
      LORQ_TRY(check_body(packet, record.metadata_bytes, "OBJECT_DECLARE body length mismatch"));
      return event_of(packet, record);
    }

    case MessageType::ObjectRef: {
      LORQ_TRY(check_session(own, header, SR::Equal, "object reference for another session"));
      LORQ_TRY(check_metadata(packet, 48, false, "malformed OBJECT_REF metadata length"));
      LORQ_TRY_ASSIGN(const ObjectReference record, decode(packet, &decode_object_reference));
      LORQ_TRY(check_body(packet, record.metadata_bytes, "OBJECT_REF body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      return event_of(packet, record);
    }

    case MessageType::ObjectRelease: {
      LORQ_TRY(check_session(own, header, SR::Equal, "object release for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed OBJECT_RELEASE metadata length"));
      LORQ_TRY_ASSIGN(const ObjectRelease record, decode(packet, &decode_object_release));
      LORQ_TRY(check_body(packet, record.diagnostic_bytes, "OBJECT_RELEASE body length mismatch"));
      LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
      return event_of(packet, record);
    }

    case MessageType::ObjectPatch:
    case MessageType::ObjectDelta: {
      LORQ_TRY(check_session(own, header, SR::Equal, "object delta for another session"));
      LORQ_TRY(check_metadata(packet, 40, false, "malformed object delta metadata length"));
      LORQ_TRY_ASSIGN(const ObjectDelta record, decode(packet, &decode_object_delta));
      const std::uint64_t sum = std::uint64_t{record.metadata_bytes} + record.payload_bytes;
      LORQ_TRY(check_body(packet, sum > UINT32_MAX ? UINT32_MAX : sum, "object delta body length mismatch"));
      return event_of(packet, record);
    }

    case MessageType::CacheReference: {
      LORQ_TRY(check_session(own, header, SR::Equal, "cache reference for another session"));
      LORQ_TRY(check_metadata(packet, 56, false, "malformed CACHE_REFERENCE metadata length"));
      LORQ_TRY_ASSIGN(const CacheReference record, decode(packet, &decode_cache_reference));
      LORQ_TRY(check_body(packet, record.metadata_bytes, "CACHE_REFERENCE body length mismatch"));
      return event_of(packet, record);
    }

    case MessageType::CacheMiss: {
      LORQ_TRY(check_session(own, header, SR::Equal, "cache miss for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed CACHE_MISS metadata length"));
      LORQ_TRY_ASSIGN(const CacheMiss record, decode(packet, &decode_cache_miss));
      LORQ_TRY(check_body(packet, record.diagnostic_bytes, "CACHE_MISS diagnostic body length mismatch"));
      return event_of(packet, record);
    }

    case MessageType::ErrorRecoverable: {
      LORQ_TRY(check_session(own, header, SR::ZeroOrEqual, "recoverable error for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed ERROR_RECOVERABLE metadata length"));
      LORQ_TRY_ASSIGN(const RecoverableError record, decode(packet, &decode_recoverable_error));
      LORQ_TRY(check_body(packet, record.diagnostic_bytes, "ERROR_RECOVERABLE diagnostic body length mismatch"));
      return event_of(packet, record);
    }

    case MessageType::RetryAfter: {
      LORQ_TRY(check_session(own, header, SR::ZeroOrEqual, "retry-after for another session"));
      LORQ_TRY(check_metadata(packet, 32, false, "malformed RETRY_AFTER metadata length"));
      LORQ_TRY_ASSIGN(const RetryAfter record, decode(packet, &decode_retry_after));
      LORQ_TRY(check_body(packet, record.diagnostic_bytes, "RETRY_AFTER diagnostic body length mismatch"));
      return event_of(packet, record);
    }

    default:
      return unexpected(
          RuntimeError::unexpected_message("server expected a submit, control, object, cache, or close event"));
  }
}

}  // namespace lorq
