// FRAME_SUBMIT and RESULT_PUSH. FRAME_CANCEL and RESULT_DROP are header-only packets and have
// no record.
#pragma once

#include <cstdint>

#include "lorq-core/codec.h"

namespace lorq {

// Bit 0 of frame_flags in both records. When it is clear, the tile fields of a submission and the
// coverage fields of a result must be zero.
inline constexpr std::uint32_t frame_flag_tensor = 1;
// result_flags are single bits within the mask of 7, so stale and partial can be set together.
// result_class below holds one plain number instead, which is why its constants must be compared
// for equality and not tested as bits.
inline constexpr std::uint16_t result_flag_stale = 1;
inline constexpr std::uint16_t result_flag_partial = 4;
inline constexpr std::uint8_t result_class_partial = 1;
inline constexpr std::uint8_t result_class_stale = 2;

// A default-constructed record is not ready to send: operation_id is zero, which
// check_frame_submit rejects on both encoding and decoding.
struct FrameSubmit {
  std::uint16_t tile_param0 = 0;
  std::uint16_t tile_param1 = 0;
  std::uint16_t tile_param2 = 0;
  std::uint16_t tile_param3 = 0;
  std::uint16_t tile_param4 = 0;
  std::uint16_t tile_param5 = 0;
  std::uint8_t submit_param0 = 0;
  // Must be zero unless the tensor bit is set, although its name lacks the tile prefix. With the
  // bit set, decoding allows 0 to 2.
  std::uint8_t input_profile = 0;
  std::uint8_t tile_index_mode = 0;
  std::uint8_t reserved0 = 0;
  std::uint32_t submit_param1 = 0;
  std::uint32_t submit_param2 = 0;
  std::uint32_t tile_param6 = 0;
  std::uint32_t tile_param7 = 0;
  std::uint32_t tile_param8 = 0;
  std::uint32_t reserved1 = 0;
  std::uint64_t operation_id = 0;
  std::uint32_t reserved2 = 0;
  std::uint8_t submit_mode = 0;
  std::uint8_t submit_flags = 0;
  std::uint8_t loss_tolerance_policy = 0;
  std::uint8_t reserved3 = 0;
  std::uint64_t submit_param3 = 0;
  std::uint32_t frame_flags = 0;
  std::uint16_t submit_param4 = 0;
  std::uint16_t reserved4 = 0;

  bool operator==(const FrameSubmit&) const = default;
};

// The defaults describe a fresh, non-tensor result with no coverage and pass check_result_push as
// they are. Setting the tensor bit brings in the rule that covered and dropped tiles add up to
// tile_count.
struct ResultPush {
  std::uint16_t push_param0 = 0;
  std::uint16_t result_flags = 0;
  std::uint16_t coverage_param0 = 0;
  std::uint16_t tile_count = 0;
  std::uint16_t push_param1 = 0;
  std::uint16_t reserved0 = 0;
  std::uint16_t push_param2 = 0;
  std::uint16_t push_param3 = 0;
  std::uint16_t push_param4 = 0;
  std::uint16_t reserved1 = 0;
  // Lies at wire offset 20, which is not 8-byte aligned, so the codec has to place it field by
  // field.
  std::uint64_t coverage_param1 = 0;
  std::uint64_t reserved2 = 0;
  std::uint64_t reserved3 = 0;
  std::uint8_t result_class = 0;
  std::uint8_t push_flags = 0;
  std::uint16_t reserved4 = 0;
  // Nonzero exactly when the result is stale by class or by flag. Zero therefore means that no
  // frame was reused and can't serve as a real frame id here.
  std::uint32_t reused_frame_id = 0;
  std::uint16_t covered_tiles = 0;
  std::uint16_t dropped_tiles = 0;
  std::uint32_t frame_flags = 0;
  std::uint16_t push_param5 = 0;
  std::uint16_t reserved5 = 0;

  bool operator==(const ResultPush&) const = default;
};

// The rules between fields; the decoders run them last and the encoders after the flag masks.
ProtocolStatus check_frame_submit(const FrameSubmit& record);
// Shared by both directions, so tightening it also stops local senders from producing records that
// used to encode.
ProtocolStatus check_result_push(const ResultPush& record);

// loss_tolerance_policy is 0 to 3, or 255.
ProtocolStatus check_loss_tolerance_policy(const FrameSubmit& record);

// Ties the 72-byte wire form to the record. The offsets, not the member order, are what peers
// depend on.
struct FrameSubmitCodec {
  using Record = FrameSubmit;
  using R = FrameSubmit;
  // Every byte from 0 to 71 belongs to a field or a reserved slot. When a reserved slot is put to
  // use, its entry here and its zero rule in decode_checks have to change together.
  static constexpr auto layout = codec::layout<R, 72>(
      codec::field(0, &R::tile_param0), codec::field(2, &R::tile_param1), codec::field(4, &R::tile_param2),
      codec::field(6, &R::tile_param3), codec::field(8, &R::tile_param4), codec::field(10, &R::tile_param5),
      codec::field(12, &R::submit_param0), codec::field(13, &R::input_profile),
      codec::field(14, &R::tile_index_mode), codec::reserved(15, &R::reserved0),
      codec::field(16, &R::submit_param1), codec::field(20, &R::submit_param2),
      codec::field(24, &R::tile_param6), codec::field(28, &R::tile_param7), codec::field(32, &R::tile_param8),
      codec::reserved(36, &R::reserved1), codec::field(40, &R::operation_id),
      codec::reserved(48, &R::reserved2), codec::field(52, &R::submit_mode),
      codec::field(53, &R::submit_flags), codec::field(54, &R::loss_tolerance_policy),
      codec::reserved(55, &R::reserved3), codec::field(56, &R::submit_param3),
      codec::field(64, &R::frame_flags), codec::field(68, &R::submit_param4),
      codec::reserved(70, &R::reserved4));
  // Single-field rules come before the cross-field one, so a record with several faults reports
  // the simpler one first. For example, submit_mode 3 with operation_id 0 is reported as an enum
  // error, not as an invalid combination.
  static constexpr auto decode_checks = codec::checks(
      codec::zero(&R::reserved0, "frame_submit.reserved0"), codec::zero(&R::reserved1, "frame_submit.reserved1"),
      codec::zero(&R::reserved2, "frame_submit.reserved2"), codec::zero(&R::reserved3, "frame_submit.reserved3"),
      codec::zero(&R::reserved4, "frame_submit.reserved4"), codec::mask(&R::submit_flags, 15),
      codec::mask(&R::frame_flags, 127), codec::enum_max(&R::input_profile, "input_profile", 2),
      codec::enum_max(&R::tile_index_mode, "tile_index_mode", 3),
      codec::enum_max(&R::submit_mode, "submit_mode", 2), codec::rule(&check_loss_tolerance_policy),
      codec::rule(&check_frame_submit));
  // The enum bounds and the loss tolerance rule are absent here. A sender has to keep
  // loss_tolerance_policy at 0 to 3 or 255 itself, since a value such as 4 is refused only on
  // decoding.
  static constexpr auto encode_checks = codec::checks(
      codec::mask(&R::submit_flags, 15), codec::mask(&R::frame_flags, 127), codec::rule(&check_frame_submit));
};

// The 64-byte counterpart for results. Its flag masks and cross-field check are the same in both
// directions.
struct ResultPushCodec {
  using Record = ResultPush;
  using R = ResultPush;
  // Three 64-bit slots start at 20, 28 and 36, and the byte-sized result_class follows at 44. None
  // of the three is 8-byte aligned, so reading them through a cast struct pointer would not match
  // this layout.
  static constexpr auto layout = codec::layout<R, 64>(
      codec::field(0, &R::push_param0), codec::field(2, &R::result_flags), codec::field(4, &R::coverage_param0),
      codec::field(6, &R::tile_count), codec::field(8, &R::push_param1), codec::reserved(10, &R::reserved0),
      codec::field(12, &R::push_param2), codec::field(14, &R::push_param3), codec::field(16, &R::push_param4),
      codec::reserved(18, &R::reserved1), codec::field(20, &R::coverage_param1),
      codec::reserved(28, &R::reserved2), codec::reserved(36, &R::reserved3),
      codec::field(44, &R::result_class), codec::field(45, &R::push_flags), codec::reserved(46, &R::reserved4),
      codec::field(48, &R::reused_frame_id), codec::field(52, &R::covered_tiles),
      codec::field(54, &R::dropped_tiles), codec::field(56, &R::frame_flags), codec::field(60, &R::push_param5),
      codec::reserved(62, &R::reserved5));
  // The masks admit result_flags up to 7 and push_flags up to 15. result_class is bounded at 3
  // before check_result_push interprets it as stale or partial.
  static constexpr auto decode_checks = codec::checks(
      codec::zero(&R::reserved0, "result_push.reserved0"), codec::zero(&R::reserved1, "result_push.reserved1"),
      codec::zero(&R::reserved2, "result_push.reserved2"), codec::zero(&R::reserved3, "result_push.reserved3"),
      codec::zero(&R::reserved4, "result_push.reserved4"), codec::zero(&R::reserved5, "result_push.reserved5"),
      codec::mask(&R::result_flags, 7), codec::mask(&R::push_flags, 15), codec::mask(&R::frame_flags, 127),
      codec::enum_max(&R::result_class, "result_class", 3), codec::rule(&check_result_push));
  // The upper bound on result_class is left to the sender. The stale, partial and coverage rules
  // still apply, so an inconsistent result fails before it is sent.
  static constexpr auto encode_checks =
      codec::checks(codec::mask(&R::result_flags, 7), codec::mask(&R::push_flags, 15),
                    codec::mask(&R::frame_flags, 127), codec::rule(&check_result_push));
};

inline ProtocolResult<FrameSubmit> decode_frame_submit(Bytes input) {
  return codec::decode_fixed<FrameSubmitCodec>(input);
}
inline ProtocolResult<codec::Encoded<FrameSubmitCodec>> encode_frame_submit(const FrameSubmit& r) {
  return codec::encode<FrameSubmitCodec>(r);
}
// Writes to the caller's buffer instead of returning an owned array, which suits a record placed
// inside a larger packet. The same encode checks run, so the status must be examined before the
// bytes are used.
inline ProtocolStatus encode_frame_submit_into(const FrameSubmit& r, MutBytes destination) {
  return codec::encode_into<FrameSubmitCodec>(r, destination);
}
inline ProtocolResult<ResultPush> decode_result_push(Bytes input) {
  return codec::decode_fixed<ResultPushCodec>(input);
}
inline ProtocolResult<codec::Encoded<ResultPushCodec>> encode_result_push(const ResultPush& r) {
  return codec::encode<ResultPushCodec>(r);
}
// Applies the result rules before the caller relies on the destination; a partial result without
// dropped tiles, for instance, gives an error status.
inline ProtocolStatus encode_result_push_into(const ResultPush& r, MutBytes destination) {
  return codec::encode_into<ResultPushCodec>(r, destination);
}

}  // namespace lorq
