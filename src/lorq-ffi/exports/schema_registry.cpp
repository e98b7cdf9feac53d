// Schema registry exports.

#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/registry_calls.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// The registry is reached through a handle, so later calls can refer to it without passing the
// schemas again.
extern "C" lorq_status lorq_schema_registry_create(lorq_handle* out) {
  return run_export([&] { return lorq::ffi::registry_create(process_context(), out); });
}

// The number reported through out is separate from the status.
extern "C" lorq_status lorq_schema_registry_install(lorq_handle registry, lorq_schema_descriptor descriptor,
                                                    uint32_t* out) {
  return run_export([&] { return lorq::ffi::registry_install(process_context(), registry, descriptor, out); });
}

// Id and version have the same type, so swapped arguments compile and ask for a different schema.
extern "C" lorq_status lorq_schema_registry_lookup(lorq_handle registry, uint32_t schema_id, uint32_t schema_version,
                                                   lorq_schema_descriptor* out) {
  return run_export(
      [&] { return lorq::ffi::registry_lookup(process_context(), registry, schema_id, schema_version, out); });
}

// Takes id and version in the same order as the lookup, but reports a number, not a descriptor.
extern "C" lorq_status lorq_schema_registry_invalidate(lorq_handle registry, uint32_t schema_id,
                                                       uint32_t schema_version, uint32_t* out) {
  return run_export(
      [&] { return lorq::ffi::registry_invalidate(process_context(), registry, schema_id, schema_version, out); });
}

// Uses the registry where lorq_typed_payload_validate_binding needs an array of schemas.
extern "C" lorq_status lorq_schema_registry_validate_binding(lorq_handle registry,
                                                             lorq_typed_payload_descriptor descriptor) {
  return run_export([&] { return lorq::ffi::registry_validate_binding(process_context(), registry, descriptor); });
}

// The host's copies of the handle are not cleared, so it has to stop using them itself.
extern "C" lorq_status lorq_schema_registry_release(lorq_handle registry) {
  return run_export([&] { return lorq::ffi::registry_release(process_context(), registry); });
}
