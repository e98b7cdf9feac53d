#include "lorq-runtime/frame_rules.h"

namespace lorq {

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
