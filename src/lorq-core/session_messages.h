// SESSION_OPEN, SESSION_OPEN_ACK, SESSION_CLOSE and SESSION_CLOSE_ACK.
#pragma once

#include <cstdint>

#include "lorq-core/codec.h"

namespace lorq {

// Defines the records that open and close a session and maps each to a fixed run of bytes. A codec
// gives every field its byte offset and lists the checks for each direction; the inline functions
// at the end only pick the codec. Decoding is the stricter side: it tests reserved fields and enum
// ranges, while encoding tests at most the flag bits. A sender must therefore keep the other
// fields in range itself. The records hold no session state and do not relate one message to
// another.
inline constexpr std::uint8_t session_open_flag_allow_resume = 1;
inline constexpr std::uint32_t session_open_ack_flag_resume_enabled = 1;

// The session error codes of a refusing SESSION_OPEN_ACK.
inline constexpr std::uint32_t session_error_request_unsupported = 0x10002;
inline constexpr std::uint32_t session_error_schema_unsupported = 0x10003;
inline constexpr std::uint32_t session_error_resume_rejected = 0x10006;
inline constexpr std::uint32_t session_error_capacity_exceeded = 0x10007;

// Has room for a 32-bit and a 64-bit session id. The codec treats them as unrelated fields, so
// agreement between the two is up to the code that fills and reads the record.
struct SessionOpen {
  std::uint32_t requested_session_id = 0;
  std::uint16_t requested_profile = 0;
  std::uint8_t session_priority_class = 0;
  std::uint8_t flags = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint32_t open_param0 = 0;
  std::uint16_t requested_in_flight = 0;
  std::uint16_t reserved0 = 0;
  std::uint32_t open_param1 = 0;
  // Only the length is part of the record: the 48 bytes are filled by the fixed fields, so the
  // token itself has to travel outside them.
  std::uint32_t resume_token_bytes = 0;
  std::uint64_t open_param2 = 0;
  std::uint64_t requested_session_id_u64 = 0;

  bool operator==(const SessionOpen&) const = default;
};

// One record serves for both granting and refusing. The codec does not tie session_status to
// session_error_code, so a reader must not assume that the two were checked against each other.
struct SessionOpenAck {
  std::uint32_t session_id = 0;
  std::uint16_t profile = 0;
  std::uint8_t session_priority_class = 0;
  std::uint8_t session_status = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint16_t default_in_flight = 0;
  std::uint16_t max_in_flight = 0;
  std::uint32_t open_ack_duration_ms = 0;
  std::uint32_t resume_window_ms = 0;
  std::uint32_t resume_token_bytes = 0;
  // A length like resume_token_bytes; neither the token nor the diagnostic has a place in the 56
  // bytes.
  std::uint32_t diagnostic_bytes = 0;
  std::uint64_t session_id_u64 = 0;
  std::uint32_t open_ack_param0 = 0;
  std::uint32_t session_error_code = 0;
  std::uint32_t flags = 0;

  bool operator==(const SessionOpenAck&) const = default;
};

// The defaults pass the decode checks, so a sender needs to set only the fields it cares about.
struct SessionClose {
  std::uint16_t close_reason = 0;
  std::uint8_t in_flight_policy = 0;
  std::uint8_t reserved0 = 0;
  std::uint32_t close_param0 = 0;
  std::uint64_t close_value = 0;
  std::uint32_t close_code = 0;
  std::uint32_t close_param1 = 0;

  bool operator==(const SessionClose&) const = default;
};

// In memory the compiler normally pads before close_value, so the struct is larger than its 16
// wire bytes and must go through the codec, never a raw copy.
struct SessionCloseAck {
  std::uint8_t close_status = 0;
  std::uint8_t reserved0 = 0;
  std::uint16_t reserved1 = 0;
  std::uint64_t close_value = 0;
  std::uint32_t close_code = 0;

  bool operator==(const SessionCloseAck&) const = default;
};

struct SessionOpenCodec {
  using Record = SessionOpen;
  using R = SessionOpen;
  // The offsets are the wire format; the order of the struct's members has no say in it. The
  // fields leave no gaps, and the last starts at 40 and takes 8 bytes, which gives 48.
  static constexpr auto layout = codec::layout<R, 48>(
      codec::field(0, &R::requested_session_id), codec::field(4, &R::requested_profile),
      codec::field(6, &R::session_priority_class), codec::field(7, &R::flags),
      codec::field(8, &R::schema_id), codec::field(12, &R::schema_version),
      codec::field(16, &R::open_param0), codec::field(20, &R::requested_in_flight),
      codec::reserved(22, &R::reserved0), codec::field(24, &R::open_param1),
      codec::field(28, &R::resume_token_bytes), codec::field(32, &R::open_param2),
      codec::field(40, &R::requested_session_id_u64));
  // Mask 15 leaves bits 0 to 3 for flags. The priority class may be 0, 1 or 2.
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved0, "session_open.reserved0"), codec::mask(&R::flags, 15),
                    codec::enum_max(&R::session_priority_class, "session_priority_class", 2));
  // Only the flags are checked here, so the caller must keep session_priority_class at 2 or below
  // and reserved0 at 0, the values that decoding accepts.
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::flags, 15));
};

struct SessionOpenAckCodec {
  using Record = SessionOpenAck;
  using R = SessionOpenAck;
  // session_id_u64 sits at 36, which is not a multiple of 8, and ends at 44 where the next field
  // begins. Moving it to an aligned offset would shift every later field and break the 56-byte
  // format.
  static constexpr auto layout = codec::layout<R, 56>(
      codec::field(0, &R::session_id), codec::field(4, &R::profile),
      codec::field(6, &R::session_priority_class), codec::field(7, &R::session_status),
      codec::field(8, &R::schema_id), codec::field(12, &R::schema_version),
      codec::field(16, &R::default_in_flight), codec::field(18, &R::max_in_flight),
      codec::field(20, &R::open_ack_duration_ms), codec::field(24, &R::resume_window_ms),
      codec::field(28, &R::resume_token_bytes), codec::field(32, &R::diagnostic_bytes),
      codec::field(36, &R::session_id_u64), codec::field(44, &R::open_ack_param0),
      codec::field(48, &R::session_error_code), codec::field(52, &R::flags));
  // Mask 31 allows bits 0 to 4, one more than SESSION_OPEN does. The status may be 0 to 3;
  // session_error_code has no range check, so a reader must cope with codes it does not know.
  static constexpr auto decode_checks =
      codec::checks(codec::mask(&R::flags, 31),
                    codec::enum_max(&R::session_priority_class, "session_priority_class", 2),
                    codec::enum_max(&R::session_status, "session_status", 3));
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::flags, 31));
};

struct SessionCloseCodec {
  using Record = SessionClose;
  using R = SessionClose;
  // The single reserved byte at 3 fills the space before close_param0 at 4, and the last field
  // ends at 20 + 4 = 24.
  static constexpr auto layout = codec::layout<R, 24>(
      codec::field(0, &R::close_reason), codec::field(2, &R::in_flight_policy),
      codec::reserved(3, &R::reserved0), codec::field(4, &R::close_param0),
      codec::field(8, &R::close_value), codec::field(16, &R::close_code),
      codec::field(20, &R::close_param1));
  // close_reason may be 0 to 5 and in_flight_policy 0 or 1. close_code and the remaining fields
  // may hold any value.
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved0, "session_close.reserved0"),
                    codec::enum_max(&R::close_reason, "close_reason", 5),
                    codec::enum_max(&R::in_flight_policy, "in_flight_policy", 1));
  // No field is tested on the way out, so a close_reason of 6 is not reported here, though
  // decoding would refuse it.
  static constexpr auto encode_checks = codec::checks();
};

struct SessionCloseAckCodec {
  using Record = SessionCloseAck;
  using R = SessionCloseAck;
  // Three reserved bytes follow the status, in two fields that are checked separately so that the
  // error can name the right one. close_value starts at 4 and ends at 12, and close_code brings
  // the total to 16.
  static constexpr auto layout = codec::layout<R, 16>(
      codec::field(0, &R::close_status), codec::reserved(1, &R::reserved0),
      codec::reserved(2, &R::reserved1), codec::field(4, &R::close_value),
      codec::field(12, &R::close_code));
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved0, "session_close_ack.reserved0"),
                    codec::zero(&R::reserved1, "session_close_ack.reserved1"),
                    codec::enum_max(&R::close_status, "close_status", 3));
  static constexpr auto encode_checks = codec::checks();
};

// Hands back either a whole record that passed the decode checks or the error; a caller never sees
// a half-filled record.
inline ProtocolResult<SessionOpen> decode_session_open(Bytes input) {
  return codec::decode_fixed<SessionOpenCodec>(input);
}
// Returns the encoded bytes by value, so the caller needs no buffer. It still gives a result,
// because the flag check can fail.
inline ProtocolResult<codec::Encoded<SessionOpenCodec>> encode_session_open(const SessionOpen& r) {
  return codec::encode<SessionOpenCodec>(r);
}
// Writes into the caller's own buffer instead, which must have room for the 48 bytes of the
// layout.
inline ProtocolStatus encode_session_open_into(const SessionOpen& r, MutBytes destination) {
  return codec::encode_into<SessionOpenCodec>(r, destination);
}
inline ProtocolResult<SessionOpenAck> decode_session_open_ack(Bytes input) {
  return codec::decode_fixed<SessionOpenAckCodec>(input);
}
inline ProtocolResult<codec::Encoded<SessionOpenAckCodec>> encode_session_open_ack(const SessionOpenAck& r) {
  return codec::encode<SessionOpenAckCodec>(r);
}
inline ProtocolResult<SessionClose> decode_session_close(Bytes input) {
  return codec::decode_fixed<SessionCloseCodec>(input);
}
inline ProtocolResult<codec::Encoded<SessionCloseCodec>> encode_session_close(const SessionClose& r) {
  return codec::encode<SessionCloseCodec>(r);
}
inline ProtocolResult<SessionCloseAck> decode_session_close_ack(Bytes input) {
  return codec::decode_fixed<SessionCloseAckCodec>(input);
}
inline ProtocolResult<codec::Encoded<SessionCloseAckCodec>> encode_session_close_ack(const SessionCloseAck& r) {
  return codec::encode<SessionCloseAckCodec>(r);
}

}  // namespace lorq
