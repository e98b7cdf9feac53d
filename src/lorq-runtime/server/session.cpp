/*
 * Runs the server's end of one admitted session: incoming packets become events, and results,
 * drops and the close go out as frames. Each public operation takes the session mutex through
 * with_lock and runs its _unlocked counterpart; these bodies don't call the public operations,
 * since the mutex is already held. next_event looks in pending_ before it reads the transport, and
 * send_result puts its lifecycle events on that same queue. A result is matched against book_,
 * checked in operations_, written, and only then recorded as complete.
 */
#include "lorq-runtime/server/session.h"

#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/session_transport.h"

namespace lorq {

namespace {

using detail::unexpected_message;

const char* const pending_limit_text = "server session exceeded the pending input limit";

}  // namespace

// Null when the transport is of another kind than SessionTransport. The budget belongs to the
// transport, so the pointer must not outlive the session.
const InboundBudget* ServerSession::inbound() const {
  const auto* session = dynamic_cast<const SessionTransport*>(transport_.get());
  return session ? session->inbound() : nullptr;
}

// The initialisers run in the order the members are declared. write_home_ reads the member
// transport_, because parts.transport is already moved from, so transport_ must stay declared
// before it. parts.open is copied rather than moved, which keeps requested_in_flight readable for
// reservations_.
ServerSession::ServerSession(ServerSessionParts parts)
    : session_id_(parts.session_id),
      open_(parts.open),
      transport_kind_(parts.transport_kind),
      connection_number_(parts.connection_number),
      hello_limit_u64_(parts.hello_limit_u64),
      hello_limit_u32_(parts.hello_limit_u32),
      cache_object_kinds_(std::move(parts.cache_object_kinds)),
      transport_(std::move(parts.transport)),
      write_home_(transport_ ? transport_->write_home() : nullptr),
      hold_(std::move(parts.hold)),
      registry_(std::move(parts.registry)),
      clock_(std::move(parts.clock)),
      lifecycle_(std::move(parts.lifecycle)),
      reservations_(parts.open.requested_in_flight) {
  // Checked in the body, after the initialisers, which is why write_home_ has its own null test: a
  // missing transport has to get this far to be reported.
  if (!transport_ || !registry_ || !clock_) fatal("server session needs a transport, a registry and a clock");
}

// ---- the operations, each under the session mutex

namespace {

// Passed to each with_lock below as the result for an operation whose wait for the mutex was
// abandoned.
auto abandoned_wait() { return unexpected(operation_abandoned_error()); }

}  // namespace

// The mutex stays held while the pump waits for a packet, so a send or close started meanwhile
// waits until this call ends.
asio::awaitable<RuntimeResult<RuntimeEvent>> ServerSession::next_event() {
  return sync::with_lock(mutex_, [this] { return next_event_unlocked(); }, abandoned_wait);
}

asio::awaitable<RuntimeStatus> ServerSession::send_result(OperationIdentity identity, ResultPush record,
                                                          ByteVector payload) {
  // The closure owns the payload until the mutex is taken; it is mutable so that the payload can
  // be moved on instead of copied.
  return sync::with_lock(
      mutex_,
      [this, identity, record, payload = std::move(payload)]() mutable {
        return send_result_unlocked(identity, record, std::move(payload));
      },
      abandoned_wait);
}

asio::awaitable<RuntimeStatus> ServerSession::send_partial_result(OperationIdentity identity, PartialResult record,
                                                                  ByteVector body) {
  return sync::with_lock(
      mutex_,
      [this, identity, record, body = std::move(body)]() mutable {
        return send_partial_result_unlocked(identity, record, std::move(body));
      },
      abandoned_wait);
}

asio::awaitable<RuntimeStatus> ServerSession::drop_stale_result(OperationIdentity identity, ResultDropReason record,
                                                                ByteVector diagnostic) {
  return sync::with_lock(
      mutex_,
      [this, identity, record, diagnostic = std::move(diagnostic)]() mutable {
        return drop_stale_result_unlocked(identity, record, std::move(diagnostic));
      },
      abandoned_wait);
}

asio::awaitable<RuntimeStatus> ServerSession::close() {
  return sync::with_lock(mutex_, [this] { return close_unlocked(); }, abandoned_wait);
}

// ---- the event pump

asio::awaitable<RuntimeResult<RuntimeEvent>> ServerSession::next_event_unlocked() {
  // Queued input goes first, which keeps arrival order. A Packet at the front is a role message
  // this pump may not consume: it is left in place, so further calls fail the same way until
  // something else takes it.
  if (!pending_.empty()) {
    if (std::holds_alternative<Packet>(pending_.front()))
      co_return unexpected(unexpected_message("server event pump is blocked by a dedicated role message"));
    // Moved out before the pop, which destroys the queue's element.
    RuntimeEvent event = std::get<RuntimeEvent>(std::move(pending_.front()));
    pending_.pop_front();
    co_return event;
  }

  auto packet = co_await transport_->read_packet();
  if (!packet) co_return unexpected(std::move(packet).error());

  // Checked after the read, so that the time spent waiting for the packet counts towards expiry.
  if (auto expired = reservations_.check_expired(clock_->unix_ms()); !expired)
    co_return unexpected(std::move(expired).error());

  // The role message is kept in pending_ for its own reader and the caller still gets an error. If
  // the queue has no room, the limit error is returned instead.
  if (held_by_server_pump(packet->header.message_type)) {
    if (auto held = push_pending_input(std::move(*packet)); !held) co_return unexpected(std::move(held).error());
    co_return unexpected(unexpected_message("server event pump received a dedicated role message"));
  }
  co_return decode_runtime_packet_server(*this, std::move(*packet));
}

// ---- pending input and the operation maps

RuntimeStatus ServerSession::pending_check() const {
  // The limit itself is a legal size: one entry below it a push still fits, and at it the next
  // push fails.
  if (pending_.size() >= pending_input_limit) return unexpected(unexpected_message(pending_limit_text));
  return {};
}

// A refused entry is discarded with the parameter, and the queue is unchanged.
RuntimeStatus ServerSession::push_pending_input(PendingInput entry) {
  if (auto room = pending_check(); !room) return room;
  pending_.push_back(std::move(entry));
  return {};
}

// Queues a state change made on this side, for next_event to deliver later. Room is tested first,
// so a full queue reports the limit even for operation 0.
RuntimeStatus ServerSession::push_operation_lifecycle_event(std::uint64_t operation_id, OperationState state) {
  if (auto room = pending_check(); !room) return room;
  if (operation_id == 0)
    return unexpected(RuntimeError::protocol(
        ProtocolError::invalid_relationship("operation lifecycle event requires a non-zero operation_id")));
  pending_.push_back(RuntimeEvent(LocalLifecycleEvent{operation_id, static_cast<std::uint8_t>(state)}));
  return {};
}

// Frame 0 has no special case here, unlike operation 0 in frame_id_for_operation.
RuntimeResult<std::uint64_t> ServerSession::operation_for_frame_id(std::uint32_t frame_id) const {
  auto operation_id = book_.operation_of(frame_id);
  if (!operation_id) return unexpected(unexpected_message("server frame id is not bound to an operation"));
  return *operation_id;
}

RuntimeResult<std::uint32_t> ServerSession::frame_id_for_operation(std::uint64_t operation_id) const {
  // Operation 0 means no operation and maps to frame 0 without a lookup, so session-level records
  // can be sent too.
  if (operation_id == 0) return std::uint32_t{0};
  auto frame_id = book_.frame_of(operation_id);
  if (!frame_id) return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(operation_id)));
  return *frame_id;
}

// Operation 0 goes only with frame 0. If operation 5 is bound to frame 7, then (5, 7) passes, (5,
// 8) is a mismatch and (0, 7) is a mismatch; an unbound operation is reported as unknown instead.
RuntimeStatus ServerSession::check_operation_frame(std::uint64_t operation_id, std::uint32_t frame_id) const {
  const char* mismatch = "server runtime event frame id does not match its operation";
  if (operation_id == 0) {
    if (frame_id != 0) return unexpected(unexpected_message(mismatch));
    return {};
  }
  auto bound = book_.frame_of(operation_id);
  if (!bound) return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(operation_id)));
  if (*bound != frame_id) return unexpected(unexpected_message(mismatch));
  return {};
}

// The caller supplies both texts, so the error names the message being checked.
RuntimeStatus ServerSession::check_operation_not_terminal(std::uint64_t operation_id, const char* unknown_text,
                                                          const char* terminal_text) const {
  auto record = operations_.get(operation_id);
  if (!record) return unexpected(unexpected_message(unknown_text));
  if (is_terminal(record->state)) return unexpected(unexpected_message(terminal_text));
  return {};
}

// Frame 0 refers to no operation and passes. Otherwise two lookups are needed: book_ turns the
// frame into an operation, but only operations_ knows whether that operation has ended.
RuntimeStatus ServerSession::check_trace_context_operation(std::uint32_t frame_id) const {
  if (frame_id == 0) return {};
  auto bound = book_.operation_of(frame_id);
  if (!bound) return unexpected(unexpected_message("server TRACE_CONTEXT references an unknown operation frame"));
  return check_operation_not_terminal(*bound, "server TRACE_CONTEXT references an unknown operation",
                                      "server TRACE_CONTEXT references a terminal operation");
}

// ---- checks of the sends

RuntimeStatus ServerSession::check_operation_binding(const OperationIdentity& identity) const {
  // All three ids must agree. In session 3 with frame 7 bound to operation 5, the identity (3, 7,
  // 5) passes; (3, 7, 6) and any other session get this text, while an unbound frame gets the
  // lookup's own error.
  const char* foreign = "server operation does not belong to this session";
  if (identity.session_id != session_id_) return unexpected(unexpected_message(foreign));
  auto operation = operation_for_frame_id(identity.frame_id);
  if (!operation) return unexpected(std::move(operation).error());
  if (*operation != identity.operation_id) return unexpected(unexpected_message(foreign));
  return {};
}

// Tests the state without changing it, so that send_result can refuse before anything is written.
// The error names the refused step, from the current state to Completed.
RuntimeStatus ServerSession::check_operation_completable(std::uint64_t operation_id) const {
  auto record = operations_.get(operation_id);
  if (!record) return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(operation_id)));
  const OperationState state = record->state;
  if (state != OperationState::Accepted && state != OperationState::Running && state != OperationState::Partial)
    return unexpected(RuntimeError::protocol(ProtocolError::invalid_transition(state, OperationState::Completed)));
  return {};
}

// True while the operation is live, false once it is terminal. Being terminal is an answer here
// and not an error; only an unknown operation fails.
RuntimeResult<bool> ServerSession::check_drop_transition(std::uint64_t operation_id) const {
  auto record = operations_.get(operation_id);
  if (!record) return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(operation_id)));
  return !is_terminal(record->state);
}

// Only asks whether the step is allowed; the record keeps its state.
RuntimeStatus ServerSession::check_operation_transition(std::uint64_t operation_id, OperationState target) const {
  auto record = operations_.get(operation_id);
  if (!record) return unexpected(RuntimeError::protocol(ProtocolError::operation_unknown(operation_id)));
  if (!transition_allowed(record->state, target))
    return unexpected(RuntimeError::protocol(ProtocolError::invalid_transition(record->state, target)));
  return {};
}

// ---- writers

asio::awaitable<RuntimeStatus> ServerSession::write_session_frame_server(MessageType type, std::uint32_t frame_id,
                                                                         ByteVector metadata, ByteVector body) {
  // Stamps this session's id on the frame. The header is a local, so it lives in the coroutine
  // frame until the write has ended.
  const PacketHeader header = PacketHeader::make(type, session_id_, frame_id);
  co_return co_await write_frame_packet(*transport_, header, std::move(metadata), std::move(body));
}

asio::awaitable<RuntimeStatus> ServerSession::write_result_drop_reason(std::uint64_t operation_id,
                                                                       ResultDropReason record, ByteVector diagnostic) {
  auto frame_id = frame_id_for_operation(operation_id);
  if (!frame_id) co_return unexpected(std::move(frame_id).error());
  // record is this coroutine's own copy; clearing the field keeps a caller's leftover value out of
  // the frame.
  record.reserved = 0;
  auto encoded = lift(encode_result_drop_reason(record));
  if (!encoded) co_return unexpected(std::move(encoded).error());
  co_return co_await write_session_frame_server(MessageType::ResultDropReason, *frame_id,
                                                ByteVector(encoded->begin(), encoded->end()), std::move(diagnostic));
}

// ---- result sending

asio::awaitable<RuntimeStatus> ServerSession::send_result_unlocked(OperationIdentity identity, ResultPush record,
                                                                   ByteVector payload) {
  // After this check the operation found through the frame equals identity.operation_id.
  if (auto bound = check_operation_binding(identity); !bound) co_return bound;
  auto found = operation_for_frame_id(identity.frame_id);
  if (!found) co_return unexpected(std::move(found).error());
  const std::uint64_t operation_id = *found;

  // Expiry is settled before completion is considered, so a late result is not sent as if it were
  // in time. The outer result carries an error; the inner optional is empty when nothing was due.
  auto expired = lift(operations_.expire_due(operation_id, clock_->unix_ms()));
  if (!expired) co_return unexpected(std::move(expired).error());
  if (*expired) {
    // Tested before the drop frame goes out, because a frame already written could not be taken
    // back if its event then found no room.
    if (auto room = pending_check(); !room) co_return room;
    // Refers into expired, which stays alive across the write below.
    const SchedulingState& state = **expired;
    // The peer is told of the drop only when the operation asked for it; the Superseded event is
    // queued either way.
    if ((state.expire_flags & expire_flag_report_drop) != 0) {
      ResultDropReason drop;
      drop.operation_id = operation_id;
      store_le(drop.drop_data.data(), state.last_update_stamp);
      drop.drop_reason_code = expiry_drop_reason_code;
      drop.runtime_role = expiry_drop_runtime_role;
      auto written = co_await write_result_drop_reason(operation_id, drop, {});
      if (!written) co_return written;
    }
    if (auto queued = push_operation_lifecycle_event(operation_id, OperationState::Superseded); !queued)
      co_return queued;
    // The send fails even when the drop was reported and the event queued: the payload never went
    // out, and the caller must learn that.
    co_return unexpected(RuntimeError::protocol(
        ProtocolError::invalid_transition(OperationState::Superseded, OperationState::Completed)));
  }

  // Room, state and encoding are all tested before the write, so a failure in one of them leaves
  // the peer without a result and the operation as it was.
  if (auto room = pending_check(); !room) co_return room;
  if (auto completable = check_operation_completable(operation_id); !completable) co_return completable;
  auto encoded = lift(encode_result_push(record));
  if (!encoded) co_return unexpected(std::move(encoded).error());
  auto written = co_await write_session_frame_server(MessageType::ResultPush, identity.frame_id,
                                                     ByteVector(encoded->begin(), encoded->end()), std::move(payload));
  if (!written) co_return written;
  // Completed only after a successful write. A failed write returns above, with the state
  // unchanged and no event queued.
  LORQ_CO_TRY(lift(operations_.complete(operation_id)));
  co_return push_operation_lifecycle_event(operation_id, OperationState::Completed);
}

asio::awaitable<RuntimeStatus> ServerSession::send_partial_result_unlocked(OperationIdentity identity,
                                                                           PartialResult record, ByteVector body) {
  // Named: g++ 12 may destroy a temporary of a co_await's arguments twice.
  RuntimeFrame frame{MessageType::PartialResult, record, std::move(body)};
  // Makes no check of its own; the identity goes on to the shared send path unchanged.
  co_return co_await send_frame_unlocked(identity, std::move(frame), 0);
}

asio::awaitable<RuntimeStatus> ServerSession::drop_stale_result_unlocked(OperationIdentity identity,
                                                                         ResultDropReason record,
                                                                         ByteVector diagnostic) {
  RuntimeFrame frame{MessageType::ResultDropReason, record, std::move(diagnostic)};
  co_return co_await send_frame_unlocked(identity, std::move(frame), 0);
}

// ---- close

asio::awaitable<RuntimeStatus> ServerSession::close_unlocked() {
  // Taken out before any step can fail, so a repeated close does not send a second
  // acknowledgement.
  std::optional<SessionClose> pending = std::exchange(pending_close_, std::nullopt);
  if (pending) {
    SessionCloseAck ack;
    ack.close_status = close_status_closed;
    ack.close_value = pending->close_value;
    const PacketHeader header = PacketHeader::make(MessageType::SessionCloseAck, session_id_);
    // The lifecycle must accept the acknowledgement before it is sent. This header serves that
    // check only; the writer builds its own.
    LORQ_CO_TRY(lift(lifecycle_.on_session_close_ack(header, ack)));
    auto encoded = lift(encode_session_close_ack(ack));
    if (!encoded) co_return unexpected(std::move(encoded).error());
    auto written = co_await write_session_frame_server(MessageType::SessionCloseAck, 0,
                                                       ByteVector(encoded->begin(), encoded->end()), {});
    if (!written) co_return written;
  }
  // Removes even a resumable record, so a closed session cannot be resumed. The connection number
  // guards a record that another connection has since taken over: it is left alone.
  if (auto removed = registry_->remove_record(session_id_, connection_number_); !removed) co_return removed;
  auto closed = co_await transport_->close();
  // Released only once the transport has closed; on failure the hold stays and the error is
  // returned.
  if (closed) hold_.release();
  co_return closed;
}

}  // namespace lorq
