/*
 * Checks an inbound packet against the message table and decodes its record. check_framing looks
 * only at the header and the part sizes, and returns the table row that check_declared_length
 * later needs for its error text. decode_message_record gives the record together with the body
 * length it declares, which the length, trace and record rule checks then work on. Failures come
 * back as values, and nothing here keeps state between calls.
 */
#include "lorq-runtime/inbound_decode.h"

#include <string>
#include <string_view>
#include <type_traits>

#include "lorq-runtime/frame_rules.h"

namespace lorq {

namespace {

std::string_view role_name(PeerRole role) { return role == PeerRole::Client ? "client" : "server"; }

// `piece` completes the sentence, as in "client received " followed by the table's text.
RuntimeError role_received(PeerRole role, std::string_view piece) {
  std::string text(role_name(role));
  text += " received ";
  text += piece;
  return RuntimeError::unexpected_message(std::move(text));
}

// What a role reports for a type it does not receive on a session.
std::string_view unexpected_type_text(PeerRole role) {
  return role == PeerRole::Client ? "client expected a runtime result or control event"
                                  : "server expected a submit, control, object, cache, or close event";
}

// With an own session of 7, Own accepts 7, OwnOrZero accepts 7 and 0, and Any accepts every id.
// NotReceived falls through to false.
bool in_scope(SessionScope scope, std::uint32_t own, std::uint32_t session_id) {
  switch (scope) {
    case SessionScope::Own: return session_id == own;
    case SessionScope::OwnOrZero: return session_id == own || session_id == 0;
    case SessionScope::Any: return true;
    case SessionScope::NotReceived: break;
  }
  return false;
}

}  // namespace

RuntimeResult<DecodedRecord> decode_message_record(std::uint8_t code, Bytes metadata) {
  // Stays the result when no branch below assigns one, as for a record type RuntimeMessage does
  // not hold.
  RuntimeResult<DecodedRecord> out = unexpected(RuntimeError::protocol(ProtocolError::unknown_message_type(code)));
  with_message_row(code, [&](const auto& row) {
    using Codec = typename std::remove_cvref_t<decltype(row)>::Codec;
    // NoRecord has to be tested first, since the next condition names Codec::Record. Its nullopt
    // means that no length is declared, so check_declared_length accepts any body size.
    if constexpr (std::is_same_v<Codec, NoRecord>) {
      out = DecodedRecord{RuntimeMessage::Empty{}, std::nullopt};
    } else if constexpr (RuntimeMessage::holds<typename Codec::Record>) {
      auto record = lift(codec::decode_fixed<Codec>(metadata));
      if (!record) {
        out = unexpected(std::move(record).error());
        return;
      }
      out = DecodedRecord{RuntimeMessage(*record), declared_variable_length(*record)};
    }
  });
  return out;
}

ProtocolStatus check_record_rules(MessageType type, const RuntimeMessage& message) {
  // The default is success. It remains so when the row has no rules or when the message holds
  // another record type than the row's, so `type` must be the one the message was decoded for.
  ProtocolStatus out;
  with_message_row(static_cast<std::uint8_t>(type), [&](const auto& row) {
    using Record = typename std::remove_cvref_t<decltype(row)>::Record;
    if constexpr (RuntimeMessage::holds<Record>) {
      const Record* record = message.get<Record>();
      if (row.rules && record) out = row.rules(type, *record);
    }
  });
  return out;
}

namespace inbound {

RuntimeResult<const MessageRow*> check_framing(PeerRole role, std::uint32_t own_session, const Packet& packet) {
  const MessageRow* row = find_message_row(packet.header.message_type);
  // The null test must come first; everything after this line relies on `row`.
  if (!row || row->scope_at(role) == SessionScope::NotReceived)
    return unexpected(RuntimeError::unexpected_message(std::string(unexpected_type_text(role))));
  // Scope is tested before shape, so a malformed packet for another session is reported as
  // belonging to another session.
  if (!in_scope(row->scope_at(role), own_session, packet.header.session_id))
    return unexpected(role_received(role, row->texts.another_session));
  // Both the lengths the header claims and the arrays themselves must be empty. Unlike the other
  // failures here, this one is a protocol error.
  if (row->header_only_rule) {
    if (packet.header.meta_len != 0 || packet.header.body_len != 0 || !packet.metadata.empty() ||
        !packet.body.empty())
      return unexpected(RuntimeError::protocol(ProtocolError::invalid_combination(row->malformed_at(role))));
    return row;
  }
  // A type without a malformed text (SESSION_CLOSE) is read with its fixed decoder alone.
  if (row->malformed_at(role).empty()) return row;
  // The metadata must match the record size exactly: for a 24-byte record, 23 and 25 both fail. A
  // body on a type that has one passes here, whatever its size.
  if (packet.metadata.size() != row->record_size || (row->shape == BodyShape::None && !packet.body.empty()))
    return unexpected(role_received(role, row->malformed_at(role)));
  return row;
}

RuntimeStatus check_header_trace(PeerRole role, const PacketHeader& header, const RuntimeMessage& message) {
  const TraceContext* trace = message.get<TraceContext>();
  // A zero header trace id counts as not given: header 0 with record 9 passes, header 5 with
  // record 9 fails.
  if (!trace || header.trace_id == 0 || header.trace_id == trace->trace_id) return {};
  std::string text(role_name(role));
  text += " TRACE_CONTEXT header trace id does not match metadata";
  return unexpected(RuntimeError::unexpected_message(std::move(text)));
}

RuntimeStatus check_declared_length(PeerRole role, const MessageRow& row, const DecodedRecord& record,
                                    std::size_t body_bytes) {
  // A declared length of 0 is not the same as none: it requires an empty body.
  if (!record.declared || *record.declared == body_bytes) return {};
  return unexpected(role_received(role, row.mismatch_at(role)));
}

}  // namespace inbound

}  // namespace lorq
