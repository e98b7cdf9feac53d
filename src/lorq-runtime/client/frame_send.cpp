// The client role's runtime frame send: the effects of each record the client sends, after the
// shared framer has checked the direction, divided the frame and run the record's rules.
#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/outbound_encode.h"

namespace lorq {

using detail::sentence;

// What a client's write changes once it has succeeded (or, for a reservation, once it failed).
struct ClientSendChange {
  // RequestState and Superseded take effect after a successful write. Reserved works the other way
  // round: its reservation is made while planning, so only a failed write needs action.
  enum class Kind : std::uint8_t { None, RequestState, Reserved, Superseded };
  Kind kind = Kind::None;
  std::uint64_t operation_id = 0;
  OperationState state = OperationState::Accepted;
  std::uint32_t frame_id = 0;
};

using ClientPlan = OutboundPlan<ClientSendChange>;

// The frame id, the limits and the bookkeeping of each record the client sends.
class ClientSendEffects : public OutboundEffects<ClientSendChange> {
 public:
  using OutboundEffects::plan;
  using Kind = ClientSendChange::Kind;

  // The target frame matters only to scheduling and trace records. The other plans look up the
  // frame from the record's operation id and ignore the target.
  ClientSendEffects(ClientSession& session, MessageType type, std::uint32_t target_frame_id)
      : s_(session), type_(type), target_(target_frame_id) {}

  RuntimeResult<ClientPlan> plan(const ControlRequest& r) {
    // Operation 0 has no entry to update, so the plan keeps its defaults and finish changes
    // nothing.
    if (r.operation_id == 0) return ClientPlan{};
    // Cancel and the other control type share one record, so the message type decides the state;
    // whatever is not Cancel counts as Failed.
    const OperationState target = type_ == MessageType::Cancel ? OperationState::Cancelled : OperationState::Failed;
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_of(r.operation_id));
    const auto pending = s_.book_.requested_state(r.operation_id);
    // The limit applies only to an operation without a pending request. With 1024 requests
    // outstanding, a new operation gets this error, while a repeated one goes on to the next line
    // and gets an invalid transition.
    if (s_.book_.requested_count() >= client_pending_terminal_control_limit && !pending)
      return unexpected(sentence("client pending terminal control queue exceeded its limit"));
    // transition only builds an error, so a second terminal control is always refused. After a
    // Cancel, the other control is reported as Cancelled to Failed.
    if (pending) return transition(*pending, target);
    if (auto state = s_.book_.recorded_state(r.operation_id)) return transition(*state, target);
    // The request is only planned here; the book learns of it in finish, so a failed write leaves
    // the operation free for another try.
    return ClientPlan{frame_id, {Kind::RequestState, r.operation_id, target}};
  }

  RuntimeResult<ClientPlan> plan(const SchedulingUpdate& r) {
    // A live operation takes any scheduling type, provided the caller named the frame it is bound
    // to. Only when it is not live does the reservation path below apply.
    if (auto live = s_.book_.frame_of(r.operation_id)) {
      if (*live != target_) return unexpected(sentence("client scheduling frame id does not match its operation"));
      return ClientPlan{*live, {}};
    }
    if (type_ != MessageType::Deadline)
      return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(r.operation_id)));
    // A DEADLINE for an operation not yet submitted: held for the FRAME_SUBMIT of that frame.
    if (target_ == 0 || target_ < s_.next_frame_id_)
      return unexpected(sentence("client frame id must not be zero, reused, or moved backward"));
    // Together with the frame test above, this repeats the id tests of submit: a reservation under
    // ids that submit refuses could never be taken up.
    if (r.operation_id == 0 || s_.book_.was_submitted(r.operation_id))
      return unexpected(sentence("client operation id must not be zero or reused"));
    // Made before the packet is written and released by finish if the write fails. next_frame_id_
    // does not move, so the later submit can still use this frame.
    LORQ_TRY(s_.reservations_.reserve(r, target_, s_.clock_->unix_ms()));
    return ClientPlan{target_, {Kind::Reserved, r.operation_id, OperationState::Accepted, target_}};
  }

  RuntimeResult<ClientPlan> plan(const Supersede& r) {
    // The limit has to be tested while planning, before anything is written, because finish queues
    // the event through push_local_event, which does not test it.
    if (s_.local_events_full()) return unexpected(sentence("client local lifecycle event queue exceeded its limit"));
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_of(r.operation_id));
    return ClientPlan{frame_id, {Kind::Superseded, r.operation_id, OperationState::Superseded}};
  }

  RuntimeResult<ClientPlan> plan(const Progress& r) {
    return live_frame(r.operation_id, "client PROGRESS references a terminal operation");
  }
  RuntimeResult<ClientPlan> plan(const PartialResult& r) {
    return live_frame(r.operation_id, "client PARTIAL_RESULT references a terminal operation");
  }
  RuntimeResult<ClientPlan> plan(const TraceContext&) {
    // The record's own fields are not consulted; the target frame alone selects the operation.
    // Frame 0 passes the check and is sent as frame 0.
    LORQ_TRY(s_.check_trace_target(target_, true));
    return ClientPlan{target_, {}};
  }
  // This and the four plans below need only a live operation, or operation 0, which goes out on
  // frame 0. A requested or recorded terminal state does not stop them.
  RuntimeResult<ClientPlan> plan(const BudgetUpdate& r) { return frame_of(r.operation_id); }
  RuntimeResult<ClientPlan> plan(const RouteHint& r) { return frame_of(r.operation_id); }
  RuntimeResult<ClientPlan> plan(const ResultDropReason& r) { return frame_of(r.operation_id); }
  RuntimeResult<ClientPlan> plan(const ObjectReference& r) { return frame_of(r.operation_id); }
  RuntimeResult<ClientPlan> plan(const ObjectRelease& r) { return frame_of(r.operation_id); }

  // Applies the planned change once the outcome of the write is known, and passes a failed write's
  // error on unchanged.
  RuntimeStatus finish(const ClientPlan& plan, RuntimeStatus written) {
    const ClientSendChange& c = plan.change;
    if (!written) {
      if (c.kind == Kind::Reserved) s_.reservations_.release(c.operation_id, c.frame_id);
      return written;
    }
    switch (c.kind) {
      // This notes a request, not a state: no lifecycle event is queued and the operation stays
      // live. From now on, progress, partial results and traces sent for it are refused.
      case Kind::RequestState: s_.book_.request_state(c.operation_id, c.state); break;
      case Kind::Superseded: return s_.push_local_event(c.operation_id, c.state);
      case Kind::None:
      case Kind::Reserved: break;
    }
    return written;
  }

 private:
  static RuntimeResult<ClientPlan> transition(OperationState from, OperationState to) {
    return unexpected(RuntimeError::protocol(ProtocolError::invalid_transition(from, to)));
  }
  RuntimeResult<ClientPlan> frame_of(std::uint64_t operation_id) const {
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_of(operation_id));
    return ClientPlan{frame_id, {}};
  }
  // Liveness is tested before the terminal state, so an operation that is not live is reported as
  // unknown, not as terminal.
  RuntimeResult<ClientPlan> live_frame(std::uint64_t operation_id, std::string_view terminal_text) const {
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_of(operation_id));
    LORQ_TRY(s_.check_not_terminal(operation_id, terminal_text));
    return ClientPlan{frame_id, {}};
  }

  ClientSession& s_;
  MessageType type_;
  std::uint32_t target_;
};

namespace {

auto abandoned_send_wait() { return unexpected(operation_abandoned_error()); }

}  // namespace

asio::awaitable<RuntimeStatus> ClientSession::send_runtime_frame(std::uint8_t message_type, ByteVector frame,
                                                                 std::uint32_t target_frame_id) {
  // The lambda owns the frame bytes, so they survive a wait for the mutex. It is mutable because
  // it moves them on when it runs, which it can therefore do usefully only once.
  return sync::with_lock(
      *mutex_,
      [this, message_type, frame = std::move(frame), target_frame_id]() mutable {
        return send_runtime_frame_unlocked(message_type, std::move(frame), target_frame_id);
      },
      abandoned_send_wait);
}

// Goes around ClientSendEffects: no plan is made, no limit is tested and the book does not change.
// A record whose sending must be tracked belongs in send_runtime_frame.
asio::awaitable<RuntimeStatus> ClientSession::write_session_frame(std::uint8_t message_type, std::uint32_t frame_id,
                                                                  ByteVector metadata, ByteVector body) {
  return sync::with_lock(
      *mutex_,
      [this, message_type, frame_id, metadata = std::move(metadata), body = std::move(body)]() mutable {
        return write_session_frame_unlocked(message_type, frame_id, std::move(metadata), std::move(body));
      },
      abandoned_send_wait);
}

asio::awaitable<RuntimeStatus> ClientSession::write_session_frame_unlocked(std::uint8_t message_type,
                                                                           std::uint32_t frame_id, ByteVector metadata,
                                                                           ByteVector body) {
  PacketHeader header = runtime_frame_header(static_cast<MessageType>(message_type), session_id_, frame_id);
  co_return co_await write_frame_packet(*transport_, header, std::move(metadata), std::move(body));
}

asio::awaitable<RuntimeStatus> ClientSession::send_runtime_frame_unlocked(std::uint8_t message_type,
                                                                          ByteVector frame_bytes,
                                                                          std::uint32_t target_frame_id) {
  // The effects object holds a reference to this session and lives in this coroutine, so it stays
  // valid until the send has finished, all under the mutex taken by the caller.
  ClientSendEffects effects(*this, static_cast<MessageType>(message_type), target_frame_id);
  co_return co_await send_outbound(PeerRole::Client, session_id_, *transport_, message_type, frame_bytes, effects);
}

}  // namespace lorq
