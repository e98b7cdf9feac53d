/*
 * Runs the operations of one open client session over its transport: submitting frames, cancelling
 * them, awaiting events, closing, and producing a recovery ticket. Submit and cancel check their
 * ids against the operation book, write the packet, and change the book only once the write has
 * succeeded. The await drains local lifecycle events, then items deferred by a close, and only
 * then reads the transport, where decoding a packet also applies its effects to the book. The
 * bookkeeping helpers take no lock themselves, so operations call them while holding the session
 * mutex.
 */
#include "lorq-runtime/client/client_session.h"

#include <algorithm>

#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/session_transport.h"

namespace lorq {

namespace {

RuntimeError not_live() {
  return RuntimeError::unexpected_message("client runtime event references an unknown operation");
}
RuntimeError frame_mismatch() {
  return RuntimeError::unexpected_message("client runtime event frame id does not match its operation");
}

}  // namespace

// The cast also yields null when there is no transport at all, so callers must test the result in
// both cases.
const InboundBudget* ClientSession::inbound() const {
  const auto* session = dynamic_cast<const SessionTransport*>(transport_.get());
  return session ? session->inbound() : nullptr;
}

// Members are initialised in the order the class declares them, so transport_ already holds the
// connection when write_home_ is read from it. The parameter has been moved from by then, and
// declaring write_home_ ahead of transport_ would break this.
ClientSession::ClientSession(std::uint32_t id, std::unique_ptr<TransportConnection> session_transport,
                             SessionLifecycle lifecycle, std::uint16_t max_in_flight,
                             std::optional<RecoveryState> recovery)
    : session_id_(id),
      transport_(std::move(session_transport)),
      write_home_(transport_ ? transport_->write_home() : nullptr),
      lifecycle_(std::move(lifecycle)),
      reservations_(max_in_flight),
      recovery_(std::move(recovery)) {}

// ---- bookkeeping

RuntimeStatus ClientSession::push_local_event(std::uint64_t operation_id, OperationState state) {
  if (operation_id == 0)
    return unexpected(RuntimeError::protocol(
        ProtocolError::invalid_relationship("operation lifecycle event requires a non-zero operation_id")));
  if (!book_.is_live(operation_id)) return unexpected(not_live());
  // One recorded state is final: any second one is refused, even an equal one. Cancelled after
  // Cancelled is reported as an invalid transition from Cancelled to Cancelled.
  if (auto recorded = book_.recorded_state(operation_id))
    return unexpected(RuntimeError::protocol(ProtocolError::invalid_transition(*recorded, state)));
  book_.record_state(operation_id, state);
  local_events_.push_back(LocalLifecycleEvent{operation_id, static_cast<std::uint8_t>(state)});
  return {};
}

RuntimeResult<std::uint64_t> ClientSession::retire_by_frame(std::uint32_t frame_id) {
  auto operation_id = book_.operation_of(frame_id);
  if (!operation_id)
    return unexpected(RuntimeError::unexpected_message("client terminal event references an unknown frame"));
  book_.retire(*operation_id);
  return *operation_id;
}

// An operation that is not live and a live one under another frame give different errors, and
// nothing is retired until both tests pass.
RuntimeStatus ClientSession::retire_operation(std::uint64_t operation_id, std::uint32_t frame_id) {
  auto bound = book_.frame_of(operation_id);
  if (!bound) return unexpected(not_live());
  if (*bound != frame_id) return unexpected(frame_mismatch());
  book_.retire(operation_id);
  return {};
}

RuntimeResult<std::uint32_t> ClientSession::frame_of(std::uint64_t operation_id) const {
  // Submit refuses operation 0, so the book never binds it through a submit; it is answered before
  // the book is asked.
  if (operation_id == 0) return std::uint32_t{0};
  auto frame_id = book_.frame_of(operation_id);
  if (!frame_id) return unexpected(not_live());
  return *frame_id;
}

// Operation and frame must agree in both directions. With operation 7 bound to frame 3, the pair
// (7, 3) passes, (7, 4) and (0, 3) are frame mismatches, and (8, 3) is an unknown operation if 8
// is not live.
RuntimeStatus ClientSession::check_event_binding(std::uint64_t operation_id, std::uint32_t frame_id) const {
  if (operation_id == 0) {
    if (frame_id != 0) return unexpected(frame_mismatch());
    return {};
  }
  auto bound = book_.frame_of(operation_id);
  if (!bound) return unexpected(not_live());
  if (*bound != frame_id) return unexpected(frame_mismatch());
  return {};
}

RuntimeStatus ClientSession::check_trace_target(std::uint32_t frame_id, bool sending) const {
  if (frame_id == 0) return {};
  auto operation_id = book_.operation_of(frame_id);
  if (!operation_id)
    return unexpected(
        RuntimeError::unexpected_message("client TRACE_CONTEXT references an unknown operation frame"));
  // After the client has sent a terminal control, a received trace for that frame still passes
  // until a terminal state is recorded, while one the client wants to send is refused at once.
  const bool terminal = locally_terminal(*operation_id) || (sending && book_.requested_state(*operation_id));
  if (terminal)
    return unexpected(RuntimeError::unexpected_message("client TRACE_CONTEXT references a terminal operation"));
  return {};
}

// Counts a merely requested terminal control as terminal too, which suits sending. Inbound
// handling asks locally_terminal instead, which looks at recorded states alone.
RuntimeStatus ClientSession::check_not_terminal(std::uint64_t operation_id, std::string_view sentence) const {
  if (locally_terminal(operation_id) || book_.requested_state(operation_id))
    return unexpected(RuntimeError::unexpected_message(std::string(sentence)));
  return {};
}

void ClientSession::record_submitted(std::uint64_t operation_id, std::uint32_t frame_id) {
  book_.bind(operation_id, frame_id);
  // The counter never moves back: from 5, frame 9 raises it to 10, while frame 3 would leave it at
  // 5.
  next_frame_id_ = std::max(next_frame_id_, frame_id + 1);
}

// ---- the operations, each under the session mutex

namespace {

// Returning the bare unexpected value lets one function serve operations with different result
// types.
auto abandoned_client_wait() { return unexpected(operation_abandoned_error()); }

}  // namespace

asio::awaitable<RuntimeStatus> ClientSession::cancel(std::uint32_t frame_id) {
  return sync::with_lock(*mutex_, [this, frame_id] { return cancel_unlocked(frame_id); }, abandoned_client_wait);
}

asio::awaitable<RuntimeStatus> ClientSession::close() {
  return sync::with_lock(*mutex_, [this] { return close_unlocked(); }, abandoned_client_wait);
}

asio::awaitable<RuntimeResult<ByteVector>> ClientSession::locked_recovery_ticket() {
  // recovery_ticket is an ordinary function, so the lambda is written as a coroutine to give
  // with_lock an awaitable, as the other bodies do.
  return sync::with_lock(
      *mutex_, [this]() -> asio::awaitable<RuntimeResult<ByteVector>> { co_return recovery_ticket(); },
      abandoned_client_wait);
}

// The runtime frame sends take it in frame_send.cpp. Submit and await, which a session runs
// once per message, take it in their own frames: with_lock would add one frame to each.

// ---- submit and cancel

asio::awaitable<RuntimeResult<std::uint32_t>> ClientSession::submit(SubmitRequest request) {
  // A free mutex is taken without suspending; only a contended one costs a wait. The guard lives
  // in this coroutine, so the mutex stays held across the write until submit returns.
  auto guard = mutex_->try_lock();
  if (!guard) guard = co_await mutex_->lock();
  if (!guard) co_return abandoned_client_wait();
  const std::uint32_t frame_id = request.frame_id;
  const std::uint64_t operation_id = request.record.operation_id;
  // Frame ids must rise but may leave gaps: with next_frame_id_ at 5, a submit may use 5 or 9 but
  // not 4.
  if (frame_id == 0 || frame_id < next_frame_id_)
    co_return unexpected(
        RuntimeError::unexpected_message("client frame id must not be zero, reused, or moved backward"));
  if (operation_id == 0 || book_.was_submitted(operation_id))
    co_return unexpected(RuntimeError::unexpected_message("client operation id must not be zero or reused"));
  // record_submitted stores frame_id + 1, which would wrap to 0 for this largest id.
  if (frame_id == 0xFFFFFFFFu) co_return unexpected(RuntimeError(RuntimeError::FrameIdOverflow{}));
  // Consulted after the id tests, so a submit refused for its ids leaves the reservations alone.
  // An earlier DEADLINE may have reserved this operation and frame.
  auto reserved = reservations_.take_for_submit(operation_id, frame_id, clock_->unix_ms());
  if (!reserved) co_return unexpected(std::move(reserved).error());

  PacketHeader header = PacketHeader::make(MessageType::FrameSubmit, session_id_, frame_id);
  header.flags = request.header_flags;
  header.header_aux = request.header_word_28;
  header.trace_id = request.trace_id;
  LORQ_CO_TRY_ASSIGN(Packet packet,
                     record_packet(header, encode_frame_submit(request.record), std::move(request.payload)));
  LORQ_CO_TRY(co_await transport_->write_packet(std::move(packet)));

  // Reached only after a successful write; a failed one leaves the book and next_frame_id_ as they
  // were.
  record_submitted(operation_id, frame_id);
  co_return frame_id;
}

asio::awaitable<RuntimeStatus> ClientSession::cancel_unlocked(std::uint32_t frame_id) {
  // Tested before the write because push_local_event does not test the limit. With 1024 events
  // queued, nothing is sent until next_event has drained one.
  if (local_events_full())
    co_return unexpected(RuntimeError::unexpected_message("client local lifecycle event queue exceeded its limit"));
  auto operation_id = book_.operation_of(frame_id);
  if (!operation_id)
    co_return unexpected(RuntimeError::unexpected_message("client frame cancel references an unknown frame"));
  const PacketHeader header = PacketHeader::make(MessageType::FrameCancel, session_id_, frame_id);
  LORQ_CO_TRY(co_await write_frame_packet(*transport_, header, {}, {}));
  // The operation is marked Cancelled but not retired here, so its frame stays bound for packets
  // that still arrive for it.
  co_return push_local_event(*operation_id, OperationState::Cancelled);
}

// ---- await

asio::awaitable<RuntimeResult<RuntimeEvent>> ClientSession::next_event() {
  auto guard = mutex_->try_lock();
  if (!guard) guard = co_await mutex_->lock();
  if (!guard) co_return abandoned_client_wait();
  // These are returned without touching the transport, so they can be collected even when a read
  // would wait or fail.
  if (!local_events_.empty()) {
    RuntimeEvent event = std::move(local_events_.front());
    local_events_.pop_front();
    co_return event;
  }
  // The close has already decoded these items and applied their effects, so they are only
  // converted here; decoding again would repeat effects such as a retirement.
  if (!deferred_events_.empty()) {
    InboundMessage item = std::move(deferred_events_.front());
    deferred_events_.pop_front();
    co_return packet_to_event_client(std::move(item));
  }
  auto packet = co_await transport_->read_packet();
  if (!packet) co_return unexpected(std::move(packet).error());
  // Decoding may queue a local event as well: a received Cancel control for a live operation is
  // returned now, and its Cancelled lifecycle event comes from the following call.
  auto item = decode_runtime_packet_client(*this, std::move(*packet));
  if (!item) co_return unexpected(std::move(item).error());
  co_return packet_to_event_client(std::move(*item));
}

// ---- close

asio::awaitable<RuntimeStatus> ClientSession::close_unlocked() {
  SessionClose record;
  record.close_reason = 1;
  record.close_value = book_.highest_operation_id();
  record.close_param1 = session_id_;
  const PacketHeader header = PacketHeader::make(MessageType::SessionClose, session_id_);
  // The lifecycle is consulted before the write, so a close it refuses sends nothing.
  LORQ_CO_TRY(lift(lifecycle_.on_session_close(header, record)));
  LORQ_CO_TRY_ASSIGN(Packet packet, record_packet(header, encode_session_close(record)));
  LORQ_CO_TRY(co_await transport_->write_packet(std::move(packet)));

  for (;;) {
    auto next = co_await transport_->read_packet();
    if (!next) co_return unexpected(std::move(next).error());
    if (next->header.message_type != static_cast<std::uint8_t>(MessageType::SessionCloseAck)) {
      auto item = decode_runtime_packet_client(*this, std::move(*next));
      if (!item) co_return unexpected(std::move(item).error());
      if (deferred_events_.size() >= client_deferred_event_limit)
        co_return unexpected(RuntimeError::unexpected_message(
            "client session close exceeded the pending event limit before acknowledgement"));
      deferred_events_.push_back(std::move(*item));
      continue;
    }
    // The acknowledgement does not pass through decode_runtime_packet_client, so its length and
    // session are checked here before it is decoded.
    if (next->metadata.size() != codec::record_size<SessionCloseAckCodec>)
      co_return unexpected(
          RuntimeError::unexpected_message("client received malformed SESSION_CLOSE_ACK metadata length"));
    if (next->header.session_id != session_id_)
      co_return unexpected(RuntimeError::unexpected_message("client received SESSION_CLOSE_ACK for another session"));
    LORQ_CO_TRY_ASSIGN(const SessionCloseAck ack, lift(decode_session_close_ack(next->metadata)));
    LORQ_CO_TRY(lift(lifecycle_.on_session_close_ack(next->header, ack)));
    // A status that is neither closed nor refused ends nothing: the loop reads on for another
    // acknowledgement.
    if (ack.close_status == close_status_closed) break;
    if (ack.close_status == close_status_refused)
      co_return unexpected(RuntimeError::unexpected_message("server rejected SESSION_CLOSE"));
  }
  // A transport that reports itself already closed counts as success, since that is the state
  // wanted here; other errors are returned.
  auto closed = co_await transport_->close();
  if (!closed && !closed.error().is<RuntimeError::TransportClosed>()) co_return unexpected(std::move(closed).error());
  co_return RuntimeStatus();
}

// ---- recovery

RuntimeResult<ByteVector> ClientSession::recovery_ticket() const {
  if (!recovery_)
    return unexpected(RuntimeError(RuntimeError::InvalidRecoveryTicket{"session did not negotiate recovery"}));
  // Built afresh on each call without changing recovery_, so a ticket taken after further submits
  // can carry a higher operation id than an earlier one.
  return recovery_ticket_encode(recovery_snapshot(*recovery_, book_.highest_operation_id()));
}

}  // namespace lorq
