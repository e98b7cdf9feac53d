// The record rules that hold in both roles: what a control, scheduling, flow, capability, trace
// or drop record must satisfy beyond its codec's own checks, whoever sends or receives it. Each
// message type names its rules in the message table. A failure is ProtocolError
// InvalidCombination with a role-free sentence, or UnknownEnumValue for a field out of range.
//
// Two kinds: the rules of the record alone, which the receiving framer, the senders and the C
// interface all run, and the rules that also need the session the frame goes out on and its
// variable part (FLOW_UPDATE's scope, the capability list), which only the senders run.
#pragma once

#include <cstdint>

#include "lorq-core/bytes.h"
#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/header.h"
#include "lorq-core/object.h"
#include "lorq-core/protocol_error.h"

namespace lorq {

inline constexpr std::uint8_t runtime_role_max = 7;

// ---- the rules of the record alone: (type, record)

// DEADLINE and EXPIRE_AT need a deadline; PRIORITY_UPDATE has no rule.
ProtocolStatus check_scheduling_update_rules(MessageType type, const SchedulingUpdate& update);
// CANCEL and ABORT: runtime_role at most 7.
ProtocolStatus check_control_request_rules(MessageType type, const ControlRequest& request);
ProtocolStatus check_progress_rules(MessageType type, const Progress& progress);
// A non-zero operation id; the object-ref flag needs an object; an object or inline bytes.
ProtocolStatus check_partial_result_rules(MessageType type, const PartialResult& result);
// BACKPRESSURE: a level from 1 to 3; CREDIT_UPDATE has no rule.
ProtocolStatus check_pressure_rules(MessageType type, const Pressure& pressure);
ProtocolStatus check_trace_context_rules(MessageType type, const TraceContext& context);
// A non-zero operation id, then a non-zero reason code, then runtime_role at most 7.
ProtocolStatus check_result_drop_reason_rules(MessageType type, const ResultDropReason& reason);

// ---- the rules of a frame sent on a session: (record, the session's id, the variable part)

// The scope rule (connection scope for kind 0, operation scope for 2, session scope for any
// other value), then retry_after_ms only with its flag.
ProtocolStatus check_flow_update_send_rules(const FlowUpdate& update, std::uint32_t session_id, Bytes variable);
// The body must be a list of `capability_count` known tokens without extensions.
ProtocolStatus check_capability_send_rules(const Capability& capability, std::uint32_t session_id, Bytes body);

// The pieces of the FLOW_UPDATE rule, in the order it runs them.
ProtocolStatus check_flow_update_scope(const FlowUpdate& update, std::uint32_t session_id);
ProtocolStatus check_flow_update_retry_after(const FlowUpdate& update);
ProtocolStatus check_capability_list(const Capability& capability, Bytes body);

// ---- lengths

// metadata_bytes + payload_bytes in 32 bits, held at 4294967295 when the sum overflows.
std::uint32_t object_delta_declared_length(const ObjectDelta& delta);

}  // namespace lorq
