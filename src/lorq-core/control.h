// Control and scheduling records: the operation-level messages beside submits and results.
#pragma once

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

struct SchedulingUpdateCodec {
  using Record = SchedulingUpdate;
  using R = SchedulingUpdate;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::operation_id), codec::field(8, &R::update_stamp),
      codec::field(16, &R::priority), codec::field(20, &R::deadline_unix_ms),
      codec::field(28, &R::scheduling_flags));
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::scheduling_flags, 3));
  static constexpr auto encode_checks = decode_checks;
};

inline ProtocolResult<SchedulingUpdate> decode_scheduling_update(Bytes input) {
  return codec::decode_fixed<SchedulingUpdateCodec>(input);
}
inline ProtocolResult<codec::Encoded<SchedulingUpdateCodec>> encode_scheduling_update(
    const SchedulingUpdate& r) {
  return codec::encode<SchedulingUpdateCodec>(r);
}

}  // namespace lorq
