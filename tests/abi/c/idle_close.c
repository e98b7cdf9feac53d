/* A server bound through lorq.h closes a connection that holds no session for its idle
 * time-out (30 s on this road), even while the peer keeps the transport busy: a raw client that
 * sends a TRANSPORT_PROBE every two seconds and opens nothing is closed after 30 s, not before.
 * About half a minute of wall time; the plain build runs it. The TLS files come from argv[1]. */
#define _POSIX_C_SOURCE 200809L
#include <time.h>

#include "road.h"

#define IDLE_SECONDS 30.0
#define GIVE_UP_SECONDS 50.0

static double seconds_since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* TRANSPORT_PROBE on session 0: probe id, no payload, no send time. */
static uint64_t build_probe(uint8_t* out, uint32_t probe_id) {
  const uint64_t len = build_packet(out, 25, 0, 16, 0, 0);
  put_u32(out + 20, 0);
  memset(out + 40, 0, 16);
  put_u32(out + 40, probe_id);
  return len;
}

int main(int argc, char** argv) {
  struct tls_material tls = read_tls_material(argc, argv);
  struct transport_pair pair;
  struct timespec start;
  lorq_handle server;
  lorq_handle pending;
  lorq_transport_handle client;
  uint8_t probe[56];
  lorq_bytes frame;
  uint32_t round;
  int closed = 0;
  double closed_after = 0.0;

  memset(&pair, 0, sizeof pair);
  if (!make_security_configs(&tls, &pair) || !listen_on_loopback(&pair)) return 1;
  if (!EXPECT_OK("bind", lorq_server_bind(bind_params(1, pair.listener, NULL), &server))) return 1;
  /* Connections are taken only while an accept runs. */
  if (!EXPECT_OK("accept begin", lorq_server_accept_begin(accept_params(server, 2, 0), &pending))) return 1;

  clock_gettime(CLOCK_MONOTONIC, &start);
  if (!EXPECT_OK("connect", lorq_transport_connect(transport_params(pair.endpoint, pair.client_config, 5000), &client)))
    return 1;
  frame.ptr = probe;
  for (round = 1; !closed && seconds_since(&start) < GIVE_UP_SECONDS; ++round) {
    lorq_transport_read_result result;
    lorq_status status;
    frame.len = build_probe(probe, round);
    status = write_frames(client, &frame, 1);
    if (status.code == 0) {
      memset(&result, 0, sizeof result);
      status = read_packets(client, 0, 0, 2000, &result);
      if (status.code == 0) {
        release_buffer(result.buffer);
        sleep_ms(2000);
        continue;
      }
      if (same_status(status, 5, 4, 0, 1)) continue; /* nothing within the read's time-out */
    }
    closed = 1;
    closed_after = seconds_since(&start);
  }
  EXPECT_TRUE("the server closed the sessionless connection", closed);
  EXPECT_TRUE("not before its idle time-out", !closed || closed_after >= IDLE_SECONDS);
  printf("closed after %.1f s\n", closed_after);

  EXPECT_OK("close server", lorq_client_close_connection(server));
  EXPECT_OK("shutdown", lorq_transport_runtime_shutdown());
  free_tls_material(&tls);
  return finish("idle_close");
}
