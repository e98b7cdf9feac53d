#include "lorq-runtime/client/client_session.h"

#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/packet.h"

namespace lorq {

namespace {

RuntimeError not_live() {
  return RuntimeError::unexpected_message("client runtime event references an unknown operation");
}
RuntimeError frame_mismatch() {
  return RuntimeError::unexpected_message("client runtime event frame id does not match its operation");
}

}  // namespace

ClientSession::ClientSession(std::uint32_t id, std::unique_ptr<TransportConnection> session_transport,
                             SessionLifecycle lifecycle_copy, std::uint16_t max_in_flight,
                             std::optional<RecoveryState> recovery_state)
    : session_id(id),
      transport(std::move(session_transport)),
      lifecycle(std::move(lifecycle_copy)),
      reservations(max_in_flight),
      recovery(std::move(recovery_state)) {}

// ---- bookkeeping

RuntimeStatus ClientSession::push_local_event(std::uint64_t operation_id, std::uint8_t state) {
  if (operation_id == 0)
    return unexpected(RuntimeError::protocol(
        ProtocolError::invalid_relationship("operation lifecycle event requires a non-zero operation_id")));
  if (!operation_frames.contains(operation_id)) return unexpected(not_live());
  if (auto found = local_states.find(operation_id); found != local_states.end())
    return unexpected(RuntimeError::protocol(ProtocolError::invalid_transition(
        static_cast<OperationState>(found->second), static_cast<OperationState>(state))));
  local_states.emplace(operation_id, state);
  local_events.push_back(LocalLifecycleEvent{operation_id, state});
  return {};
}

void ClientSession::forget_operation(std::uint64_t operation_id) {
  operation_frames.erase(operation_id);
  local_states.erase(operation_id);
  pending_terminal_controls.erase(operation_id);
}

RuntimeResult<std::uint64_t> ClientSession::retire_by_frame(std::uint32_t frame_id) {
  auto found = frame_operations.find(frame_id);
  if (found == frame_operations.end())
    return unexpected(RuntimeError::unexpected_message("client terminal event references an unknown frame"));
  const std::uint64_t operation_id = found->second;
  frame_operations.erase(found);
  forget_operation(operation_id);
  return operation_id;
}

RuntimeStatus ClientSession::retire_operation(std::uint64_t operation_id, std::uint32_t frame_id) {
  auto found = operation_frames.find(operation_id);
  if (found == operation_frames.end()) return unexpected(not_live());
  if (found->second != frame_id) return unexpected(frame_mismatch());
  frame_operations.erase(frame_id);
  forget_operation(operation_id);
  return {};
}

RuntimeResult<std::uint32_t> ClientSession::frame_of(std::uint64_t operation_id) const {
  if (operation_id == 0) return std::uint32_t{0};
  auto found = operation_frames.find(operation_id);
  if (found == operation_frames.end()) return unexpected(not_live());
  return found->second;
}

RuntimeStatus ClientSession::check_event_binding(std::uint64_t operation_id, std::uint32_t frame_id) const {
  if (operation_id == 0) {
    if (frame_id != 0) return unexpected(frame_mismatch());
    return {};
  }
  auto found = operation_frames.find(operation_id);
  if (found == operation_frames.end()) return unexpected(not_live());
  if (found->second != frame_id) return unexpected(frame_mismatch());
  return {};
}

RuntimeStatus ClientSession::check_trace_target(std::uint32_t frame_id, bool sending) const {
  if (frame_id == 0) return {};
  auto found = frame_operations.find(frame_id);
  if (found == frame_operations.end())
    return unexpected(
        RuntimeError::unexpected_message("client TRACE_CONTEXT references an unknown operation frame"));
  const bool terminal = locally_terminal(found->second) ||
                        (sending && pending_terminal_controls.contains(found->second));
  if (terminal)
    return unexpected(RuntimeError::unexpected_message("client TRACE_CONTEXT references a terminal operation"));
  return {};
}

RuntimeStatus ClientSession::check_not_terminal(std::uint64_t operation_id, std::string_view sentence) const {
  if (locally_terminal(operation_id) || pending_terminal_controls.contains(operation_id))
    return unexpected(RuntimeError::unexpected_message(std::string(sentence)));
  return {};
}

// ---- submit and cancel

asio::awaitable<RuntimeResult<std::uint32_t>> ClientSession::submit(SubmitRequest request) {
  const std::uint32_t frame_id = request.frame_id;
  const std::uint64_t operation_id = request.record.operation_id;
  if (frame_id == 0 || frame_id < next_frame_id)
    co_return unexpected(
        RuntimeError::unexpected_message("client frame id must not be zero, reused, or moved backward"));
  if (operation_id == 0 || used_operation_ids.contains(operation_id))
    co_return unexpected(RuntimeError::unexpected_message("client operation id must not be zero or reused"));
  if (frame_id == 0xFFFFFFFFu) co_return unexpected(RuntimeError(RuntimeError::FrameIdOverflow{}));
  auto reserved = reservations.take_for_submit(operation_id, frame_id, clock->unix_ms());
  if (!reserved) co_return unexpected(std::move(reserved).error());

  PacketHeader header = PacketHeader::make(MessageType::FrameSubmit, session_id, frame_id);
  header.flags = request.header_flags;
  header.header_aux = request.header_word_28;
  header.trace_id = request.trace_id;
  LORQ_CO_TRY_ASSIGN(Packet packet,
                     record_packet(header, encode_frame_submit(request.record), std::move(request.payload)));
  LORQ_CO_TRY(co_await transport->write_packet(std::move(packet)));

  next_frame_id = frame_id + 1;
  operation_frames.emplace(operation_id, frame_id);
  frame_operations.emplace(frame_id, operation_id);
  used_operation_ids.insert(operation_id);
  highest_operation_id = std::max(highest_operation_id, operation_id);
  co_return frame_id;
}

asio::awaitable<RuntimeStatus> ClientSession::cancel(std::uint32_t frame_id) {
  if (local_events_full())
    co_return unexpected(RuntimeError::unexpected_message("client local lifecycle event queue exceeded its limit"));
  auto found = frame_operations.find(frame_id);
  if (found == frame_operations.end())
    co_return unexpected(RuntimeError::unexpected_message("client frame cancel references an unknown frame"));
  const std::uint64_t operation_id = found->second;
  const PacketHeader header = PacketHeader::make(MessageType::FrameCancel, session_id, frame_id);
  LORQ_CO_TRY(co_await write_frame_packet(*transport, header, {}, {}));
  co_return push_local_event(operation_id, static_cast<std::uint8_t>(OperationState::Cancelled));
}

// ---- await

asio::awaitable<RuntimeResult<RuntimeEvent>> ClientSession::next_event() {
  if (!local_events.empty()) {
    RuntimeEvent event = std::move(local_events.front());
    local_events.pop_front();
    co_return event;
  }
  if (!deferred_events.empty()) {
    InboundMessage item = std::move(deferred_events.front());
    deferred_events.pop_front();
    co_return packet_to_event_client(std::move(item));
  }
  auto packet = co_await transport->read_packet();
  if (!packet) co_return unexpected(std::move(packet).error());
  auto item = decode_runtime_packet_client(*this, std::move(*packet));
  if (!item) co_return unexpected(std::move(item).error());
  co_return packet_to_event_client(std::move(*item));
}

// ---- close

asio::awaitable<RuntimeStatus> ClientSession::close() {
  SessionClose record;
  record.close_reason = 1;
  record.close_value = highest_operation_id;
  record.close_param1 = session_id;
  const PacketHeader header = PacketHeader::make(MessageType::SessionClose, session_id);
  LORQ_CO_TRY(lift(lifecycle.on_session_close(header, record)));
  LORQ_CO_TRY_ASSIGN(Packet packet, record_packet(header, encode_session_close(record)));
  LORQ_CO_TRY(co_await transport->write_packet(std::move(packet)));

  for (;;) {
    auto next = co_await transport->read_packet();
    if (!next) co_return unexpected(std::move(next).error());
    if (next->header.message_type != static_cast<std::uint8_t>(MessageType::SessionCloseAck)) {
      auto item = decode_runtime_packet_client(*this, std::move(*next));
      if (!item) co_return unexpected(std::move(item).error());
      if (deferred_events.size() >= client_deferred_event_limit)
        co_return unexpected(RuntimeError::unexpected_message(
            "client session close exceeded the pending event limit before acknowledgement"));
      deferred_events.push_back(std::move(*item));
      continue;
    }
    if (next->metadata.size() != codec::record_size<SessionCloseAckCodec>)
      co_return unexpected(
          RuntimeError::unexpected_message("client received malformed SESSION_CLOSE_ACK metadata length"));
    if (next->header.session_id != session_id)
      co_return unexpected(RuntimeError::unexpected_message("client received SESSION_CLOSE_ACK for another session"));
    LORQ_CO_TRY_ASSIGN(const SessionCloseAck ack, lift(decode_session_close_ack(next->metadata)));
    LORQ_CO_TRY(lift(lifecycle.on_session_close_ack(next->header, ack)));
    if (ack.close_status == close_status_closed) break;
    if (ack.close_status == close_status_refused)
      co_return unexpected(RuntimeError::unexpected_message("server rejected SESSION_CLOSE"));
  }
  auto closed = co_await transport->close();
  if (!closed && !closed.error().is<RuntimeError::TransportClosed>()) co_return unexpected(std::move(closed).error());
  co_return RuntimeStatus();
}

// ---- recovery

RuntimeResult<ByteVector> ClientSession::recovery_ticket() const {
  if (!recovery)
    return unexpected(RuntimeError(RuntimeError::InvalidRecoveryTicket{"session did not negotiate recovery"}));
  return recovery_ticket_encode(recovery_snapshot(*recovery, highest_operation_id));
}

}  // namespace lorq
