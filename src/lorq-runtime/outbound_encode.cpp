/*
 * Checks frames and records against the message table before they are sent, without needing a
 * session. A whole frame is divided first and then held to its record's rules, while a record
 * given apart is checked first and then encoded with its variable part.
 */
#include "lorq-runtime/outbound_encode.h"

#include <string>

#include "lorq-runtime/inbound_decode.h"

namespace lorq {

RuntimeResult<RuntimeFrame> check_outbound_frame(std::uint8_t message_type, Bytes frame) {
  LORQ_TRY_ASSIGN(RuntimeFrame divided, divide_runtime_frame(message_type, frame));
  LORQ_TRY(lift(check_record_rules(divided.type, divided.record)));
  return divided;
}

ProtocolResult<ByteVector> encode_outbound_record(MessageType type, const RuntimeMessage& record, Bytes variable) {
  LORQ_TRY(check_record_rules(type, record));
  // Starts as the failure, so a type without a row, one excluded below, or a record of another
  // type than the row's keeps this error.
  ProtocolResult<ByteVector> out = unexpected(ProtocolError::unknown_message_type(static_cast<std::uint8_t>(type)));
  with_message_row(static_cast<std::uint8_t>(type), [&](const auto& row) {
    using Codec = typename std::remove_cvref_t<decltype(row)>::Codec;
    using Record = typename std::remove_cvref_t<decltype(row)>::Record;
    if constexpr (RuntimeMessage::holds<Record> && codec::VariableCodec<Codec> &&
                  !std::is_same_v<Record, ObjectDelta>) {
      if (const Record* typed = record.get<Record>()) out = codec::encode_with<Codec>(*typed, variable);
    }
  });
  return out;
}

namespace outbound {

RuntimeResult<const MessageRow*> check_direction(PeerRole role, std::uint8_t message_type) {
  const MessageRow* row = find_message_row(message_type);
  // A type missing from the table and one this role does not send give the same error.
  if (!row || !row->sent_by(role)) {
    std::string text = role == PeerRole::Client ? "client" : "server";
    text += " runtime frame direction is unsupported";
    return unexpected(RuntimeError::unexpected_message(std::move(text)));
  }
  return row;
}

}  // namespace outbound

}  // namespace lorq
