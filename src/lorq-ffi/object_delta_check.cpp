/*
 * Decodes the fixed record first, holds the frame's length against the sizes that record declares,
 * and only then decodes the record and its metadata together.
 */
#include "lorq-ffi/object_delta_check.h"

#include <cstdint>

#include "lorq-core/object.h"
#include "lorq-ffi/status.h"

namespace lorq::ffi {

lorq_status check_object_delta_frame(Bytes frame) {
  constexpr std::uint64_t record_size = codec::record_size<ObjectDeltaCodec>;
  auto record = decode_object_delta(frame);
  if (!record) return status_from_core_error(std::move(record).error());
  const std::uint64_t declared = record_size + std::uint64_t{record->payload_bytes} + record->metadata_bytes;
  if (declared != frame.size())
    return status_from_core_error(ProtocolError::field_length_mismatch("object_delta.payload_bytes", declared, frame.size()));
  // The equality above keeps this prefix inside the frame; it stops before the payload bytes.
  auto whole = decode_object_delta_view(frame.first(record_size + record->metadata_bytes));
  if (!whole) return status_from_core_error(std::move(whole).error());
  return status_ok;
}

}  // namespace lorq::ffi
