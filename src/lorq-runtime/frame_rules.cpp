#include "lorq-runtime/frame_rules.h"

#include <string_view>

#include "lorq-core/capability_list.h"

namespace lorq {

namespace {

RuntimeError protocol_rule(std::string_view rule) {
  return RuntimeError::protocol(ProtocolError::invalid_combination(rule));
}

// The fixed-record decoder of one runtime frame type.
template <class Codec>
RuntimeResult<RuntimeFrame> divide_with(MessageType type, Bytes frame) {
  RuntimeFrame out;
  out.type = type;
  if constexpr (codec::VariableCodec<Codec> && !std::is_same_v<Codec, ObjectDeltaCodec>) {
    auto view = codec::decode_view<Codec>(frame);
    if (!view) return unexpected(RuntimeError::protocol(std::move(view).error()));
    out.record = view->record;
    out.variable.assign(view->trailing.begin(), view->trailing.end());
  } else {
    auto record = codec::decode_fixed<Codec>(frame);
    if (!record) return unexpected(RuntimeError::protocol(std::move(record).error()));
    out.record = *record;
    if constexpr (std::is_same_v<Codec, ObjectDeltaCodec>)
      out.variable.assign(frame.begin() + codec::record_size<Codec>, frame.end());
  }
  return out;
}

}  // namespace

bool is_runtime_frame_type(std::uint8_t message_type) {
  return message_type == 22 || message_type == 23 || message_type == 24 ||
         (message_type >= 48 && message_type <= 73);
}

RuntimeResult<RuntimeFrame> divide_runtime_frame(std::uint8_t message_type, Bytes frame) {
  using T = MessageType;
  const auto type = static_cast<MessageType>(message_type);
  switch (type) {
    case T::CacheInvalidate: return divide_with<CacheInvalidateCodec>(type, frame);
    case T::FlowUpdate: return divide_with<FlowUpdateCodec>(type, frame);
    case T::ResultHint: return divide_with<ResultHintCodec>(type, frame);
    case T::Cancel:
    case T::Abort: return divide_with<ControlRequestCodec>(type, frame);
    case T::PriorityUpdate:
    case T::Deadline:
    case T::ExpireAt: return divide_with<SchedulingUpdateCodec>(type, frame);
    case T::Supersede: return divide_with<SupersedeCodec>(type, frame);
    case T::BudgetUpdate: return divide_with<BudgetUpdateCodec>(type, frame);
    case T::Progress: return divide_with<ProgressCodec>(type, frame);
    case T::PartialResult: return divide_with<PartialResultCodec>(type, frame);
    case T::Backpressure:
    case T::CreditUpdate: return divide_with<PressureCodec>(type, frame);
    case T::CapabilityNegotiation:
    case T::DegradeProfile: return divide_with<CapabilityCodec>(type, frame);
    case T::RouteHint:
    case T::ExecutionHint: return divide_with<RouteHintCodec>(type, frame);
    case T::TraceContext: return divide_with<TraceContextCodec>(type, frame);
    case T::ResultDropReason: return divide_with<ResultDropReasonCodec>(type, frame);
    case T::ObjectDeclare: return divide_with<ObjectDescriptorCodec>(type, frame);
    case T::ObjectRef: return divide_with<ObjectReferenceCodec>(type, frame);
    case T::ObjectRelease: return divide_with<ObjectReleaseCodec>(type, frame);
    case T::ObjectPatch:
    case T::ObjectDelta: return divide_with<ObjectDeltaCodec>(type, frame);
    case T::CacheReference: return divide_with<CacheReferenceCodec>(type, frame);
    case T::CacheMiss: return divide_with<CacheMissCodec>(type, frame);
    case T::ErrorRecoverable: return divide_with<RecoverableErrorCodec>(type, frame);
    case T::RetryAfter: return divide_with<RetryAfterCodec>(type, frame);
    default: break;
  }
  return unexpected(RuntimeError::protocol(ProtocolError::unknown_message_type(message_type)));
}

RuntimeStatus check_flow_update_scope(const FlowUpdate& u, std::uint32_t session_id) {
  if (u.scope_kind == flow_scope_connection) {
    if (u.session_scope_value != 0 || u.operation_scope_value != 0 || u.operation_id != 0)
      return unexpected(protocol_rule(
          "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared"));
  } else if (u.scope_kind == flow_scope_operation) {
    if (session_id == 0 || u.operation_id == 0)
      return unexpected(
          protocol_rule("operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0"));
  } else if (session_id == 0 || u.connection_scope_value != 0 || u.operation_scope_value != 0 ||
             u.operation_id != 0) {
    return unexpected(protocol_rule(
        "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields cleared"));
  }
  return {};
}

RuntimeStatus check_flow_update_retry_after(const FlowUpdate& u) {
  if (u.retry_after_ms != 0 && (u.flow_flags & flow_update_flag_retry_after_valid) == 0)
    return unexpected(protocol_rule("FLOW_UPDATE retry_after_ms requires retry_after_valid flag"));
  return {};
}

RuntimeStatus check_deadline_present(const SchedulingUpdate& update) {
  if (update.deadline_unix_ms == 0)
    return unexpected(protocol_rule("DEADLINE and EXPIRE_AT require deadline_unix_ms"));
  return {};
}

RuntimeStatus check_runtime_role(std::uint8_t runtime_role) {
  if (runtime_role > 7)
    return unexpected(RuntimeError::protocol(ProtocolError::unknown_enum_value("runtime_role", runtime_role)));
  return {};
}

RuntimeStatus check_progress_operation(const Progress& progress) {
  if (progress.operation_id == 0) return unexpected(protocol_rule("PROGRESS requires a non-zero operation_id"));
  return {};
}

RuntimeStatus check_partial_result(const PartialResult& p) {
  if (p.operation_id == 0) return unexpected(protocol_rule("PARTIAL_RESULT requires a non-zero operation_id"));
  if ((p.partial_flags & partial_result_flag_object_ref) != 0 && p.object_id == 0)
    return unexpected(protocol_rule("PARTIAL_RESULT object-ref flag requires object_id"));
  if (p.object_id == 0 && p.body_bytes == 0)
    return unexpected(protocol_rule("PARTIAL_RESULT requires inline body bytes or object_id"));
  return {};
}

RuntimeStatus check_backpressure_level(const Pressure& pressure) {
  if (pressure.pressure_level == 0)
    return unexpected(protocol_rule("BACKPRESSURE requires non-zero pressure_level"));
  if (pressure.pressure_level > 3)
    return unexpected(
        RuntimeError::protocol(ProtocolError::unknown_enum_value("pressure_level", pressure.pressure_level)));
  return {};
}

RuntimeStatus check_trace_ids(const TraceContext& trace) {
  if (trace.trace_id == 0 || trace.span_id == 0)
    return unexpected(protocol_rule("TRACE_CONTEXT requires non-zero trace_id and span_id"));
  return {};
}

RuntimeStatus check_result_drop_reason(const ResultDropReason& drop) {
  if (drop.operation_id == 0)
    return unexpected(protocol_rule("RESULT_DROP_REASON requires a non-zero operation_id"));
  if (drop.drop_reason_code == 0)
    return unexpected(protocol_rule("RESULT_DROP_REASON requires a non-zero drop_reason_code"));
  return check_runtime_role(drop.runtime_role);
}

RuntimeStatus check_capability_list(const Capability& capability, Bytes body) {
  auto list = CapabilityList::parse_known(body, capability.capability_count, {});
  if (!list) return unexpected(RuntimeError::protocol(std::move(list).error()));
  return {};
}

std::uint32_t object_delta_declared_length(const ObjectDelta& delta) {
  const std::uint64_t sum = std::uint64_t{delta.metadata_bytes} + delta.payload_bytes;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

RuntimeStatus check_object_delta_length(const ObjectDelta& delta, std::uint64_t variable_bytes, FrameRole role) {
  if (object_delta_declared_length(delta) != variable_bytes)
    return unexpected(RuntimeError::unexpected_message(role == FrameRole::Client
                                                           ? "client object delta body length mismatch"
                                                           : "server object delta body length mismatch"));
  return {};
}

PacketHeader runtime_frame_header(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                                  std::uint64_t trace_id) {
  PacketHeader header = PacketHeader::make(type, session_id, frame_id);
  header.trace_id = trace_id;
  return header;
}

RuntimeResult<ByteVector> encode_runtime_frame_record(const RuntimeMessage& record) {
  WireEvent event;
  event.message = record;
  auto bytes = event_to_packet_metadata(event);
  if (!bytes) return unexpected(RuntimeError::protocol(std::move(bytes).error()));
  return std::move(*bytes);
}

asio::awaitable<RuntimeStatus> write_frame_packet(TransportConnection& transport, PacketHeader header,
                                                  ByteVector metadata, ByteVector body) {
  auto packet = packet_build(header, std::move(metadata), std::move(body));
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));
  co_return co_await transport.write_packet(std::move(*packet));
}

// ---- ProtocolStatus forms
namespace {

ProtocolStatus fail(std::string_view rule) { return unexpected(ProtocolError::invalid_combination(rule)); }

}  // namespace

ProtocolStatus check_scheduling_update_rules(MessageType type, const SchedulingUpdate& update) {
  if ((type == MessageType::Deadline || type == MessageType::ExpireAt) && update.deadline_unix_ms == 0)
    return fail("DEADLINE and EXPIRE_AT require deadline_unix_ms");
  return {};
}

ProtocolStatus check_control_request_rules(const ControlRequest& request) {
  if (request.runtime_role > runtime_role_max)
    return unexpected(ProtocolError::unknown_enum_value("runtime_role", request.runtime_role));
  return {};
}

ProtocolStatus check_progress_rules(const Progress& progress) {
  if (progress.operation_id == 0) return fail("PROGRESS requires a non-zero operation_id");
  return {};
}

ProtocolStatus check_partial_result_rules(const PartialResult& result) {
  if (result.operation_id == 0) return fail("PARTIAL_RESULT requires a non-zero operation_id");
  if ((result.partial_flags & partial_result_flag_object_ref) != 0 && result.object_id == 0)
    return fail("PARTIAL_RESULT object-ref flag requires object_id");
  if (result.object_id == 0 && result.body_bytes == 0)
    return fail("PARTIAL_RESULT requires inline body bytes or object_id");
  return {};
}

ProtocolStatus check_pressure_rules(MessageType type, const Pressure& pressure) {
  if (type != MessageType::Backpressure) return {};
  if (pressure.pressure_level == 0) return fail("BACKPRESSURE requires non-zero pressure_level");
  if (pressure.pressure_level > 3)
    return unexpected(ProtocolError::unknown_enum_value("pressure_level", pressure.pressure_level));
  return {};
}

ProtocolStatus check_trace_context_rules(const TraceContext& context) {
  if (context.trace_id == 0 || context.span_id == 0)
    return fail("TRACE_CONTEXT requires non-zero trace_id and span_id");
  return {};
}

ProtocolStatus check_result_drop_reason_rules(const ResultDropReason& reason) {
  if (reason.operation_id == 0) return fail("RESULT_DROP_REASON requires a non-zero operation_id");
  if (reason.drop_reason_code == 0) return fail("RESULT_DROP_REASON requires a non-zero drop_reason_code");
  if (reason.runtime_role > runtime_role_max)
    return unexpected(ProtocolError::unknown_enum_value("runtime_role", reason.runtime_role));
  return {};
}

}  // namespace lorq
