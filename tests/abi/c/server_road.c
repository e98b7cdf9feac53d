/* Both ends of the road from one C host over QUIC on loopback, through lorq.h alone: a server
 * bound to a listener with an admission callback, accepts in the background (with the pending
 * accept's states) and blocking, awaits on both sides, partial result, result, drop reason,
 * session close from the client answered by the server, and the policy's answers: accept and
 * reject from inside the callback, a failing callback, an accept completed later from another
 * thread, and a callback that takes its time while other sessions go on. The TLS files come
 * from argv[1]. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>

#include "road.h"


#define REJECT_CODE 0x20001u

/* What the admission callback does, chosen by the SESSION_OPEN's open_param0 (byte 16). */
enum policy_mode { ACCEPT_AT_ONCE = 0, REJECT_AT_ONCE = 1, CALLBACK_FAILS = 2, DECIDE_LATER = 3, HOLD_THEN_ACCEPT = 4 };

static pthread_mutex_t policy_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t policy_released = PTHREAD_COND_INITIALIZER;
static uint64_t later_request = 0; /* the request of a DECIDE_LATER open, once begun */
/* A HOLD_THEN_ACCEPT callback: whether one waits now, and whether the host has let it go. */
static int holding = 0, released = 0;

/* Waits in the callback, as a host's slow decision would, until the host lets it go or 20 s
 * have passed; 1 when it was let go. */
static int hold_in_callback(void) {
  struct timespec until;
  int let_go;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 20;
  pthread_mutex_lock(&policy_lock);
  holding = 1;
  while (!released && pthread_cond_timedwait(&policy_released, &policy_lock, &until) == 0) {
  }
  let_go = released;
  holding = 0;
  pthread_mutex_unlock(&policy_lock);
  return let_go;
}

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
    case HOLD_THEN_ACCEPT:
      if (!hold_in_callback()) return -1;
      completion.accept = 1;
      return same_status(lorq_server_policy_complete(completion), 0, 0, 0, 0) ? 0 : -1;
    default: return -1;
  }
}

static void bind_checks(lorq_transport_handle listener) {
  lorq_handle out;
  lorq_server_bind_params p = bind_params(900, listener, policy_begin);
  uint32_t bad_kind = 10;
  LINE_STATUS(lorq_server_bind(p, NULL), 1, 0, 0, 18);
  p.default_in_flight = 5;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 175);
  p = bind_params(900, listener, policy_begin);
  p.reserved = 1;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 175);
  p = bind_params(900, listener, policy_begin);
  p.profile_ids = NULL;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 172);
  p = bind_params(900, listener, policy_begin);
  p.cache_object_kind_count = 1;
  LINE_STATUS(lorq_server_bind(p, &out), 1, 0, 0, 173);
  p.cache_object_kinds = &bad_kind;
  LINE_STATUS(lorq_server_bind(p, &out), 4, 2, 0, 0);
  p = bind_params(900, listener, policy_begin);
  p.schema_registry = handle_of(LORQ_HANDLE_SCHEMA_REGISTRY, 77, 1);
  LINE_STATUS(lorq_server_bind(p, &out), 2, 5, 0, 6);
}

/* ---- the client end */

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

/* ---- the road */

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

  LINE_OK(lorq_client_open_session(open_params(c->connection, 20, ACCEPT_AT_ONCE), client_session));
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
  /* A body count that differs from the bytes given fails the record's encoding: nothing sent. */
  partial.body_bytes = 3;
  LINE_STATUS(lorq_server_send_partial_result(partial, &out), 4, 7, 0, 0);
  EXPECT_TRUE("mismatched partial result record", same_status(out.status, 4, 7, 0, 0) && out.has_event == 0);
  partial.body_bytes = 2;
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
  drop.diagnostic_bytes = 5;
  LINE_STATUS(lorq_server_drop_stale_result(drop, &out), 4, 4, 0, 0);
  EXPECT_TRUE("mismatched drop result record", same_status(out.status, 4, 4, 0, 0) && out.has_event == 0);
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

static int callback_holding(void) {
  int now;
  pthread_mutex_lock(&policy_lock);
  now = holding;
  pthread_mutex_unlock(&policy_lock);
  return now;
}

/* While an admission callback holds the library's thread it runs on, an open session's round
 * trip, both ends in this process, is served in full; then the held open is admitted. */
static void round_trip_beside_a_held_callback(lorq_handle server, const struct client* c, lorq_handle client_session,
                                              lorq_handle server_session) {
  const uint8_t payload[1] = {5};
  struct open_job job;
  lorq_handle operation;
  lorq_handle session;
  lorq_event event;
  int i;

  start_open(&job, open_params(c->connection, 35, HOLD_THEN_ACCEPT));
  for (i = 0; i < 500 && !callback_holding(); ++i) sleep_ms(10);
  EXPECT_TRUE("the callback holds", callback_holding());

  LINE_OK(submit(client_session, 9, 3, payload, 1, &operation));
  event = await_one("server await beside a held callback", server_session, 1);
  EXPECT_TRUE("submit beside a held callback", event.kind == LORQ_EVENT_FRAME_SUBMIT && event.operation_id == 9);
  LINE_OK(send_result(event.operation, NULL, 0));
  event = await_one("client await beside a held callback", client_session, 0);
  EXPECT_TRUE("result beside a held callback",
              event.kind == LORQ_EVENT_RESULT_PUSH && same_handle(event.operation, operation));
  EXPECT_TRUE("the callback still held through the round trip", callback_holding());

  pthread_mutex_lock(&policy_lock);
  released = 1;
  pthread_cond_signal(&policy_released);
  pthread_mutex_unlock(&policy_lock);
  pthread_join(job.thread, NULL);
  expect_status("open admitted after its callback was let go", job.status, 0, 0, 0, 0);
  LINE_OK(lorq_server_accept(accept_params(server, 73, 5000), &session));
}

/* Refusals from inside the callback, completion checks, an admission decided later on this
 * thread, a callback that holds its thread, and the blocking accept. */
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
  LINE_STATUS(lorq_client_open_session(open_params(c->connection, 30, REJECT_AT_ONCE), &session), 4, 1, REJECT_CODE, 108);
  LINE_STATUS(lorq_client_open_session(open_params(c->connection, 31, CALLBACK_FAILS), &session), 4, 1, 0x10002, 108);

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
  start_open(&job, open_params(c->connection, 32, DECIDE_LATER));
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
  round_trip_beside_a_held_callback(server, c, job.session, accepted.session);

  /* A new Session id already in use: the session is admitted, then the accept fails. */
  start_open(&job, open_params(c->connection, 33, ACCEPT_AT_ONCE));
  LINE_STATUS(lorq_server_accept(accept_params(server, 71, 5000), &session), 3, 5, 0, 2);
  pthread_join(job.thread, NULL);
  expect_status("open of the dropped session", job.status, 0, 0, 0, 0);

  /* A release wakes nobody here but leaves the handle stale. */
  LINE_OK(lorq_server_accept_begin(accept_params(server, 63, 0), &pending));
  LINE_OK(lorq_server_accept_release(pending));
  LINE_STATUS(lorq_server_accept_wait(wait_params(pending, 10)), 2, 5, 0, 13);
}

/* An open still under way when its connection is closed completes on the wire but stores
 * nothing: the closed connection's cascade could no longer reach the session. */
static void open_on_a_closing_connection(lorq_handle server, const struct transport_pair* pair) {
  struct client late;
  struct open_job job;
  lorq_handle session;
  lorq_status accepted;
  uint32_t wire;
  if (!client_connect(pair, 12, &late)) return;
  /* The open waits for an accept to take its connection. */
  start_open(&job, open_params(late.connection, 40, ACCEPT_AT_ONCE));
  sleep_ms(100);
  LINE_OK(lorq_client_close_connection(late.connection));
  accepted = lorq_server_accept(accept_params(server, 41, 5000), &session);
  pthread_join(job.thread, NULL);
  expect_status("open on a closed connection", job.status, 2, 5, 0, 1);
  LINE_STATUS(lorq_session_id(handle_of(LORQ_HANDLE_SESSION, 40, 1), &wire), 2, 5, 0, 2);
  /* The server admitted it, unless the close came before the open had begun. */
  if (accepted.code == 0) LINE_OK(lorq_server_close(session));
}

struct accept_job {
  lorq_handle server;
  lorq_status status;
  pthread_t thread;
};

static void* run_accept(void* argument) {
  struct accept_job* job = (struct accept_job*)argument;
  lorq_handle session;
  job->status = lorq_server_accept(accept_params(job->server, 42, 5000), &session);
  return NULL;
}

/* The same for a blocking accept whose server is closed while it waits: the session it then
 * admits is dropped, not stored. */
static void accept_on_a_closed_server(const struct transport_pair* pair) {
  struct accept_job job;
  struct client late;
  lorq_handle session;
  uint32_t wire;
  job.status.code = 99;
  LINE_OK(lorq_server_bind(bind_params(3, pair->listener, NULL), &job.server));
  pthread_create(&job.thread, NULL, run_accept, &job);
  sleep_ms(100);
  LINE_OK(lorq_client_close_connection(job.server));
  if (client_connect(pair, 13, &late)) {
    /* Admitted by the accept that is still under way, whatever becomes of its result. */
    LINE_OK(lorq_client_open_session(open_params(late.connection, 43, 0), &session));
    LINE_OK(lorq_client_close_connection(late.connection));
  }
  pthread_join(job.thread, NULL);
  expect_status("accept on a closed server", job.status, 2, 5, 0, 1);
  LINE_STATUS(lorq_session_id(handle_of(LORQ_HANDLE_SESSION, 42, 1), &wire), 2, 5, 0, 2);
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
  if (!LINE_OK(lorq_server_bind(bind_params(100 + (uint64_t)round, pair.listener, NULL), &server))) return;
  LINE_OK(lorq_server_accept_begin(accept_params(server, 64, 0), &pending));
  if (client_connect(&pair, 40, &c)) {
    LINE_OK(lorq_client_open_session(open_params(c.connection, 41, ACCEPT_AT_ONCE), &session));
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
  LINE_OK(lorq_server_bind(bind_params(1, pair.listener, policy_begin), &server));
  EXPECT_TRUE("server handle", same_handle(server, handle_of(LORQ_HANDLE_CONNECTION, 1, 1)));
  /* The listener belongs to the server now. */
  LINE_STATUS(lorq_server_bind(bind_params(2, pair.listener, policy_begin), &duplicate), 2, 5, 0, 11);
  /* An id in use leaves the other listener where it was. */
  LINE_STATUS(lorq_server_bind(bind_params(1, spare.listener, policy_begin), &duplicate), 3, 5, 0, 1);

  if (client_connect(&pair, 10, &c)) {
    server_session = accept_in_background(server, &c, &client_session);
    serve_one_operation(client_session, server_session);
    drop_one_operation(client_session, server_session);
    close_from_client(client_session, server_session);
    policy_answers(server, &c);
    open_on_a_closing_connection(server, &pair);
    LINE_OK(lorq_client_close_connection(c.connection));
  }
  LINE_OK(lorq_client_close_connection(server));
  LINE_STATUS(lorq_server_accept(accept_params(server, 80, 10), &duplicate), 2, 5, 0, 1);

  spare.client_config = pair.client_config;
  accept_on_a_closed_server(&spare);

  LINE_OK(lorq_transport_runtime_shutdown());
  {
    int round;
    for (round = 0; round < 3; ++round) shutdown_while_live(&tls, round);
  }
  free_tls_material(&tls);
  printf("server road: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
