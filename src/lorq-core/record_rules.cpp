/*
 * Checks decoded or outgoing records for rules that span fields or limit a value, and reports the
 * first one broken. Each check only reads its arguments and returns an empty status on success.
 * Several take the message type because one record layout serves more than one type, and the rule
 * may hold for just some of them. The two send checks have a common signature and pass on to the
 * smaller flow and capability checks. The last function is no check but a length sum that cannot
 * wrap.
 */
#include "lorq-core/record_rules.h"

#include "lorq-core/capability_list.h"

namespace lorq {

ProtocolStatus check_scheduling_update_rules(MessageType type, const SchedulingUpdate& update) {
  if ((type == MessageType::Deadline || type == MessageType::ExpireAt) && update.deadline_unix_ms == 0)
    return invalid_combination("DEADLINE and EXPIRE_AT require deadline_unix_ms");
  return {};
}

ProtocolStatus check_control_request_rules(MessageType, const ControlRequest& request) {
  // The limit is inclusive: 7 passes, and 8 fails with the field name and the value 8 in the
  // error.
  if (request.runtime_role > runtime_role_max)
    return unexpected(ProtocolError::unknown_enum_value("runtime_role", request.runtime_role));
  return {};
}

ProtocolStatus check_progress_rules(MessageType, const Progress& progress) {
  if (progress.operation_id == 0) return invalid_combination("PROGRESS requires a non-zero operation_id");
  return {};
}

ProtocolStatus check_partial_result_rules(MessageType, const PartialResult& result) {
  if (result.operation_id == 0) return invalid_combination("PARTIAL_RESULT requires a non-zero operation_id");
  // Tested before the general rule below, so a record with the flag set and no object fails here
  // even if it has inline bytes. The reverse is allowed: an object id without the flag passes.
  if ((result.partial_flags & partial_result_flag_object_ref) != 0 && result.object_id == 0)
    return invalid_combination("PARTIAL_RESULT object-ref flag requires object_id");
  if (result.object_id == 0 && result.body_bytes == 0)
    return invalid_combination("PARTIAL_RESULT requires inline body bytes or object_id");
  return {};
}

ProtocolStatus check_pressure_rules(MessageType type, const Pressure& pressure) {
  // The type is tested first, so a CREDIT_UPDATE passes whatever its level holds.
  if (type != MessageType::Backpressure) return {};
  // Zero and too high are different errors: level 0 is an InvalidCombination, while level 4 is an
  // UnknownEnumValue that carries the 4.
  if (pressure.pressure_level == 0) return invalid_combination("BACKPRESSURE requires non-zero pressure_level");
  if (pressure.pressure_level > 3)
    return unexpected(ProtocolError::unknown_enum_value("pressure_level", pressure.pressure_level));
  return {};
}

ProtocolStatus check_trace_context_rules(MessageType, const TraceContext& context) {
  if (context.trace_id == 0 || context.span_id == 0)
    return invalid_combination("TRACE_CONTEXT requires non-zero trace_id and span_id");
  return {};
}

ProtocolStatus check_result_drop_reason_rules(MessageType, const ResultDropReason& reason) {
  if (reason.operation_id == 0) return invalid_combination("RESULT_DROP_REASON requires a non-zero operation_id");
  if (reason.drop_reason_code == 0)
    return invalid_combination("RESULT_DROP_REASON requires a non-zero drop_reason_code");
  if (reason.runtime_role > runtime_role_max)
    return unexpected(ProtocolError::unknown_enum_value("runtime_role", reason.runtime_role));
  return {};
}

ProtocolStatus check_flow_update_send_rules(const FlowUpdate& update, std::uint32_t session_id, Bytes) {
  LORQ_TRY(check_flow_update_scope(update, session_id));
  return check_flow_update_retry_after(update);
}

ProtocolStatus check_capability_send_rules(const Capability& capability, std::uint32_t, Bytes body) {
  return check_capability_list(capability, body);
}

ProtocolStatus check_flow_update_scope(const FlowUpdate& u, std::uint32_t session_id) {
  if (u.scope_kind == flow_scope_connection) {
    if (u.session_scope_value != 0 || u.operation_scope_value != 0 || u.operation_id != 0)
      return invalid_combination(
          "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared");
  } else if (u.scope_kind == flow_scope_operation) {
    // Both ids are needed to name an operation. The scope value fields are not looked at in this
    // branch.
    if (session_id == 0 || u.operation_id == 0)
      return invalid_combination("operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0");
  } else if (session_id == 0 || u.connection_scope_value != 0 || u.operation_scope_value != 0 ||
             u.operation_id != 0) {
    // Reached for every kind other than connection and operation, so an unknown kind is held to
    // the session rule rather than refused as a bad enum value. session_scope_value is the one
    // field left free.
    return invalid_combination(
        "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields cleared");
  }
  return {};
}

ProtocolStatus check_flow_update_retry_after(const FlowUpdate& u) {
  // The rule runs one way: a delay needs the flag, but the flag with a delay of 0 passes.
  if (u.retry_after_ms != 0 && (u.flow_flags & flow_update_flag_retry_after_valid) == 0)
    return invalid_combination("FLOW_UPDATE retry_after_ms requires retry_after_valid flag");
  return {};
}

ProtocolStatus check_capability_list(const Capability& capability, Bytes body) {
  // The list is parsed only to learn whether it can be; the parsed tokens are dropped and the
  // parser's own error is passed on unchanged.
  auto list = CapabilityList::parse_known(body, capability.capability_count, {});
  if (!list) return unexpected(std::move(list).error());
  return {};
}

std::uint32_t object_delta_declared_length(const ObjectDelta& delta) {
  // Widening the first term makes the addition run in 64 bits. For 4294967290 and 10 the sum is
  // 4294967300, which is then held at 4294967295; in 32 bits it would have wrapped to 4.
  const std::uint64_t sum = std::uint64_t{delta.metadata_bytes} + delta.payload_bytes;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

}  // namespace lorq
