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
#include "lorq-core/session.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/reservations.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/server/registry.h"
#include "lorq-runtime/sync/async_mutex.h"
#include "lorq-runtime/sync/unbounded_channel.h"
#include "lorq-runtime/transport.h"

namespace lorq {

// One entry of a session's pending input: an event waiting for the host (the server queues
// only operation lifecycle events), or the held packet of a dedicated-role message.
using PendingInput = std::variant<RuntimeEvent, Packet>;

inline constexpr std::size_t PENDING_INPUT_LIMIT = 1024;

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
};

class ServerSession {
 public:
  explicit ServerSession(ServerSessionParts parts);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  std::uint32_t session_id() const { return session_id_; }
  const SessionOpen& open_record() const { return open_; }
  TransportKind transport_kind() const { return transport_kind_; }
  std::uint64_t connection_number() const { return connection_number_; }
  std::uint64_t hello_limit_u64() const { return hello_limit_u64_; }
  std::uint32_t hello_limit_u32() const { return hello_limit_u32_; }
  const std::vector<std::uint32_t>& cache_object_kinds() const { return cache_object_kinds_; }

  // Inspection, for use while no operation runs on the session.
  const SessionLifecycle& lifecycle() const { return lifecycle_; }
  const OperationTable& operations() const { return operations_; }
  const std::deque<PendingInput>& pending_input() const { return pending_; }
  const std::optional<SessionClose>& pending_close() const { return pending_close_; }

 private:
  sync::AsyncMutex mutex_;
  std::uint32_t session_id_;
  SessionOpen open_;
  TransportKind transport_kind_;
  std::uint64_t connection_number_;
  std::uint64_t hello_limit_u64_;
  std::uint32_t hello_limit_u32_;
  std::vector<std::uint32_t> cache_object_kinds_;
  std::unique_ptr<TransportConnection> transport_;
  std::shared_ptr<ServerSessionRegistry> registry_;
  SessionLifecycle lifecycle_;
  std::optional<SessionClose> pending_close_;
  OperationTable operations_;
  std::map<std::uint32_t, std::uint64_t> frame_to_operation_;
  std::map<std::uint64_t, std::uint32_t> operation_to_frame_;
  PreSubmitReservations reservations_;
  std::deque<PendingInput> pending_;
};

// The channel on which admitted sessions wait for an accept call.
using AcceptedSessionSender = sync::UnboundedSender<std::shared_ptr<ServerSession>>;
using AcceptedSessionReceiver = sync::UnboundedReceiver<std::shared_ptr<ServerSession>>;

}  // namespace lorq
