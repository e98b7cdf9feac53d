// The bodies of the schema and typed payload descriptor codecs, binding validation against a list
// of schemas, and the session recovery and migration record checks. Pure: no store, no runtime
// (the registry handles are in registry_calls.cpp).
#include "lorq-ffi/schema_calls.h"

#include "lorq-core/flow.h"
#include "lorq-core/schema.h"
#include "lorq-core/session_messages.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/schema_records.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/client/recovery.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

namespace {

// Gives a broken rule between fields the same path to a status as a decoder's error: both go
// through status_from_core_error.
lorq_status rule(std::string_view text) { return status_from_core_error(ProtocolError::invalid_combination(text)); }

}  // namespace

// The output is written only after the record has decoded, so a failed call leaves the host's
// struct as it was.
lorq_status schema_descriptor_parse(lorq_bytes record, lorq_schema_descriptor* out) {
  if (out == nullptr) return argument_status(check_schema_parse_out_null);
  auto input = to_bytes(record);
  if (!input) return input.error();
  auto decoded = decode_schema_descriptor(*input);
  if (!decoded) return status_from_core_error(std::move(decoded).error());
  *out = to_c_schema_descriptor(*decoded);
  return status_ok;
}

lorq_status schema_descriptor_write(const lorq_schema_descriptor& descriptor, lorq_mut_bytes out) {
  auto destination = to_mut_bytes(out);
  if (!destination) return destination.error();
  // Checked on the C struct before it is converted and encoded, so a refused descriptor writes
  // nothing to the destination. A bad destination is reported ahead of it.
  if (auto reserved = check_schema_reserved(descriptor); !is_ok(reserved)) return reserved;
  return status_of(encode_schema_descriptor_into(to_schema_descriptor(descriptor), *destination));
}

lorq_status token_delta_schema_descriptor(lorq_schema_descriptor* out) {
  if (out == nullptr) return argument_status(check_token_delta_out_null);
  *out = to_c_schema_descriptor(token_delta_schema());
  return status_ok;
}

lorq_status typed_payload_descriptor_parse(lorq_bytes record, lorq_typed_payload_descriptor* out) {
  if (out == nullptr) return argument_status(check_payload_parse_out_null);
  auto input = to_bytes(record);
  if (!input) return input.error();
  auto decoded = decode_typed_payload_descriptor(*input);
  if (!decoded) return status_from_core_error(std::move(decoded).error());
  *out = to_c_typed_payload_descriptor(*decoded);
  return status_ok;
}

lorq_status typed_payload_descriptor_write(const lorq_typed_payload_descriptor& descriptor, lorq_mut_bytes out) {
  auto destination = to_mut_bytes(out);
  if (!destination) return destination.error();
  auto payload = to_typed_payload_descriptor(descriptor);
  // Unlike the schema conversion, this one can fail, so its result is checked before anything is
  // encoded.
  if (!payload) return payload.error();
  return status_of(encode_typed_payload_descriptor_into(*payload, *destination));
}

// Installs the schemas in array order into a registry that lives for this call alone, then checks
// the payload's binding against it. The first schema that is refused ends the call, and its error
// hides whatever is wrong with later schemas or with the payload descriptor.
lorq_status typed_payload_validate_binding(const lorq_schema_descriptor* schemas, std::uint64_t count,
                                           const lorq_typed_payload_descriptor& descriptor) {
  // A null array is accepted with a count of 0: the loop is skipped and the payload is checked
  // against an empty registry.
  if (schemas == nullptr && count != 0) return argument_status(check_schema_array_null);
  SchemaRegistry registry;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto reserved = check_schema_reserved(schemas[i]); !is_ok(reserved)) return reserved;
    auto installed = registry.install(to_schema_descriptor(schemas[i]));
    if (!installed) return status_from_schema_error(installed.error());
  }
  auto payload = to_typed_payload_descriptor(descriptor);
  if (!payload) return payload.error();
  return validate_binding_status(registry, *payload);
}

lorq_status session_recovery_request_validate(lorq_bytes open_record) {
  auto input = to_bytes(open_record);
  if (!input) return input.error();
  auto open = decode_session_open(*input);
  if (!open) return status_from_core_error(std::move(open).error());
  // An open without a resume token asks for no recovery, so the two rules below do not apply to
  // it. With a 16-byte token, a clear allow_resume flag fails first; with the flag set, a
  // requested session id of 0 fails next.
  if (open->resume_token_bytes == 0) return status_ok;
  if ((open->flags & session_open_flag_allow_resume) == 0) return rule("resume token requires allow_resume session flag");
  if (open->requested_session_id == 0) return rule("resume token must be bound to a requested session id");
  return status_ok;
}

// The outcome kinds are the C API's outcome values.
static_assert(static_cast<std::uint32_t>(ResumeAckOutcomeKind::NotResumable) == LORQ_RESUME_NOT_RESUMABLE);
static_assert(static_cast<std::uint32_t>(ResumeAckOutcomeKind::ResumeEnabled) == LORQ_RESUME_ENABLED);
static_assert(static_cast<std::uint32_t>(ResumeAckOutcomeKind::Resumed) == LORQ_RESUME_RESUMED);
static_assert(static_cast<std::uint32_t>(ResumeAckOutcomeKind::ResumeRejected) == LORQ_RESUME_REJECTED);

// Both byte ranges are converted before either record is decoded, so a bad range for the ack is
// reported ahead of a malformed open record. The outcome is written only when every step has
// succeeded.
lorq_status session_recovery_ack_validate(lorq_bytes open_record, lorq_bytes ack_record,
                                          lorq_session_recovery_outcome* out) {
  if (out == nullptr) return argument_status(check_recovery_out_null);
  auto open_input = to_bytes(open_record);
  if (!open_input) return open_input.error();
  auto ack_input = to_bytes(ack_record);
  if (!ack_input) return ack_input.error();
  auto open = decode_session_open(*open_input);
  if (!open) return status_from_core_error(std::move(open).error());
  auto ack = decode_session_open_ack(*ack_input);
  if (!ack) return status_from_core_error(std::move(ack).error());
  // Of the open record only the token length reaches this check; the rest of it matters just in
  // that it must decode.
  auto outcome = check_resumed_session_open_ack(open->resume_token_bytes, *ack);
  if (!outcome) return status_from_core_error(std::move(outcome).error());
  *out = lorq_session_recovery_outcome{static_cast<std::uint32_t>(outcome->kind), outcome->resume_window_ms};
  return status_ok;
}

// Decodes both records, then holds them against each other. The transport rule is tested first, so
// a pair that breaks both rules reports that one.
lorq_status migration_recovery_validate(lorq_bytes migrate_record, lorq_bytes recovery_record) {
  auto migrate_input = to_bytes(migrate_record);
  if (!migrate_input) return migrate_input.error();
  auto recovery_input = to_bytes(recovery_record);
  if (!recovery_input) return recovery_input.error();
  auto migrate = decode_session_migrate(*migrate_input);
  if (!migrate) return status_from_core_error(std::move(migrate).error());
  auto recovery = decode_migration_recovery(*recovery_input);
  if (!recovery) return status_from_core_error(std::move(recovery).error());
  if (migrate->old_transport_id == migrate->new_transport_id)
    return rule("session migration must bind a different transport");
  // An equal cursor passes: with a last result frame of 40, a cursor of 40 or 41 is accepted and
  // 39 is refused.
  if (recovery->resume_cursor < migrate->last_result_frame)
    return rule("migration resume cursor cannot move behind the last result frame");
  return status_ok;
}

// The cursor is the first frame to replay: with a cursor of 40, frame 39 gives 0 and frame 40
// gives 1. The answer goes to the output and the status tells only whether the record could be
// read, so a host must check the status before it uses the answer.
lorq_status migration_should_replay_frame(lorq_bytes recovery_record, std::uint64_t frame, std::uint8_t* out) {
  if (out == nullptr) return argument_status(check_replay_out_null);
  auto input = to_bytes(recovery_record);
  if (!input) return input.error();
  auto recovery = decode_migration_recovery(*input);
  if (!recovery) return status_from_core_error(std::move(recovery).error());
  *out = frame >= recovery->resume_cursor ? 1 : 0;
  return status_ok;
}

}  // namespace lorq::ffi
