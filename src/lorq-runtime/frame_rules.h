// The record rules of runtime frames that hold in either role: whoever sends or receives one of
// these messages checks them, and a violation is ProtocolError InvalidCombination with a
// role-free sentence (or UnknownEnumValue for a field out of range).
#pragma once

#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/header.h"
#include "lorq-core/protocol_error.h"

namespace lorq {

inline constexpr std::uint8_t runtime_role_max = 7;

// DEADLINE and EXPIRE_AT need a deadline; PRIORITY_UPDATE has no rule.
ProtocolStatus check_scheduling_update_rules(MessageType type, const SchedulingUpdate& update);
// CANCEL and ABORT: runtime_role at most 7.
ProtocolStatus check_control_request_rules(const ControlRequest& request);
ProtocolStatus check_progress_rules(const Progress& progress);
// A non-zero operation id; the object-ref flag needs an object; an object or inline bytes.
ProtocolStatus check_partial_result_rules(const PartialResult& result);
// BACKPRESSURE: a level from 1 to 3; CREDIT_UPDATE has no rule.
ProtocolStatus check_pressure_rules(MessageType type, const Pressure& pressure);
ProtocolStatus check_trace_context_rules(const TraceContext& context);
// A non-zero operation id, then a non-zero reason code, then runtime_role at most 7.
ProtocolStatus check_result_drop_reason_rules(const ResultDropReason& reason);

}  // namespace lorq
