// One admitted server session: the state its await, send and close operations share, and its
// queue of pending input.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "lorq-core/lifecycle.h"
#include "lorq-core/operation.h"
#include "lorq-core/session_messages.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/inbound_budget.h"
#include "lorq-runtime/operation_book.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/reservations.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/server/idle_deadline.h"
#include "lorq-runtime/server/registry.h"
#include "lorq-runtime/sync/async_mutex.h"
#include "lorq-runtime/sync/unbounded_channel.h"
#include "lorq-runtime/transport.h"
#include "lorq-runtime/wall_clock.h"

namespace lorq {

struct RuntimeFrame;

// One entry of a session's pending input: an event waiting for the host (the server queues
// only operation lifecycle events), or the held packet of a dedicated-role message.
using PendingInput = std::variant<RuntimeEvent, Packet>;

inline constexpr std::size_t pending_input_limit = 1024;

// Everything an admission hands to a new session.
struct ServerSessionParts {
  SessionOpen open;
  // The session's own transport (a SessionTransport on a multiplexed connection).
  std::unique_ptr<TransportConnection> transport;
  // Holds this session alone, installed by its SESSION_OPEN_ACK.
  SessionLifecycle lifecycle;
  std::shared_ptr<ServerSessionRegistry> registry;
  std::vector<std::uint32_t> cache_object_kinds;
  std::uint64_t hello_limit_u64 = 0;
  std::uint64_t connection_number = 0;
  TransportKind transport_kind = TransportKind::Unspecified;
  std::uint32_t session_id = 0;
  std::uint32_t hello_limit_u32 = 0;
  // The time against which reservations and result expiries are measured.
  WallClockPtr clock = system_wall_clock();
  // Counts the session as held by its connection until it is closed or dropped.
  SessionHold hold;
};

// The identity of one operation as its FRAME_SUBMIT event named it; every send is checked
// against it.
struct OperationIdentity {
  std::uint32_t session_id = 0;
  std::uint32_t frame_id = 0;
  std::uint64_t operation_id = 0;

  bool operator==(const OperationIdentity&) const = default;
};

// One admitted session. Every operation the host runs on it (await, the sends, close) takes
// the session's asynchronous mutex for its whole run, including its waits, so operations on one
// session run one after the other; the registry's blocking lock may be taken inside, never the
// other way round. Operations whose wait is cancelled before they hold the mutex return
// operation_abandoned_error().
//
// The members marked "unlocked" are the steps the operations are made of, for role code that
// already holds the mutex (see lock()).
class ServerSession {
 public:
  explicit ServerSession(ServerSessionParts parts);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  std::uint32_t session_id() const { return session_id_; }
  // Where a task that runs this session's operations starts best: its transport's write home,
  // fixed when the session was made.
  const WriteHomePtr& write_home() const { return write_home_; }
  const SessionOpen& open_record() const { return open_; }
  TransportKind transport_kind() const { return transport_kind_; }
  std::uint64_t connection_number() const { return connection_number_; }
  std::uint64_t hello_limit_u64() const { return hello_limit_u64_; }
  std::uint32_t hello_limit_u32() const { return hello_limit_u32_; }
  const std::vector<std::uint32_t>& cache_object_kinds() const { return cache_object_kinds_; }
  // What the session's connection holds of its peer's packets; null when the session does not
  // read through a connection driver.
  const InboundBudget* inbound() const;

  // ---- operations (each takes the session mutex)

  // The next event: a queued event first; a held dedicated-role message at the front blocks
  // every await; otherwise the next packet, through the inbound handling.
  asio::awaitable<RuntimeResult<RuntimeEvent>> next_event();
  // RESULT_PUSH: completes the operation and queues its lifecycle event (operation, 7). An
  // operation whose expiry has passed is superseded instead, and the send fails.
  asio::awaitable<RuntimeStatus> send_result(OperationIdentity identity, ResultPush record, ByteVector payload);
  // PARTIAL_RESULT for a live operation; changes no state.
  asio::awaitable<RuntimeStatus> send_partial_result(OperationIdentity identity, PartialResult record,
                                                     ByteVector body);
  // RESULT_DROP_REASON; a live operation is superseded and its lifecycle event (operation, 4)
  // queued.
  asio::awaitable<RuntimeStatus> drop_stale_result(OperationIdentity identity, ResultDropReason record,
                                                   ByteVector diagnostic);
  // Answers a pending SESSION_CLOSE with SESSION_CLOSE_ACK (close status 2), removes the
  // registry record this connection owns and closes the session's transport, after which the
  // connection no longer holds it. A failure leaves the session in place.
  asio::awaitable<RuntimeStatus> close();

  // The session mutex, for role code that runs further unlocked steps under it.
  asio::awaitable<std::optional<sync::AsyncMutex::Guard>> lock() { return mutex_.lock(); }

  // ---- unlocked steps

  // Fails with "server session exceeded the pending input limit" when 1024 entries are queued.
  RuntimeStatus push_pending_input(PendingInput entry);
  RuntimeStatus push_operation_lifecycle_event(std::uint64_t operation_id, OperationState state);
  RuntimeResult<std::uint64_t> operation_for_frame_id(std::uint32_t frame_id) const;
  // 0 for operation 0; OperationUnknown for an operation never submitted.
  RuntimeResult<std::uint32_t> frame_id_for_operation(std::uint64_t operation_id) const;

  RuntimeStatus check_operation_binding(const OperationIdentity& identity) const;
  RuntimeStatus check_operation_completable(std::uint64_t operation_id) const;
  // Whether dropping the result supersedes the operation (false: already terminal).
  RuntimeResult<bool> check_drop_transition(std::uint64_t operation_id) const;
  // The pre-check of a state-changing control message the server sends.
  RuntimeStatus check_operation_transition(std::uint64_t operation_id, OperationState target) const;

  // A packet of the session with that type and frame id, written through the session transport.
  asio::awaitable<RuntimeStatus> write_session_frame_server(MessageType type, std::uint32_t frame_id,
                                                            ByteVector metadata, ByteVector body);
  asio::awaitable<RuntimeStatus> write_result_drop_reason(std::uint64_t operation_id, ResultDropReason record,
                                                          ByteVector diagnostic);

  // ---- inspection, while no operation runs

  const SessionLifecycle& lifecycle() const { return lifecycle_; }
  const OperationTable& operations() const { return operations_; }
  const OperationBook& book() const { return book_; }
  const PreSubmitReservations& reservations() const { return reservations_; }
  const std::deque<PendingInput>& pending_input() const { return pending_; }
  const std::optional<SessionClose>& pending_close() const { return pending_close_; }

 private:
  friend RuntimeResult<RuntimeEvent> decode_runtime_packet_server(ServerSession& session, Packet packet);
  friend class ServerEffects;
  // The runtime frame send (frame_send.h) and the effects of every record the session sends.
  friend asio::awaitable<RuntimeStatus> server_frame_send(std::shared_ptr<ServerSession> session,
                                                          std::optional<OperationIdentity> identity,
                                                          std::uint8_t message_type, ByteVector frame,
                                                          std::uint32_t target_frame_id);
  friend class ServerSendEffects;

  // One frame through the sending framer with this session's effects: given as its record
  // followed by its variable part, or already divided. Defined in frame_send.cpp.
  asio::awaitable<RuntimeStatus> send_frame_unlocked(std::optional<OperationIdentity> identity,
                                                     std::uint8_t message_type, Bytes frame,
                                                     std::uint32_t target_frame_id);
  asio::awaitable<RuntimeStatus> send_frame_unlocked(std::optional<OperationIdentity> identity, RuntimeFrame frame,
                                                     std::uint32_t target_frame_id);

  asio::awaitable<RuntimeResult<RuntimeEvent>> next_event_unlocked();
  asio::awaitable<RuntimeStatus> send_result_unlocked(OperationIdentity identity, ResultPush record,
                                                      ByteVector payload);
  asio::awaitable<RuntimeStatus> send_partial_result_unlocked(OperationIdentity identity, PartialResult record,
                                                              ByteVector body);
  asio::awaitable<RuntimeStatus> drop_stale_result_unlocked(OperationIdentity identity, ResultDropReason record,
                                                            ByteVector diagnostic);
  asio::awaitable<RuntimeStatus> close_unlocked();

  RuntimeStatus pending_check() const;
  RuntimeStatus check_operation_frame(std::uint64_t operation_id, std::uint32_t frame_id) const;
  RuntimeStatus check_operation_not_terminal(std::uint64_t operation_id, const char* unknown_text,
                                             const char* terminal_text) const;
  RuntimeStatus check_trace_context_operation(std::uint32_t frame_id) const;

  sync::AsyncMutex mutex_;
  std::uint32_t session_id_;
  SessionOpen open_;
  TransportKind transport_kind_;
  std::uint64_t connection_number_;
  std::uint64_t hello_limit_u64_;
  std::uint32_t hello_limit_u32_;
  std::vector<std::uint32_t> cache_object_kinds_;
  std::unique_ptr<TransportConnection> transport_;
  WriteHomePtr write_home_;
  SessionHold hold_;
  std::shared_ptr<ServerSessionRegistry> registry_;
  WallClockPtr clock_;
  SessionLifecycle lifecycle_;
  std::optional<SessionClose> pending_close_;
  OperationTable operations_;
  // Every accepted FRAME_SUBMIT, bound under its frame; bindings are never retired.
  OperationBook book_;
  PreSubmitReservations reservations_;
  std::deque<PendingInput> pending_;
};

// The inbound handling of one packet read from the session's queue (not a dedicated-role
// message): the session, length and record checks of its type, then its effect on the
// session's operations, reservations, lifecycle and pending input. Unlocked: the pump calls it
// under the session mutex. Effects already applied are not undone when a later step fails.
RuntimeResult<RuntimeEvent> decode_runtime_packet_server(ServerSession& session, Packet packet);

// The channel on which admitted sessions wait for an accept call.
using AcceptedSessionSender = sync::UnboundedSender<std::shared_ptr<ServerSession>>;
using AcceptedSessionReceiver = sync::UnboundedReceiver<std::shared_ptr<ServerSession>>;

}  // namespace lorq
