// The framer both roles share: one packet read against its row of the message table, decoded
// once into the message variant, then handed to the role's effects.
//
// The order of the checks is the same for every type: the type is one the role receives, the
// header's session id is in the type's scope, the metadata is exactly the record (and the body
// empty for types without a variable part), the record decodes, the record's own rules hold,
// the role's checks that come before the variable part, the TRACE_CONTEXT header trace id, the
// variable part's declared length, and last the role's effects.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "lorq-core/message_table.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/runtime_error.h"

namespace lorq {

// A record decoded from a packet's metadata, and the length of the variable part it declares
// (nothing for records that declare none).
struct DecodedRecord {
  RuntimeMessage message;
  std::optional<std::uint64_t> declared;
};

// Decodes `metadata` with the fixed decoder of the type's codec (Empty for header-only types).
// A code whose record the message variant does not hold is UnknownMessageType.
RuntimeResult<DecodedRecord> decode_message_record(std::uint8_t code, Bytes metadata);

// The record rules that hold in either role, for the record's type.
ProtocolStatus check_record_rules(MessageType type, const RuntimeMessage& message);

namespace inbound {

// The checks before the record is decoded: the role receives the type, the session scope, the
// metadata size and the empty body.
RuntimeResult<const MessageRow*> check_framing(PeerRole role, std::uint32_t own_session, const Packet& packet);
// The header trace id of a TRACE_CONTEXT must be 0 or the record's.
RuntimeStatus check_header_trace(PeerRole role, const PacketHeader& header, const RuntimeMessage& message);
// The body must be exactly the length the record declares.
RuntimeStatus check_declared_length(PeerRole role, const MessageRow& row, const DecodedRecord& record,
                                    std::size_t body_bytes);

}  // namespace inbound

// A role's effects take the records they act on; every other record passes. A role's class
// derives from this and says `using InboundEffects::check; using InboundEffects::apply;`.
struct InboundEffects {
  // Checks that come before the variable part's length.
  template <class Record>
  RuntimeStatus check(const Record&) {
    return {};
  }
  template <class Record>
  RuntimeStatus apply(const Record&) {
    return {};
  }
};

// Reads one packet for `role` on session `own_session` and runs `effects` over its record. The
// packet's body moves into the result once every check has passed, so effects may read the
// packet until then.
template <class Effects>
RuntimeResult<InboundMessage> decode_inbound(PeerRole role, std::uint32_t own_session, Packet& packet,
                                             Effects& effects) {
  LORQ_TRY_ASSIGN(const MessageRow* row, inbound::check_framing(role, own_session, packet));
  LORQ_TRY_ASSIGN(DecodedRecord record, decode_message_record(packet.header.message_type, packet.metadata));
  LORQ_TRY(lift(check_record_rules(row->type, record.message)));
  LORQ_TRY(std::visit([&](const auto& r) { return effects.check(r); }, record.message.value()));
  LORQ_TRY(inbound::check_header_trace(role, packet.header, record.message));
  LORQ_TRY(inbound::check_declared_length(role, *row, record, packet.body.size()));
  LORQ_TRY(std::visit([&](const auto& r) { return effects.apply(r); }, record.message.value()));
  ByteVector variable = row->shape == BodyShape::None ? ByteVector{} : std::move(packet.body);
  return InboundMessage{packet.header, std::move(record.message), std::move(variable)};
}

}  // namespace lorq
