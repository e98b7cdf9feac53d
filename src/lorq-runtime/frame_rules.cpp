#include "lorq-runtime/frame_rules.h"

#include <algorithm>
#include <limits>

#include "lorq-core/capability_list.h"

namespace lorq {

namespace {

ProtocolStatus fail(std::string_view rule) { return unexpected(ProtocolError::invalid_combination(rule)); }

}  // namespace

ProtocolStatus check_flow_update_rules(const FlowUpdate& update, std::uint32_t session_id) {
  if (update.scope_kind == flow_scope_connection) {
    if (update.session_scope_value != 0 || update.operation_scope_value != 0 || update.operation_id != 0)
      return fail("connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared");
  } else if (update.scope_kind == flow_scope_operation) {
    if (session_id == 0 || update.operation_id == 0)
      return fail("operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0");
  } else if (session_id == 0 || update.connection_scope_value != 0 || update.operation_scope_value != 0 ||
             update.operation_id != 0) {
    return fail("session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields cleared");
  }
  if (update.retry_after_ms != 0 && (update.flow_flags & flow_update_flag_retry_after_valid) == 0)
    return fail("FLOW_UPDATE retry_after_ms requires retry_after_valid flag");
  return {};
}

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

ProtocolStatus check_capability_list_rules(const Capability& record, Bytes body) {
  LORQ_TRY(CapabilityList::parse_known(body, record.capability_count, {}));
  return {};
}

bool object_delta_length_matches(const ObjectDelta& delta, std::size_t bytes_after_record) {
  constexpr std::uint64_t held = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t sum = std::uint64_t{delta.metadata_bytes} + delta.payload_bytes;
  return std::min(sum, held) == bytes_after_record;
}

}  // namespace lorq
