// The client inbound handling: one row of rules per message type a client session accepts.
#include <string_view>

#include "lorq-core/invariant.h"

#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/frame_rules.h"

namespace lorq {

namespace {

enum class Scope : std::uint8_t { Own, OwnOrZero, Any };

struct Row {
  std::uint8_t first;
  std::uint8_t last;
  Scope scope;
  std::uint16_t size;
  bool body_empty;
  std::string_view another_session;
  std::string_view malformed;
};

constexpr Row rows[] = {
    {18, 18, Scope::Own, 64, false, "client received result for another session",
     "client received malformed RESULT_PUSH metadata length"},
    {22, 22, Scope::Own, 32, true, "client received cache invalidate for another session",
     "client received malformed CACHE_INVALIDATE lengths"},
    {23, 23, Scope::Any, 32, true, "", "client received malformed FLOW_UPDATE lengths"},
    {24, 24, Scope::Own, 16, true, "client received result hint for another session",
     "client received malformed RESULT_HINT payload"},
    {48, 49, Scope::Own, 32, false, "client received control for another session",
     "client received malformed runtime control metadata length"},
    {50, 52, Scope::Own, 32, true, "client received scheduling update for another session",
     "client received malformed scheduling metadata length"},
    {53, 53, Scope::Own, 32, false, "client received supersede for another session",
     "client received malformed SUPERSEDE metadata length"},
    {54, 54, Scope::Own, 40, true, "client received budget update for another session",
     "client received malformed BUDGET_UPDATE lengths"},
    {55, 55, Scope::Own, 32, false, "client received progress for another session",
     "client received malformed PROGRESS metadata length"},
    {56, 56, Scope::Own, 40, false, "client received partial result for another session",
     "client received malformed PARTIAL_RESULT metadata length"},
    {57, 58, Scope::OwnOrZero, 32, false, "client received pressure update for another session",
     "client received malformed pressure metadata length"},
    {59, 60, Scope::OwnOrZero, 32, false, "client received capability update for another session",
     "client received malformed capability metadata length"},
    {61, 62, Scope::OwnOrZero, 32, false, "client received route hint for another session",
     "client received malformed route hint metadata length"},
    {63, 63, Scope::OwnOrZero, 32, false, "client received trace context for another session",
     "client received malformed TRACE_CONTEXT metadata length"},
    {64, 64, Scope::Own, 32, false, "client received drop reason for another session",
     "client received malformed RESULT_DROP_REASON metadata length"},
    {65, 65, Scope::Own, 48, false, "client received object declaration for another session",
     "client received malformed OBJECT_DECLARE metadata length"},
    {66, 66, Scope::Own, 48, false, "client received object reference for another session",
     "client received malformed OBJECT_REF metadata length"},
    {67, 67, Scope::Own, 32, false, "client received object release for another session",
     "client received malformed OBJECT_RELEASE metadata length"},
    {68, 69, Scope::Own, 40, false, "client received object delta for another session",
     "client received malformed object delta metadata length"},
    {70, 70, Scope::Own, 56, false, "client received cache reference for another session",
     "client received malformed CACHE_REFERENCE metadata length"},
    {71, 71, Scope::Own, 32, false, "client received cache miss for another session",
     "client received malformed CACHE_MISS metadata length"},
    {72, 72, Scope::OwnOrZero, 32, false, "client received recoverable error for another session",
     "client received malformed ERROR_RECOVERABLE metadata length"},
    {73, 73, Scope::OwnOrZero, 32, false, "client received retry-after for another session",
     "client received malformed RETRY_AFTER metadata length"},
};

const Row* find_row(std::uint8_t type) {
  for (const Row& row : rows)
    if (type >= row.first && type <= row.last) return &row;
  return nullptr;
}

using detail::sentence;

template <class Codec>
RuntimeResult<RuntimeMessage> decode_record(const ByteVector& metadata) {
  auto record = codec::decode_fixed<Codec>(metadata);
  if (!record) return unexpected(RuntimeError::protocol(std::move(record).error()));
  return RuntimeMessage(*record);
}

RuntimeResult<RuntimeMessage> decode_metadata(MessageType type, const ByteVector& metadata) {
  using T = MessageType;
  switch (type) {
    case T::ResultPush: return decode_record<ResultPushCodec>(metadata);
    case T::CacheInvalidate: return decode_record<CacheInvalidateCodec>(metadata);
    case T::FlowUpdate: return decode_record<FlowUpdateCodec>(metadata);
    case T::ResultHint: return decode_record<ResultHintCodec>(metadata);
    case T::Cancel:
    case T::Abort: return decode_record<ControlRequestCodec>(metadata);
    case T::PriorityUpdate:
    case T::Deadline:
    case T::ExpireAt: return decode_record<SchedulingUpdateCodec>(metadata);
    case T::Supersede: return decode_record<SupersedeCodec>(metadata);
    case T::BudgetUpdate: return decode_record<BudgetUpdateCodec>(metadata);
    case T::Progress: return decode_record<ProgressCodec>(metadata);
    case T::PartialResult: return decode_record<PartialResultCodec>(metadata);
    case T::Backpressure:
    case T::CreditUpdate: return decode_record<PressureCodec>(metadata);
    case T::CapabilityNegotiation:
    case T::DegradeProfile: return decode_record<CapabilityCodec>(metadata);
    case T::RouteHint:
    case T::ExecutionHint: return decode_record<RouteHintCodec>(metadata);
    case T::TraceContext: return decode_record<TraceContextCodec>(metadata);
    case T::ResultDropReason: return decode_record<ResultDropReasonCodec>(metadata);
    case T::ObjectDeclare: return decode_record<ObjectDescriptorCodec>(metadata);
    case T::ObjectRef: return decode_record<ObjectReferenceCodec>(metadata);
    case T::ObjectRelease: return decode_record<ObjectReleaseCodec>(metadata);
    case T::ObjectPatch:
    case T::ObjectDelta: return decode_record<ObjectDeltaCodec>(metadata);
    case T::CacheReference: return decode_record<CacheReferenceCodec>(metadata);
    case T::CacheMiss: return decode_record<CacheMissCodec>(metadata);
    case T::ErrorRecoverable: return decode_record<RecoverableErrorCodec>(metadata);
    case T::RetryAfter: return decode_record<RetryAfterCodec>(metadata);
    default: break;
  }
  fatal("client inbound row without a decoder");
}

// The further checks and effects of each row, after scope, length and decoding.
class Rules {
 public:
  Rules(ClientSession& session, const Packet& packet) : s_(session), p_(packet) {}

  RuntimeStatus run(const RuntimeMessage& message) {
    return std::visit([this](const auto& record) { return apply(record); }, message.value());
  }

 private:
  std::uint8_t type() const { return p_.header.message_type; }
  std::uint32_t frame() const { return p_.header.frame_id; }

  RuntimeStatus body_is(std::uint64_t declared, std::string_view text) const {
    if (p_.body.size() != declared) return unexpected(sentence(text));
    return {};
  }
  RuntimeStatus limit() const {
    if (s_.local_events_full()) return unexpected(sentence("client local lifecycle event queue exceeded its limit"));
    return {};
  }
  RuntimeStatus not_terminal_locally(std::uint64_t operation_id, std::string_view text) const {
    auto state = s_.local_states.find(operation_id);
    if (state != s_.local_states.end() && state->second >= 4) return unexpected(sentence(text));
    return {};
  }

  RuntimeStatus apply(const ResultPush&) {
    LORQ_TRY(s_.retire_by_frame(frame()));
    return {};
  }
  RuntimeStatus apply(const CacheInvalidate&) { return {}; }
  RuntimeStatus apply(const FlowUpdate& u) {
    if (auto routed = s_.lifecycle.check_flow_update_route(p_.header, u); !routed)
      return unexpected(RuntimeError::protocol(std::move(routed).error()));
    return {};
  }
  RuntimeStatus apply(const ResultHint&) { return {}; }
  RuntimeStatus apply(const ControlRequest& r) {
    LORQ_TRY(as_runtime(check_control_request_rules(r)));
    LORQ_TRY(body_is(r.diagnostic_bytes, "client received runtime control diagnostic body length mismatch"));
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    if (r.operation_id == 0) return {};
    LORQ_TRY(limit());
    const auto state = type() == static_cast<std::uint8_t>(MessageType::Cancel) ? OperationState::Cancelled
                                                                                 : OperationState::Failed;
    return s_.push_local_event(r.operation_id, static_cast<std::uint8_t>(state));
  }
  RuntimeStatus apply(const SchedulingUpdate& r) {
    LORQ_TRY(as_runtime(check_scheduling_update_rules(static_cast<MessageType>(type()), r)));
    return s_.check_event_binding(r.operation_id, frame());
  }
  RuntimeStatus apply(const Supersede& r) {
    LORQ_TRY(body_is(r.diagnostic_bytes, "client received SUPERSEDE diagnostic body length mismatch"));
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    LORQ_TRY(limit());
    return s_.push_local_event(r.operation_id, static_cast<std::uint8_t>(OperationState::Superseded));
  }
  RuntimeStatus apply(const BudgetUpdate& r) { return s_.check_event_binding(r.operation_id, frame()); }
  RuntimeStatus apply(const Progress& r) {
    LORQ_TRY(as_runtime(check_progress_rules(r)));
    LORQ_TRY(body_is(r.body_bytes, "client received PROGRESS body length mismatch"));
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    return not_terminal_locally(r.operation_id, "client received PROGRESS for a terminal operation");
  }
  RuntimeStatus apply(const PartialResult& r) {
    LORQ_TRY(as_runtime(check_partial_result_rules(r)));
    LORQ_TRY(body_is(r.body_bytes, "client received PARTIAL_RESULT body length mismatch"));
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    return not_terminal_locally(r.operation_id, "client received PARTIAL_RESULT for a terminal operation");
  }
  RuntimeStatus apply(const Pressure& r) {
    return as_runtime(check_pressure_rules(static_cast<MessageType>(type()), r));
  }
  RuntimeStatus apply(const Capability& r) {
    LORQ_TRY(body_is(r.body_bytes, "client received capability body length mismatch"));
    return as_runtime(check_capability_list(r, p_.body));
  }
  RuntimeStatus apply(const RouteHint& r) {
    LORQ_TRY(body_is(r.body_bytes, "client received route hint body length mismatch"));
    return s_.check_event_binding(r.operation_id, frame());
  }
  RuntimeStatus apply(const TraceContext& r) {
    LORQ_TRY(as_runtime(check_trace_context_rules(r)));
    LORQ_TRY(s_.check_trace_target(frame()));
    if (p_.header.trace_id != 0 && p_.header.trace_id != r.trace_id)
      return unexpected(sentence("client TRACE_CONTEXT header trace id does not match metadata"));
    return body_is(r.body_bytes, "client received TRACE_CONTEXT body length mismatch");
  }
  RuntimeStatus apply(const ResultDropReason& r) {
    LORQ_TRY(as_runtime(check_result_drop_reason_rules(r)));
    LORQ_TRY(body_is(r.diagnostic_bytes, "client received RESULT_DROP_REASON body length mismatch"));
    return s_.retire_operation(r.operation_id, frame());
  }
  RuntimeStatus apply(const ObjectDescriptor& r) {
    return body_is(r.metadata_bytes, "client received OBJECT_DECLARE body length mismatch");
  }
  RuntimeStatus apply(const ObjectReference& r) {
    LORQ_TRY(body_is(r.metadata_bytes, "client received OBJECT_REF body length mismatch"));
    return s_.check_event_binding(r.operation_id, frame());
  }
  RuntimeStatus apply(const ObjectRelease& r) {
    LORQ_TRY(body_is(r.diagnostic_bytes, "client received OBJECT_RELEASE body length mismatch"));
    return s_.check_event_binding(r.operation_id, frame());
  }
  RuntimeStatus apply(const ObjectDelta& r) {
    return body_is(object_delta_declared_length(r), "client received object delta body length mismatch");
  }
  RuntimeStatus apply(const CacheReference& r) {
    return body_is(r.metadata_bytes, "client received CACHE_REFERENCE body length mismatch");
  }
  RuntimeStatus apply(const CacheMiss& r) {
    return body_is(r.diagnostic_bytes, "client received CACHE_MISS body length mismatch");
  }
  RuntimeStatus apply(const RecoverableError& r) {
    return body_is(r.diagnostic_bytes, "client received ERROR_RECOVERABLE diagnostic body length mismatch");
  }
  RuntimeStatus apply(const RetryAfter& r) {
    return body_is(r.diagnostic_bytes, "client received RETRY_AFTER diagnostic body length mismatch");
  }
  // Kinds no row decodes.
  template <class Other>
  RuntimeStatus apply(const Other&) {
    fatal("client inbound rule for a kind without a row");
  }

  ClientSession& s_;
  const Packet& p_;
};

}  // namespace

RuntimeResult<InboundMessage> decode_runtime_packet_client(ClientSession& session, Packet packet) {
  const std::uint8_t type = packet.header.message_type;
  if (type == static_cast<std::uint8_t>(MessageType::ResultDrop)) {
    if (packet.header.session_id != session.session_id)
      return unexpected(sentence("client received drop for another session"));
    if (packet.header.meta_len != 0 || packet.header.body_len != 0 || !packet.metadata.empty() ||
        !packet.body.empty())
      return unexpected(RuntimeError::protocol(ProtocolError::invalid_combination(
          "RESULT_DROP is header-only and requires meta_len=0 and body_len=0")));
    LORQ_TRY(session.retire_by_frame(packet.header.frame_id));
    return InboundMessage{packet.header, RuntimeMessage::Empty{}, {}};
  }

  const Row* row = find_row(type);
  if (!row) return unexpected(sentence("client expected a runtime result or control event"));
  const std::uint32_t sid = packet.header.session_id;
  if ((row->scope == Scope::Own && sid != session.session_id) ||
      (row->scope == Scope::OwnOrZero && sid != session.session_id && sid != 0))
    return unexpected(sentence(row->another_session));
  if (packet.metadata.size() != row->size || (row->body_empty && !packet.body.empty()))
    return unexpected(sentence(row->malformed));
  LORQ_TRY_ASSIGN(RuntimeMessage message, decode_metadata(static_cast<MessageType>(type), packet.metadata));
  LORQ_TRY(Rules(session, packet).run(message));
  return InboundMessage{packet.header, std::move(message), std::move(packet.body)};
}

}  // namespace lorq
