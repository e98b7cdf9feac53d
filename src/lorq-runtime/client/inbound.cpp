// The client inbound handling: the effects of each message a client session accepts, after the
// shared framer has checked and decoded it.
#include <string_view>

#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/inbound_decode.h"

namespace lorq {

namespace {

using detail::sentence;

// The further checks and effects of each message, after its scope, lengths and record rules.
class ClientEffects : public InboundEffects {
 public:
  using InboundEffects::apply;
  using InboundEffects::check;

  // Keeps references only, so the session and the packet must both outlive this object.
  ClientEffects(ClientSession& session, const Packet& packet) : s_(session), p_(packet) {}

  // The default for `sending` applies, so a trace still passes for an operation the client has
  // merely asked to end.
  RuntimeStatus check(const TraceContext&) { return s_.check_trace_target(frame()); }

  RuntimeStatus apply(const RuntimeMessage::Empty&) { return retire(); }  // RESULT_DROP
  // Neither this nor the message above supplies an operation id here, so the operation is found
  // from the header's frame.
  RuntimeStatus apply(const ResultPush&) { return retire(); }
  RuntimeStatus apply(const FlowUpdate& u) {
    return lift(s_.lifecycle().check_flow_update_route(p_.header, u));
  }
  RuntimeStatus apply(const ControlRequest& r) {
    // The binding comes first, so a control for operation 0 must arrive on frame 0; it then passes
    // without a lifecycle event.
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    if (r.operation_id == 0) return {};
    // push_local_event does not test the limit, so it is tested before the state is recorded.
    LORQ_TRY(limit());
    const auto state = type() == static_cast<std::uint8_t>(MessageType::Cancel) ? OperationState::Cancelled
                                                                                 : OperationState::Failed;
    return s_.push_local_event(r.operation_id, state);
  }
  RuntimeStatus apply(const SchedulingUpdate& r) { return s_.check_event_binding(r.operation_id, frame()); }
  RuntimeStatus apply(const Supersede& r) {
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    LORQ_TRY(limit());
    return s_.push_local_event(r.operation_id, OperationState::Superseded);
  }
  RuntimeStatus apply(const BudgetUpdate& r) { return s_.check_event_binding(r.operation_id, frame()); }
  RuntimeStatus apply(const Progress& r) {
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    // Only a recorded state refuses this. If the client has sent a Cancel control for operation 7,
    // progress for 7 is still accepted until a lifecycle event records its end.
    return not_terminal_locally(r.operation_id, "client received PROGRESS for a terminal operation");
  }
  RuntimeStatus apply(const PartialResult& r) {
    LORQ_TRY(s_.check_event_binding(r.operation_id, frame()));
    return not_terminal_locally(r.operation_id, "client received PARTIAL_RESULT for a terminal operation");
  }
  RuntimeStatus apply(const Capability& r) {
    return lift(check_capability_list(r, p_.body));
  }
  RuntimeStatus apply(const RouteHint& r) { return s_.check_event_binding(r.operation_id, frame()); }
  // This record names its operation, so operation and frame must match before it is retired,
  // unlike the retirement by frame alone above.
  RuntimeStatus apply(const ResultDropReason& r) { return s_.retire_operation(r.operation_id, frame()); }
  RuntimeStatus apply(const ObjectReference& r) { return s_.check_event_binding(r.operation_id, frame()); }
  RuntimeStatus apply(const ObjectRelease& r) { return s_.check_event_binding(r.operation_id, frame()); }

 private:
  std::uint8_t type() const { return p_.header.message_type; }
  std::uint32_t frame() const { return p_.header.frame_id; }

  RuntimeStatus retire() {
    // Only success or failure matters here; the returned operation id is dropped.
    LORQ_TRY(s_.retire_by_frame(frame()));
    return {};
  }
  RuntimeStatus limit() const {
    if (s_.local_events_full()) return unexpected(sentence("client local lifecycle event queue exceeded its limit"));
    return {};
  }
  RuntimeStatus not_terminal_locally(std::uint64_t operation_id, std::string_view text) const {
    if (s_.locally_terminal(operation_id)) return unexpected(sentence(text));
    return {};
  }

  ClientSession& s_;
  const Packet& p_;
};

}  // namespace

RuntimeResult<InboundMessage> decode_runtime_packet_client(ClientSession& session, Packet packet) {
  // effects refers to this function's own copy of the packet, so that copy has to stay in place
  // until decode_inbound returns.
  ClientEffects effects(session, packet);
  return decode_inbound(PeerRole::Client, session.session_id(), packet, effects);
}

}  // namespace lorq
