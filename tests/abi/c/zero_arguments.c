/* Every export called with all-zero records, null pointers and zero counts answers at once with
 * the status of its first argument check, without touching anything; none answers the not-built
 * status (0xffff,0xffff,0,0). Uses only lorq.h and liblorq.so. */
#include <stdio.h>

#include "lorq/lorq.h"

/* Calls each listed export once while the table in main is being filled, storing its name, the
   status it returned and the status expected. The loop afterwards only compares the two and prints
   the differences, so all calls are over before the first line of output. The process succeeds
   only if the statuses all match and the table has its full number of entries. */
struct export_case {
  const char* name;
  lorq_status actual;
  lorq_status expected;
};

/* Compared field by field, since C has no == for structs; all four must agree, so a right code
   with a wrong detail still counts as a failure. */
static int same(lorq_status a, lorq_status b) {
  return a.code == b.code && a.category == b.category && a.aux == b.aux && a.detail == b.detail;
}

/* The initialisers below follow the field order code, category, aux, detail. The detail n tells
   which check failed, but it has to be read together with the export: the client and server await
   calls share 31, for example. */
#define CHECK(n) {1, 0, 0, n}
/* The status for a handle that is not valid; the detail is a handle kind, such as 5 for both
   buffer releases and 6 for the schema registry. */
#define HANDLE(kind) {2, 5, 0, kind}
/* Also expected from lorq_schema_registry_validate_binding, which is given a zero handle too: the
   payload is refused before the handle is looked at. */
#define REJECTED {4, 4, 0, 0}
/* For exports that get an empty byte range where they need data or room to write; detail 0 sets it
   apart from the numbered checks. */
#define TOO_SHORT {1, 0, 0, 0}
/* Two exports succeed on zeros: the runtime shutdown, and the cache prefetch, which has a zero
   count and so nothing to fetch, even with a zero handle. */
#define OK {0, 0, 0, 0}
/* args brings its own parentheses, so a whole argument list passes as one macro argument and lands
   right behind the function name to form the call. #function turns the same name into the text
   used in the report, so the two cannot drift apart. */
#define CASE(function, args, status) {#function, function args, status}

int main(void) {
  /* {0} zeroes every member, nested ones included, so a record that gains a field needs no change
     here. */
  const lorq_transport_params transport = {0};
  const lorq_transport_probe_params probe = {0};
  const lorq_transport_accept_params transport_accept = {0};
  const lorq_transport_read_params read = {0};
  const lorq_transport_write_params write = {0};
  const lorq_transport_handle transport_handle = {0};
  const lorq_client_security_config_params client_config = {0};
  const lorq_server_security_config_params server_config = {0};
  /* One zero handle serves the buffer, descriptor, registry, session and connection exports alike;
     the kind in the expected detail comes from the export, not from the handle. */
  const lorq_handle handle = {0};
  const lorq_bytes bytes = {0};
  const lorq_mut_bytes mut_bytes = {0};
  const lorq_cache_request cache_request = {0};
  const lorq_object_descriptor object = {0};
  const lorq_cache_reference_descriptor cache_reference = {0};
  const lorq_schema_descriptor schema = {0};
  const lorq_typed_payload_descriptor payload = {0};
  const lorq_server_policy_completion completion = {0};
  const lorq_event_callback callback = {0};
  const lorq_await_params await = {0};
  const lorq_client_connect_params connect = {0};
  const lorq_session_open_params open = {0};
  const lorq_session_resume_params resume = {0};
  const lorq_submit_params submit = {0};
  const lorq_cancel_params cancel = {0};
  const lorq_server_bind_params bind = {0};
  const lorq_server_send_result_params send_result = {0};
  const lorq_server_partial_result_params partial = {0};
  const lorq_server_drop_reason_params drop = {0};
  const lorq_accept_params accept = {0};
  const lorq_accept_wait_params accept_wait = {0};
  const lorq_runtime_frame_params frame = {0};
  /* Used only to label a mismatch. No case expects this status, so an export that answers it fails
     in any event. */
  const lorq_status not_built = {0xffff, 0xffff, 0, 0};

  /* The initialisers are real calls, which C allows only because the array has automatic storage;
     making it static would not compile. C leaves the order of these calls open, so no case may
     depend on another having run first, the runtime shutdown included. */
  const struct export_case cases[] = {
      CASE(lorq_transport_client_security_config_create, (client_config, NULL), CHECK(113)),
      CASE(lorq_transport_server_security_config_create, (server_config, NULL), CHECK(118)),
      CASE(lorq_transport_connect, (transport, NULL), CHECK(125)),
      CASE(lorq_transport_listen, (transport, NULL), CHECK(126)),
      CASE(lorq_transport_accept, (transport_accept, NULL), CHECK(127)),
      CASE(lorq_transport_close, (transport_handle), HANDLE(0)),
      CASE(lorq_transport_listener_endpoint, (transport_handle, NULL, NULL), CHECK(135)),
      CASE(lorq_transport_probe, (probe, NULL), CHECK(131)),
      CASE(lorq_transport_read_batch, (read, NULL), CHECK(130)),
      CASE(lorq_transport_write_batch, (write), CHECK(128)),
      CASE(lorq_transport_runtime_shutdown, (), OK),

      CASE(lorq_buffer_acquire_copy, (bytes, NULL, NULL), CHECK(44)),
      CASE(lorq_buffer_view, (handle, NULL), CHECK(45)),
      CASE(lorq_buffer_release, (handle), HANDLE(5)),
      CASE(lorq_object_metadata_buffer_acquire_copy, (bytes, NULL, NULL), CHECK(44)),
      CASE(lorq_object_metadata_buffer_view, (handle, NULL), CHECK(45)),
      CASE(lorq_object_metadata_buffer_release, (handle), HANDLE(5)),
      CASE(lorq_cache_query, (cache_request, NULL), CHECK(49)),
      CASE(lorq_cache_touch, (cache_request, NULL), CHECK(46)),
      CASE(lorq_cache_prefetch, (handle, NULL, 0, 0, 0, NULL), OK),
      CASE(lorq_cache_release, (handle, NULL), CHECK(48)),

      CASE(lorq_object_descriptor_create, (object, bytes, NULL), CHECK(50)),
      CASE(lorq_object_descriptor_view, (handle, NULL, NULL), CHECK(52)),
      CASE(lorq_object_descriptor_metadata_snapshot, (handle, NULL, NULL), CHECK(56)),
      CASE(lorq_object_descriptor_release, (handle), HANDLE(8)),
      CASE(lorq_cache_reference_descriptor_create, (cache_reference, bytes, NULL), CHECK(53)),
      CASE(lorq_cache_reference_descriptor_view, (handle, NULL, NULL), CHECK(55)),
      CASE(lorq_cache_reference_descriptor_metadata_snapshot, (handle, NULL, NULL), CHECK(57)),
      CASE(lorq_cache_reference_descriptor_release, (handle), HANDLE(9)),

      CASE(lorq_schema_descriptor_parse, (bytes, NULL), CHECK(33)),
      CASE(lorq_schema_descriptor_write, (schema, mut_bytes), TOO_SHORT),
      CASE(lorq_token_delta_schema_descriptor, (NULL), CHECK(34)),
      CASE(lorq_typed_payload_descriptor_parse, (bytes, NULL), CHECK(35)),
      CASE(lorq_typed_payload_descriptor_write, (payload, mut_bytes), REJECTED),
      CASE(lorq_typed_payload_validate_binding, (NULL, 0, payload), REJECTED),
      CASE(lorq_schema_registry_create, (NULL), CHECK(40)),
      CASE(lorq_schema_registry_install, (handle, schema, NULL), CHECK(41)),
      CASE(lorq_schema_registry_lookup, (handle, 0, 0, NULL), CHECK(42)),
      CASE(lorq_schema_registry_invalidate, (handle, 0, 0, NULL), CHECK(43)),
      CASE(lorq_schema_registry_validate_binding, (handle, payload), REJECTED),
      CASE(lorq_schema_registry_release, (handle), HANDLE(6)),
      CASE(lorq_session_recovery_request_validate, (bytes), TOO_SHORT),
      CASE(lorq_session_recovery_ack_validate, (bytes, bytes, NULL), CHECK(37)),
      CASE(lorq_migration_recovery_validate, (bytes, bytes), TOO_SHORT),
      CASE(lorq_migration_should_replay_frame, (bytes, 0, NULL), CHECK(38)),

      CASE(lorq_poll_empty, (NULL), CHECK(13)),
      CASE(lorq_dispatch_event, (callback, NULL), CHECK(14)),

      CASE(lorq_client_connect, (connect, NULL), CHECK(10)),
      CASE(lorq_client_open_session, (open, NULL), CHECK(11)),
      CASE(lorq_session_open, (open, NULL), CHECK(11)),
      CASE(lorq_client_resume_session, (resume, NULL, NULL), CHECK(39)),
      CASE(lorq_client_submit, (submit, NULL), CHECK(12)),
      CASE(lorq_submit, (submit, NULL), CHECK(12)),
      CASE(lorq_client_cancel, (cancel), CHECK(16)),
      CASE(lorq_client_close, (handle), HANDLE(2)),
      CASE(lorq_session_close, (handle), HANDLE(2)),
      CASE(lorq_client_close_connection, (handle), HANDLE(1)),
      CASE(lorq_connection_close, (handle), HANDLE(1)),
      CASE(lorq_client_session_recovery_ticket, (handle, NULL, NULL), CHECK(176)),
      CASE(lorq_session_id, (handle, NULL), CHECK(177)),

      CASE(lorq_client_await_event, (handle, NULL), CHECK(17)),
      CASE(lorq_client_await_events, (await, NULL, 0, NULL), CHECK(31)),
      CASE(lorq_server_await_events, (await, NULL, 0, NULL), CHECK(31)),

      CASE(lorq_server_bind, (bind, NULL), CHECK(18)),
      CASE(lorq_server_policy_complete, (completion), CHECK(175)),
      CASE(lorq_server_close, (handle), HANDLE(2)),
      CASE(lorq_server_send_result, (send_result), CHECK(148)),
      CASE(lorq_server_send_partial_result, (partial, NULL), CHECK(132)),
      CASE(lorq_server_drop_stale_result, (drop, NULL), CHECK(134)),
      CASE(lorq_server_accept, (accept, NULL), CHECK(19)),
      CASE(lorq_server_accept_begin, (accept, NULL), CHECK(163)),
      CASE(lorq_server_accept_wait, (accept_wait), HANDLE(13)),
      CASE(lorq_server_accept_claim, (accept, NULL), CHECK(165)),
      CASE(lorq_server_accept_release, (handle), HANDLE(13)),
      CASE(lorq_runtime_frame_send, (frame), REJECTED),
  };
  const size_t count = sizeof cases / sizeof cases[0];
  size_t i, failures = 0;

  /* Goes on after a mismatch, so one run reports every export that differs. */
  for (i = 0; i < count; ++i) {
    const lorq_status a = cases[i].actual, e = cases[i].expected;
    if (!same(a, e)) {
      /* Prints both statuses in field order; the casts make the arguments match %u whatever
         integer types the fields have. */
      fprintf(stderr, "%s: (%u,%u,%u,%u), expected (%u,%u,%u,%u)%s\n", cases[i].name,
              (unsigned)a.code, (unsigned)a.category, (unsigned)a.aux, (unsigned)a.detail,
              (unsigned)e.code, (unsigned)e.category, (unsigned)e.aux, (unsigned)e.detail,
              same(a, not_built) ? " (not built)" : "");
      ++failures;
    }
  }
  /* The other two exports answer constants: see records.c. */
  printf("%zu status exports: %zu as expected, %zu wrong\n", count, count - failures, failures);
  /* The fixed 75 catches a case dropped from the table, which would otherwise go unnoticed as one
     call fewer. Adding an export means adding its case and raising this number. */
  return failures == 0 && count == 75 ? 0 : 1;
}
