// The bodies of the schema, payload descriptor, recovery and migration exports. Pure: no store,
// no runtime.
#pragma once

#include <cstdint>

#include "lorq/lorq.h"

namespace lorq::ffi {

// The export has to report a null `out` or hand over a valid one, and the record is a borrowed
// view whose pointer and length travel together.
lorq_status schema_descriptor_parse(lorq_bytes record, lorq_schema_descriptor* out);
// A reference cannot stand for null, so the caller must have ruled out a null descriptor pointer
// before this call.
lorq_status schema_descriptor_write(const lorq_schema_descriptor& descriptor, lorq_mut_bytes out);
lorq_status token_delta_schema_descriptor(lorq_schema_descriptor* out);
lorq_status typed_payload_descriptor_parse(lorq_bytes record, lorq_typed_payload_descriptor* out);
lorq_status typed_payload_descriptor_write(const lorq_typed_payload_descriptor& descriptor, lorq_mut_bytes out);
// `schemas` and `count` describe one array, so the pointer must reach `count` descriptors.
lorq_status typed_payload_validate_binding(const lorq_schema_descriptor* schemas, std::uint64_t count,
                                           const lorq_typed_payload_descriptor& descriptor);
lorq_status session_recovery_request_validate(lorq_bytes open_record);
lorq_status session_recovery_ack_validate(lorq_bytes open_record, lorq_bytes ack_record,
                                          lorq_session_recovery_outcome* out);
lorq_status migration_recovery_validate(lorq_bytes migrate_record, lorq_bytes recovery_record);
// The answer travels through `out`, apart from the status, so a failed check is not mistaken for a
// "no".
lorq_status migration_should_replay_frame(lorq_bytes recovery_record, std::uint64_t frame, std::uint8_t* out);

}  // namespace lorq::ffi
