// The inbound handling of a server session: the effects of each message, after the shared
// framer has checked and decoded it.
#include <string>

#include "lorq-core/capability_list.h"
#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/inbound_decode.h"
#include "lorq-runtime/server/session.h"

namespace lorq {

namespace {

RuntimeError received(const char* piece) {
  return RuntimeError::unexpected_message(std::string("server received ") + piece);
}

}  // namespace

// The further checks and effects of each message, after its scope, lengths and record rules.
class ServerEffects : public InboundEffects {
 public:
  using InboundEffects::apply;
  using InboundEffects::check;

  // Keeps references into the packet, which must outlive this object and stay unmoved while
  // effects run.
  ServerEffects(ServerSession& session, const Packet& packet) : s(session), header(packet.header), p(packet) {}

  RuntimeStatus check(const TraceContext&) { return s.check_trace_context_operation(header.frame_id); }

  // The close is stored only once the lifecycle has accepted it; a refused one leaves
  // pending_close_ as it was.
  RuntimeStatus apply(const SessionClose& close) {
    LORQ_TRY(lift(s.lifecycle_.on_session_close(header, close)));
    s.pending_close_ = close;
    return {};
  }

  // The order matters: the frame id is tested before anything changes, the operation is registered
  // before a reserved deadline is applied to it, and the frame is bound only after both have
  // succeeded. The session's high water mark is raised last.
  RuntimeStatus apply(const FrameSubmit& submit) {
    const std::uint32_t own = s.session_id_;
    if (s.book_.is_bound(header.frame_id)) return unexpected(received("duplicate FRAME_SUBMIT frame id"));
    // Picks up what an earlier DEADLINE for this operation and frame left in the reservations, if
    // there was one.
    LORQ_TRY_ASSIGN(const auto reservation,
                    s.reservations_.take_for_submit(submit.operation_id, header.frame_id, s.clock_->unix_ms()));
    OperationRequest request;
    request.operation_id = submit.operation_id;
    request.session_id = own;
    LORQ_TRY(lift(s.operations_.register_operation(request)));
    if (reservation)
      LORQ_TRY(lift(s.operations_.apply_scheduling_update(own, MessageType::Deadline, reservation->update)));
    s.book_.bind(submit.operation_id, header.frame_id);
    return s.registry_->raise_high_water(own, submit.operation_id);
  }

  // The message has no record naming an operation, so the frame id leads to it. Each operation the
  // cancel moved gets its own event, and an empty list is accepted, unlike in the CANCEL case
  // below.
  RuntimeStatus apply(const RuntimeMessage::Empty&) {  // FRAME_CANCEL
    LORQ_TRY_ASSIGN(const std::uint64_t operation_id, s.operation_for_frame_id(header.frame_id));
    // Comes before the cancel, so a failure here leaves the operation's state untouched.
    LORQ_TRY(s.pending_check());
    LORQ_TRY_ASSIGN(const auto cancelled,
                    lift(s.operations_.cancel(CancelRequest{operation_id, s.session_id_, cancel_scope_target})));
    for (std::uint64_t id : cancelled) LORQ_TRY(s.push_operation_lifecycle_event(id, OperationState::Cancelled));
    return {};
  }

  // Only the route is checked; no flow state is changed at this point.
  RuntimeStatus apply(const FlowUpdate& record) { return lift(s.lifecycle_.check_flow_update_route(header, record)); }

  // Serves CANCEL and ABORT, which share one record and are told apart by the header's type.
  RuntimeStatus apply(const ControlRequest& record) {
    LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
    // Operation id 0 names no operation: after the frame check there is nothing to move and no
    // event to queue.
    if (record.operation_id == 0) return {};
    LORQ_TRY(s.pending_check());
    OperationState reached = OperationState::Cancelled;
    if (type() == MessageType::Cancel) {
      LORQ_TRY_ASSIGN(const auto cancelled, lift(s.operations_.cancel(
                                                CancelRequest{record.operation_id, s.session_id_, cancel_scope_target})));
      // An empty list means that no operation changed state, and queuing a Cancelled event would
      // then report something that did not happen.
      if (cancelled.empty())
        return unexpected(RuntimeError::unexpected_message("server cancel did not transition an active operation"));
    } else {
      LORQ_TRY(lift(s.operations_.abort(record.operation_id)));
      reached = OperationState::Failed;
    }
    return s.push_operation_lifecycle_event(record.operation_id, reached);
  }

  // A known operation is updated at once, provided the frame is its own. For an unknown one only
  // DEADLINE is accepted, and it is kept until the submit: a DEADLINE for operation 7 on frame 12
  // is reserved, then applied when FRAME_SUBMIT registers 7 on frame 12.
  RuntimeStatus apply(const SchedulingUpdate& record) {
    if (s.operations_.get(record.operation_id)) {
      if (s.book_.frame_of(record.operation_id) != header.frame_id)
        return unexpected(
            RuntimeError::unexpected_message("server runtime event frame id does not match its operation"));
      LORQ_TRY(lift(s.operations_.apply_scheduling_update(s.session_id_, type(), record)));
      return {};
    }
    if (type() != MessageType::Deadline)
      return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(record.operation_id)));
    // A bound frame id can never be submitted again, so a deadline reserved for it could not be
    // picked up.
    if (s.book_.is_bound(header.frame_id))
      return unexpected(received("pre-submit DEADLINE for a reused frame id"));
    return s.reservations_.reserve(record, header.frame_id, s.clock_->unix_ms());
  }

  // Both checks precede the transition, so a mismatched frame or a failed pending_check() changes
  // nothing.
  RuntimeStatus apply(const Supersede& record) {
    LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
    LORQ_TRY(s.pending_check());
    LORQ_TRY(lift(s.operations_.transition(record.operation_id, OperationState::Superseded)));
    return s.push_operation_lifecycle_event(record.operation_id, OperationState::Superseded);
  }

  // Changes no state: the operation must match the frame, be known and not yet be terminal.
  RuntimeStatus apply(const Progress& record) {
    LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
    return s.check_operation_not_terminal(record.operation_id, "server received PROGRESS for an unknown operation",
                                          "server received PROGRESS for a terminal operation");
  }

  RuntimeStatus apply(const PartialResult& record) {
    LORQ_TRY(s.check_operation_frame(record.operation_id, header.frame_id));
    return s.check_operation_not_terminal(record.operation_id,
                                          "server received PARTIAL_RESULT for an unknown operation",
                                          "server received PARTIAL_RESULT for a terminal operation");
  }

  // The list is parsed for validation only, against the count in the record, and the result is
  // dropped.
  RuntimeStatus apply(const Capability& record) {
    LORQ_TRY(lift(CapabilityList::parse(p.body, record.capability_count)));
    return {};
  }

  RuntimeStatus apply(const RouteHint& record) { return s.check_operation_frame(record.operation_id, header.frame_id); }
  RuntimeStatus apply(const ResultDropReason& record) {
    return s.check_operation_frame(record.operation_id, header.frame_id);
  }
  RuntimeStatus apply(const ObjectReference& record) {
    return s.check_operation_frame(record.operation_id, header.frame_id);
  }
  RuntimeStatus apply(const ObjectRelease& record) {
    return s.check_operation_frame(record.operation_id, header.frame_id);
  }

 private:
  MessageType type() const { return static_cast<MessageType>(header.message_type); }

  ServerSession& s;
  const PacketHeader& header;
  const Packet& p;
};

// The effects object refers to this function's own packet, which lives until the return. An error
// from the decoding returns before an event is built.
RuntimeResult<RuntimeEvent> decode_runtime_packet_server(ServerSession& s, Packet packet) {
  ServerEffects effects(s, packet);
  LORQ_TRY_ASSIGN(InboundMessage inbound, decode_inbound(PeerRole::Server, s.session_id_, packet, effects));
  return packet_to_event_server(std::move(inbound));
}

}  // namespace lorq
