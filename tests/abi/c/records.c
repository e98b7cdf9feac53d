/* Every C record's size and field offsets as a C11 compiler lays them out, and the two exports
 * that answer constants. Uses only lorq.h and liblorq.so. */
#include <stdio.h>
#include <string.h>

#include "lorq/lorq.h"

/* Compares the record layouts that lorq.h gives in this compiler with numbers written out by hand,
   then checks two library exports against fixed answers. Two macros build a constant table in
   which each row pairs a measured size or offset with the expected one. The main function walks
   that table first, then checks the protocol version, then the raw bytes of the capabilities
   record. One failure counter runs through all three stages, so a mismatch is reported and the run
   goes on. The counter alone decides the exit status. */
struct layout_case {
  /* Text made from the macro arguments, used only to say in a failure message which record or
     field is off. */
  const char* name;
  /* What this compiler computed from the header through sizeof or offsetof, fixed at compile time. */
  size_t actual;
  /* The number written by hand in the table. It must not be derived from the header, or the
     comparison would hold whatever the layout became. */
  size_t expected;
};

/* Expands to a positional initializer, so the order name, actual, expected must match the members
   of struct layout_case. SIZE(lorq_status, 16) becomes {"lorq_status", sizeof(lorq_status), 16}. */
#define SIZE(type, size) {#type, sizeof(type), size}
/* The three string pieces join into one literal, so AT(lorq_status, aux, 8) is named
   "lorq_status.aux". The field argument may also be a path into an embedded record:
   AT(lorq_session_resume_params, ticket.len, 96) measures from the start of the outer record,
   which is the ticket at 88 plus 8 for len within lorq_bytes. */
#define AT(type, field, offset) {#type "." #field, offsetof(type, field), offset}

/* A deliberate layout change needs its rows edited here together with the header. Records embed
   one another, so one change can reach many rows: lorq_event_result puts its event at 24 and the
   event is 200 bytes, which gives the total of 224. If lorq_event grew by 8, both sizes would have
   to change. The size rows also catch growth at the tail, which leaves the listed offsets as they
   were. A new field needs its own AT row, since it may fill a former gap without moving anything
   else. */
static const struct layout_case cases[] = {
    SIZE(lorq_status, 16),
    AT(lorq_status, code, 0), AT(lorq_status, category, 4), AT(lorq_status, aux, 8),
    AT(lorq_status, detail, 12),

    SIZE(lorq_bytes, 16), AT(lorq_bytes, ptr, 0), AT(lorq_bytes, len, 8),
    SIZE(lorq_mut_bytes, 16), AT(lorq_mut_bytes, ptr, 0), AT(lorq_mut_bytes, len, 8),

    SIZE(lorq_handle, 24),
    AT(lorq_handle, kind, 0), AT(lorq_handle, id, 8), AT(lorq_handle, generation, 16),
    AT(lorq_handle, reserved, 20),

    SIZE(lorq_transport_handle, 24),
    AT(lorq_transport_handle, kind, 0), AT(lorq_transport_handle, id, 8),
    AT(lorq_transport_handle, generation, 16), AT(lorq_transport_handle, tag, 20),

    SIZE(lorq_transport_params, 64),
    AT(lorq_transport_params, transport_kind, 0), AT(lorq_transport_params, reserved0, 4),
    AT(lorq_transport_params, endpoint, 8), AT(lorq_transport_params, endpoint_len, 16),
    AT(lorq_transport_params, security_config, 24),
    AT(lorq_transport_params, max_packet_size, 48), AT(lorq_transport_params, timeout_ms, 56),
    AT(lorq_transport_params, reserved1, 60),

    SIZE(lorq_transport_accept_params, 32),
    AT(lorq_transport_accept_params, listener, 0),
    AT(lorq_transport_accept_params, timeout_ms, 24),
    AT(lorq_transport_accept_params, reserved, 28),

    SIZE(lorq_transport_probe_params, 72),
    AT(lorq_transport_probe_params, transport, 0),
    AT(lorq_transport_probe_params, transport.security_config, 24),
    AT(lorq_transport_probe_params, transport.reserved1, 60),
    AT(lorq_transport_probe_params, probe_count, 64),
    AT(lorq_transport_probe_params, probe_payload_bytes, 68),

    SIZE(lorq_transport_probe_result, 24),
    AT(lorq_transport_probe_result, probes_sent, 0),
    AT(lorq_transport_probe_result, probes_acknowledged, 4),
    AT(lorq_transport_probe_result, median_bytes_per_second, 8),
    AT(lorq_transport_probe_result, median_rtt_us, 16),

    SIZE(lorq_transport_read_params, 40),
    AT(lorq_transport_read_params, connection, 0),
    AT(lorq_transport_read_params, max_packets, 24),
    AT(lorq_transport_read_params, timeout_ms, 28),
    AT(lorq_transport_read_params, max_bytes, 32),

    SIZE(lorq_transport_read_result, 48),
    AT(lorq_transport_read_result, buffer, 0), AT(lorq_transport_read_result, data, 24),
    AT(lorq_transport_read_result, packet_count, 40),
    AT(lorq_transport_read_result, reserved, 44),

    SIZE(lorq_transport_write_params, 40),
    AT(lorq_transport_write_params, connection, 0), AT(lorq_transport_write_params, frames, 24),
    AT(lorq_transport_write_params, frame_count, 32),
    AT(lorq_transport_write_params, reserved, 36),

    SIZE(lorq_client_security_config_params, 40),
    AT(lorq_client_security_config_params, transport_kind, 0),
    AT(lorq_client_security_config_params, reserved, 4),
    AT(lorq_client_security_config_params, server_name, 8),
    AT(lorq_client_security_config_params, server_name_len, 16),
    AT(lorq_client_security_config_params, trusted_certificate_der, 24),
    AT(lorq_client_security_config_params, trusted_certificate_der_len, 32),

    SIZE(lorq_server_security_config_params, 40),
    AT(lorq_server_security_config_params, transport_kind, 0),
    AT(lorq_server_security_config_params, reserved, 4),
    AT(lorq_server_security_config_params, certificate_der, 8),
    AT(lorq_server_security_config_params, certificate_der_len, 16),
    AT(lorq_server_security_config_params, private_key_pkcs8_der, 24),
    AT(lorq_server_security_config_params, private_key_pkcs8_der_len, 32),

    SIZE(lorq_cache_item, 24),
    AT(lorq_cache_item, key_word, 0), AT(lorq_cache_item, cache_object_kind, 4),
    AT(lorq_cache_item, key_part1, 8), AT(lorq_cache_item, key_part2, 16),

    SIZE(lorq_cache_request, 72),
    AT(lorq_cache_request, owner, 0), AT(lorq_cache_request, item, 24),
    AT(lorq_cache_request, value, 48), AT(lorq_cache_request, now, 56),
    AT(lorq_cache_request, ttl, 64),

    SIZE(lorq_cache_result, 96),
    AT(lorq_cache_result, outcome, 0), AT(lorq_cache_result, cache, 8),
    AT(lorq_cache_result, item, 32), AT(lorq_cache_result, value, 56),
    AT(lorq_cache_result, entry_id, 64), AT(lorq_cache_result, owner_class, 72),
    AT(lorq_cache_result, ttl, 76), AT(lorq_cache_result, owner_ref, 80),
    AT(lorq_cache_result, start_time, 88),

    SIZE(lorq_object_descriptor, 40),
    AT(lorq_object_descriptor, object_param0, 0),
    AT(lorq_object_descriptor, runtime_object_kind, 8),
    AT(lorq_object_descriptor, runtime_role, 10),
    AT(lorq_object_descriptor, second_runtime_role, 11),
    AT(lorq_object_descriptor, object_param1, 12), AT(lorq_object_descriptor, object_param2, 16),
    AT(lorq_object_descriptor, object_param3, 24),
    AT(lorq_object_descriptor, memory_location_hint, 28),
    AT(lorq_object_descriptor, ownership_hint, 30), AT(lorq_object_descriptor, object_param4, 32),
    AT(lorq_object_descriptor, metadata_bytes, 36),

    SIZE(lorq_cache_reference_descriptor, 52),
    AT(lorq_cache_reference_descriptor, cache_param0, 0),
    AT(lorq_cache_reference_descriptor, cache_param3, 4),
    AT(lorq_cache_reference_descriptor, cache_reuse_scope, 6),
    AT(lorq_cache_reference_descriptor, cache_reference_data, 8),
    AT(lorq_cache_reference_descriptor, cache_param2, 40),
    AT(lorq_cache_reference_descriptor, metadata_bytes, 44),
    AT(lorq_cache_reference_descriptor, cache_reference_flags, 48),

    SIZE(lorq_schema_descriptor, 32),
    AT(lorq_schema_descriptor, schema_id, 0), AT(lorq_schema_descriptor, schema_version, 4),
    AT(lorq_schema_descriptor, compatibility, 8), AT(lorq_schema_descriptor, schema_flags, 10),
    AT(lorq_schema_descriptor, schema_param0, 12), AT(lorq_schema_descriptor, schema_param1, 13),
    AT(lorq_schema_descriptor, reserved0, 14), AT(lorq_schema_descriptor, schema_param2, 16),
    AT(lorq_schema_descriptor, schema_param3, 20), AT(lorq_schema_descriptor, schema_param4, 22),
    AT(lorq_schema_descriptor, identity, 24),

    SIZE(lorq_typed_payload_descriptor, 24),
    AT(lorq_typed_payload_descriptor, compatibility, 0),
    AT(lorq_typed_payload_descriptor, payload_kind, 2),
    AT(lorq_typed_payload_descriptor, payload_flags, 3),
    AT(lorq_typed_payload_descriptor, schema_id, 4),
    AT(lorq_typed_payload_descriptor, schema_version, 8),
    AT(lorq_typed_payload_descriptor, payload_param0, 12),
    AT(lorq_typed_payload_descriptor, reserved0, 14),
    AT(lorq_typed_payload_descriptor, payload_param1, 16),

    SIZE(lorq_session_recovery_outcome, 8),
    AT(lorq_session_recovery_outcome, outcome, 0), AT(lorq_session_recovery_outcome, value, 4),

    SIZE(lorq_await_params, 40),
    AT(lorq_await_params, session, 0), AT(lorq_await_params, max_events, 24),
    AT(lorq_await_params, timeout_ms, 28), AT(lorq_await_params, reserved0, 32),
    AT(lorq_await_params, reserved1, 36),

    SIZE(lorq_event, 200),
    AT(lorq_event, kind, 0), AT(lorq_event, from_packet, 8), AT(lorq_event, version, 9),
    AT(lorq_event, wire_format, 10), AT(lorq_event, message_type, 11), AT(lorq_event, flags, 12),
    AT(lorq_event, session_id, 16), AT(lorq_event, frame_id, 20), AT(lorq_event, header_aux, 24),
    AT(lorq_event, trace_id, 32), AT(lorq_event, connection, 40), AT(lorq_event, session, 64),
    AT(lorq_event, operation, 88), AT(lorq_event, buffer, 112), AT(lorq_event, data, 136),
    AT(lorq_event, reserved0, 152), AT(lorq_event, reserved1, 160),
    AT(lorq_event, connection_id, 168), AT(lorq_event, wire_session_id, 176),
    AT(lorq_event, operation_id, 184), AT(lorq_event, operation_frame_id, 192),

    SIZE(lorq_event_result, 224),
    AT(lorq_event_result, status, 0), AT(lorq_event_result, has_event, 16),
    AT(lorq_event_result, event, 24),

    SIZE(lorq_capabilities, 40),
    AT(lorq_capabilities, field_0, 0), AT(lorq_capabilities, protocol_version, 8),
    AT(lorq_capabilities, field_20, 20), AT(lorq_capabilities, field_24, 24),
    AT(lorq_capabilities, field_32, 32),

    SIZE(lorq_event_callback, 16),
    AT(lorq_event_callback, user_data, 0), AT(lorq_event_callback, function, 8),

    SIZE(lorq_client_connect_params, 40),
    AT(lorq_client_connect_params, id, 0), AT(lorq_client_connect_params, generation, 8),
    AT(lorq_client_connect_params, reserved, 12), AT(lorq_client_connect_params, transport, 16),

    SIZE(lorq_session_open_params, 88),
    AT(lorq_session_open_params, connection, 0),
    AT(lorq_session_open_params, requested_session_id, 24),
    AT(lorq_session_open_params, unused, 28), AT(lorq_session_open_params, id, 32),
    AT(lorq_session_open_params, generation, 40), AT(lorq_session_open_params, profile, 44),
    AT(lorq_session_open_params, session_priority_class, 46),
    AT(lorq_session_open_params, allow_resume, 47), AT(lorq_session_open_params, schema_id, 48),
    AT(lorq_session_open_params, schema_version, 52),
    AT(lorq_session_open_params, open_param0, 56),
    AT(lorq_session_open_params, requested_in_flight, 60),
    AT(lorq_session_open_params, reserved, 62), AT(lorq_session_open_params, open_param1, 64),
    AT(lorq_session_open_params, resume_token_capacity, 68),
    AT(lorq_session_open_params, cache_object_kinds, 72),
    AT(lorq_session_open_params, cache_object_kind_count, 80),

    SIZE(lorq_session_resume_params, 104),
    AT(lorq_session_resume_params, open, 0), AT(lorq_session_resume_params, open.allow_resume, 47),
    AT(lorq_session_resume_params, ticket, 88), AT(lorq_session_resume_params, ticket.len, 96),

    SIZE(lorq_submit_params, 72),
    AT(lorq_submit_params, session, 0), AT(lorq_submit_params, operation_id, 24),
    AT(lorq_submit_params, frame_id, 32), AT(lorq_submit_params, flags, 36),
    AT(lorq_submit_params, header_aux, 40), AT(lorq_submit_params, unused, 44),
    AT(lorq_submit_params, trace_id, 48), AT(lorq_submit_params, frame, 56),
    AT(lorq_submit_params, frame_len, 64),

    SIZE(lorq_cancel_params, 32),
    AT(lorq_cancel_params, session, 0), AT(lorq_cancel_params, frame_id, 24),
    AT(lorq_cancel_params, unused, 28),

    SIZE(lorq_server_bind_params, 144),
    AT(lorq_server_bind_params, id, 0), AT(lorq_server_bind_params, generation, 8),
    AT(lorq_server_bind_params, reserved, 12), AT(lorq_server_bind_params, listener, 16),
    AT(lorq_server_bind_params, profile_ids, 40), AT(lorq_server_bind_params, profile_id_count, 48),
    AT(lorq_server_bind_params, cache_object_kinds, 56),
    AT(lorq_server_bind_params, cache_object_kind_count, 64),
    AT(lorq_server_bind_params, hello_limit_u64, 72),
    AT(lorq_server_bind_params, hello_limit_u32, 80),
    AT(lorq_server_bind_params, resume_token_length, 84),
    AT(lorq_server_bind_params, max_in_flight, 88),
    AT(lorq_server_bind_params, default_in_flight, 90),
    AT(lorq_server_bind_params, open_ack_duration_ms, 92),
    AT(lorq_server_bind_params, resume_window_ms, 96), AT(lorq_server_bind_params, unused, 100),
    AT(lorq_server_bind_params, schema_registry, 104),
    AT(lorq_server_bind_params, policy_user_data, 128),
    AT(lorq_server_bind_params, policy_begin, 136),

    SIZE(lorq_server_policy_completion, 32),
    AT(lorq_server_policy_completion, request_id, 0), AT(lorq_server_policy_completion, accept, 8),
    AT(lorq_server_policy_completion, reserved, 9),
    AT(lorq_server_policy_completion, reject_code, 12),
    AT(lorq_server_policy_completion, diagnostic, 16),

    SIZE(lorq_server_send_result_params, 40),
    AT(lorq_server_send_result_params, operation, 0),
    AT(lorq_server_send_result_params, result, 24),
    AT(lorq_server_send_result_params, result_len, 32),

    SIZE(lorq_server_partial_result_params, 80),
    AT(lorq_server_partial_result_params, operation, 0),
    AT(lorq_server_partial_result_params, operation_id, 24),
    AT(lorq_server_partial_result_params, partial_data0, 32),
    AT(lorq_server_partial_result_params, object_id, 40),
    AT(lorq_server_partial_result_params, partial_data1, 48),
    AT(lorq_server_partial_result_params, body_bytes, 56),
    AT(lorq_server_partial_result_params, partial_flags, 60),
    AT(lorq_server_partial_result_params, body, 64),
    AT(lorq_server_partial_result_params, body_len, 72),

    SIZE(lorq_server_drop_reason_params, 64),
    AT(lorq_server_drop_reason_params, operation, 0),
    AT(lorq_server_drop_reason_params, operation_id, 24),
    AT(lorq_server_drop_reason_params, drop_data, 32),
    AT(lorq_server_drop_reason_params, drop_reason_code, 40),
    AT(lorq_server_drop_reason_params, runtime_role, 42),
    AT(lorq_server_drop_reason_params, drop_flags, 43),
    AT(lorq_server_drop_reason_params, diagnostic_bytes, 44),
    AT(lorq_server_drop_reason_params, diagnostic, 48),
    AT(lorq_server_drop_reason_params, diagnostic_len, 56),

    SIZE(lorq_accept_params, 40),
    AT(lorq_accept_params, source, 0), AT(lorq_accept_params, id, 24),
    AT(lorq_accept_params, generation, 32), AT(lorq_accept_params, timeout_ms, 36),

    SIZE(lorq_accept_wait_params, 32),
    AT(lorq_accept_wait_params, pending_accept, 0), AT(lorq_accept_wait_params, timeout_ms, 24),
    AT(lorq_accept_wait_params, reserved, 28),

    SIZE(lorq_accepted_session, 32),
    AT(lorq_accepted_session, session, 0), AT(lorq_accepted_session, transport_kind, 24),
    AT(lorq_accepted_session, reserved, 28),

    SIZE(lorq_runtime_frame_params, 48),
    AT(lorq_runtime_frame_params, handle, 0), AT(lorq_runtime_frame_params, message_type, 24),
    AT(lorq_runtime_frame_params, target_frame_id, 28), AT(lorq_runtime_frame_params, frame, 32),
};

/* Runs the stages in order and never stops early, so one run shows the full extent of a layout
   change. Layout messages come first and are worth reading first, because the byte comparison
   further down relies on the offsets that the table checks. */
int main(void) {
  /* Counts mismatches from the table and from both export checks. */
  int failures = 0;
  /* Unsigned like the sizeof quotient it is compared with, so the loop condition does not mix
     signed and unsigned values. */
  size_t i;
  /* Receives the record by value from the library, so this copy belongs to main and nothing has to
     be released. */
  lorq_capabilities capabilities;
  /* C lets an unsigned char pointer read the representation of an object of any type, which makes
     the bytewise view below well defined. */
  const unsigned char* bytes;

  /* The row count comes from the array itself, so added rows are picked up without another edit.
     This works only while cases is an array in scope; with a pointer the division would give a
     wrong count. */
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Both sides are size_t and must match exactly; a larger record is as much a failure as a
       smaller one. */
    if (cases[i].actual != cases[i].expected) {
      /* The measured value is printed first. If lorq_status grew to 24 bytes, the line would read
         "lorq_status: 24, expected 16". */
      fprintf(stderr, "%s: %zu, expected %zu\n", cases[i].name, cases[i].actual, cases[i].expected);
      /* Counted per row, so a field inserted early in a record can add one failure for each listed
         field it pushes back, and another for the size. */
      ++failures;
    }
  }

  /* This export is checked separately from the capabilities record, which has a protocol_version
     field of its own at offset 8. */
  if (lorq_current_protocol_version() != 1) {
    /* The cast makes the argument match %u whatever integer type the export returns. The value
       shown comes from a second call, which relies on the export answering a constant. */
    fprintf(stderr, "lorq_current_protocol_version: %u, expected 1\n",
            (unsigned)lorq_current_protocol_version());
    ++failures;
  }

  /* The capabilities record, byte by byte as little-endian, alignment gaps skipped. */
  capabilities = lorq_runtime_capabilities();
  /* The fixed offsets used with this pointer, 24 and 32, are those of field_24 and field_32 in the
     table above. */
  bytes = (const unsigned char*)&capabilities;
  {
    /* Covers offsets 0 to 21, with the index in the array equal to the offset in the record. The 1
       at index 8 is therefore the first byte of protocol_version, and the last two zeros are
       offsets 20 and 21, where field_20 begins. */
    static const unsigned char expected[22] = {4, 0, 4, 0, 0, 0, 0, 0, 1, 0, 1,
                                               0, 0, 0, 0, 0, 4, 0, 26, 0, 0, 0};
    /* Covers offsets 24 to 27. Offsets 22 and 23 before it are left out, as are 28 to 31 after it. */
    static const unsigned char expected_24[4] = {1, 0, 0, 0};
    /* Covers offsets 32 to 39, the end of the 40-byte record. The lowest byte comes first, so read
       as one 8-byte number these are 0x1e3fff. */
    static const unsigned char expected_32[8] = {0xff, 0x3f, 0x1e, 0, 0, 0, 0, 0};
    /* Three comparisons are needed because C leaves the values of padding bytes unspecified, so a
       single memcmp over the whole record could fail on equal fields. They cover 22 + 4 + 8 = 34
       of the 40 bytes. */
    if (memcmp(bytes, expected, sizeof expected) != 0 ||
        memcmp(bytes + 24, expected_24, sizeof expected_24) != 0 ||
        memcmp(bytes + 32, expected_32, sizeof expected_32) != 0) {
      /* The message does not say which of the three ranges differs; a debugger or a dump of the 40
         bytes is needed to find out. */
      fprintf(stderr, "lorq_runtime_capabilities: unexpected bytes\n");
      /* Adds one however many bytes or ranges differ. */
      ++failures;
    }
  }

  /* Printed on success as well. The first number counts table rows only, while the failures
     include the two export checks, so the second can exceed the first by up to two. */
  printf("%zu layout checks, %d failures\n", sizeof cases / sizeof cases[0], failures);
  /* The count is reduced to 0 or 1 because a POSIX exit status keeps only the low 8 bits:
     returning 256 failures directly would look like success. */
  return failures == 0 ? 0 : 1;
}
