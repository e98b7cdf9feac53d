/* Calls racing the runtime shutdown, from a C host: host threads call exports in a loop while
 * another thread shuts the runtime down in a tight loop, so that shutdowns keep landing while
 * calls start their tasks, wait in them and finish. No call may end the process. A call that a
 * shutdown catches (starting or waiting) returns (65535,4,0,1); any other call returns its own
 * ordinary outcome. Afterwards the process has the threads it had before. Uses only lorq.h and
 * liblorq.so.
 *
 * Usage: abi-shutdown_race CERTIFICATE-DIRECTORY [SECONDS] (2 s when none is given). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <time.h>

#include "road.h"

/* 1 stops the callers; 2, once they are gone, the shutdowns. */
static atomic_int stopping;
static atomic_int bad_answers;
static atomic_long calls_made;
static atomic_long calls_answered; /* by their own outcome, not by a shutdown */
static atomic_long shutdowns_made;

struct answer {
  uint32_t code, category, aux, detail;
};

#define NO_RESULT {0xffff, 4, 0, 1}
#define OK {0, 0, 0, 0}
#define STALE_CONNECTION {2, 5, 0, 10}
#define STALE_LISTENER {2, 5, 0, 11}
#define UNSUPPORTED {1, 4, 0, 104}
#define STALE_SERVER {2, 5, 0, 1}
#define STALE_PENDING_ACCEPT {2, 5, 0, 13}
#define END {0xffffffffu, 0, 0, 0}

/* Counts a status that is none of `allowed` (ended by END), and tells which call gave it. */
static int answered(const char* call, lorq_status s, const struct answer* allowed) {
  atomic_fetch_add(&calls_made, 1);
  if (!same_status(s, 0xffff, 4, 0, 1)) atomic_fetch_add(&calls_answered, 1);
  for (; allowed->code != 0xffffffffu; ++allowed)
    if (same_status(s, allowed->code, allowed->category, allowed->aux, allowed->detail)) return s.code == 0;
  fprintf(stderr, "%s answered (%u,%u,%u,%u)\n", call, (unsigned)s.code, (unsigned)s.category, (unsigned)s.aux,
          (unsigned)s.detail);
  atomic_fetch_add(&bad_answers, 1);
  return 0;
}

static struct tls_material tls;

static int make_server_config(lorq_transport_handle* out) {
  lorq_server_security_config_params p;
  memset(&p, 0, sizeof p);
  p.transport_kind = LORQ_TRANSPORT_QUIC;
  p.certificate_der = tls.certificate.data;
  p.certificate_der_len = tls.certificate.len;
  p.private_key_pkcs8_der = tls.key.data;
  p.private_key_pkcs8_der_len = tls.key.len;
  {
    static const struct answer allowed[] = {OK, END};
    return answered("server config", lorq_transport_server_security_config_create(p, out), allowed);
  }
}

static int listen_once(lorq_transport_handle* listener) {
  /* A shutdown between the two calls leaves the configuration unknown to the listen's task. */
  static const struct answer allowed[] = {OK, UNSUPPORTED, NO_RESULT, END};
  lorq_transport_handle config;
  if (!make_server_config(&config)) return 0;
  return answered("listen", lorq_transport_listen(transport_params("quic://127.0.0.1:0", config, 5000), listener),
                  allowed);
}

/* A task that fails at once on its worker: the configuration it names never existed. */
static void* connect_in_loop(void* unused) {
  static const struct answer allowed[] = {UNSUPPORTED, NO_RESULT, END};
  lorq_transport_handle never, out;
  (void)unused;
  memset(&never, 0, sizeof never);
  never.kind = LORQ_TRANSPORT_HANDLE_SECURITY_CONFIG;
  never.id = 1u << 30;
  never.generation = 1;
  while (!atomic_load(&stopping))
    (void)answered("connect", lorq_transport_connect(transport_params("quic://127.0.0.1:9", never, 5000), &out),
                   allowed);
  return NULL;
}

/* A task that waits until a shutdown ends it: nobody ever connects, and the time-out is long. */
static void* accept_in_loop(void* unused) {
  static const struct answer allowed[] = {STALE_LISTENER, NO_RESULT, END};
  (void)unused;
  while (!atomic_load(&stopping)) {
    lorq_transport_accept_params p;
    lorq_transport_handle out;
    memset(&p, 0, sizeof p);
    if (!listen_once(&p.listener)) continue;
    p.timeout_ms = 60000;
    (void)answered("accept", lorq_transport_accept(p, &out), allowed);
  }
  return NULL;
}

/* A server's background accept, started and waited for while shutdowns release it. */
static void* background_accept_in_loop(void* unused) {
  /* A server or a background accept made while a shutdown empties the stores is not kept. */
  static const struct answer bound[] = {OK, STALE_LISTENER, NO_RESULT, END};
  static const struct answer begun[] = {OK, STALE_SERVER, NO_RESULT, END};
  static const struct answer waited[] = {{5, 4, 0, 160}, {3, 5, 0, 161}, STALE_PENDING_ACCEPT, END};
  static const struct answer released[] = {OK, STALE_PENDING_ACCEPT, END};
  static atomic_uint_fast64_t next_id = 1;
  (void)unused;
  while (!atomic_load(&stopping)) {
    lorq_transport_handle listener;
    lorq_handle server, pending;
    if (!listen_once(&listener)) continue;
    if (!answered("bind", lorq_server_bind(bind_params(atomic_fetch_add(&next_id, 1), listener, NULL), &server),
                  bound))
      continue;
    if (!answered("accept begin", lorq_server_accept_begin(accept_params(server, atomic_fetch_add(&next_id, 1), 0),
                                                           &pending),
                  begun))
      continue;
    (void)answered("accept wait", lorq_server_accept_wait(wait_params(pending, 20)), waited);
    (void)answered("accept release", lorq_server_accept_release(pending), released);
  }
  return NULL;
}

/* Goes on until every caller has gone: a call that a caller began just before it was stopped
 * is then still ended by a shutdown, never left to wait out its time-out. */
static void* shut_down_in_loop(void* unused) {
  (void)unused;
  while (atomic_load(&stopping) < 2) {
    lorq_status s = lorq_transport_runtime_shutdown();
    if (!same_status(s, 0, 0, 0, 0)) {
      fprintf(stderr, "shutdown answered (%u,%u,%u,%u)\n", (unsigned)s.code, (unsigned)s.category,
              (unsigned)s.aux, (unsigned)s.detail);
      atomic_fetch_add(&bad_answers, 1);
    }
    atomic_fetch_add(&shutdowns_made, 1);
  }
  return NULL;
}

int main(int argc, char** argv) {
  static void* (*const callers[])(void*) = {connect_in_loop, connect_in_loop, accept_in_loop,
                                            background_accept_in_loop};
  enum { CALLERS = sizeof callers / sizeof callers[0] };
  pthread_t threads[CALLERS + 1];
  double seconds = 2.0;
  int threads_before, i;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s CERTIFICATE-DIRECTORY [SECONDS]\n", argv[0]);
    return 2;
  }
  if (argc == 3) seconds = atof(argv[2]);
  {
    char* tls_argv[2];
    tls_argv[0] = argv[0];
    tls_argv[1] = argv[1];
    tls = read_tls_material(2, tls_argv);
  }
  /* A sanitizer's runtime may start a thread of its own with the process's first thread. */
  {
    struct task_entry first;
    pthread_create(&threads[0], NULL, note_task_entry, &first);
    pthread_join(threads[0], NULL);
    wait_task_entry_gone(&first);
  }
  threads_before = count_entries("/proc/self/task");

  for (i = 0; i < CALLERS; ++i)
    if (pthread_create(&threads[i], NULL, callers[i], NULL) != 0) exit(2);
  if (pthread_create(&threads[CALLERS], NULL, shut_down_in_loop, NULL) != 0) exit(2);
  sleep_ms((long)(seconds * 1000.0));
  atomic_store(&stopping, 1);
  for (i = 0; i < CALLERS; ++i) pthread_join(threads[i], NULL);
  atomic_store(&stopping, 2);
  pthread_join(threads[CALLERS], NULL);

  EXPECT_OK("final shutdown", lorq_transport_runtime_shutdown());
  /* A shutdown that ran out of time leaves a busy worker to end by itself. */
  for (i = 0; i < 10000 && count_entries("/proc/self/task") > threads_before; ++i) sleep_ms(1);
  EXPECT_TRUE("threads unchanged", count_entries("/proc/self/task") == threads_before);
  failures += atomic_load(&bad_answers);
  printf("shutdown race: %ld calls (%ld with their own outcome), %ld shutdowns\n", (long)atomic_load(&calls_made),
         (long)atomic_load(&calls_answered), (long)atomic_load(&shutdowns_made));
  free_tls_material(&tls);
  return finish("shutdown race");
}
