// CLIENT_HELLO and SERVER_HELLO_ACK, and the check of an acknowledgement against its hello.
#pragma once

#include <cstdint>

#include "lorq-core/codec.h"

namespace lorq {

// The members stand in wire order, but the codec places each one by an explicit offset, so moving
// a member changes aggregate initialisation and not the encoding.
struct ClientHello {
  std::uint8_t min_version = 0;
  std::uint8_t max_version = 0;
  std::uint16_t supported_wire_format_bitmap = 0;
  std::uint32_t supported_profile_bitmap = 0;
  std::uint32_t supported_payload_kind_bitmap = 0;
  std::uint32_t supported_codec_bitmap = 0;
  std::uint32_t supported_compression_bitmap = 0;
  std::uint32_t supported_dtype_bitmap = 0;
  std::uint32_t supported_layout_bitmap = 0;
  std::uint16_t supported_cache_digest_bitmap = 0;
  std::uint16_t supported_cache_object_bitmap = 0;
  std::uint16_t hello_param0 = 0;
  std::uint16_t hello_param1 = 0;
  std::uint32_t hello_param2 = 0;
  std::uint32_t hello_param3 = 0;
  std::uint16_t hello_param4 = 0;
  std::uint16_t hello_param5 = 0;
  std::uint16_t hello_param6 = 0;
  std::uint16_t hello_param7 = 0;
  std::uint32_t hello_param8 = 0;
  std::uint32_t hello_param9 = 0;
  std::uint32_t hello_param10 = 0;

  bool operator==(const ClientHello&) const = default;
};

struct ServerHelloAck {
  std::uint8_t selected_version = 0;
  std::uint8_t selected_wire_format = 0;
  std::uint8_t ack_param0 = 0;
  // Kept as a member so that the decode checks can test the byte that arrived; equality compares
  // it too.
  std::uint8_t reserved0 = 0;
  std::uint32_t ack_param1 = 0;
  std::uint32_t accepted_profile_bitmap = 0;
  std::uint32_t accepted_payload_kind_bitmap = 0;
  std::uint32_t accepted_codec_bitmap = 0;
  std::uint32_t accepted_compression_bitmap = 0;
  std::uint32_t accepted_dtype_bitmap = 0;
  std::uint32_t accepted_layout_bitmap = 0;
  // This bitmap and cache_object_bitmap are 32 bits wide here but 16 in the hello, so bits 16 to
  // 31 have no counterpart there.
  std::uint32_t cache_digest_bitmap = 0;
  std::uint32_t cache_object_bitmap = 0;
  std::uint32_t hello_limit_u64 = 0;
  std::uint32_t hello_limit_u32 = 0;
  std::uint16_t hello_param1 = 0;
  std::uint16_t max_in_flight = 0;
  std::uint16_t hello_param4 = 0;
  std::uint16_t hello_param5 = 0;
  std::uint16_t hello_param6 = 0;
  std::uint16_t hello_param7 = 0;
  std::uint32_t max_packet_bytes = 0;
  std::uint32_t resume_window_ms = 0;
  // On the wire this 64-bit field starts at offset 68, which is not a multiple of 8. Common ABIs
  // pad the struct before it, so the record cannot be copied to or from the wire as raw memory.
  std::uint64_t ack_param2 = 0;
  std::uint32_t flags = 0;

  bool operator==(const ServerHelloAck&) const = default;
};

// Judges a hello by itself, without the acknowledgement. The codec below takes its address as a
// rule, so its signature has to stay usable there.
ProtocolStatus validate_client_hello(const ClientHello& hello);

struct ClientHelloCodec {
  using Record = ClientHello;
  using R = ClientHello;
  // The offsets fill the 64 bytes without a gap: the two-byte field at 28 is followed by one at
  // 30, and the four-byte field at 60 ends at 64. Widening a field means moving every offset after
  // it and raising the size.
  static constexpr auto layout = codec::layout<R, 64>(
      codec::field(0, &R::min_version), codec::field(1, &R::max_version),
      codec::field(2, &R::supported_wire_format_bitmap), codec::field(4, &R::supported_profile_bitmap),
      codec::field(8, &R::supported_payload_kind_bitmap), codec::field(12, &R::supported_codec_bitmap),
      codec::field(16, &R::supported_compression_bitmap), codec::field(20, &R::supported_dtype_bitmap),
      codec::field(24, &R::supported_layout_bitmap), codec::field(28, &R::supported_cache_digest_bitmap),
      codec::field(30, &R::supported_cache_object_bitmap), codec::field(32, &R::hello_param0),
      codec::field(34, &R::hello_param1), codec::field(36, &R::hello_param2),
      codec::field(40, &R::hello_param3), codec::field(44, &R::hello_param4),
      codec::field(46, &R::hello_param5), codec::field(48, &R::hello_param6),
      codec::field(50, &R::hello_param7), codec::field(52, &R::hello_param8),
      codec::field(56, &R::hello_param9), codec::field(60, &R::hello_param10));
  static constexpr auto decode_checks = codec::checks(codec::rule(&validate_client_hello));
  // Sharing the list holds an outgoing hello to the same rule as an incoming one.
  static constexpr auto encode_checks = decode_checks;
};

struct ServerHelloAckCodec {
  using Record = ServerHelloAck;
  using R = ServerHelloAck;
  // Gapless as well: the eight-byte field at 68 ends at 76, where the four-byte flags complete the
  // 80 bytes.
  static constexpr auto layout = codec::layout<R, 80>(
      codec::field(0, &R::selected_version), codec::field(1, &R::selected_wire_format),
      codec::field(2, &R::ack_param0), codec::reserved(3, &R::reserved0),
      codec::field(4, &R::ack_param1), codec::field(8, &R::accepted_profile_bitmap),
      codec::field(12, &R::accepted_payload_kind_bitmap), codec::field(16, &R::accepted_codec_bitmap),
      codec::field(20, &R::accepted_compression_bitmap), codec::field(24, &R::accepted_dtype_bitmap),
      codec::field(28, &R::accepted_layout_bitmap), codec::field(32, &R::cache_digest_bitmap),
      codec::field(36, &R::cache_object_bitmap), codec::field(40, &R::hello_limit_u64),
      codec::field(44, &R::hello_limit_u32), codec::field(48, &R::hello_param1),
      codec::field(50, &R::max_in_flight), codec::field(52, &R::hello_param4),
      codec::field(54, &R::hello_param5), codec::field(56, &R::hello_param6),
      codec::field(58, &R::hello_param7), codec::field(60, &R::max_packet_bytes),
      codec::field(64, &R::resume_window_ms), codec::field(68, &R::ack_param2),
      codec::field(76, &R::flags));
  // The check on the reserved byte is listed for decoding only, while the flags mask stands in
  // both lists and has to be changed in both together.
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved0, "server_hello_ack.reserved0"), codec::mask(&R::flags, 1));
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::flags, 1));
};

inline ProtocolResult<ClientHello> decode_client_hello(Bytes input) {
  return codec::decode_fixed<ClientHelloCodec>(input);
}
inline ProtocolResult<codec::Encoded<ClientHelloCodec>> encode_client_hello(const ClientHello& hello) {
  return codec::encode<ClientHelloCodec>(hello);
}
// Success here says nothing about the hello that was sent; that takes check_server_hello_ack
// afterwards.
inline ProtocolResult<ServerHelloAck> decode_server_hello_ack(Bytes input) {
  return codec::decode_fixed<ServerHelloAckCodec>(input);
}
inline ProtocolResult<codec::Encoded<ServerHelloAckCodec>> encode_server_hello_ack(const ServerHelloAck& ack) {
  return codec::encode<ServerHelloAckCodec>(ack);
}

// Needs both records, which the codec's checks cannot have: they are given the acknowledgement
// alone.
ProtocolStatus check_server_hello_ack(const ServerHelloAck& ack, const ClientHello& hello);

}  // namespace lorq
