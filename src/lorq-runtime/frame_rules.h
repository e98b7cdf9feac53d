// The record rules of runtime frames that hold in either role: whoever sends or receives one of
// these messages checks them, and a violation is ProtocolError InvalidCombination with a
// role-free sentence (or UnknownEnumValue for a field out of range).
#pragma once

#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/header.h"
#include "lorq-core/object.h"
#include "lorq-core/protocol_error.h"

namespace lorq {

inline constexpr std::uint8_t runtime_role_max = 7;

// FLOW_UPDATE sent or received on the session `session_id`: the scope rule of its scope_kind (0
// the connection rule, 2 the operation rule, any other value the session rule), then the
// retry_after_ms rule.
ProtocolStatus check_flow_update_rules(const FlowUpdate& update, std::uint32_t session_id);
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

// CAPABILITY_NEGOTIATION and DEGRADE_PROFILE: the body is a list of capability_count known tokens;
// no extension token is accepted.
ProtocolStatus check_capability_list_rules(const Capability& record, Bytes body);
// OBJECT_PATCH and OBJECT_DELTA: metadata_bytes + payload_bytes (a u32 sum, held at its maximum
// when it overflows) equals the number of bytes after the record. Each role words the failure
// itself.
bool object_delta_length_matches(const ObjectDelta& delta, std::size_t bytes_after_record);

}  // namespace lorq
