/* Both ends of the road from one C host over QUIC on loopback, through lorq.h alone: a server
 * bound to a listener with an admission callback, accepts in the background (with the pending
 * accept's states) and blocking, awaits on both sides, partial result, result, drop reason,
 * session close from the client answered by the server, and the policy's answers: accept and
 * reject from inside the callback, a failing callback, and an accept completed later from
 * another thread. The TLS files come from argv[1]. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <time.h>

#include "host_support.h"

#define LINE_STATUS(call, code, category, aux, detail) expect_status(#call, (call), code, category, aux, detail)
#define LINE_OK(call) expect_status(#call, (call), 0, 0, 0, 0)

#define SCHEMA_ID 0x1001u
#define SCHEMA_VERSION 3u
#define REJECT_CODE 0x20001u

/* What the admission callback does, chosen by the SESSION_OPEN's open_param0 (byte 16). */
enum policy_mode { ACCEPT_AT_ONCE = 0, REJECT_AT_ONCE = 1, CALLBACK_FAILS = 2, DECIDE_LATER = 3 };

static pthread_mutex_t policy_lock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t later_request = 0; /* the request of a DECIDE_LATER open, once begun */

static int32_t policy_begin(void* user_data, uint64_t request_id, lorq_bytes input) {
  lorq_server_policy_completion completion;
  uint32_t mode;
  (void)user_data;
  if (input.len != 48) return -1;
  mode = get_u32(input.ptr + 16);
  memset(&completion, 0, sizeof completion);
  completion.request_id = request_id;
  switch (mode) {
    case ACCEPT_AT_ONCE:
      completion.accept = 1;
      /* Completed here, before the callback returns: allowed on the library's thread. */
      return same_status(lorq_server_policy_complete(completion), 0, 0, 0, 0) ? 0 : -1;
    case REJECT_AT_ONCE:
      completion.accept = 0;
      completion.reject_code = REJECT_CODE;
      completion.diagnostic.ptr = (const uint8_t*)"not today";
      completion.diagnostic.len = 9;
      return same_status(lorq_server_policy_complete(completion), 0, 0, 0, 0) ? 0 : -1;
    case CALLBACK_FAILS: return 7;
    case DECIDE_LATER:
      pthread_mutex_lock(&policy_lock);
      later_request = request_id;
      pthread_mutex_unlock(&policy_lock);
      return 0;
    default: return -1;
  }
}

static lorq_handle handle_of(uint32_t kind, uint64_t id, uint32_t generation) {
  lorq_handle h;
  memset(&h, 0, sizeof h);
  h.kind = kind;
  h.id = id;
  h.generation = generation;
  return h;
}

static int same_handle(lorq_handle a, lorq_handle b) {
  return a.kind == b.kind && a.id == b.id && a.generation == b.generation && a.reserved == b.reserved;
}

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static uint16_t profiles[] = {2};

static lorq_server_bind_params bind_params(uint64_t id, lorq_transport_handle listener) {
  lorq_server_bind_params p;
  memset(&p, 0, sizeof p);
  p.id = id;
  p.generation = 1;
  p.listener = listener;
  p.profile_ids = profiles;
  p.profile_id_count = 1;
  p.resume_token_length = 24;
  p.max_in_flight = 4;
  p.default_in_flight = 4; /* equal to the maximum: accepted */
  p.open_ack_duration_ms = 30000;
  p.resume_window_ms = 120000;
  p.policy_begin = policy_begin;
  return p;
}

static void bind_checks(lorq_transport_handle listener) {
  lorq_handle out;
  lorq_server_bind_params p = bind_params(900, listener);
  uint32_t bad_kind = 10;
  LINE_STATUS(lorq_server_bind(p, NULL), 1, 0, 0, 18);
  p.default_in_flight = 5;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 175);
  p = bind_params(900, listener);
  p.reserved = 1;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 175);
  p = bind_params(900, listener);
  p.profile_ids = NULL;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 172);
  p = bind_params(900, listener);
  p.cache_object_kind_count = 1;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 173);
  p.cache_object_kinds = &bad_kind;
  LINE_STATUS(lorq_server_bind(p, &out), 4, 2, 0, 0);
  p = bind_params(900, listener);
  p.schema_registry = handle_of(LORQ_HANDLE_SCHEMA_REGISTRY, 77, 1);
  LINE_STATUS(lorq_server_bind(p, &out), 2, 5, 0, 6);
}

/* ---- the client end */

struct client {
  lorq_transport_handle transport;
  lorq_handle connection;
};

static int client_connect(const struct transport_pair* pair, uint64_t id, struct client* out) {
  lorq_client_connect_params p;
  memset(out, 0, sizeof *out);
  if (!LINE_OK(lorq_transport_connect(transport_params(pair->endpoint, pair->client_config, 5000), &out->transport)))
    return 0;
  memset(&p, 0, sizeof p);
  p.id = id;
  p.generation = 1;
  p.transport = out->transport;
  return LINE_OK(lorq_client_connect(p, &out->connection));
}

static lorq_session_open_params open_params(const struct client* c, uint64_t id, uint32_t mode) {
  lorq_session_open_params p;
  memset(&p, 0, sizeof p);
  p.connection = c->connection;
  p.id = id;
  p.generation = 1;
  p.profile = 2;
  p.schema_id = SCHEMA_ID;
  p.schema_version = SCHEMA_VERSION;
  p.requested_in_flight = 2;
  p.open_param0 = mode;
  /* The server chooses every wire id, also after a session of this connection has closed. */
  return p;
}

static lorq_status submit(lorq_handle session, uint64_t operation, uint32_t frame, const uint8_t* payload,
                          uint32_t payload_len, lorq_handle* out) {
  uint8_t bytes[72 + 64];
  lorq_submit_params p;
  memset(bytes, 0, sizeof bytes);
  put_u32(bytes + 40, (uint32_t)operation); /* FRAME_SUBMIT operation_id, u64 at 40 */
  put_u32(bytes + 44, (uint32_t)(operation >> 32));
  memcpy(bytes + 72, payload, payload_len);
  memset(&p, 0, sizeof p);
  p.session = session;
  p.operation_id = operation;
  p.frame_id = frame;
  p.frame = bytes;
  p.frame_len = 72 + (uint64_t)payload_len;
  return lorq_client_submit(p, out);
}

static lorq_event await_one(const char* what, lorq_handle session, int server_side) {
  lorq_await_params p;
  lorq_event event;
  uint64_t count = 0;
  lorq_status status;
  memset(&p, 0, sizeof p);
  memset(&event, 0, sizeof event);
  p.session = session;
  p.max_events = 1;
  p.timeout_ms = 5000;
  status = server_side ? lorq_server_await_events(p, &event, 1, &count) : lorq_client_await_events(p, &event, 1, &count);
  expect_status(what, status, 0, 0, 0, 0);
  EXPECT_TRUE(what, count == 1);
  return event;
}

/* Opens a session in a thread of its own, for opens that wait on the server's accept or policy. */
struct open_job {
  lorq_session_open_params params;
  lorq_handle session;
  lorq_status status;
  pthread_t thread;
};

static void* run_open(void* argument) {
  struct open_job* job = (struct open_job*)argument;
  job->status = lorq_client_open_session(job->params, &job->session);
  return NULL;
}

static void start_open(struct open_job* job, lorq_session_open_params params) {
  memset(job, 0, sizeof *job);
  job->params = params;
  pthread_create(&job->thread, NULL, run_open, job);
}

struct close_job {
  lorq_handle session;
  lorq_status status;
  pthread_t thread;
};

static void* run_close(void* argument) {
  struct close_job* job = (struct close_job*)argument;
  job->status = lorq_client_close(job->session);
  return NULL;
}

/* ---- the road */

static lorq_accept_params accept_params(lorq_handle source, uint64_t id, uint32_t timeout_ms) {
  lorq_accept_params p;
  memset(&p, 0, sizeof p);
  p.source = source;
  p.id = id;
  p.generation = 1;
  p.timeout_ms = timeout_ms;
  return p;
}

static lorq_accept_wait_params wait_params(lorq_handle pending, uint32_t timeout_ms) {
  lorq_accept_wait_params p;
  memset(&p, 0, sizeof p);
  p.pending_accept = pending;
  p.timeout_ms = timeout_ms;
  return p;
}

/* Background accept with its slot states; a session admitted from inside the callback. */
static lorq_handle accept_in_background(lorq_handle server, const struct client* c, lorq_handle* client_session) {
  lorq_handle pending;
  lorq_handle other;
  lorq_accepted_session accepted;
  lorq_accept_params begin = accept_params(server, 60, 0);

  begin.timeout_ms = 1;
  LINE_STATUS(lorq_server_accept_begin(begin, &pending), 1, 0, 0, 163);
  begin.timeout_ms = 0;
  LINE_OK(lorq_server_accept_begin(begin, &pending));
  EXPECT_TRUE("pending accept handle", same_handle(pending, handle_of(LORQ_HANDLE_PENDING_ACCEPT, 60, 1)));
  LINE_STATUS(lorq_server_accept_begin(accept_params(server, 61, 0), &other), 3, 5, 0, 163);
  LINE_STATUS(lorq_server_accept_wait(wait_params(pending, 10)), 5, 4, 0, 160);
  LINE_STATUS(lorq_server_accept_claim(accept_params(pending, 70, 0), &accepted), 5, 4, 0, 160);

  LINE_OK(lorq_client_open_session(open_params(c, 20, ACCEPT_AT_ONCE), client_session));
  LINE_OK(lorq_server_accept_wait(wait_params(pending, 5000)));
  LINE_OK(lorq_server_accept_wait(wait_params(pending, 10)));
  LINE_OK(lorq_server_accept_claim(accept_params(pending, 70, 0), &accepted));
  EXPECT_TRUE("claimed session", same_handle(accepted.session, handle_of(LORQ_HANDLE_SESSION, 70, 1)));
  EXPECT_TRUE("claimed transport kind", accepted.transport_kind == LORQ_TRANSPORT_QUIC && accepted.reserved == 0);
  LINE_STATUS(lorq_server_accept_wait(wait_params(pending, 10)), 2, 5, 0, 13);
  LINE_STATUS(lorq_server_accept_release(pending), 2, 5, 0, 13);
  return accepted.session;
}

static void serve_one_operation(lorq_handle client_session, lorq_handle server_session) {
  const uint8_t payload[3] = {1, 2, 3};
  uint8_t result[64 + 3];
  lorq_handle operation;
  lorq_event submitted;
  lorq_event event;
  lorq_event_result out;
  lorq_server_partial_result_params partial;
  lorq_server_send_result_params send;

  LINE_OK(submit(client_session, 7, 1, payload, 3, &operation));
  submitted = await_one("server await: submit", server_session, 1);
  EXPECT_TRUE("submit event", submitted.kind == LORQ_EVENT_FRAME_SUBMIT && submitted.operation_id == 7 &&
                                   submitted.operation.kind == LORQ_HANDLE_OPERATION &&
                                   same_handle(submitted.session, server_session));

  memset(&partial, 0, sizeof partial);
  partial.operation = submitted.operation;
  partial.operation_id = 8;
  partial.body_bytes = 2;
  partial.body = payload;
  partial.body_len = 2;
  LINE_STATUS(lorq_server_send_partial_result(partial, &out), 1, 0, 0, 133);
  EXPECT_TRUE("refused partial result record", same_status(out.status, 1, 0, 0, 133) && out.has_event == 0);
  partial.operation_id = 7;
  LINE_OK(lorq_server_send_partial_result(partial, &out));
  EXPECT_TRUE("partial result record", same_status(out.status, 0, 0, 0, 0) && out.has_event == 0);
  event = await_one("client await: partial", client_session, 0);
  EXPECT_TRUE("partial event", event.kind == LORQ_EVENT_PARTIAL_RESULT && event.data.len == 42 &&
                                    event.data.ptr[40] == 1 && event.data.ptr[41] == 2 &&
                                    same_handle(event.operation, operation));

  memset(result, 0, sizeof result);
  memcpy(result + 64, payload, 3);
  memset(&send, 0, sizeof send);
  send.operation = submitted.operation;
  send.result = result;
  send.result_len = 63;
  LINE_STATUS(lorq_server_send_result(send), 1, 0, 0, 148);
  send.result_len = sizeof result;
  LINE_OK(lorq_server_send_result(send));
  event = await_one("client await: result", client_session, 0);
  EXPECT_TRUE("result event", event.kind == LORQ_EVENT_RESULT_PUSH && event.data.len == 67 &&
                                   event.data.ptr[66] == 3 && same_handle(event.operation, operation));
  /* The server's own end of the operation. */
  event = await_one("server await: completed", server_session, 1);
  EXPECT_TRUE("completed event", event.kind == LORQ_EVENT_LOCAL_LIFECYCLE && event.operation_id == 7 &&
                                      event.data.len == 1 && event.data.ptr[0] == LORQ_OPERATION_COMPLETED);
  /* Result sent and end delivered: the Operation handle is gone. */
  LINE_STATUS(lorq_server_send_result(send), 2, 5, 0, 3);
  /* A client's Operation handle is not a server operation. */
  send.operation = operation;
  LINE_STATUS(lorq_server_send_result(send), 2, 5, 0, 3);
}

static void drop_one_operation(lorq_handle client_session, lorq_handle server_session) {
  const uint8_t payload[1] = {9};
  lorq_handle operation;
  lorq_event submitted;
  lorq_event event;
  lorq_event_result out;
  lorq_server_drop_reason_params drop;

  LINE_OK(submit(client_session, 8, 2, payload, 1, &operation));
  submitted = await_one("server await: submit to drop", server_session, 1);
  memset(&drop, 0, sizeof drop);
  drop.operation = submitted.operation;
  drop.operation_id = 8;
  drop.drop_reason_code = 3;
  drop.runtime_role = 8;
  LINE_STATUS(lorq_server_drop_stale_result(drop, &out), 4, 8, 0, 0);
  drop.runtime_role = 2;
  drop.diagnostic = (const uint8_t*)"late";
  drop.diagnostic_len = 4;
  drop.diagnostic_bytes = 4;
  LINE_OK(lorq_server_drop_stale_result(drop, &out));
  EXPECT_TRUE("drop result record", same_status(out.status, 0, 0, 0, 0) && out.has_event == 0);
  event = await_one("client await: drop reason", client_session, 0);
  EXPECT_TRUE("drop event", event.kind == LORQ_EVENT_RESULT_END && event.message_type == LORQ_MSG_RESULT_DROP_REASON &&
                                 same_handle(event.operation, operation));
  event = await_one("server await: superseded", server_session, 1);
  EXPECT_TRUE("superseded event", event.kind == LORQ_EVENT_LOCAL_LIFECYCLE && event.operation_id == 8 &&
                                       event.data.ptr[0] == LORQ_OPERATION_SUPERSEDED);
}

static void close_from_client(lorq_handle client_session, lorq_handle server_session) {
  struct close_job job;
  lorq_event event;
  job.session = client_session;
  pthread_create(&job.thread, NULL, run_close, &job);
  event = await_one("server await: session close", server_session, 1);
  EXPECT_TRUE("session close event", event.kind == LORQ_EVENT_SESSION_CLOSE);
  LINE_OK(lorq_server_close(server_session));
  pthread_join(job.thread, NULL);
  expect_status("client close", job.status, 0, 0, 0, 0);
  LINE_STATUS(lorq_server_close(server_session), 2, 5, 0, 2);
}

static uint64_t wait_for_later_request(void) {
  uint64_t id = 0;
  int i;
  for (i = 0; i < 500 && id == 0; ++i) {
    pthread_mutex_lock(&policy_lock);
    id = later_request;
    pthread_mutex_unlock(&policy_lock);
    if (id == 0) sleep_ms(10);
  }
  return id;
}

/* Refusals from inside the callback, completion checks, an admission decided later on this
 * thread, and the blocking accept. */
static void policy_answers(lorq_handle server, const struct client* c) {
  struct open_job job;
  lorq_handle session;
  lorq_handle pending;
  lorq_accepted_session accepted;
  lorq_server_policy_completion completion;
  uint64_t request;

  LINE_STATUS(lorq_server_accept(accept_params(server, 0, 100), &session), 1, 0, 0, 19);
  /* The connection was taken by the first accept: its handshake admits or refuses every open
   * from now on, accept or none. */
  LINE_STATUS(lorq_client_open_session(open_params(c, 30, REJECT_AT_ONCE), &session), 4, 1, REJECT_CODE, 108);
  LINE_STATUS(lorq_client_open_session(open_params(c, 31, CALLBACK_FAILS), &session), 4, 1, 0x10002, 108);

  memset(&completion, 0, sizeof completion);
  completion.request_id = 5;
  completion.accept = 1;
  completion.reject_code = 5;
  LINE_STATUS(lorq_server_policy_complete(completion), 1, 0, 0, 175);
  completion.accept = 0;
  completion.reject_code = 0;
  LINE_STATUS(lorq_server_policy_complete(completion), 1, 0, 0, 175);
  completion.request_id = 0;
  completion.accept = 1;
  LINE_STATUS(lorq_server_policy_complete(completion), 1, 0, 0, 175);

  LINE_OK(lorq_server_accept_begin(accept_params(server, 62, 0), &pending));
  start_open(&job, open_params(c, 32, DECIDE_LATER));
  request = wait_for_later_request();
  EXPECT_TRUE("the callback took the request", request != 0);
  LINE_STATUS(lorq_server_accept_wait(wait_params(pending, 10)), 5, 4, 0, 160);
  completion.request_id = request;
  completion.accept = 1;
  completion.reject_code = 0;
  LINE_OK(lorq_server_policy_complete(completion));
  LINE_STATUS(lorq_server_policy_complete(completion), 3, 5, 0, 176);
  pthread_join(job.thread, NULL);
  expect_status("decided later", job.status, 0, 0, 0, 0);
  LINE_OK(lorq_server_accept_wait(wait_params(pending, 5000)));
  LINE_OK(lorq_server_accept_claim(accept_params(pending, 71, 0), &accepted));

  /* A new Session id already in use: the session is admitted, then the accept fails. */
  start_open(&job, open_params(c, 33, ACCEPT_AT_ONCE));
  LINE_STATUS(lorq_server_accept(accept_params(server, 71, 5000), &session), 3, 5, 0, 2);
  pthread_join(job.thread, NULL);
  expect_status("open of the dropped session", job.status, 0, 0, 0, 0);

  /* A release wakes nobody here but leaves the handle stale. */
  LINE_OK(lorq_server_accept_begin(accept_params(server, 63, 0), &pending));
  LINE_OK(lorq_server_accept_release(pending));
  LINE_STATUS(lorq_server_accept_wait(wait_params(pending, 10)), 2, 5, 0, 13);
}

/* A host that shuts the runtime down with everything still live: a bound server with a
 * background accept waiting and another session open, a client with its session. Each round
 * starts the runtime again; nothing of an earlier round may be left behind (LeakSanitizer). */
static void shutdown_while_live(const struct tls_material* tls, int round) {
  struct transport_pair pair;
  struct client c;
  lorq_handle server;
  lorq_handle pending;
  lorq_handle session;
  lorq_accepted_session accepted;
  memset(&pair, 0, sizeof pair);
  if (!make_security_configs(tls, &pair) || !listen_on_loopback(&pair)) {
    EXPECT_TRUE("live shutdown: listen", 0);
    return;
  }
  if (!LINE_OK(lorq_server_bind(bind_params(100 + (uint64_t)round, pair.listener), &server))) return;
  LINE_OK(lorq_server_accept_begin(accept_params(server, 64, 0), &pending));
  if (client_connect(&pair, 40, &c)) {
    LINE_OK(lorq_client_open_session(open_params(&c, 41, ACCEPT_AT_ONCE), &session));
    LINE_OK(lorq_server_accept_wait(wait_params(pending, 5000)));
    LINE_OK(lorq_server_accept_claim(accept_params(pending, 66, 0), &accepted));
    /* A second accept left waiting on the listener. */
    LINE_OK(lorq_server_accept_begin(accept_params(server, 65, 0), &pending));
  }
  LINE_OK(lorq_transport_runtime_shutdown());
}

int main(int argc, char** argv) {
  struct tls_material tls = read_tls_material(argc, argv);
  struct transport_pair pair;
  struct transport_pair spare;
  lorq_handle server;
  lorq_handle duplicate;
  lorq_handle client_session;
  lorq_handle server_session;
  struct client c;

  memset(&pair, 0, sizeof pair);
  memset(&spare, 0, sizeof spare);
  if (!make_security_configs(&tls, &pair) || !listen_on_loopback(&pair)) return 1;
  spare.server_config = pair.server_config;
  if (!listen_on_loopback(&spare)) return 1;

  bind_checks(pair.listener);
  LINE_OK(lorq_server_bind(bind_params(1, pair.listener), &server));
  EXPECT_TRUE("server handle", same_handle(server, handle_of(LORQ_HANDLE_CONNECTION, 1, 1)));
  /* The listener belongs to the server now. */
  LINE_STATUS(lorq_server_bind(bind_params(2, pair.listener), &duplicate), 2, 5, 0, 11);
  /* An id in use leaves the other listener where it was. */
  LINE_STATUS(lorq_server_bind(bind_params(1, spare.listener), &duplicate), 3, 5, 0, 1);
  LINE_OK(lorq_transport_close(spare.listener));

  if (client_connect(&pair, 10, &c)) {
    server_session = accept_in_background(server, &c, &client_session);
    serve_one_operation(client_session, server_session);
    drop_one_operation(client_session, server_session);
    close_from_client(client_session, server_session);
    policy_answers(server, &c);
    LINE_OK(lorq_client_close_connection(c.connection));
  }
  LINE_OK(lorq_client_close_connection(server));
  LINE_STATUS(lorq_server_accept(accept_params(server, 80, 10), &duplicate), 2, 5, 0, 1);

  LINE_OK(lorq_transport_runtime_shutdown());
  {
    int round;
    for (round = 0; round < 3; ++round) shutdown_while_live(&tls, round);
  }
  free_tls_material(&tls);
  printf("server road: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
