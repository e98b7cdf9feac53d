// Schema, registry and record-check exports.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_schema_descriptor_parse(lorq_bytes, lorq_schema_descriptor*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_schema_descriptor_write(lorq_schema_descriptor, lorq_mut_bytes) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_token_delta_schema_descriptor(lorq_schema_descriptor*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_typed_payload_descriptor_parse(lorq_bytes,
                                                           lorq_typed_payload_descriptor*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_typed_payload_descriptor_write(lorq_typed_payload_descriptor,
                                                           lorq_mut_bytes) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_typed_payload_validate_binding(const lorq_schema_descriptor*, uint64_t,
                                                           lorq_typed_payload_descriptor) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_schema_registry_create(lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_schema_registry_install(lorq_handle, lorq_schema_descriptor,
                                                    uint32_t*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_schema_registry_lookup(lorq_handle, uint32_t, uint32_t,
                                                   lorq_schema_descriptor*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_schema_registry_invalidate(lorq_handle, uint32_t, uint32_t, uint32_t*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_schema_registry_validate_binding(lorq_handle,
                                                             lorq_typed_payload_descriptor) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_schema_registry_release(lorq_handle) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_session_recovery_request_validate(lorq_bytes) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_session_recovery_ack_validate(lorq_bytes, lorq_bytes,
                                                          lorq_session_recovery_outcome*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_migration_recovery_validate(lorq_bytes, lorq_bytes) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_migration_should_replay_frame(lorq_bytes, uint64_t, uint8_t*) {
  return run_export([] { return not_built(); });
}
