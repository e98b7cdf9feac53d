// The length check of a whole OBJECT_PATCH or OBJECT_DELTA frame a host hands in.
#pragma once

#include "lorq-core/bytes.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// The frame is the 40-byte record, its metadata and its payload, so its length must be
// 40 + payload_bytes + metadata_bytes (summed in 64 bits); otherwise FieldLengthMismatch for
// "object_delta.payload_bytes", (4,8,0,0). Decoding failures are mapped as usual.
lorq_status check_object_delta_frame(Bytes frame);

}  // namespace lorq::ffi
