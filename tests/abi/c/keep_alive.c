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


#define IDLE_TIMEOUT_MS 30000L
#define QUIET_MS (IDLE_TIMEOUT_MS + 5000L)

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* One operation answered with a result, the server's own end of it included. */
static void round_trip(lorq_handle client_session, lorq_handle server_session, uint64_t operation_id) {
  const uint8_t payload[2] = {4, 2};
  lorq_handle operation;
  lorq_event event;

  if (!LINE_OK(submit(client_session, operation_id, (uint32_t)operation_id, payload, 2, &operation))) return;
  event = await_one("server await: submit", server_session, 1);
  EXPECT_TRUE("submit event", event.kind == LORQ_EVENT_FRAME_SUBMIT && event.operation_id == operation_id);
  LINE_OK(send_result(event.operation, payload, 2));
  event = await_one("client await: result", client_session, 0);
  EXPECT_TRUE("result event", event.kind == LORQ_EVENT_RESULT_PUSH && event.data.len == 66 &&
                                   event.data.ptr[65] == 2 && same_handle(event.operation, operation));
  event = await_one("server await: completed", server_session, 1);
  EXPECT_TRUE("completed event", event.kind == LORQ_EVENT_LOCAL_LIFECYCLE && event.operation_id == operation_id);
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
  if (!open_claimed(server, &held, 100, &held_client, &held_server)) return 1;
  round_trip(held_client, held_server, 1);
  if (!open_claimed(server, &emptied, 200, &emptied_client, &emptied_server)) return 1;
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
