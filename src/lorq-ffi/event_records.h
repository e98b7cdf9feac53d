// The event records the host receives: which kind a message type is, which operation a message
// names, and the making of a lorq_event from a runtime event, with the handle store changes
// that go with it (event bytes as a Buffer, a server's new Operation handle, a client's
// Operation handle retired by its result).
#pragma once

#include <cstdint>
#include <optional>

#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/event.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// The event kind of a message type; one table for both roles.
std::uint32_t event_kind_of(std::uint8_t message_type);
// Whether the host's Operation handle ends when a client receives this message type
// (RESULT_PUSH, RESULT_DROP, RESULT_DROP_REASON).
bool retires_client_operation(std::uint8_t message_type);
// The operation a message names by id, when its kind carries one and it is not 0. RESULT_PUSH
// and RESULT_DROP name none: they are matched by frame id.
std::optional<std::uint64_t> operation_named_by(const RuntimeMessage& message);

// The session an event belongs to, as the await resolved it.
struct EventSession {
  lorq_handle session{};     // as the caller passed it
  lorq_handle connection{};  // the Session entry's owning Connection handle
  std::uint32_t wire_session_id = 0;
};

// Under the store lock: the session's entry of `role` and its owning connection, which must be of
// the same role. invalid_handle_status(session_kind) for a missing session or a wrong role of either,
// invalid_handle_status(connection_kind) for a missing connection.
StatusResult<EventSession> resolve_event_session(HandleStore& store, const lorq_handle& session, SessionRole role);

// The record of a packet a client session received. Takes the store lock.
StatusResult<lorq_event> client_packet_record(HandleStore& handles, const EventSession& session, WireEvent event);
// The record of a packet a server session received. Takes the store lock. A FRAME_SUBMIT
// creates its Operation handle, which keeps the event alive.
StatusResult<lorq_event> server_packet_record(HandleStore& handles, const EventSession& session, WireEvent event);
// The record of a local lifecycle event of either role: kind 14, the one-byte lifecycle code as its
// Buffer. Resolves the session of `role` again under the store lock
// (invalid_handle_status(session_kind)); for a server operation it is the event side of the
// retirement rendezvous. Takes the store lock.
StatusResult<lorq_event> local_lifecycle_record(HandleStore& handles, const lorq_handle& session, SessionRole role,
                                                std::uint64_t operation_id, std::uint8_t state);

}  // namespace lorq::ffi
