#include "lorq-runtime/server/frame_send.h"

#include <utility>
#include <variant>

#include "lorq-core/cache.h"
#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/object.h"
#include "lorq-runtime/frame_rules.h"

namespace lorq {

namespace {

using detail::unexpected_message;

}  // namespace

// The steps of one frame send, run under the session mutex. Everything up to the write is
// planned synchronously, so a failure there leaves the session as it was.
struct ServerFrameSend {
  template <class R>
  struct Divided {
    R record;
    ByteVector body;
  };

  // A packet ready to write, and the operation it ends once written (CANCEL, ABORT, SUPERSEDE).
  struct Write {
    Packet packet;
    std::optional<std::pair<std::uint64_t, OperationState>> ends;
  };
  struct PartialResultHandOff {
    OperationIdentity identity;
    PartialResult record;
    ByteVector body;
  };
  struct DropReasonHandOff {
    OperationIdentity identity;
    ResultDropReason record;
    ByteVector diagnostic;
  };
  using Plan = std::variant<Write, PartialResultHandOff, DropReasonHandOff>;

  ServerSession& s;
  const std::optional<OperationIdentity>& identity;
  MessageType type;
  Bytes frame;
  std::uint32_t target_frame_id;

  static asio::awaitable<RuntimeStatus> run(ServerSession& session, std::optional<OperationIdentity> identity,
                                            std::uint8_t message_type, ByteVector frame,
                                            std::uint32_t target_frame_id) {
    const MessageRow* row = find_message_row(message_type);
    if (!row || !row->sent_by(PeerRole::Server))
      co_return unexpected(unexpected_message("server runtime frame direction is unsupported"));
    auto plan = ServerFrameSend{session, identity, static_cast<MessageType>(message_type), frame, target_frame_id}
                    .plan_frame();
    if (!plan) co_return unexpected(std::move(plan).error());

    if (auto* partial = std::get_if<PartialResultHandOff>(&*plan))
      co_return co_await session.send_partial_result_unlocked(partial->identity, partial->record,
                                                              std::move(partial->body));
    if (auto* drop = std::get_if<DropReasonHandOff>(&*plan))
      co_return co_await session.drop_stale_result_unlocked(drop->identity, drop->record,
                                                            std::move(drop->diagnostic));

    Write& write = std::get<Write>(*plan);
    if (auto written = co_await session.transport_->write_packet(std::move(write.packet)); !written)
      co_return written;
    if (!write.ends) co_return RuntimeStatus();
    const auto [operation_id, reached] = *write.ends;
    if (auto moved = lift(session.operations_.transition(operation_id, reached)); !moved) co_return moved;
    co_return session.push_operation_lifecycle_event(operation_id, reached);
  }

  // ---- the steps of each message type, up to the write

  RuntimeResult<Plan> plan_frame() const {
    using MT = MessageType;
    switch (type) {
      case MT::CacheInvalidate: return plain<CacheInvalidateCodec>();
      case MT::ResultHint: return plain<ResultHintCodec>();
      case MT::CreditUpdate: return plain<PressureCodec>();
      case MT::ObjectDeclare: return plain<ObjectDescriptorCodec>();
      case MT::CacheReference: return plain<CacheReferenceCodec>();
      case MT::CacheMiss: return plain<CacheMissCodec>();
      case MT::RetryAfter: return plain<RetryAfterCodec>();

      case MT::BudgetUpdate: return for_operation<BudgetUpdateCodec>();
      case MT::RouteHint:
      case MT::ExecutionHint: return for_operation<RouteHintCodec>();
      case MT::ObjectRef: return for_operation<ObjectReferenceCodec>();
      case MT::ObjectRelease: return for_operation<ObjectReleaseCodec>();

      case MT::FlowUpdate: {
        LORQ_TRY_ASSIGN(auto f, divide<FlowUpdateCodec>());
        LORQ_TRY(lift(check_flow_update_scope(f.record, s.session_id_)));
        LORQ_TRY(lift(check_flow_update_retry_after(f.record)));
        const std::uint32_t session_id = f.record.scope_kind == flow_scope_connection ? 0 : s.session_id_;
        return write<FlowUpdateCodec>(std::move(f), 0, session_id);
      }

      case MT::Cancel:
      case MT::Abort: {
        LORQ_TRY_ASSIGN(auto f, divide<ControlRequestCodec>());
        LORQ_TRY(lift(check_control_request_rules(f.record)));
        const std::uint64_t operation_id = f.record.operation_id;
        LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s.frame_id_for_operation(operation_id));
        if (operation_id == 0) return write<ControlRequestCodec>(std::move(f), frame_id);
        const OperationState target = type == MT::Cancel ? OperationState::Cancelled : OperationState::Failed;
        return ending<ControlRequestCodec>(std::move(f), frame_id, target);
      }

      case MT::PriorityUpdate:
      case MT::Deadline:
      case MT::ExpireAt: {
        LORQ_TRY_ASSIGN(auto f, divide<SchedulingUpdateCodec>());
        LORQ_TRY(lift(check_scheduling_update_rules(type, f.record)));
        LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s.frame_id_for_operation(f.record.operation_id));
        return write<SchedulingUpdateCodec>(std::move(f), frame_id);
      }

      case MT::Supersede: {
        LORQ_TRY_ASSIGN(auto f, divide<SupersedeCodec>());
        LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s.frame_id_for_operation(f.record.operation_id));
        return ending<SupersedeCodec>(std::move(f), frame_id, OperationState::Superseded);
      }

      case MT::Progress: {
        LORQ_TRY_ASSIGN(auto f, divide<ProgressCodec>());
        if (!identity) return unexpected(unexpected_message("server PROGRESS requires an operation handle"));
        LORQ_TRY(s.check_operation_binding(*identity));
        if (f.record.operation_id != identity->operation_id)
          return unexpected(unexpected_message("server operation metadata operation id mismatch"));
        LORQ_TRY(lift(check_progress_rules(f.record)));
        LORQ_TRY(s.check_operation_not_terminal(f.record.operation_id, "server PROGRESS references an unknown operation",
                                                "server PROGRESS references a terminal operation"));
        LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s.frame_id_for_operation(f.record.operation_id));
        return write<ProgressCodec>(std::move(f), frame_id);
      }

      case MT::PartialResult: {
        LORQ_TRY_ASSIGN(auto f, divide<PartialResultCodec>());
        if (!identity) return unexpected(unexpected_message("server PARTIAL_RESULT requires an operation handle"));
        return Plan(PartialResultHandOff{*identity, f.record, std::move(f.body)});
      }

      case MT::ResultDropReason: {
        LORQ_TRY_ASSIGN(auto f, divide<ResultDropReasonCodec>());
        if (!identity) return unexpected(unexpected_message("server RESULT_DROP_REASON requires an operation handle"));
        f.record.reserved = 0;
        return Plan(DropReasonHandOff{*identity, f.record, std::move(f.body)});
      }

      case MT::Backpressure: {
        LORQ_TRY_ASSIGN(auto f, divide<PressureCodec>());
        LORQ_TRY(lift(check_pressure_rules(type, f.record)));
        return write<PressureCodec>(std::move(f), 0);
      }

      case MT::CapabilityNegotiation:
      case MT::DegradeProfile: {
        LORQ_TRY_ASSIGN(auto f, divide<CapabilityCodec>());
        LORQ_TRY(lift(check_capability_list(f.record, f.body)));
        return write<CapabilityCodec>(std::move(f), 0);
      }

      case MT::TraceContext: {
        LORQ_TRY_ASSIGN(auto f, divide<TraceContextCodec>());
        LORQ_TRY(lift(check_trace_context_rules(f.record)));
        LORQ_TRY(s.check_trace_context_operation(target_frame_id));
        const std::uint64_t trace_id = f.record.trace_id;
        return write<TraceContextCodec>(std::move(f), target_frame_id, s.session_id_, trace_id);
      }

      case MT::ObjectPatch:
      case MT::ObjectDelta: {
        LORQ_TRY_ASSIGN(auto f, divide<ObjectDeltaCodec>());
        if (object_delta_declared_length(f.record) != f.body.size())
          return unexpected(unexpected_message("server object delta body length mismatch"));
        return write<ObjectDeltaCodec>(std::move(f), 0);
      }

      case MT::ErrorRecoverable: {
        LORQ_TRY_ASSIGN(auto f, divide<RecoverableErrorCodec>());
        const std::uint32_t frame_id = f.record.frame_id;
        return write<RecoverableErrorCodec>(std::move(f), frame_id);
      }

      default: return unexpected(unexpected_message("server runtime frame direction is unsupported"));
    }
  }

  // ---- the shared pieces

  // The frame divided by the shared rules, as the record of codec `C`.
  template <class C>
  RuntimeResult<Divided<typename C::Record>> divide() const {
    LORQ_TRY_ASSIGN(RuntimeFrame divided, divide_runtime_frame(static_cast<std::uint8_t>(type), frame));
    const auto* record = divided.record.get<typename C::Record>();
    if (!record) fatal("server frame send divided a frame into another record");
    return Divided<typename C::Record>{*record, std::move(divided.variable)};
  }

  // The record encoded again as the metadata, the variable part as the body.
  template <class C>
  RuntimeResult<Plan> write(Divided<typename C::Record> f, std::uint32_t frame_id,
                            std::optional<std::uint32_t> session_id = std::nullopt, std::uint64_t trace_id = 0,
                            std::optional<std::pair<std::uint64_t, OperationState>> ends = std::nullopt) const {
    const PacketHeader header = runtime_frame_header(type, session_id.value_or(s.session_id_), frame_id, trace_id);
    LORQ_TRY_ASSIGN(auto packet, runtime_frame_packet(header, RuntimeMessage(f.record), std::move(f.body)));
    return Plan(Write{std::move(packet), ends});
  }

  // A message that ends its operation: the transition and the room for its lifecycle event are
  // checked before the write.
  template <class C>
  RuntimeResult<Plan> ending(Divided<typename C::Record> f, std::uint32_t frame_id, OperationState target) const {
    const std::uint64_t operation_id = f.record.operation_id;
    LORQ_TRY(s.check_operation_transition(operation_id, target));
    LORQ_TRY(s.pending_check());
    return write<C>(std::move(f), frame_id, std::nullopt, 0, std::make_pair(operation_id, target));
  }

  // Written as given with frame id 0.
  template <class C>
  RuntimeResult<Plan> plain() const {
    LORQ_TRY_ASSIGN(auto f, divide<C>());
    return write<C>(std::move(f), 0);
  }

  // Written with the frame id of the operation its record names.
  template <class C>
  RuntimeResult<Plan> for_operation() const {
    LORQ_TRY_ASSIGN(auto f, divide<C>());
    LORQ_TRY_ASSIGN(const std::uint32_t frame_id, s.frame_id_for_operation(f.record.operation_id));
    return write<C>(std::move(f), frame_id);
  }
};

asio::awaitable<RuntimeStatus> server_frame_send(std::shared_ptr<ServerSession> session,
                                                 std::optional<OperationIdentity> identity,
                                                 std::uint8_t message_type, ByteVector frame,
                                                 std::uint32_t target_frame_id) {
  if (!session) fatal("server frame send needs a session");
  auto guard = co_await session->lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  co_return co_await ServerFrameSend::run(*session, identity, message_type, std::move(frame), target_frame_id);
}

}  // namespace lorq
