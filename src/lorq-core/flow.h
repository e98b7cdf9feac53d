// FLOW_UPDATE, RESULT_HINT, TRANSPORT_PROBE and TRANSPORT_PROBE_ACK, and the two session
// migration records that travel without a message type of their own.
#pragma once

#include <cstdint>

#include "lorq-core/codec.h"

namespace lorq {

// These three values fill the range 0 to 2 that FlowUpdateCodec accepts for scope_kind. A new
// scope also needs that bound raised.
inline constexpr std::uint8_t flow_scope_connection = 0;
inline constexpr std::uint8_t flow_scope_session = 1;
inline constexpr std::uint8_t flow_scope_operation = 2;
// This is bit 1 of flow_flags, inside the mask of 15 used by both directions of the codec.
inline constexpr std::uint32_t flow_update_flag_retry_after_valid = 2;

// The order and padding of these members don't define the wire format; the offsets in
// FlowUpdateCodec do. Equality compares the reserved fields too.
struct FlowUpdate {
  std::uint8_t scope_kind = 0;
  std::uint8_t update_reason = 0;
  std::uint8_t backpressure_level = 0;
  std::uint8_t reserved0 = 0;
  std::uint16_t connection_scope_value = 0;
  std::uint16_t session_scope_value = 0;
  std::uint16_t operation_scope_value = 0;
  std::uint16_t reserved1 = 0;
  // Sits at wire offset 12, which is not a multiple of 8. Where 64-bit integers are 8-byte aligned
  // the compiler pads before it, so the struct can't be copied to or from the wire as a block.
  std::uint64_t operation_id = 0;
  std::uint32_t retry_after_ms = 0;
  std::uint32_t flow_param0 = 0;
  std::uint32_t flow_flags = 0;

  bool operator==(const FlowUpdate&) const = default;
};

// Four 32-bit fields fill the 16-byte record exactly. The first three have upper bounds on
// decoding, while result_hint_param0 has none.
struct ResultHint {
  std::uint32_t result_hint_budget_policy = 0;
  std::uint32_t result_hint_congestion_state = 0;
  std::uint32_t result_hint_reason = 0;
  std::uint32_t result_hint_param0 = 0;

  bool operator==(const ResultHint&) const = default;
};

struct TransportProbe {
  std::uint32_t probe_id = 0;
  std::uint32_t probe_payload_bytes = 0;
  std::uint64_t sent_unix_us = 0;

  bool operator==(const TransportProbe&) const = default;
};

// Has the same 16-byte size as TransportProbe and also begins with probe_id. The other 32-bit slot
// is reserved, which keeps the timestamp at offset 8.
struct TransportProbeAck {
  std::uint32_t probe_id = 0;
  std::uint32_t reserved0 = 0;
  std::uint64_t received_unix_us = 0;

  bool operator==(const TransportProbeAck&) const = default;
};

// The zero defaults of both transport ids are not acceptable values: a record decodes only once
// both have been set to something from 1 to 4.
struct SessionMigrate {
  std::uint32_t old_transport_id = 0;  // a TransportKind
  std::uint32_t new_transport_id = 0;  // a TransportKind
  std::uint64_t last_result_frame = 0;
  std::uint64_t migrate_param0 = 0;

  bool operator==(const SessionMigrate&) const = default;
};

// The fields take 4 + 8 + 4 + 8 = 24 bytes on the wire. With 8-byte alignment the struct itself
// takes 32, because padding follows each 32-bit member.
struct MigrationRecovery {
  std::uint32_t recovery_param0 = 0;
  std::uint64_t resume_cursor = 0;  // unaligned on the wire, at offset 4
  std::uint32_t recovery_param1 = 0;
  std::uint64_t recovery_param2 = 0;

  bool operator==(const MigrationRecovery&) const = default;
};

// Complements the upper bounds in SessionMigrateCodec, which alone would let zero through. It
// tests only for zero, so calling it directly does not prove that an id is in range.
ProtocolStatus check_session_migrate_transports(const SessionMigrate& record);

// Describes the record to the generic codec functions: `layout` places the members, and the two
// check lists hold the rules for each direction. A new wire rule belongs in these lists, not in
// the wrappers at the end of the header.
struct FlowUpdateCodec {
  using Record = FlowUpdate;
  using R = FlowUpdate;
  // The fields cover all 32 bytes without gaps: four single bytes, four 16-bit values from 4, the
  // 64-bit id at 12 to 19, then three 32-bit values. Changing one width shifts every later offset
  // and the total.
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::scope_kind), codec::field(1, &R::update_reason),
      codec::field(2, &R::backpressure_level), codec::reserved(3, &R::reserved0),
      codec::field(4, &R::connection_scope_value), codec::field(6, &R::session_scope_value),
      codec::field(8, &R::operation_scope_value), codec::reserved(10, &R::reserved1),
      codec::field(12, &R::operation_id), codec::field(20, &R::retry_after_ms),
      codec::field(24, &R::flow_param0), codec::field(28, &R::flow_flags));
  // Reserved fields must be zero, flow_flags is confined to its low four bits, and the three
  // byte-sized enums have upper bounds. For example, backpressure_level may be 3 but not 4.
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved0, "flow_update.reserved0"),
                    codec::zero(&R::reserved1, "flow_update.reserved1"), codec::mask(&R::flow_flags, 15),
                    codec::enum_max(&R::scope_kind, "scope_kind", 2),
                    codec::enum_max(&R::update_reason, "update_reason", 4),
                    codec::enum_max(&R::backpressure_level, "backpressure_level", 3));
  // Only the flag mask is listed for encoding. The enum bounds apply on decoding, so a sender has
  // to keep scope_kind within 2, update_reason within 4 and backpressure_level within 3 for the
  // result to decode.
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::flow_flags, 15));
};

struct ResultHintCodec {
  using Record = ResultHint;
  using R = ResultHint;
  static constexpr auto layout = codec::layout<R, 16>(
      codec::field(0, &R::result_hint_budget_policy), codec::field(4, &R::result_hint_congestion_state),
      codec::field(8, &R::result_hint_reason), codec::field(12, &R::result_hint_param0));
  // Zero is allowed in each field, so an all-default record meets these rules. result_hint_param0
  // is passed on without a restriction.
  static constexpr auto decode_checks =
      codec::checks(codec::enum_max(&R::result_hint_budget_policy, "result_hint_budget_policy", 4),
                    codec::enum_max(&R::result_hint_congestion_state, "result_hint_congestion_state", 3),
                    codec::enum_max(&R::result_hint_reason, "result_hint_reason", 4));
  // No rule applies when encoding, which leaves the sender responsible for the three upper bounds
  // that decoding applies.
  static constexpr auto encode_checks = codec::checks();
};

struct TransportProbeCodec {
  using Record = TransportProbe;
  using R = TransportProbe;
  static constexpr auto layout = codec::layout<R, 16>(codec::field(0, &R::probe_id),
                                                      codec::field(4, &R::probe_payload_bytes),
                                                      codec::field(8, &R::sent_unix_us));
  // Both lists are empty because any combination of ids, sizes and timestamps is accepted. In
  // particular, probe_payload_bytes is not compared with any actual payload here.
  static constexpr auto decode_checks = codec::checks();
  static constexpr auto encode_checks = codec::checks();
};

struct TransportProbeAckCodec {
  using Record = TransportProbeAck;
  using R = TransportProbeAck;
  static constexpr auto layout = codec::layout<R, 16>(
      codec::field(0, &R::probe_id), codec::reserved(4, &R::reserved0), codec::field(8, &R::received_unix_us));
  // The only rule concerns the reserved word. Matching probe_id to an outstanding probe is left to
  // the caller.
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved0, "transport_probe_ack.reserved0"));
  static constexpr auto encode_checks = codec::checks();
};

// Both transport ranges are checked before either zero rule. The record has no encoder of its
// own; the codec's encode_checks exist only for the generic forms.
struct SessionMigrateCodec {
  using Record = SessionMigrate;
  using R = SessionMigrate;
  static constexpr auto layout = codec::layout<R, 24>(
      codec::field(0, &R::old_transport_id), codec::field(4, &R::new_transport_id),
      codec::field(8, &R::last_result_frame), codec::field(16, &R::migrate_param0));
  // The order decides which error is reported: old id 5 with new id 0 fails the range rule before
  // the zero rule is reached. Both range rules use the same label, so their error doesn't say
  // which id was wrong.
  static constexpr auto decode_checks =
      codec::checks(codec::enum_max(&R::old_transport_id, "transport_id", 4),
                    codec::enum_max(&R::new_transport_id, "transport_id", 4),
                    codec::rule(&check_session_migrate_transports));
  static constexpr auto encode_checks = codec::checks();
};

struct MigrationRecoveryCodec {
  using Record = MigrationRecovery;
  using R = MigrationRecovery;
  // resume_cursor occupies bytes 4 to 11, directly after the first 32-bit field. Moving it to an
  // aligned offset would change the wire format and displace recovery_param1 at 12.
  static constexpr auto layout = codec::layout<R, 24>(
      codec::field(0, &R::recovery_param0), codec::field(4, &R::resume_cursor),
      codec::field(12, &R::recovery_param1), codec::field(16, &R::recovery_param2));
  static constexpr auto decode_checks = codec::checks();
  static constexpr auto encode_checks = codec::checks();
};

inline ProtocolResult<FlowUpdate> decode_flow_update(Bytes input) {
  return codec::decode_fixed<FlowUpdateCodec>(input);
}
// Returns a result rather than plain bytes because the flag mask can reject the record.
inline ProtocolResult<codec::Encoded<FlowUpdateCodec>> encode_flow_update(const FlowUpdate& r) {
  return codec::encode<FlowUpdateCodec>(r);
}
inline ProtocolResult<ResultHint> decode_result_hint(Bytes input) {
  return codec::decode_fixed<ResultHintCodec>(input);
}
// The encode list is empty, yet the result type matches the other encoders, so callers handle them
// all in the same way.
inline ProtocolResult<codec::Encoded<ResultHintCodec>> encode_result_hint(const ResultHint& r) {
  return codec::encode<ResultHintCodec>(r);
}
inline ProtocolResult<TransportProbe> decode_transport_probe(Bytes input) {
  return codec::decode_fixed<TransportProbeCodec>(input);
}
inline ProtocolResult<codec::Encoded<TransportProbeCodec>> encode_transport_probe(const TransportProbe& r) {
  return codec::encode<TransportProbeCodec>(r);
}
inline ProtocolResult<TransportProbeAck> decode_transport_probe_ack(Bytes input) {
  return codec::decode_fixed<TransportProbeAckCodec>(input);
}
inline ProtocolResult<codec::Encoded<TransportProbeAckCodec>> encode_transport_probe_ack(
    const TransportProbeAck& r) {
  return codec::encode<TransportProbeAckCodec>(r);
}
// Runs the range rules and then check_session_migrate_transports, so a successful result has both
// transport ids between 1 and 4.
inline ProtocolResult<SessionMigrate> decode_session_migrate(Bytes input) {
  return codec::decode_fixed<SessionMigrateCodec>(input);
}
inline ProtocolResult<MigrationRecovery> decode_migration_recovery(Bytes input) {
  return codec::decode_fixed<MigrationRecoveryCodec>(input);
}

}  // namespace lorq
