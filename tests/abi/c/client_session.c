/* The client road from a C host over QUIC on loopback: transport connect, client connect,
 * open, submit, partial results and result through await, cancel, batches, close, recovery
 * ticket and resume on a new connection, and the stale and wrong-kind handles afterwards.
 * Uses only lorq.h and liblorq.so; the server is a helper process on the C++ runtime
 * (argv[1]), started here and stopped by its process id at the end. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include "lorq/lorq.h"

/* How the helper answers: operation ids below HELD get two partial results and a result; from
 * HELD up they are held and a cancel is answered with RESULT_DROP_REASON; from IGNORED up a
 * cancel goes unanswered. */
#define HELD 1000u
#define IGNORED 2000u
#define SKIPPED 77

static int failures = 0;

static int same(lorq_status a, uint32_t code, uint32_t category, uint32_t aux, uint32_t detail) {
  return a.code == code && a.category == category && a.aux == aux && a.detail == detail;
}

static int check(int line, const char* what, lorq_status a, uint32_t code, uint32_t category, uint32_t detail) {
  if (same(a, code, category, 0, detail)) return 1;
  fprintf(stderr, "line %d: %s: (%u,%u,%u,%u), expected (%u,%u,0,%u)\n", line, what, (unsigned)a.code,
          (unsigned)a.category, (unsigned)a.aux, (unsigned)a.detail, (unsigned)code, (unsigned)category,
          (unsigned)detail);
  ++failures;
  return 0;
}
#define OK(call) check(__LINE__, #call, (call), 0, 0, 0)
#define STATUS(call, code, category, detail) check(__LINE__, #call, (call), code, category, detail)
#define TRUE(cond)                                                   \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "line %d: expected %s\n", __LINE__, #cond);    \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static int same_handle(lorq_handle a, lorq_handle b) {
  return a.kind == b.kind && a.id == b.id && a.generation == b.generation && a.reserved == b.reserved;
}

/* ---- the helper server */

static FILE* server_pipe;
static long server_pid;
static unsigned server_port;
static uint8_t certificate[4096];
static size_t certificate_len;

static int start_server(const char* path) {
  char line[16384];
  char hex[sizeof line];
  server_pipe = popen(path, "r");
  if (server_pipe == NULL || fgets(line, sizeof line, server_pipe) == NULL) return 0;
  if (sscanf(line, "port=%u pid=%ld cert=%16000s", &server_port, &server_pid, hex) != 3) return 0;
  certificate_len = strlen(hex) / 2;
  if (certificate_len > sizeof certificate) return 0;
  for (size_t i = 0; i < certificate_len; ++i) {
    unsigned byte = 0;
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return 0;
    certificate[i] = (uint8_t)byte;
  }
  return 1;
}

static void stop_server(void) {
  if (server_pid > 0) kill((pid_t)server_pid, SIGTERM);
  if (server_pipe != NULL) pclose(server_pipe);
}

/* ---- steps of the road */

static lorq_transport_handle security;
static uint64_t next_id = 1;

static lorq_status connect_transport(lorq_transport_handle* out) {
  char endpoint[64];
  lorq_transport_params p;
  snprintf(endpoint, sizeof endpoint, "quic://127.0.0.1:%u", server_port);
  memset(&p, 0, sizeof p);
  p.transport_kind = LORQ_TRANSPORT_QUIC;
  p.endpoint = endpoint;
  p.endpoint_len = strlen(endpoint);
  p.security_config = security;
  p.timeout_ms = 10000;
  return lorq_transport_connect(p, out);
}

static lorq_status client_connect(lorq_handle* out) {
  lorq_client_connect_params p;
  lorq_status status;
  memset(&p, 0, sizeof p);
  status = connect_transport(&p.transport);
  if (status.code != 0) return status;
  p.id = next_id++;
  p.generation = 1;
  return lorq_client_connect(p, out);
}

static lorq_session_open_params open_params(lorq_handle connection, uint8_t allow_resume) {
  lorq_session_open_params p;
  memset(&p, 0, sizeof p);
  p.connection = connection;
  p.id = next_id++;
  p.generation = 1;
  p.profile = 2;
  p.schema_id = 0x1001; /* the built-in token delta schema, version 3 */
  p.schema_version = 3;
  p.requested_in_flight = 2;
  p.allow_resume = allow_resume;
  return p;
}

/* The 72-byte FRAME_SUBMIT record (operation id at byte 40) and the payload. */
static lorq_status submit(lorq_handle session, uint64_t operation, uint32_t frame, const uint8_t* payload,
                          size_t payload_len, lorq_handle* out) {
  uint8_t bytes[72 + 64];
  lorq_submit_params p;
  memset(bytes, 0, sizeof bytes);
  for (int i = 0; i < 8; ++i) bytes[40 + i] = (uint8_t)(operation >> (8 * i));
  if (payload_len != 0) memcpy(bytes + 72, payload, payload_len);
  memset(&p, 0, sizeof p);
  p.session = session;
  p.operation_id = operation;
  p.frame_id = frame;
  p.frame = bytes;
  p.frame_len = 72 + payload_len;
  return lorq_submit(p, out);
}

static lorq_cancel_params cancel_params(lorq_handle session, uint32_t frame) {
  lorq_cancel_params p;
  memset(&p, 0, sizeof p);
  p.session = session;
  p.frame_id = frame;
  return p;
}

static lorq_await_params await_params(lorq_handle session, uint32_t max_events, uint32_t timeout_ms) {
  lorq_await_params p;
  memset(&p, 0, sizeof p);
  p.session = session;
  p.max_events = max_events;
  p.timeout_ms = timeout_ms;
  return p;
}

/* Awaits one event, which must be of `kind` for `operation`. */
static lorq_event expect_event(int line, lorq_handle session, uint32_t kind, lorq_handle operation) {
  lorq_event_result result;
  memset(&result, 0, sizeof result);
  if (check(line, "await", lorq_client_await_event(session, &result), 0, 0, 0)) {
    if (result.has_event != 1 || result.event.kind != kind || !same_handle(result.event.operation, operation)) {
      fprintf(stderr, "line %d: event of kind %u (has_event %u), expected kind %u for the operation\n", line,
              (unsigned)result.event.kind, (unsigned)result.has_event, (unsigned)kind);
      ++failures;
    }
  }
  return result.event;
}

static void stream_one(lorq_handle session, uint64_t operation, uint32_t frame) {
  const uint8_t payload[3] = {1, 2, 3};
  lorq_handle op;
  lorq_event e;
  if (!OK(submit(session, operation, frame, payload, sizeof payload, &op))) return;
  for (int k = 0; k < 2; ++k) {
    e = expect_event(__LINE__, session, LORQ_EVENT_PARTIAL_RESULT, op);
    /* PARTIAL_RESULT record (40 bytes), then the payload and k */
    TRUE(e.data.len == 40 + 4 && e.data.ptr[40] == 1 && e.data.ptr[43] == (uint8_t)k);
    TRUE(e.operation_id == operation && e.operation_frame_id == frame && e.frame_id == frame);
  }
  e = expect_event(__LINE__, session, LORQ_EVENT_RESULT_PUSH, op);
  /* RESULT_PUSH record (64 bytes), then the payload reversed */
  TRUE(e.data.len == 64 + 3 && e.data.ptr[64] == 3 && e.data.ptr[66] == 1);
  TRUE(e.message_type == LORQ_MSG_RESULT_PUSH && e.from_packet == 1 && e.version == 1);
}

int main(int argc, char** argv) {
  lorq_client_security_config_params sp;
  lorq_handle connection, session, op, refused, buffer, resumed, second;
  lorq_bytes view;
  lorq_event events[16];
  lorq_event e;
  uint64_t count = 0;
  uint32_t wire_id = 0, resumed_id = 0;
  uint8_t ticket[512];
  size_t ticket_len;
  lorq_status status;

  if (argc != 2 || !start_server(argv[1])) {
    fprintf(stderr, "the test server did not start\n");
    stop_server();
    return 1;
  }
  memset(&sp, 0, sizeof sp);
  sp.transport_kind = LORQ_TRANSPORT_QUIC;
  sp.server_name = "localhost";
  sp.server_name_len = 9;
  sp.trusted_certificate_der = certificate;
  sp.trusted_certificate_der_len = certificate_len;
  OK(lorq_transport_client_security_config_create(sp, &security));

  status = client_connect(&connection);
  if (same(status, LORQ_STATUS_INTERNAL, LORQ_CATEGORY_INTERNAL, 0, 0)) {
    /* The transport connect of this build answers "not built yet". */
    fprintf(stderr, "skipped: lorq_transport_connect is not available\n");
    stop_server();
    return SKIPPED;
  }
  if (!check(__LINE__, "client connect", status, 0, 0, 0)) {
    stop_server();
    return 1;
  }

  /* Open, stream, cancel. */
  {
    lorq_session_open_params p = open_params(connection, 0);
    OK(lorq_session_open(p, &session));
    OK(lorq_session_id(session, &wire_id));
    TRUE(wire_id != 0);
  }
  stream_one(session, 1, 1);

  OK(submit(session, HELD, 2, NULL, 0, &op));
  /* The same operation id again while it is in flight, under another frame: refused before
   * anything is sent (check 145), and the operation in flight is untouched. */
  STATUS(submit(session, HELD, 6, NULL, 0, &refused), LORQ_STATUS_INVALID_ARGUMENT, LORQ_CATEGORY_NONE, 145);
  OK(lorq_client_cancel(cancel_params(session, 2)));
  e = expect_event(__LINE__, session, LORQ_EVENT_LOCAL_LIFECYCLE, op);
  TRUE(e.from_packet == 0 && e.data.len == 1 && e.data.ptr[0] == LORQ_OPERATION_CANCELLED);
  TRUE(e.wire_session_id == wire_id && e.connection_id == connection.id && e.operation_id == HELD);
  e = expect_event(__LINE__, session, LORQ_EVENT_RESULT_END, op);
  TRUE(e.message_type == LORQ_MSG_RESULT_DROP_REASON);

  /* Batches: two local events queued, then nothing; capacity 1 takes one, then the rest ends
   * with the 1 ms follow-up; then the first event's time-out. */
  OK(submit(session, IGNORED, 3, NULL, 0, &op));
  OK(submit(session, IGNORED + 1, 4, NULL, 0, &op));
  OK(lorq_client_cancel(cancel_params(session, 3)));
  OK(lorq_client_cancel(cancel_params(session, 4)));
  OK(lorq_client_await_events(await_params(session, 0, 2000), events, 1, &count));
  TRUE(count == 1 && events[0].operation_id == IGNORED);
  OK(lorq_client_await_events(await_params(session, 0, 2000), events, 16, &count));
  TRUE(count == 1 && events[0].operation_id == IGNORED + 1 && same_handle(events[0].operation, op));
  STATUS(lorq_client_await_events(await_params(session, 0, 50), events, 16, &count), LORQ_STATUS_NOT_READY,
         LORQ_CATEGORY_PROTOCOL, 1);
  TRUE(count == 0);
  stream_one(session, 5, 5);

  /* Close: the handle and everything of it go stale. */
  OK(lorq_session_close(session));
  STATUS(lorq_session_close(session), LORQ_STATUS_INVALID_HANDLE, LORQ_CATEGORY_LIFECYCLE, 2);
  STATUS(submit(session, 9, 9, NULL, 0, &op), LORQ_STATUS_INVALID_HANDLE, LORQ_CATEGORY_LIFECYCLE, 2);
  STATUS(lorq_client_await_events(await_params(connection, 0, 10), events, 16, &count),
         LORQ_STATUS_INVALID_HANDLE, LORQ_CATEGORY_LIFECYCLE, 2);

  /* A resumable session on a new connection (a server may give a closed session's id out again,
   * which the old connection's lifecycle table would refuse), its ticket, that connection
   * dropped, and the session resumed on a third one. */
  OK(lorq_connection_close(connection));
  OK(client_connect(&connection));
  {
    lorq_session_open_params p = open_params(connection, 1);
    lorq_session_resume_params r;
    lorq_session_recovery_outcome outcome;
    OK(lorq_session_open(p, &session));
    OK(lorq_session_id(session, &wire_id));
    OK(lorq_client_session_recovery_ticket(session, &buffer, &view));
    TRUE(view.len >= 28 && view.len <= sizeof ticket && memcmp(view.ptr, "WBXL", 4) == 0);
    ticket_len = view.len <= sizeof ticket ? (size_t)view.len : 0;
    memcpy(ticket, view.ptr, ticket_len);
    OK(lorq_connection_close(connection));
    STATUS(lorq_session_id(session, &wire_id), LORQ_STATUS_INVALID_HANDLE, LORQ_CATEGORY_LIFECYCLE, 2);
    STATUS(lorq_connection_close(connection), LORQ_STATUS_INVALID_HANDLE, LORQ_CATEGORY_LIFECYCLE, 1);

    OK(client_connect(&second));
    memset(&r, 0, sizeof r);
    r.open = open_params(second, 0);
    r.ticket.ptr = ticket;
    r.ticket.len = ticket_len;
    /* The server may not have seen the first connection go yet. */
    for (int attempt = 0; attempt < 100; ++attempt) {
      struct timespec pause = {0, 20000000};
      status = lorq_client_resume_session(r, &resumed, &outcome);
      if (status.code == 0) break;
      nanosleep(&pause, NULL);
    }
    if (check(__LINE__, "resume", status, 0, 0, 0)) {
      TRUE(outcome.outcome == LORQ_RESUME_RESUMED && outcome.value > 0);
      OK(lorq_session_id(resumed, &resumed_id));
      TRUE(resumed_id == wire_id);
      stream_one(resumed, 1, 1);
      OK(lorq_client_close(resumed));
    }
    OK(lorq_client_close_connection(second));
  }

  stop_server();
  if (failures != 0) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  return 0;
}
