// Control and scheduling records: the operation-level messages beside submits and results.
#pragma once

#include <array>
#include <cstdint>

#include "lorq-core/codec.h"

namespace lorq {

// PRIORITY_UPDATE, DEADLINE and EXPIRE_AT.
struct SchedulingUpdate {
  std::uint64_t operation_id = 0;
  std::uint64_t update_stamp = 0;
  std::uint32_t priority = 0;
  std::uint64_t deadline_unix_ms = 0;
  std::uint32_t scheduling_flags = 0;

  bool operator==(const SchedulingUpdate&) const = default;
};

// Fields are moved one at a time at the offsets given here, so the struct's own member order and
// padding never reach the wire. deadline_unix_ms starts at 20, directly after the four bytes of
// priority, which is not a multiple of eight.
struct SchedulingUpdateCodec {
  using Record = SchedulingUpdate;
  using R = SchedulingUpdate;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::operation_id), codec::field(8, &R::update_stamp),
      codec::field(16, &R::priority), codec::field(20, &R::deadline_unix_ms),
      codec::field(28, &R::scheduling_flags));
  // The mask check compares by size: flags 0 to 3 pass and 4 is refused. That equals a test of the
  // upper bits only because 3 is a run of low ones; a mask such as 5 would let 2 through.
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::scheduling_flags, 3));
  // With no reserved field in the record, the encoder refuses exactly what the decoder refuses, so
  // whatever encodes also decodes to an equal record.
  static constexpr auto encode_checks = decode_checks;
};

inline ProtocolResult<SchedulingUpdate> decode_scheduling_update(Bytes input) {
  // Bytes after the first 32 are accepted and not reported, since this record has no length field
  // to account for them.
  return codec::decode_fixed<SchedulingUpdateCodec>(input);
}
inline ProtocolResult<codec::Encoded<SchedulingUpdateCodec>> encode_scheduling_update(
    const SchedulingUpdate& r) {
  return codec::encode<SchedulingUpdateCodec>(r);
}


// ---- cancel, abort and dropped results

// CANCEL and ABORT.
struct ControlRequest {
  std::uint64_t operation_id = 0;
  // Copied byte for byte, with no byte-order conversion and no check on the content.
  std::array<std::uint8_t, 8> control_data{};
  std::uint16_t control_reason_code = 0;
  std::uint8_t runtime_role = 0;
  std::uint8_t control_flags = 0;
  std::uint32_t diagnostic_bytes = 0;
  // Must be zero when decoded, yet a non-zero value does not stop the encoder, which writes zeros
  // in its place. A record with 7 here therefore encodes, and decodes back to one that compares
  // unequal to it.
  std::uint64_t reserved = 0;

  bool operator==(const ControlRequest&) const = default;
};

// RESULT_DROP_REASON: the layout of ControlRequest, with its own names.
struct ResultDropReason {
  std::uint64_t operation_id = 0;
  std::array<std::uint8_t, 8> drop_data{};
  std::uint16_t drop_reason_code = 0;
  std::uint8_t runtime_role = 0;
  std::uint8_t drop_flags = 0;
  std::uint32_t diagnostic_bytes = 0;
  std::uint64_t reserved = 0;

  bool operator==(const ResultDropReason&) const = default;
};

// The reason code and runtime role of the RESULT_DROP_REASON the server sends for an operation
// that expired before its result.
inline constexpr std::uint16_t expiry_drop_reason_code = 1;
inline constexpr std::uint8_t expiry_drop_runtime_role = 2;

struct ControlRequestCodec {
  using Record = ControlRequest;
  using R = ControlRequest;
  // Each offset is the previous one plus that field's width: 8+8 gives 16, then come 18, 19, 20
  // and 24, and the final eight bytes end at 32. Widening a field means moving all later offsets,
  // or the contiguity assertion stops the build where the codec is used.
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::operation_id), codec::field(8, &R::control_data),
      codec::field(16, &R::control_reason_code), codec::field(18, &R::runtime_role),
      codec::field(19, &R::control_flags), codec::field(20, &R::diagnostic_bytes),
      codec::reserved(24, &R::reserved));
  // With both a flag value of 4 and a non-zero reserved field, the flag error is the one reported,
  // as the list stops at its first failure.
  static constexpr auto decode_checks = codec::checks(
      codec::mask(&R::control_flags, 3), codec::zero(&R::reserved, "control_request.reserved"));
  // The zero check is left out because the layout marks the field as reserved, and store writes
  // zeros whatever the record holds.
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::control_flags, 3));
  // Its presence makes this a VariableCodec, which decode_view and encode_with require.
  static constexpr auto length = codec::length(&R::diagnostic_bytes, "control_request.diagnostic_bytes");
};

// Offsets, widths and masks equal those of ControlRequestCodec, so the bytes alone cannot tell the
// two records apart; the caller has to pick the right decoder.
struct ResultDropReasonCodec {
  using Record = ResultDropReason;
  using R = ResultDropReason;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::operation_id), codec::field(8, &R::drop_data),
      codec::field(16, &R::drop_reason_code), codec::field(18, &R::runtime_role),
      codec::field(19, &R::drop_flags), codec::field(20, &R::diagnostic_bytes),
      codec::reserved(24, &R::reserved));
  static constexpr auto decode_checks = codec::checks(
      codec::mask(&R::drop_flags, 3), codec::zero(&R::reserved, "result_drop_reason.reserved"));
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::drop_flags, 3));
  static constexpr auto length = codec::length(&R::diagnostic_bytes, "result_drop_reason.diagnostic_bytes");
};

// ---- supersession and budgets

// SUPERSEDE.
struct Supersede {
  std::uint64_t operation_id = 0;
  std::array<std::uint8_t, 8> supersede_data{};
  std::uint64_t supersede_param0 = 0;
  std::uint16_t supersede_param1 = 0;
  std::uint16_t supersede_flags = 0;
  std::uint32_t diagnostic_bytes = 0;

  bool operator==(const Supersede&) const = default;
};

// BUDGET_UPDATE.
struct BudgetUpdate {
  std::uint64_t operation_id = 0;
  std::array<std::uint8_t, 24> budget_data{};
  std::uint32_t budget_param0 = 0;
  std::uint32_t budget_flags = 0;

  bool operator==(const BudgetUpdate&) const = default;
};

struct SupersedeCodec {
  using Record = Supersede;
  using R = Supersede;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::operation_id), codec::field(8, &R::supersede_data),
      codec::field(16, &R::supersede_param0), codec::field(24, &R::supersede_param1),
      codec::field(26, &R::supersede_flags), codec::field(28, &R::diagnostic_bytes));
  // Only 0 and 1 pass here, unlike the two-bit flags of the records above.
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::supersede_flags, 1));
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::diagnostic_bytes, "supersede.diagnostic_bytes");
};

struct BudgetUpdateCodec {
  using Record = BudgetUpdate;
  using R = BudgetUpdate;
  static constexpr auto layout = codec::layout<R, 40>(
      codec::field(0, &R::operation_id), codec::field(8, &R::budget_data),
      codec::field(32, &R::budget_param0), codec::field(36, &R::budget_flags));
  // No length member follows, so budget_param0 is an ordinary number and trailing bytes are not
  // examined, although PartialResult keeps its body length at the same offset 32.
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::budget_flags, 3));
  static constexpr auto encode_checks = decode_checks;
};

// ---- progress and partial results

inline constexpr std::uint32_t partial_result_flag_object_ref = 2;
// Lies above 10000, so it cannot collide with a real percentage.
inline constexpr std::uint16_t progress_percent_unknown = 0xFFFF;

// PARTIAL_RESULT: the BUDGET_UPDATE layout, its bytes 8 to 32 and 32 to 36 named for the
// partial result, followed by an inline body.
struct PartialResult {
  std::uint64_t operation_id = 0;
  std::array<std::uint8_t, 8> partial_data0{};
  std::uint64_t object_id = 0;
  std::array<std::uint8_t, 8> partial_data1{};
  // Number of inline bytes after the 40-byte record. encode_partial_result_with_body compares it
  // with the body and does not fill it in, so the caller sets it first.
  std::uint32_t body_bytes = 0;
  std::uint32_t partial_flags = 0;

  bool operator==(const PartialResult&) const = default;
};

// PROGRESS.
struct Progress {
  std::uint64_t operation_id = 0;
  std::array<std::uint8_t, 8> progress_data{};
  std::uint16_t progress_param0 = 0;
  std::uint16_t percent_x100 = 0;  // 0 to 10000, or progress_percent_unknown
  std::uint64_t progress_param1 = 0;
  std::uint32_t body_bytes = 0;

  bool operator==(const Progress&) const = default;
};

// Accepts 0 to 10000 and the unknown marker: 7550 passes as 75.50 percent, 10000 and 0xFFFF pass,
// 10001 and 0xFFFE fail with an invalid-combination error.
ProtocolStatus check_progress_percent(const Progress& record);

struct PartialResultCodec {
  using Record = PartialResult;
  using R = PartialResult;
  static constexpr auto layout = codec::layout<R, 40>(
      codec::field(0, &R::operation_id), codec::field(8, &R::partial_data0), codec::field(16, &R::object_id),
      codec::field(24, &R::partial_data1), codec::field(32, &R::body_bytes),
      codec::field(36, &R::partial_flags));
  // Values up to 3 leave room for partial_result_flag_object_ref, which is 2, alone or together
  // with the low bit.
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::partial_flags, 3));
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::body_bytes, "partial_result.body_bytes");
};

struct ProgressCodec {
  using Record = Progress;
  using R = Progress;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::operation_id), codec::field(8, &R::progress_data),
      codec::field(16, &R::progress_param0), codec::field(18, &R::percent_x100),
      codec::field(20, &R::progress_param1), codec::field(28, &R::body_bytes));
  // The rule stores only the function's address, so this list can be constexpr while the function
  // body stays in control.cpp.
  static constexpr auto decode_checks = codec::checks(codec::rule(&check_progress_percent));
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::body_bytes, "progress.body_bytes");
};

// ---- pressure, recoverable errors and retry advice

// BACKPRESSURE and CREDIT_UPDATE.
struct Pressure {
  std::array<std::uint8_t, 8> pressure_data{};
  std::uint64_t pressure_param0 = 0;
  // Neither check list looks at the level, so any 16-bit value passes in both directions.
  std::uint16_t pressure_level = 0;
  std::uint16_t pressure_param1 = 0;
  std::uint32_t pressure_param2 = 0;
  std::uint32_t pressure_flags = 0;
  std::uint32_t reserved = 0;

  bool operator==(const Pressure&) const = default;
};

// ERROR_RECOVERABLE.
struct RecoverableError {
  std::uint32_t recoverable_param0 = 0;
  // Decoding admits 0, 1 and 2. The encoder does not test it, so a caller that sets 3 gets bytes
  // that decode_recoverable_error refuses.
  std::uint32_t error_scope = 0;
  std::uint16_t recoverable_param1 = 0;
  std::uint8_t recoverable_param2 = 0;
  std::uint8_t recoverable_flags = 0;
  std::uint32_t recoverable_param3 = 0;
  std::uint32_t recoverable_param4 = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t recoverable_param5 = 0;
  std::uint32_t diagnostic_bytes = 0;

  bool operator==(const RecoverableError&) const = default;
};

// RETRY_AFTER.
struct RetryAfter {
  std::array<std::uint8_t, 16> retry_data{};
  std::uint64_t retry_param0 = 0;
  std::uint16_t retry_param1 = 0;
  std::uint8_t retry_param2 = 0;
  std::uint8_t retry_flags = 0;
  std::uint32_t diagnostic_bytes = 0;

  bool operator==(const RetryAfter&) const = default;
};

struct PressureCodec {
  using Record = Pressure;
  using R = Pressure;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::pressure_data), codec::field(8, &R::pressure_param0),
      codec::field(16, &R::pressure_level), codec::field(18, &R::pressure_param1),
      codec::field(20, &R::pressure_param2), codec::field(24, &R::pressure_flags),
      codec::reserved(28, &R::reserved));
  static constexpr auto decode_checks =
      codec::checks(codec::mask(&R::pressure_flags, 3), codec::zero(&R::reserved, "pressure.reserved"));
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::pressure_flags, 3));
};

struct RecoverableErrorCodec {
  using Record = RecoverableError;
  using R = RecoverableError;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::recoverable_param0), codec::field(4, &R::error_scope),
      codec::field(8, &R::recoverable_param1), codec::field(10, &R::recoverable_param2),
      codec::field(11, &R::recoverable_flags), codec::field(12, &R::recoverable_param3),
      codec::field(16, &R::recoverable_param4), codec::field(20, &R::frame_id),
      codec::field(24, &R::recoverable_param5), codec::field(28, &R::diagnostic_bytes));
  // An error_scope of 3 is reported as an unknown enum value only if the flags passed, because the
  // mask check runs first.
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::recoverable_flags, 3),
                                                      codec::enum_max(&R::error_scope, "error_scope", 2));
  // The scope is written as it stands.
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::recoverable_flags, 3));
  static constexpr auto length = codec::length(&R::diagnostic_bytes, "recoverable_error.diagnostic_bytes");
};

struct RetryAfterCodec {
  using Record = RetryAfter;
  using R = RetryAfter;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::retry_data), codec::field(16, &R::retry_param0), codec::field(24, &R::retry_param1),
      codec::field(26, &R::retry_param2), codec::field(27, &R::retry_flags),
      codec::field(28, &R::diagnostic_bytes));
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::retry_flags, 3));
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::diagnostic_bytes, "retry_after.diagnostic_bytes");
};

// ---- the named forms

inline ProtocolResult<ControlRequest> decode_control_request(Bytes input) {
  // diagnostic_bytes comes back as declared, without a comparison with the bytes that followed;
  // the view form below makes it.
  return codec::decode_fixed<ControlRequestCodec>(input);
}
inline ProtocolResult<codec::View<ControlRequest>> decode_control_request_view(Bytes input) {
  // A 40-byte input passes only if diagnostic_bytes is 8. The trailing bytes refer to the input
  // rather than a copy, so the input has to stay alive while they are read.
  return codec::decode_view<ControlRequestCodec>(input);
}
inline ProtocolResult<codec::Encoded<ControlRequestCodec>> encode_control_request(const ControlRequest& r) {
  // Produces the 32 fixed bytes alone; a caller with a diagnostic must append exactly
  // diagnostic_bytes of it.
  return codec::encode<ControlRequestCodec>(r);
}
inline ProtocolResult<ResultDropReason> decode_result_drop_reason(Bytes input) {
  return codec::decode_fixed<ResultDropReasonCodec>(input);
}
inline ProtocolResult<codec::View<ResultDropReason>> decode_result_drop_reason_view(Bytes input) {
  // Fewer than 32 bytes fail as too short, then flags and reserved are tested, and the length
  // comparison comes last.
  return codec::decode_view<ResultDropReasonCodec>(input);
}
inline ProtocolResult<codec::Encoded<ResultDropReasonCodec>> encode_result_drop_reason(const ResultDropReason& r) {
  return codec::encode<ResultDropReasonCodec>(r);
}
inline ProtocolResult<ByteVector> encode_result_drop_reason_with_diagnostic(const ResultDropReason& r, Bytes diagnostic) {
  // The length is compared before the flags: diagnostic_bytes of 5 with 4 bytes given is a length
  // mismatch even when drop_flags is also out of range.
  return codec::encode_with<ResultDropReasonCodec>(r, diagnostic);
}
inline ProtocolResult<Supersede> decode_supersede(Bytes input) {
  return codec::decode_fixed<SupersedeCodec>(input);
}
inline ProtocolResult<codec::View<Supersede>> decode_supersede_view(Bytes input) {
  // An empty diagnostic is valid when diagnostic_bytes is 0: a 32-byte input then gives an empty
  // trailing part.
  return codec::decode_view<SupersedeCodec>(input);
}
inline ProtocolResult<codec::Encoded<SupersedeCodec>> encode_supersede(const Supersede& r) {
  return codec::encode<SupersedeCodec>(r);
}
inline ProtocolResult<BudgetUpdate> decode_budget_update(Bytes input) {
  return codec::decode_fixed<BudgetUpdateCodec>(input);
}
inline ProtocolResult<codec::Encoded<BudgetUpdateCodec>> encode_budget_update(const BudgetUpdate& r) {
  return codec::encode<BudgetUpdateCodec>(r);
}
inline ProtocolResult<PartialResult> decode_partial_result(Bytes input) {
  return codec::decode_fixed<PartialResultCodec>(input);
}
inline ProtocolResult<codec::View<PartialResult>> decode_partial_result_view(Bytes input) {
  return codec::decode_view<PartialResultCodec>(input);
}
inline ProtocolResult<codec::Encoded<PartialResultCodec>> encode_partial_result(const PartialResult& r) {
  return codec::encode<PartialResultCodec>(r);
}
inline ProtocolResult<ByteVector> encode_partial_result_with_body(const PartialResult& r, Bytes body) {
  // Returns one buffer: a 10-byte body with body_bytes set to 10 gives 50 bytes.
  return codec::encode_with<PartialResultCodec>(r, body);
}
inline ProtocolResult<Progress> decode_progress(Bytes input) {
  return codec::decode_fixed<ProgressCodec>(input);
}
inline ProtocolResult<codec::View<Progress>> decode_progress_view(Bytes input) {
  // An out-of-range percentage is reported before a wrong body_bytes.
  return codec::decode_view<ProgressCodec>(input);
}
inline ProtocolResult<codec::Encoded<ProgressCodec>> encode_progress(const Progress& r) {
  return codec::encode<ProgressCodec>(r);
}
inline ProtocolResult<Pressure> decode_pressure(Bytes input) {
  // A non-zero reserved field fails here, although encode_pressure never writes one.
  return codec::decode_fixed<PressureCodec>(input);
}
inline ProtocolResult<codec::Encoded<PressureCodec>> encode_pressure(const Pressure& r) {
  return codec::encode<PressureCodec>(r);
}
inline ProtocolResult<RecoverableError> decode_recoverable_error(Bytes input) {
  return codec::decode_fixed<RecoverableErrorCodec>(input);
}
inline ProtocolResult<codec::View<RecoverableError>> decode_recoverable_error_view(Bytes input) {
  // Flags, then scope, then the length are tested, so a wrong scope hides a wrong
  // diagnostic_bytes.
  return codec::decode_view<RecoverableErrorCodec>(input);
}
inline ProtocolResult<codec::Encoded<RecoverableErrorCodec>> encode_recoverable_error(const RecoverableError& r) {
  // Only recoverable_flags above 3 can make this fail.
  return codec::encode<RecoverableErrorCodec>(r);
}
inline ProtocolResult<RetryAfter> decode_retry_after(Bytes input) {
  return codec::decode_fixed<RetryAfterCodec>(input);
}
inline ProtocolResult<codec::View<RetryAfter>> decode_retry_after_view(Bytes input) {
  // A 31-byte input fails for its size; at 36 bytes diagnostic_bytes has to be 4.
  return codec::decode_view<RetryAfterCodec>(input);
}
inline ProtocolResult<codec::Encoded<RetryAfterCodec>> encode_retry_after(const RetryAfter& r) {
  // Only retry_flags above 3 can make this fail; diagnostic_bytes is written without being
  // compared with anything.
  return codec::encode<RetryAfterCodec>(r);
}

}  // namespace lorq
