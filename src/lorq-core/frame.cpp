/*
 * Checks the rules between fields of frame submissions and result pushes that a single range or
 * mask can't express. The codecs for both records call these functions on decoding, and run the
 * two cross-field checks on encoding as well. The tensor bit in frame_flags selects which tile or
 * coverage rules apply.
 */
#include "lorq-core/frame.h"

namespace lorq {

// The accepted values have a gap, 4 to 254, so a plain upper bound wouldn't do.
ProtocolStatus check_loss_tolerance_policy(const FrameSubmit& r) {
  if (r.loss_tolerance_policy > 3 && r.loss_tolerance_policy != 255)
    return unexpected(ProtocolError::unknown_enum_value("loss_tolerance_policy", r.loss_tolerance_policy));
  return {};
}

ProtocolStatus check_frame_submit(const FrameSubmit& r) {
  if (r.operation_id == 0) return invalid_combination("FRAME_SUBMIT operation_id must not be zero");
  const bool tensor = (r.frame_flags & frame_flag_tensor) != 0;
  // input_profile counts as a tile field here, but tile_index_mode does not.
  const bool any_tile = r.tile_param0 != 0 || r.tile_param1 != 0 || r.tile_param2 != 0 || r.tile_param3 != 0 ||
                        r.tile_param4 != 0 || r.tile_param5 != 0 || r.tile_param6 != 0 || r.tile_param7 != 0 ||
                        r.tile_param8 != 0 || r.input_profile != 0;
  if (!tensor && any_tile) return invalid_combination("non-tensor FRAME_SUBMIT must clear tensor tile fields");
  return {};
}

ProtocolStatus check_result_push(const ResultPush& r) {
  // Either the class or the flag marks a result as stale, and a nonzero reused_frame_id must
  // accompany it. The comparison rejects both a stale result without an id and an id on a fresh
  // result.
  const bool stale = r.result_class == result_class_stale || (r.result_flags & result_flag_stale) != 0;
  if (stale != (r.reused_frame_id != 0))
    return invalid_combination("RESULT_PUSH stale semantics and reused_frame_id must agree");

  if ((r.frame_flags & frame_flag_tensor) == 0) {
    if (r.coverage_param0 != 0 || r.tile_count != 0 || r.covered_tiles != 0 || r.dropped_tiles != 0 ||
        r.coverage_param1 != 0)
      return invalid_combination("non-tensor RESULT_PUSH must clear tensor coverage fields");
    return {};
  }

  const bool partial = r.result_class == result_class_partial || (r.result_flags & result_flag_partial) != 0;
  if (partial && r.dropped_tiles == 0) return invalid_combination("partial RESULT_PUSH must report dropped tiles");
  // Summed in 32 bits: 0xFFFF + 1 is 65536, never a 16-bit wrap to 0.
  const std::uint32_t covered_and_dropped = std::uint32_t{r.covered_tiles} + std::uint32_t{r.dropped_tiles};
  // With tile_count 10, covered 7 and dropped 3 pass, while 7 and 2 fail.
  if (r.covered_tiles > r.tile_count || covered_and_dropped != r.tile_count)
    return invalid_combination("RESULT_PUSH coverage must equal tile_count");
  return {};
}

}  // namespace lorq
