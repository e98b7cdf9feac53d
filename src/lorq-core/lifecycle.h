// The per-connection table of sessions and where each stands in its close, driven by the
// session messages, and the routing rule of FLOW_UPDATE against it.
#pragma once

#include <cstdint>
#include <map>

#include "lorq-core/flow.h"
#include "lorq-core/header.h"
#include "lorq-core/protocol_error.h"
#include "lorq-core/session_messages.h"

namespace lorq {

enum class SessionState : std::uint8_t {
  Open = 0,
  OpenResumed = 1,
  Closing = 2,
  Draining = 3,
  Closed = 4,
};

// The session_status of a SESSION_OPEN_ACK: opened, rejected (1, and 2, which the server never
// sends) or resumed.
inline constexpr std::uint8_t session_status_opened = 0;
inline constexpr std::uint8_t session_status_rejected = 1;
inline constexpr std::uint8_t session_status_resumed = 3;
constexpr bool is_rejected_session_status(std::uint8_t status) { return status == 1 || status == 2; }

inline constexpr std::uint8_t close_status_closing = 0;
inline constexpr std::uint8_t close_status_draining = 1;
inline constexpr std::uint8_t close_status_closed = 2;
inline constexpr std::uint8_t close_status_refused = 3;  // the session is open again

struct SessionEntry {
  std::uint64_t close_value = 0;
  std::uint32_t session_id = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint32_t open_ack_param0 = 0;
  // The open acknowledgement's session_error_code, then the close_code of the last close or
  // close acknowledgement applied.
  std::uint32_t code = 0;
  std::uint16_t profile = 0;
  std::uint16_t max_in_flight = 0;
  SessionState state = SessionState::Open;
  std::uint8_t session_priority_class = 0;

  bool operator==(const SessionEntry&) const = default;
};

// A plain value without locking; its owner serialises every use. Every operation validates
// before it changes anything, so a failed one leaves the table as it was. Entries are never
// removed.
struct SessionLifecycle {
  std::map<std::uint32_t, SessionEntry> sessions;
  // The state each session was opened in (Open or OpenResumed); a refused close returns to it.
  std::map<std::uint32_t, SessionState> open_states;
  // While set, every operation fails with ConnectionNotOpen before looking at anything else.
  bool closed = false;

  // Installs the session of a successful acknowledgement; a rejection without a session id
  // changes nothing.
  ProtocolStatus on_session_open_ack(const SessionOpenAck& ack);
  ProtocolStatus on_session_close(const PacketHeader& header, const SessionClose& close);
  ProtocolStatus on_session_close_ack(const PacketHeader& header, const SessionCloseAck& ack);
  // Whether a FLOW_UPDATE is routed correctly for its scope; changes nothing.
  ProtocolStatus check_flow_update_route(const PacketHeader& header, const FlowUpdate& update) const;

  // The table as one session of the connection sees it: that session's entry and open state
  // alone. Every operation above that names that session, and every rule that fails before
  // looking at an entry, answers on it as on the whole table.
  SessionLifecycle of_session(std::uint32_t session_id) const;

  bool operator==(const SessionLifecycle&) const = default;
};

}  // namespace lorq
