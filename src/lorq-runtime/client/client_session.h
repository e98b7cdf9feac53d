// The client state of one open session, and every operation on it: submit and cancel, the
// await with its inbound handling, the close, the recovery ticket and runtime frame sends.
//
// A session must outlive each co_await of its member coroutines. Every operation (submit,
// cancel, await, close, the locked ticket, the runtime frame sends) takes the session's
// asynchronous mutex for its whole run, including its waits, so operations on one session run
// one after the other, in the order they asked for it; one whose wait for the mutex is cancelled
// returns operation_abandoned_error().
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "lorq-core/frame.h"
#include "lorq-core/lifecycle.h"
#include "lorq-core/operation_state.h"
#include "lorq-runtime/client/recovery.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/inbound_budget.h"
#include "lorq-runtime/operation_book.h"
#include "lorq-runtime/reservations.h"
#include "lorq-runtime/sync/async_mutex.h"
#include "lorq-runtime/transport.h"
#include "lorq-runtime/wall_clock.h"

namespace lorq {

namespace test {
struct ClientSessionPeer;
}  // namespace test

class ClientSendEffects;

inline constexpr std::size_t client_local_event_limit = 1024;
inline constexpr std::size_t client_deferred_event_limit = 1024;
inline constexpr std::size_t client_pending_terminal_control_limit = 1024;

// One FRAME_SUBMIT as the host hands it over.
struct SubmitRequest {
  FrameSubmit record;  // its operation_id names the operation
  ByteVector payload;  // the packet body
  std::uint32_t frame_id = 0;
  std::uint32_t header_flags = 0;  // below 64
  std::uint32_t header_word_28 = 0;
  std::uint64_t trace_id = 0;
};

class ClientSession {
 public:
  // `max_in_flight` is the acknowledgement's; the reservation table raises 0 to 1.
  ClientSession(std::uint32_t session_id, std::unique_ptr<TransportConnection> transport,
                SessionLifecycle lifecycle, std::uint16_t max_in_flight, std::optional<RecoveryState> recovery);
  ClientSession(ClientSession&&) noexcept = default;
  ClientSession& operator=(ClientSession&&) noexcept = default;

  // ---- bookkeeping shared by the operations; a failure changes nothing

  // Records that the client moved a live operation to `state` and queues its lifecycle event.
  // Callers test the queue limit beforehand.
  RuntimeStatus push_local_event(std::uint64_t operation_id, OperationState state);
  // Retires the live operation of `frame_id` and returns it.
  RuntimeResult<std::uint64_t> retire_by_frame(std::uint32_t frame_id);
  // Retires `operation_id`, which must be live under exactly `frame_id`.
  RuntimeStatus retire_operation(std::uint64_t operation_id, std::uint32_t frame_id);
  // 0 for operation 0, else the frame of the live operation.
  RuntimeResult<std::uint32_t> frame_of(std::uint64_t operation_id) const;
  RuntimeStatus check_event_binding(std::uint64_t operation_id, std::uint32_t frame_id) const;
  // For a received TRACE_CONTEXT; `sending` also refuses an operation with a pending terminal
  // control.
  RuntimeStatus check_trace_target(std::uint32_t frame_id, bool sending = false) const;
  RuntimeStatus check_not_terminal(std::uint64_t operation_id, std::string_view sentence) const;
  // The operation has reached a terminal state by a lifecycle event of this session.
  bool locally_terminal(std::uint64_t operation_id) const { return book_.recorded_terminal(operation_id); }
  bool local_events_full() const { return local_events_.size() >= client_local_event_limit; }
  // Records `operation_id` as live under `frame_id`, as a successful submit leaves it.
  void record_submitted(std::uint64_t operation_id, std::uint32_t frame_id);

  // ---- operations (each takes the session mutex)

  // Writes FRAME_SUBMIT and records the operation; returns the frame id.
  asio::awaitable<RuntimeResult<std::uint32_t>> submit(SubmitRequest request);
  // Writes FRAME_CANCEL for the frame's operation and records it as Cancelled.
  asio::awaitable<RuntimeStatus> cancel(std::uint32_t frame_id);
  // The next event: local lifecycle events first, then items deferred by a close, then the
  // next packet. The wait has no limit of its own; a caller that abandons it loses no packet.
  asio::awaitable<RuntimeResult<RuntimeEvent>> next_event();
  // SESSION_CLOSE, then every packet up to the confirming SESSION_CLOSE_ACK goes through the
  // inbound handling into deferred_events; then the session's transport is closed.
  asio::awaitable<RuntimeStatus> close();
  // The ticket of the session's recovery state with the merged operation-id high-water.
  RuntimeResult<ByteVector> recovery_ticket() const;
  // The same, read under the session mutex, in turn with the other operations.
  asio::awaitable<RuntimeResult<ByteVector>> locked_recovery_ticket();
  // One runtime frame from the client role: `frame` is the record followed by its variable part.
  asio::awaitable<RuntimeStatus> send_runtime_frame(std::uint8_t message_type, ByteVector frame,
                                                    std::uint32_t target_frame_id);
  // The packet of a runtime frame on this session, written and waited for.
  asio::awaitable<RuntimeStatus> write_session_frame(std::uint8_t message_type, std::uint32_t frame_id,
                                                     ByteVector metadata, ByteVector body);

  // ---- state

  std::uint32_t session_id() const { return session_id_; }
  // Where a task that runs this session's operations starts best: its transport's write home,
  // fixed when the session was made.
  const WriteHomePtr& write_home() const { return write_home_; }
  // The session's own entry of its connection's lifecycle table, taken when it was opened.
  const SessionLifecycle& lifecycle() const { return lifecycle_; }
  // The smallest frame id the next submit may use.
  std::uint32_t next_frame_id() const { return next_frame_id_; }
  // The live operations with what the client recorded or asked for them, and every operation id
  // submitted on this session.
  const OperationBook& book() const { return book_; }
  OperationBook& book() { return book_; }
  const PreSubmitReservations& reservations() const { return reservations_; }
  PreSubmitReservations& reservations() { return reservations_; }
  std::size_t local_event_count() const { return local_events_.size(); }
  std::size_t deferred_event_count() const { return deferred_events_.size(); }
  const std::optional<RecoveryState>& recovery() const { return recovery_; }
  // What the session's connection holds of its peer's packets; null when the session does not
  // read through a connection driver.
  const InboundBudget* inbound() const;
  // The time against which reservations expire; its connection's clock.
  void set_clock(WallClockPtr clock) { clock_ = std::move(clock); }

 private:
  // Fills the event queues to their limits for tests of the limits.
  friend struct test::ClientSessionPeer;
  // The effects of the runtime frame send (frame_send.cpp).
  friend class ClientSendEffects;

  // The operations' bodies, run under the session mutex.
  asio::awaitable<RuntimeStatus> cancel_unlocked(std::uint32_t frame_id);
  asio::awaitable<RuntimeStatus> close_unlocked();
  asio::awaitable<RuntimeStatus> send_runtime_frame_unlocked(std::uint8_t message_type, ByteVector frame,
                                                             std::uint32_t target_frame_id);
  asio::awaitable<RuntimeStatus> write_session_frame_unlocked(std::uint8_t message_type, std::uint32_t frame_id,
                                                              ByteVector metadata, ByteVector body);

  std::uint32_t session_id_ = 0;
  std::unique_ptr<TransportConnection> transport_;
  WriteHomePtr write_home_;
  SessionLifecycle lifecycle_;
  std::uint32_t next_frame_id_ = 1;
  OperationBook book_;
  PreSubmitReservations reservations_;
  std::deque<RuntimeEvent> local_events_;
  std::deque<InboundMessage> deferred_events_;
  std::optional<RecoveryState> recovery_;
  WallClockPtr clock_ = system_wall_clock();
  // Held apart, so that a session can still be moved before it is shared.
  std::unique_ptr<sync::AsyncMutex> mutex_ = std::make_unique<sync::AsyncMutex>();
};

// The client inbound handling of one packet: the per-type rules, the bookkeeping effects
// (retirement, local lifecycle events) and the decoded item. A failing packet changes nothing.
RuntimeResult<InboundMessage> decode_runtime_packet_client(ClientSession& session, Packet packet);

}  // namespace lorq
