/*
 * Applies session messages to a map of entries and tests flow updates against it. An open
 * acknowledgement creates an entry and records its opening state in a second map under the same
 * session id. A close moves the entry to Closing, and a close acknowledgement sets the state it
 * reports, or the recorded one on refusal. Closes and session or operation flow updates therefore
 * need the open acknowledgement applied first.
 */
#include "lorq-core/lifecycle.h"

namespace lorq {

namespace {

bool is_open(SessionState state) { return state == SessionState::Open || state == SessionState::OpenResumed; }

}  // namespace

ProtocolStatus SessionLifecycle::on_session_open_ack(const SessionOpenAck& ack) {
  if (closed) return unexpected(ProtocolError::connection_not_open());
  const std::uint8_t status = ack.session_status;
  // Inside this branch the only values up to 3 are 1 and 2, the rejections.
  if (status != session_status_opened && status != session_status_resumed) {
    // A record that did not come through the decoder may hold any status byte.
    if (status > 3) return unexpected(ProtocolError::unknown_enum_value("session_status", status));
    if (ack.session_id != 0) return invalid_combination("rejected SESSION_OPEN_ACK must not install a session_id");
    return {};
  }
  if (ack.session_id == 0) return invalid_combination("successful SESSION_OPEN_ACK requires a non-zero session_id");
  // Closed sessions keep their entry, so a session id cannot be used again in the same table.
  if (sessions.contains(ack.session_id)) return unexpected(ProtocolError::session_exists(ack.session_id));

  const SessionState open_state = status == session_status_opened ? SessionState::Open : SessionState::OpenResumed;
  // Kept apart from the entry because a close overwrites the entry's own state, and
  // on_session_close_ack needs the original after a refusal.
  open_states[ack.session_id] = open_state;
  SessionEntry entry;
  entry.close_value = 0;
  entry.session_id = ack.session_id;
  entry.schema_id = ack.schema_id;
  entry.schema_version = ack.schema_version;
  entry.open_ack_param0 = ack.open_ack_param0;
  entry.code = ack.session_error_code;
  entry.profile = ack.profile;
  entry.max_in_flight = ack.max_in_flight;
  entry.state = open_state;
  entry.session_priority_class = ack.session_priority_class;
  sessions[ack.session_id] = entry;
  return {};
}

ProtocolStatus SessionLifecycle::on_session_close(const PacketHeader& header, const SessionClose& close) {
  if (closed) return unexpected(ProtocolError::connection_not_open());
  if (header.message_type != static_cast<std::uint8_t>(MessageType::SessionClose))
    return invalid_combination("SESSION_CLOSE lifecycle transition requires a SESSION_CLOSE header");
  if (header.session_id == 0) return invalid_combination("SESSION_CLOSE requires header.session_id!=0");
  auto found = sessions.find(header.session_id);
  if (found == sessions.end()) return unexpected(ProtocolError::session_unknown(header.session_id));
  SessionEntry& entry = found->second;
  // A second close during Closing or Draining fails here, so it cannot overwrite the recorded
  // value and code.
  if (!is_open(entry.state)) return unexpected(ProtocolError::session_not_open(header.session_id));
  entry.state = SessionState::Closing;
  entry.close_value = close.close_value;
  entry.code = close.close_code;
  return {};
}

ProtocolStatus SessionLifecycle::on_session_close_ack(const PacketHeader& header, const SessionCloseAck& ack) {
  if (closed) return unexpected(ProtocolError::connection_not_open());
  if (header.message_type != static_cast<std::uint8_t>(MessageType::SessionCloseAck))
    return invalid_combination("SESSION_CLOSE_ACK lifecycle transition requires a SESSION_CLOSE_ACK header");
  if (header.session_id == 0) return invalid_combination("SESSION_CLOSE_ACK requires header.session_id!=0");
  auto found = sessions.find(header.session_id);
  if (found == sessions.end()) return unexpected(ProtocolError::session_unknown(header.session_id));
  SessionEntry& entry = found->second;
  // Only Closed is final. An acknowledgement is taken in any other state, even Open with no close
  // before it, and may move Draining back to Closing.
  if (entry.state == SessionState::Closed) return unexpected(ProtocolError::session_not_open(header.session_id));

  SessionState next;
  switch (ack.close_status) {
    case close_status_closing: next = SessionState::Closing; break;
    case close_status_draining: next = SessionState::Draining; break;
    case close_status_closed: next = SessionState::Closed; break;
    case close_status_refused: {
      // A session opened with status 3 was saved as OpenResumed; after a close and a refusal it
      // goes from Closing back to OpenResumed and can be closed again.
      auto saved = open_states.find(header.session_id);
      if (saved == open_states.end()) return unexpected(ProtocolError::session_unknown(header.session_id));
      next = saved->second;
      break;
    }
    default:
      // A record that did not come through the decoder may hold any status byte.
      return unexpected(ProtocolError::unknown_enum_value("close_status", ack.close_status));
  }
  // Reached only with a known status, so an error in the switch leaves the entry untouched. A
  // refusal stores its value and code as well.
  entry.state = next;
  entry.close_value = ack.close_value;
  entry.code = ack.close_code;
  return {};
}

// The table is consulted last, so an update with a bad field combination for an unknown session
// reports the combination, not the session.
ProtocolStatus SessionLifecycle::check_flow_update_route(const PacketHeader& header, const FlowUpdate& u) const {
  if (closed) return unexpected(ProtocolError::connection_not_open());
  if (header.message_type != static_cast<std::uint8_t>(MessageType::FlowUpdate))
    return invalid_combination("FLOW_UPDATE routing validation requires a FLOW_UPDATE header");

  switch (u.scope_kind) {
    case flow_scope_connection:
      if (header.session_id != 0 || u.session_scope_value != 0 || u.operation_scope_value != 0 ||
          u.operation_id != 0)
        return invalid_combination(
            "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared");
      break;
    case flow_scope_session:
      if (header.session_id == 0 || u.connection_scope_value != 0 || u.operation_scope_value != 0 ||
          u.operation_id != 0)
        return invalid_combination(
            "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields cleared");
      break;
    case flow_scope_operation:
      // Unlike the two scopes above, this one does not require the other scopes' values to be
      // zero.
      if (header.session_id == 0 || u.operation_id == 0)
        return invalid_combination("operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0");
      break;
    default:
      // Out of range only in a record that did not come through the decoder.
      return unexpected(ProtocolError::unknown_enum_value("scope_kind", u.scope_kind));
  }

  // The rule runs one way: a delay of 250 without the flag fails, while the flag with a delay of 0
  // passes.
  if (u.retry_after_ms != 0 && (u.flow_flags & flow_update_flag_retry_after_valid) == 0)
    return invalid_combination("FLOW_UPDATE retry_after_ms requires retry_after_valid flag");

  if (u.scope_kind != flow_scope_connection) {
    auto found = sessions.find(header.session_id);
    // Closing and Draining sessions still accept flow updates; a Closed one is reported as unknown
    // although its entry remains.
    if (found == sessions.end() || found->second.state == SessionState::Closed)
      return unexpected(ProtocolError::session_unknown(header.session_id));
  }
  return {};
}

// The result holds copies, so changes to it do not reach this table. For an id without an entry
// both maps stay empty, and lookups in the result report the session as unknown.
SessionLifecycle SessionLifecycle::of_session(std::uint32_t session_id) const {
  SessionLifecycle view;
  view.closed = closed;
  if (auto entry = sessions.find(session_id); entry != sessions.end()) view.sessions.insert(*entry);
  if (auto state = open_states.find(session_id); state != open_states.end()) view.open_states.insert(*state);
  return view;
}

}  // namespace lorq
