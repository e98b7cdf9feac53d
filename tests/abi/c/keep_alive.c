/* Quiet connections of a C host over QUIC on loopback, through lorq.h alone. A client connection
 * that holds a session and sends nothing for longer than the transport's idle time-out is kept
 * up by its keep-alive and still serves a round trip afterwards; one whose last session was
 * closed lapses at the idle time-out as before. Both keep quiet through the same stretch.
 *
 * The C interface sets no idle time-out: both ends announce 30 s, and a client holding sessions
 * sends a keep-alive after a third of that. The stretch is the time-out with a margin for timers
 * that fire late on a loaded machine, so the test costs wall time, not CPU. The TLS files come
 * from argv[1]. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>

#include "road.h"

#define LINE_STATUS(call, code, category, aux, detail) expect_status(#call, (call), code, category, aux, detail)
#define LINE_OK(call) expect_status(#call, (call), 0, 0, 0, 0)

#define IDLE_TIMEOUT_MS 30000L
#define QUIET_MS (IDLE_TIMEOUT_MS + 5000L)

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static lorq_event await_one(const char* what, lorq_handle session, int server_side) {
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

/* A session opened on `c` and taken by the server; 0 when either end failed. */
static int open_accepted(lorq_handle server, const struct client* c, uint64_t id, lorq_handle* client_session,
                         lorq_handle* server_session) {
  lorq_handle pending;
  lorq_accepted_session accepted;
  if (!LINE_OK(lorq_server_accept_begin(accept_params(server, id + 1, 0), &pending))) return 0;
  if (!LINE_OK(lorq_client_open_session(open_params(c->connection, id, 0), client_session))) return 0;
  if (!LINE_OK(lorq_server_accept_wait(wait_params(pending, 5000)))) return 0;
  if (!LINE_OK(lorq_server_accept_claim(accept_params(pending, id + 2, 0), &accepted))) return 0;
  *server_session = accepted.session;
  return 1;
}

/* One operation answered with a result, the server's own end of it included. */
static void round_trip(lorq_handle client_session, lorq_handle server_session, uint64_t operation_id) {
  const uint8_t payload[2] = {4, 2};
  uint8_t result[64 + 2];
  lorq_handle operation;
  lorq_event event;
  lorq_server_send_result_params send;

  if (!LINE_OK(submit(client_session, operation_id, (uint32_t)operation_id, payload, 2, &operation))) return;
  event = await_one("server await: submit", server_session, 1);
  EXPECT_TRUE("submit event", event.kind == LORQ_EVENT_FRAME_SUBMIT && event.operation_id == operation_id);
  memset(result, 0, sizeof result);
  memcpy(result + 64, payload, 2);
  memset(&send, 0, sizeof send);
  send.operation = event.operation;
  send.result = result;
  send.result_len = sizeof result;
  LINE_OK(lorq_server_send_result(send));
  event = await_one("client await: result", client_session, 0);
  EXPECT_TRUE("result event", event.kind == LORQ_EVENT_RESULT_PUSH && event.data.len == 66 &&
                                   event.data.ptr[65] == 2 && same_handle(event.operation, operation));
  event = await_one("server await: completed", server_session, 1);
  EXPECT_TRUE("completed event", event.kind == LORQ_EVENT_LOCAL_LIFECYCLE && event.operation_id == operation_id);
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

/* The client closes its session; the server answers the close. */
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
}

int main(int argc, char** argv) {
  struct tls_material tls = read_tls_material(argc, argv);
  struct transport_pair pair;
  struct client held;
  struct client emptied;
  lorq_handle server;
  lorq_handle held_client, held_server;
  lorq_handle emptied_client, emptied_server;
  lorq_handle late;
  long quiet_from;

  memset(&pair, 0, sizeof pair);
  if (!make_security_configs(&tls, &pair) || !listen_on_loopback(&pair)) return 1;
  if (!LINE_OK(lorq_server_bind(bind_params(1, pair.listener, NULL), &server))) return 1;
  if (!client_connect(&pair, 10, &held) || !client_connect(&pair, 20, &emptied)) return 1;

  /* One connection keeps a session that has served a round trip; the other had one and closed it. */
  if (!open_accepted(server, &held, 100, &held_client, &held_server)) return 1;
  round_trip(held_client, held_server, 1);
  if (!open_accepted(server, &emptied, 200, &emptied_client, &emptied_server)) return 1;
  close_from_client(emptied_client, emptied_server);

  quiet_from = now_ms();
  sleep_ms(QUIET_MS);
  EXPECT_TRUE("the quiet stretch outlasted the idle time-out", now_ms() - quiet_from >= QUIET_MS);

  /* Kept up through the silence: the session serves as before. */
  round_trip(held_client, held_server, 2);
  /* Lapsed: a new open meets the closed transport. */
  LINE_STATUS(lorq_client_open_session(open_params(emptied.connection, 300, 0), &late), 3, 4, 0, 105);

  LINE_OK(lorq_client_close_connection(held.connection));
  LINE_OK(lorq_client_close_connection(emptied.connection));
  LINE_OK(lorq_client_close_connection(server));
  LINE_OK(lorq_transport_runtime_shutdown());
  free_tls_material(&tls);
  return finish("keep alive");
}
