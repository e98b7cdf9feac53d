/* Helpers of the C hosts that run both ends of the road in one process: handles, a bound
 * server's parameters, a client connected to it, session open parameters, a submit of a
 * FRAME_SUBMIT record with its payload, and the accept parameters. Uses only lorq.h and the C
 * library (with host_support.h). */
#ifndef LORQ_ABI_ROAD_H
#define LORQ_ABI_ROAD_H

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "host_support.h"

#define ROAD_SCHEMA_ID 0x1001u /* the built-in token delta schema, version 3 */
#define ROAD_SCHEMA_VERSION 3u

static inline int same_handle(lorq_handle a, lorq_handle b) {
  return a.kind == b.kind && a.id == b.id && a.generation == b.generation && a.reserved == b.reserved;
}

static uint16_t road_profiles[] = {2};

/* A server that admits up to four operations per session; `policy` may be null (admit all). */
static inline lorq_server_bind_params bind_params(uint64_t id, lorq_transport_handle listener,
                                                  lorq_server_policy_begin_fn policy) {
  lorq_server_bind_params p;
  memset(&p, 0, sizeof p);
  p.id = id;
  p.generation = 1;
  p.listener = listener;
  p.profile_ids = road_profiles;
  p.profile_id_count = 1;
  p.resume_token_length = 24;
  p.max_in_flight = 4;
  p.default_in_flight = 4; /* equal to the maximum: accepted */
  p.open_ack_duration_ms = 30000;
  p.resume_window_ms = 120000;
  p.policy_begin = policy;
  return p;
}

struct client {
  lorq_transport_handle transport;
  lorq_handle connection;
};

static inline int client_connect(const struct transport_pair* pair, uint64_t id, struct client* out) {
  lorq_client_connect_params p;
  memset(out, 0, sizeof *out);
  if (!EXPECT_OK("transport connect",
                 lorq_transport_connect(transport_params(pair->endpoint, pair->client_config, 5000), &out->transport)))
    return 0;
  memset(&p, 0, sizeof p);
  p.id = id;
  p.generation = 1;
  p.transport = out->transport;
  return EXPECT_OK("client connect", lorq_client_connect(p, &out->connection));
}

/* A session of the token delta schema; `open_param0` travels in the SESSION_OPEN (byte 16).
 * The server chooses every wire id, also after a session of the connection has closed. */
static inline lorq_session_open_params open_params(lorq_handle connection, uint64_t id, uint32_t open_param0) {
  lorq_session_open_params p;
  memset(&p, 0, sizeof p);
  p.connection = connection;
  p.id = id;
  p.generation = 1;
  p.profile = 2;
  p.schema_id = ROAD_SCHEMA_ID;
  p.schema_version = ROAD_SCHEMA_VERSION;
  p.requested_in_flight = 2;
  p.open_param0 = open_param0;
  return p;
}

/* The 72-byte FRAME_SUBMIT record (operation id at byte 40) and at most 64 payload bytes. */
static inline lorq_status submit(lorq_handle session, uint64_t operation, uint32_t frame, const uint8_t* payload,
                                 uint32_t payload_len, lorq_handle* out) {
  uint8_t bytes[72 + 64];
  lorq_submit_params p;
  memset(bytes, 0, sizeof bytes);
  put_u32(bytes + 40, (uint32_t)operation);
  put_u32(bytes + 44, (uint32_t)(operation >> 32));
  if (payload_len > 64) payload_len = 64;
  if (payload_len != 0) memcpy(bytes + 72, payload, payload_len);
  memset(&p, 0, sizeof p);
  p.session = session;
  p.operation_id = operation;
  p.frame_id = frame;
  p.frame = bytes;
  p.frame_len = 72 + (uint64_t)payload_len;
  return lorq_client_submit(p, out);
}

/* A result for `operation`: a zero 64-byte record and at most 64 payload bytes. */
static inline lorq_status send_result(lorq_handle operation, const uint8_t* payload, uint32_t payload_len) {
  uint8_t bytes[64 + 64];
  lorq_server_send_result_params p;
  memset(bytes, 0, sizeof bytes);
  if (payload_len > 64) payload_len = 64;
  if (payload_len != 0) memcpy(bytes + 64, payload, payload_len);
  memset(&p, 0, sizeof p);
  p.operation = operation;
  p.result = bytes;
  p.result_len = 64 + (uint64_t)payload_len;
  return lorq_server_send_result(p);
}

static inline lorq_accept_params accept_params(lorq_handle source, uint64_t id, uint32_t timeout_ms) {
  lorq_accept_params p;
  memset(&p, 0, sizeof p);
  p.source = source;
  p.id = id;
  p.generation = 1;
  p.timeout_ms = timeout_ms;
  return p;
}

static inline lorq_accept_wait_params wait_params(lorq_handle pending, uint32_t timeout_ms) {
  lorq_accept_wait_params p;
  memset(&p, 0, sizeof p);
  p.pending_accept = pending;
  p.timeout_ms = timeout_ms;
  return p;
}

static inline lorq_await_params await_params(lorq_handle session, uint32_t max_events, uint32_t timeout_ms) {
  lorq_await_params p;
  memset(&p, 0, sizeof p);
  p.session = session;
  p.max_events = max_events;
  p.timeout_ms = timeout_ms;
  return p;
}

/* A call's status checked against an expected one, named by the call's own text. */
#define LINE_STATUS(call, code, category, aux, detail) expect_status(#call, (call), code, category, aux, detail)
#define LINE_OK(call) expect_status(#call, (call), 0, 0, 0, 0)

/* The next event of a session, from the server's await or the client's; checked to be one. */
static inline lorq_event await_one(const char* what, lorq_handle session, int server_side) {
  lorq_event event;
  uint64_t count = 0;
  lorq_status status;
  memset(&event, 0, sizeof event);
  status = server_side ? lorq_server_await_events(await_params(session, 1, 5000), &event, 1, &count)
                       : lorq_client_await_events(await_params(session, 1, 5000), &event, 1, &count);
  expect_status(what, status, 0, 0, 0, 0);
  EXPECT_TRUE(what, count == 1);
  return event;
}

/* A session opened on `c` and claimed on the server through a pending accept (the pending
 * accept under id + 1000, the server's session under id + 2000); 0 when either end failed. */
static inline int open_claimed(lorq_handle server, const struct client* c, uint64_t id, lorq_handle* client_session,
                               lorq_handle* server_session) {
  lorq_handle pending;
  lorq_accepted_session accepted;
  if (!LINE_OK(lorq_server_accept_begin(accept_params(server, id + 1000, 0), &pending))) return 0;
  if (!LINE_OK(lorq_client_open_session(open_params(c->connection, id, 0), client_session))) return 0;
  if (!LINE_OK(lorq_server_accept_wait(wait_params(pending, 5000)))) return 0;
  if (!LINE_OK(lorq_server_accept_claim(accept_params(pending, id + 2000, 0), &accepted))) return 0;
  *server_session = accepted.session;
  return 1;
}

/* A client close on a thread of its own, since it waits for the server's answer. */
struct close_job {
  lorq_handle session;
  lorq_status status;
  pthread_t thread;
};

static inline void* run_close(void* argument) {
  struct close_job* job = (struct close_job*)argument;
  job->status = lorq_client_close(job->session);
  return NULL;
}

/* The client closes its session; the server answers the close. */
static inline void close_from_client(lorq_handle client_session, lorq_handle server_session) {
  struct close_job job;
  lorq_event event;
  job.session = client_session;
  pthread_create(&job.thread, NULL, run_close, &job);
  event = await_one("server await: session close", server_session, 1);
  EXPECT_TRUE("session close event", event.kind == LORQ_EVENT_SESSION_CLOSE);
  LINE_OK(lorq_server_close(server_session));
  pthread_join(job.thread, NULL);
  expect_status("client close", job.status, 0, 0, 0, 0);
}

#endif
