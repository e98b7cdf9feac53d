// Schema, typed payload descriptor, recovery and migration record exports.

#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/schema_calls.h"
#include "lorq/lorq.h"

using lorq::ffi::run_export;

// Gets the caller's bytes and no process context, unlike the registry exports, which work through
// a handle.
extern "C" lorq_status lorq_schema_descriptor_parse(lorq_bytes record, lorq_schema_descriptor* out) {
  return run_export([&] { return lorq::ffi::schema_descriptor_parse(record, out); });
}

// out is passed by value, so the call can fill the caller's memory but cannot report a written
// length through it.
extern "C" lorq_status lorq_schema_descriptor_write(lorq_schema_descriptor descriptor, lorq_mut_bytes out) {
  return run_export([&] { return lorq::ffi::schema_descriptor_write(descriptor, out); });
}

// Has no input, so the host passes nothing that could alter the descriptor.
extern "C" lorq_status lorq_token_delta_schema_descriptor(lorq_schema_descriptor* out) {
  return run_export([&] { return lorq::ffi::token_delta_schema_descriptor(out); });
}

// The result has the type that both binding checks take, so it can be passed on as it is.
extern "C" lorq_status lorq_typed_payload_descriptor_parse(lorq_bytes record, lorq_typed_payload_descriptor* out) {
  return run_export([&] { return lorq::ffi::typed_payload_descriptor_parse(record, out); });
}

extern "C" lorq_status lorq_typed_payload_descriptor_write(lorq_typed_payload_descriptor descriptor,
                                                           lorq_mut_bytes out) {
  return run_export([&] { return lorq::ffi::typed_payload_descriptor_write(descriptor, out); });
}

// The caller supplies the schemas as an array of count entries; the registry form takes a handle
// instead.
extern "C" lorq_status lorq_typed_payload_validate_binding(const lorq_schema_descriptor* schemas, uint64_t count,
                                                           lorq_typed_payload_descriptor descriptor) {
  return run_export([&] { return lorq::ffi::typed_payload_validate_binding(schemas, count, descriptor); });
}

extern "C" lorq_status lorq_session_recovery_request_validate(lorq_bytes open_record) {
  return run_export([&] { return lorq::ffi::session_recovery_request_validate(open_record); });
}

// Needs the open record beside the ack, so the host must keep the former until the ack has
// arrived.
extern "C" lorq_status lorq_session_recovery_ack_validate(lorq_bytes open_record, lorq_bytes ack_record,
                                                          lorq_session_recovery_outcome* out) {
  return run_export([&] { return lorq::ffi::session_recovery_ack_validate(open_record, ack_record, out); });
}

// Both records are lorq_bytes, so swapped arguments compile; the migrate record goes first.
extern "C" lorq_status lorq_migration_recovery_validate(lorq_bytes migrate_record, lorq_bytes recovery_record) {
  return run_export([&] { return lorq::ffi::migration_recovery_validate(migrate_record, recovery_record); });
}

// The answer goes to out as a byte and errors to the status, so a failure is not mistaken for a
// no.
extern "C" lorq_status lorq_migration_should_replay_frame(lorq_bytes recovery_record, uint64_t frame, uint8_t* out) {
  return run_export([&] { return lorq::ffi::migration_should_replay_frame(recovery_record, frame, out); });
}
