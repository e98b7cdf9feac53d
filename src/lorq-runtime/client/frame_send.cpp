// The client role's runtime frame send.
#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/frame_rules.h"

namespace lorq {

namespace {

using detail::sentence;

}  // namespace

asio::awaitable<RuntimeStatus> ClientSession::write_session_frame(std::uint8_t message_type, std::uint32_t frame_id,
                                                                  ByteVector metadata, ByteVector body) {
  PacketHeader header = runtime_frame_header(static_cast<MessageType>(message_type), session_id_, frame_id);
  co_return co_await write_frame_packet(*transport_, header, std::move(metadata), std::move(body));
}

asio::awaitable<RuntimeStatus> ClientSession::send_runtime_frame(std::uint8_t message_type, ByteVector frame_bytes,
                                                                 std::uint32_t target_frame_id) {
  using T = MessageType;
  const MessageRow* row = find_message_row(message_type);
  if (!row || !row->sent_by(PeerRole::Client))
    co_return unexpected(sentence("client runtime frame direction is unsupported"));
  auto divided = divide_runtime_frame(message_type, frame_bytes);
  if (!divided) co_return unexpected(std::move(divided).error());
  RuntimeFrame frame = std::move(*divided);
  const auto type = static_cast<MessageType>(message_type);

  // Writes the frame with `frame_id` on this session's header (or the header given).
  auto write = [this, &frame](PacketHeader header) -> asio::awaitable<RuntimeStatus> {
    auto packet = runtime_frame_packet(header, frame.record, std::move(frame.variable));
    if (!packet) co_return unexpected(std::move(packet).error());
    co_return co_await transport_->write_packet(std::move(*packet));
  };
  auto on_session = [this, type](std::uint32_t frame_id) { return runtime_frame_header(type, session_id_, frame_id); };

  switch (type) {
    case T::CacheInvalidate:
    case T::Backpressure:
    case T::CreditUpdate:
    case T::CapabilityNegotiation:
    case T::DegradeProfile:
    case T::ObjectDeclare:
    case T::ObjectPatch:
    case T::ObjectDelta:
    case T::CacheReference:
    case T::CacheMiss:
    case T::RetryAfter: {
      if (auto* pressure = frame.record.get<Pressure>()) {
        if (auto checked = lift(check_pressure_rules(type, *pressure)); !checked) co_return checked;
      }
      if (auto* capability = frame.record.get<Capability>()) {
        if (auto checked = lift(check_capability_list(*capability, frame.variable)); !checked) co_return checked;
      }
      if (auto* delta = frame.record.get<ObjectDelta>()) {
        if (auto checked = check_object_delta_length(*delta, frame.variable.size(), FrameRole::Client); !checked)
          co_return checked;
      }
      co_return co_await write(on_session(0));
    }
    case T::FlowUpdate: {
      const auto& update = *frame.record.get<FlowUpdate>();
      if (auto checked = lift(check_flow_update_scope(update, session_id_)); !checked) co_return checked;
      if (auto checked = lift(check_flow_update_retry_after(update)); !checked) co_return checked;
      const std::uint32_t header_session = update.scope_kind == flow_scope_connection ? 0 : session_id_;
      co_return co_await write(runtime_frame_header(type, header_session, 0));
    }
    case T::Cancel:
    case T::Abort: {
      const auto& control = *frame.record.get<ControlRequest>();
      if (auto checked = lift(check_control_request_rules(control)); !checked) co_return checked;
      const std::uint64_t operation_id = control.operation_id;
      if (operation_id == 0) co_return co_await write(on_session(0));
      const OperationState target = type == T::Cancel ? OperationState::Cancelled : OperationState::Failed;
      auto frame_id = frame_of(operation_id);
      if (!frame_id) co_return unexpected(std::move(frame_id).error());
      const auto pending = book_.requested_state(operation_id);
      if (book_.requested_count() >= client_pending_terminal_control_limit && !pending)
        co_return unexpected(sentence("client pending terminal control queue exceeded its limit"));
      auto transition = [target](OperationState from) {
        return unexpected(RuntimeError::protocol(ProtocolError::invalid_transition(from, target)));
      };
      if (pending) co_return transition(*pending);
      if (auto state = book_.recorded_state(operation_id)) co_return transition(*state);
      if (auto written = co_await write(on_session(*frame_id)); !written) co_return written;
      book_.request_state(operation_id, target);
      co_return RuntimeStatus();
    }
    case T::PriorityUpdate:
    case T::Deadline:
    case T::ExpireAt: {
      const SchedulingUpdate update = *frame.record.get<SchedulingUpdate>();
      if (auto checked = lift(check_scheduling_update_rules(type, update)); !checked) co_return checked;
      if (auto live = book_.frame_of(update.operation_id)) {
        if (*live != target_frame_id)
          co_return unexpected(sentence("client scheduling frame id does not match its operation"));
        co_return co_await write(on_session(*live));
      }
      if (type != T::Deadline)
        co_return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(update.operation_id)));
      // A DEADLINE for an operation not yet submitted: held for the FRAME_SUBMIT of that frame.
      if (target_frame_id == 0 || target_frame_id < next_frame_id_)
        co_return unexpected(sentence("client frame id must not be zero, reused, or moved backward"));
      if (update.operation_id == 0 || book_.was_submitted(update.operation_id))
        co_return unexpected(sentence("client operation id must not be zero or reused"));
      if (auto reserved = reservations_.reserve(update, target_frame_id, clock_->unix_ms()); !reserved)
        co_return reserved;
      auto written = co_await write(on_session(target_frame_id));
      if (!written) reservations_.release(update.operation_id, target_frame_id);
      co_return written;
    }
    case T::Supersede: {
      const std::uint64_t operation_id = frame.record.get<Supersede>()->operation_id;
      if (local_events_full()) co_return unexpected(sentence("client local lifecycle event queue exceeded its limit"));
      auto frame_id = frame_of(operation_id);
      if (!frame_id) co_return unexpected(std::move(frame_id).error());
      if (auto written = co_await write(on_session(*frame_id)); !written) co_return written;
      co_return push_local_event(operation_id, OperationState::Superseded);
    }
    case T::BudgetUpdate:
    case T::RouteHint:
    case T::ExecutionHint:
    case T::ObjectRef:
    case T::ObjectRelease: {
      std::uint64_t operation_id = 0;
      if (auto* r = frame.record.get<BudgetUpdate>()) operation_id = r->operation_id;
      if (auto* r = frame.record.get<RouteHint>()) operation_id = r->operation_id;
      if (auto* r = frame.record.get<ObjectReference>()) operation_id = r->operation_id;
      if (auto* r = frame.record.get<ObjectRelease>()) operation_id = r->operation_id;
      auto frame_id = frame_of(operation_id);
      if (!frame_id) co_return unexpected(std::move(frame_id).error());
      co_return co_await write(on_session(*frame_id));
    }
    case T::Progress: {
      const auto& progress = *frame.record.get<Progress>();
      if (auto checked = lift(check_progress_rules(progress)); !checked) co_return checked;
      auto frame_id = frame_of(progress.operation_id);
      if (!frame_id) co_return unexpected(std::move(frame_id).error());
      if (auto checked = check_not_terminal(progress.operation_id, "client PROGRESS references a terminal operation");
          !checked)
        co_return checked;
      co_return co_await write(on_session(*frame_id));
    }
    case T::PartialResult: {
      const auto& partial = *frame.record.get<PartialResult>();
      if (auto checked = lift(check_partial_result_rules(partial)); !checked) co_return checked;
      auto frame_id = frame_of(partial.operation_id);
      if (!frame_id) co_return unexpected(std::move(frame_id).error());
      if (auto checked =
              check_not_terminal(partial.operation_id, "client PARTIAL_RESULT references a terminal operation");
          !checked)
        co_return checked;
      co_return co_await write(on_session(*frame_id));
    }
    case T::TraceContext: {
      const auto& trace = *frame.record.get<TraceContext>();
      if (auto checked = lift(check_trace_context_rules(trace)); !checked) co_return checked;
      if (auto checked = check_trace_target(target_frame_id, true); !checked) co_return checked;
      co_return co_await write(runtime_frame_header(type, session_id_, target_frame_id, trace.trace_id));
    }
    case T::ResultDropReason: {
      const auto& drop = *frame.record.get<ResultDropReason>();
      if (auto checked = lift(check_result_drop_reason_rules(drop)); !checked) co_return checked;
      auto frame_id = frame_of(drop.operation_id);
      if (!frame_id) co_return unexpected(std::move(frame_id).error());
      co_return co_await write(on_session(*frame_id));
    }
    case T::ErrorRecoverable:
      co_return co_await write(on_session(frame.record.get<RecoverableError>()->frame_id));
    default:
      break;
  }
  co_return unexpected(sentence("client runtime frame direction is unsupported"));
}

}  // namespace lorq
