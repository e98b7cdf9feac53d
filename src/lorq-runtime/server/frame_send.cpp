// The server role's runtime frame send and its result sends: the effects of each record the
// server sends, after the shared framer has checked the direction, divided the frame and run
// the record's rules.
#include "lorq-runtime/server/frame_send.h"

#include <utility>

#include "lorq-runtime/outbound_encode.h"

namespace lorq {

namespace {

using detail::unexpected_message;

}  // namespace

// The operation a server's write ends once it has succeeded, and the state it reaches.
struct ServerSendChange {
  bool ends = false;
  std::uint64_t operation_id = 0;
  OperationState state = OperationState::Accepted;
};

using ServerPlan = OutboundPlan<ServerSendChange>;

// The operation checks, frame ids and state changes of each record the server sends. Runs
// under the session mutex, so what the plan checked still holds when finish applies it.
class ServerSendEffects : public OutboundEffects<ServerSendChange> {
 public:
  using OutboundEffects::admit;
  using OutboundEffects::length_mismatch;
  using OutboundEffects::plan;

  ServerSendEffects(ServerSession& session, const std::optional<OperationIdentity>& identity, MessageType type,
                    std::uint32_t target_frame_id)
      : s_(session), identity_(identity), type_(type), target_(target_frame_id) {}

  // ---- the messages that answer one operation: they need its identity

  RuntimeStatus admit(const Progress& r) {
    return answering(r.operation_id, "server PROGRESS requires an operation handle");
  }
  RuntimeStatus admit(const PartialResult& r) {
    return answering(r.operation_id, "server PARTIAL_RESULT requires an operation handle");
  }
  RuntimeStatus admit(const ResultDropReason& r) {
    return answering(r.operation_id, "server RESULT_DROP_REASON requires an operation handle");
  }

  RuntimeError length_mismatch(PeerRole, const PartialResult&, std::uint64_t, std::uint64_t) {
    return unexpected_message("server PARTIAL_RESULT body length mismatch");
  }
  RuntimeError length_mismatch(PeerRole, const ResultDropReason&, std::uint64_t, std::uint64_t) {
    return unexpected_message("server RESULT_DROP_REASON diagnostic body length mismatch");
  }

  // ---- plans

  RuntimeResult<ServerPlan> plan(const ControlRequest& r) {
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_id_for_operation(r.operation_id));
    if (r.operation_id == 0) return ServerPlan{frame_id, {}};
    const OperationState target = type_ == MessageType::Cancel ? OperationState::Cancelled : OperationState::Failed;
    return ending(frame_id, r.operation_id, target);
  }
  RuntimeResult<ServerPlan> plan(const Supersede& r) {
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_id_for_operation(r.operation_id));
    return ending(frame_id, r.operation_id, OperationState::Superseded);
  }
  RuntimeResult<ServerPlan> plan(const Progress& r) {
    LORQ_TRY(s_.check_operation_not_terminal(r.operation_id, "server PROGRESS references an unknown operation",
                                             "server PROGRESS references a terminal operation"));
    return for_operation(r.operation_id);
  }
  RuntimeResult<ServerPlan> plan(const PartialResult& r) {
    LORQ_TRY(s_.check_operation_not_terminal(r.operation_id, "server PARTIAL_RESULT references an unknown operation",
                                             "server PARTIAL_RESULT references a terminal operation"));
    return for_operation(r.operation_id);
  }
  // A live operation is superseded by the drop; a terminal one only hears of it.
  RuntimeResult<ServerPlan> plan(const ResultDropReason& r) {
    LORQ_TRY_ASSIGN(const bool supersedes, s_.check_drop_transition(r.operation_id));
    if (supersedes) LORQ_TRY(s_.pending_check());
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_id_for_operation(r.operation_id));
    return ServerPlan{frame_id, {supersedes, r.operation_id, OperationState::Superseded}};
  }
  RuntimeResult<ServerPlan> plan(const TraceContext&) {
    LORQ_TRY(s_.check_trace_context_operation(target_));
    return ServerPlan{target_, {}};
  }
  RuntimeResult<ServerPlan> plan(const SchedulingUpdate& r) { return for_operation(r.operation_id); }
  RuntimeResult<ServerPlan> plan(const BudgetUpdate& r) { return for_operation(r.operation_id); }
  RuntimeResult<ServerPlan> plan(const RouteHint& r) { return for_operation(r.operation_id); }
  RuntimeResult<ServerPlan> plan(const ObjectReference& r) { return for_operation(r.operation_id); }
  RuntimeResult<ServerPlan> plan(const ObjectRelease& r) { return for_operation(r.operation_id); }

  RuntimeStatus finish(const ServerPlan& plan, RuntimeStatus written) {
    if (!written || !plan.change.ends) return written;
    const ServerSendChange& c = plan.change;
    LORQ_TRY(lift(s_.operations_.transition(c.operation_id, c.state)));
    return s_.push_operation_lifecycle_event(c.operation_id, c.state);
  }

 private:
  // The identity is given, it is this session's and bound, and it names the record's operation.
  RuntimeStatus answering(std::uint64_t operation_id, const char* missing_text) const {
    if (!identity_) return unexpected(unexpected_message(missing_text));
    LORQ_TRY(s_.check_operation_binding(*identity_));
    if (operation_id != identity_->operation_id)
      return unexpected(unexpected_message("server operation metadata operation id mismatch"));
    return {};
  }
  RuntimeResult<ServerPlan> for_operation(std::uint64_t operation_id) const {
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s_.frame_id_for_operation(operation_id));
    return ServerPlan{frame_id, {}};
  }
  // The transition and the room for its lifecycle event are checked before the write.
  RuntimeResult<ServerPlan> ending(std::uint32_t frame_id, std::uint64_t operation_id, OperationState target) const {
    LORQ_TRY(s_.check_operation_transition(operation_id, target));
    LORQ_TRY(s_.pending_check());
    return ServerPlan{frame_id, {true, operation_id, target}};
  }

  ServerSession& s_;
  const std::optional<OperationIdentity>& identity_;
  MessageType type_;
  std::uint32_t target_;
};

asio::awaitable<RuntimeStatus> ServerSession::send_frame_unlocked(std::optional<OperationIdentity> identity,
                                                                  std::uint8_t message_type, Bytes frame,
                                                                  std::uint32_t target_frame_id) {
  ServerSendEffects effects(*this, identity, static_cast<MessageType>(message_type), target_frame_id);
  co_return co_await send_outbound(PeerRole::Server, session_id_, *transport_, message_type, frame, effects);
}

asio::awaitable<RuntimeStatus> ServerSession::send_frame_unlocked(std::optional<OperationIdentity> identity,
                                                                  RuntimeFrame frame, std::uint32_t target_frame_id) {
  ServerSendEffects effects(*this, identity, frame.type, target_frame_id);
  co_return co_await send_outbound_frame(PeerRole::Server, session_id_, *transport_, std::move(frame), effects);
}

asio::awaitable<RuntimeStatus> server_frame_send(std::shared_ptr<ServerSession> session,
                                                 std::optional<OperationIdentity> identity,
                                                 std::uint8_t message_type, ByteVector frame,
                                                 std::uint32_t target_frame_id) {
  if (!session) fatal("server frame send needs a session");
  auto guard = co_await session->lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  co_return co_await session->send_frame_unlocked(std::move(identity), message_type, frame, target_frame_id);
}

}  // namespace lorq
