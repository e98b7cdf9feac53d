/*
 * Converts packet headers to and from their 40-byte little-endian form and splits a complete
 * packet into header, metadata and body. Decoding a packet first validates the header, then
 * computes the total length and compares it with the input, and only then takes the slices. Names
 * and record sizes for message types come from a lookup in the message table.
 */
#include "lorq-core/header.h"

#include <cstring>

#include "lorq-core/message_table.h"

namespace lorq {

namespace {

// Four characters without a terminating zero, so sizeof gives the exact length to compare and
// copy.
constexpr std::uint8_t magic[4] = {'L', 'O', 'R', 'Q'};

}  // namespace

// The result may be a valid code without an enumerator, such as 3, so a switch over MessageType
// needs a default path.
ProtocolResult<MessageType> message_type_from_byte(std::uint8_t code) {
  if (!is_valid_message_type(code)) return unexpected(ProtocolError::unknown_message_type(code));
  return static_cast<MessageType>(code);
}

std::string_view message_type_name(MessageType type) {
  const MessageRow* row = find_message_row(type);
  return row ? row->name : std::string_view{};
}

// An empty optional means there is no table row, which differs from a known record size of 0.
std::optional<std::size_t> message_record_size(MessageType type) {
  const MessageRow* row = find_message_row(type);
  if (!row) return std::nullopt;
  return row->record_size;
}

PacketHeader PacketHeader::make(MessageType type, std::uint32_t session_id, std::uint32_t frame_id) {
  PacketHeader header;
  header.message_type = static_cast<std::uint8_t>(type);
  header.session_id = session_id;
  header.frame_id = frame_id;
  return header;
}

ProtocolResult<PacketHeader> PacketHeader::decode(Bytes input) {
  if (input.size() < packet_header_size)
    return unexpected(ProtocolError::source_too_short(packet_header_size, input.size()));
  const std::uint8_t* p = input.data();
  if (std::memcmp(p, magic, sizeof magic) != 0) return unexpected(ProtocolError::invalid_magic());
  PacketHeader h;
  h.version = p[4];
  h.wire_format = p[5];
  h.message_type = p[6];
  h.header_length = p[7];
  h.flags = load_le<std::uint32_t>(p + 8);
  if (h.version != protocol_version) return unexpected(ProtocolError::unsupported_version(h.version));
  if (h.wire_format != 0) return unexpected(ProtocolError::unsupported_wire_format(h.wire_format));
  if (h.header_length != packet_header_size)
    return unexpected(ProtocolError::invalid_header_length(h.header_length));
  // The mask is 63, all six low bits, so a plain comparison finds any higher bit: 64 is the first
  // value rejected.
  if (h.flags > header_flags_mask)
    return unexpected(ProtocolError::reserved_bits(h.flags, header_flags_mask));
  if (!is_valid_message_type(h.message_type))
    return unexpected(ProtocolError::unknown_message_type(h.message_type));
  h.meta_len = load_le<std::uint32_t>(p + 12);
  h.body_len = load_le<std::uint32_t>(p + 16);
  h.session_id = load_le<std::uint32_t>(p + 20);
  h.frame_id = load_le<std::uint32_t>(p + 24);
  h.header_aux = load_le<std::uint32_t>(p + 28);
  h.trace_id = load_le<std::uint64_t>(p + 32);
  return h;
}

// The slices point into `input`, which must outlive the returned packet.
ProtocolResult<DecodedPacket> PacketHeader::decode_packet(Bytes input) {
  LORQ_TRY_ASSIGN(auto header, decode(input));
  LORQ_TRY_ASSIGN(auto total, header.total_length());
  // Equality rejects both truncated input and trailing bytes. With meta_len 10 and body_len 20,
  // the input must be exactly 70 bytes, which also keeps the slices below in range.
  if (total != input.size())
    return unexpected(ProtocolError::packet_length_mismatch(total, input.size()));
  return DecodedPacket{header, input.subspan(packet_header_size, header.meta_len),
                       input.subspan(packet_header_size + header.meta_len)};
}

ProtocolResult<std::uint64_t> PacketHeader::total_length() const {
  // Widening before the addition keeps the carry, so the overflow test sees the true sum.
  const std::uint64_t sum = std::uint64_t{meta_len} + body_len;
  if (sum > UINT32_MAX) return unexpected(ProtocolError::length_overflow());
  return packet_header_size + sum;
}

// Only header_length and flags are checked. The caller supplies a valid version, wire format and
// message type, and the final lengths.
ProtocolResult<std::array<std::uint8_t, packet_header_size>> PacketHeader::encode() const {
  if (header_length != packet_header_size)
    return unexpected(ProtocolError::invalid_header_length(header_length));
  if (flags > header_flags_mask) return unexpected(ProtocolError::reserved_bits(flags, header_flags_mask));
  std::array<std::uint8_t, packet_header_size> out{};
  std::memcpy(out.data(), magic, sizeof magic);
  out[4] = version;
  out[5] = wire_format;
  out[6] = message_type;
  out[7] = static_cast<std::uint8_t>(packet_header_size);
  store_le(out.data() + 8, flags);
  store_le(out.data() + 12, meta_len);
  store_le(out.data() + 16, body_len);
  store_le(out.data() + 20, session_id);
  store_le(out.data() + 24, frame_id);
  store_le(out.data() + 28, header_aux);
  store_le(out.data() + 32, trace_id);
  return out;
}

}  // namespace lorq
