// The 40-byte packet header and the message type codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lorq-core/bytes.h"
#include "lorq-core/protocol_error.h"

namespace lorq {

enum class MessageType : std::uint8_t {
  ClientHello = 1,
  ServerHelloAck = 2,
  SessionOpen = 7,
  SessionOpenAck = 8,
  SessionClose = 9,
  SessionCloseAck = 10,
  FrameSubmit = 16,
  FrameCancel = 17,
  ResultPush = 18,
  ResultDrop = 19,
  CachePut = 20,
  CacheAck = 21,
  CacheInvalidate = 22,
  FlowUpdate = 23,
  ResultHint = 24,
  TransportProbe = 25,
  TransportProbeAck = 26,
  Cancel = 48,
  Abort = 49,
  PriorityUpdate = 50,
  Deadline = 51,
  ExpireAt = 52,
  Supersede = 53,
  BudgetUpdate = 54,
  Progress = 55,
  PartialResult = 56,
  Backpressure = 57,
  CreditUpdate = 58,
  CapabilityNegotiation = 59,
  DegradeProfile = 60,
  RouteHint = 61,
  ExecutionHint = 62,
  TraceContext = 63,
  ResultDropReason = 64,
  ObjectDeclare = 65,
  ObjectRef = 66,
  ObjectRelease = 67,
  ObjectPatch = 68,
  ObjectDelta = 69,
  CacheReference = 70,
  CacheMiss = 71,
  ErrorRecoverable = 72,
  RetryAfter = 73,
};

// True for 1-10, 16-28, 32, 33 and 48-73.
constexpr bool is_valid_message_type(std::uint8_t code) {
  return (code >= 1 && code <= 10) || (code >= 16 && code <= 28) || code == 32 || code == 33 ||
         (code >= 48 && code <= 73);
}

// MessageType::from_byte: the code as a MessageType, or UnknownMessageType.
ProtocolResult<MessageType> message_type_from_byte(std::uint8_t code);

// The name the protocol texts print ("CLIENT_HELLO", ...); empty for the valid codes that
// have no name (3-6, 27, 28, 32, 33).
std::string_view message_type_name(MessageType type);

// The size of the message's fixed record; 0 for FRAME_CANCEL and RESULT_DROP, nothing for
// the codes without a record.
std::optional<std::size_t> message_record_size(MessageType type);

inline constexpr std::size_t packet_header_size = 40;
inline constexpr std::uint8_t protocol_version = 1;
inline constexpr std::uint32_t header_flags_mask = 63;

struct PacketHeader;

// A whole packet held in one byte string: its header and the two slices that borrow it.
struct DecodedPacket;

struct PacketHeader {
  std::uint64_t trace_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t meta_len = 0;
  std::uint32_t body_len = 0;
  std::uint32_t session_id = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t header_aux = 0;
  std::uint8_t version = protocol_version;
  std::uint8_t wire_format = 0;
  std::uint8_t header_length = packet_header_size;
  std::uint8_t message_type = 0;

  // A header for an outgoing packet of `type`; lengths are filled in when the packet is built.
  static PacketHeader make(MessageType type, std::uint32_t session_id = 0, std::uint32_t frame_id = 0);

  // Validates and decodes the first 40 bytes; later bytes and the declared lengths are ignored.
  static ProtocolResult<PacketHeader> decode(Bytes input);
  // Decodes one whole packet: the header, then the total-length rule.
  static ProtocolResult<DecodedPacket> decode_packet(Bytes input);

  // 40 + meta_len + body_len, or LengthOverflow when the two lengths overflow 32 bits.
  ProtocolResult<std::uint64_t> total_length() const;
  ProtocolResult<std::array<std::uint8_t, packet_header_size>> encode() const;

  bool operator==(const PacketHeader&) const = default;
};

struct DecodedPacket {
  PacketHeader header;
  Bytes metadata;
  Bytes body;
};

}  // namespace lorq
