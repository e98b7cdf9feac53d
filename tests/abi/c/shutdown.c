/* The runtime shutdown from a C host: before anything else it starts nothing; a call blocked in
 * an export returns the internal-failure status; every handle goes stale; the next export
 * builds a new runtime; and a loop of start, traffic and shutdown leaves the process with the
 * threads and descriptors it had before. Uses only lorq.h and liblorq.so. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "host_support.h"

/* Threads of this process named as the runtime's workers are. */
static int runtime_threads(void) {
  int count = 0;
  struct dirent* entry;
  DIR* dir = opendir("/proc/self/task");
  if (dir == NULL) exit(2);
  while ((entry = readdir(dir)) != NULL) {
    char path[512], name[64] = {0};
    FILE* comm;
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
    comm = fopen(path, "r");
    if (comm == NULL) continue;
    if (fgets(name, sizeof name, comm) != NULL && strcmp(name, "lorq-ffi-transp\n") == 0) ++count;
    fclose(comm);
  }
  closedir(dir);
  return count;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct blocked_accept {
  lorq_transport_accept_params params;
  lorq_transport_handle out;
  lorq_status status;
  double returned_at;
  struct task_entry task; /* of the calling thread */
  volatile int calling;
  pthread_mutex_t mutex;
};

/* Whether the thread sleeps (state S), as it does once it waits inside the export. */
static int thread_sleeps(const char* task) {
  char path[128], line[512];
  const char* state;
  FILE* stat;
  snprintf(path, sizeof path, "%s/stat", task);
  stat = fopen(path, "r");
  if (stat == NULL) return 0;
  if (fgets(line, sizeof line, stat) == NULL) line[0] = '\0';
  fclose(stat);
  state = strrchr(line, ')');
  return state != NULL && state[1] == ' ' && state[2] == 'S';
}

static void* accept_blocking(void* argument) {
  struct blocked_accept* call = (struct blocked_accept*)argument;
  note_task_entry(&call->task);
  pthread_mutex_lock(&call->mutex);
  call->calling = 1;
  pthread_mutex_unlock(&call->mutex);
  call->status = lorq_transport_accept(call->params, &call->out);
  call->returned_at = now_seconds();
  return NULL;
}

/* Packets both ways over a fresh pair, then a shutdown while an accept waits with a long
 * time-out; afterwards every handle of the round is stale. */
static void one_round(const struct tls_material* tls, int round) {
  struct transport_pair pair;
  static uint8_t storage[2][64];
  lorq_bytes frames[2];
  lorq_transport_read_result result;
  lorq_handle kept_buffer;
  lorq_status released;
  struct blocked_accept call;
  pthread_t thread;
  double started;
  char what[64];

  if (!open_pair(tls, &pair)) return;
  frames[0].ptr = storage[0];
  frames[0].len = build_packet(storage[0], 16, 1, 8, 8, (uint8_t)round);
  frames[1].ptr = storage[1];
  frames[1].len = build_packet(storage[1], 18, 1, 0, 16, (uint8_t)(round + 1));
  EXPECT_OK("client writes", write_frames(pair.client, frames, 2));
  if (EXPECT_OK("server reads", read_packets(pair.server, 0, 0, 5000, &result))) {
    EXPECT_TRUE("two packets", result.packet_count == 2);
    release_buffer(result.buffer);
  }
  EXPECT_OK("server writes", write_frames(pair.server, frames, 1));
  if (EXPECT_OK("client reads", read_packets(pair.client, 0, 0, 5000, &result))) {
    EXPECT_TRUE("one packet", result.packet_count == 1);
  }
  kept_buffer = result.buffer; /* left for the shutdown to release */
  EXPECT_TRUE("two named runtime workers", runtime_threads() == 2);

  memset(&call, 0, sizeof call);
  pthread_mutex_init(&call.mutex, NULL);
  call.params.listener = pair.listener;
  call.params.timeout_ms = 60000;
  if (pthread_create(&thread, NULL, accept_blocking, &call) != 0) exit(2);
  /* Wait until the accept is under way and its thread sleeps in it. */
  for (;;) {
    int calling;
    pthread_mutex_lock(&call.mutex);
    calling = call.calling;
    pthread_mutex_unlock(&call.mutex);
    if (calling) break;
    sleep_ms(1);
  }
  {
    int i;
    for (i = 0; i < 2000 && !thread_sleeps(call.task.path); ++i) sleep_ms(1);
    sleep_ms(50);
  }
  started = now_seconds();
  EXPECT_OK("shutdown", lorq_transport_runtime_shutdown());
  pthread_join(thread, NULL);
  wait_task_entry_gone(&call.task);
  pthread_mutex_destroy(&call.mutex);
  snprintf(what, sizeof what, "round %d: blocked accept", round);
  expect_status(what, call.status, 0xffff, 4, 0, 1);
  EXPECT_TRUE("the blocked accept returned within 2 s", call.returned_at - started < 2.0);
  /* A joined thread may still be listed for a moment: the kernel wakes the joiner as the thread
   * leaves, before it takes the thread off the list. A worker that the shutdown left behind, busy
   * in a handler, is still listed long after that moment. */
  {
    int i;
    for (i = 0; i < 1000 && runtime_threads() != 0; ++i) sleep_ms(1);
  }
  EXPECT_TRUE("no runtime worker left", runtime_threads() == 0);

  expect_status("stale connection", lorq_transport_close(pair.client), 2, 5, 0, 10);
  expect_status("stale listener", lorq_transport_close(pair.listener), 2, 5, 0, 11);
  expect_status("stale security config", lorq_transport_close(pair.server_config), 2, 5, 0, 12);
  expect_status("stale read", read_packets(pair.server, 0, 0, 100, &result), 2, 5, 0, 10);
  released = lorq_buffer_release(kept_buffer);
  if (!same_status(released, 0xffff, 0xffff, 0, 0)) expect_status("stale buffer", released, 2, 5, 0, 5);
}

int main(int argc, char** argv) {
  const struct tls_material tls = read_tls_material(argc, argv);
  int threads_before, fds_before, round;
  /* The first thread a process starts may bring one of the platform's own that stays (a thread
   * sanitizer's background thread): the count is taken once a thread has come and gone. */
  {
    struct task_entry first;
    pthread_t thread;
    if (pthread_create(&thread, NULL, note_task_entry, &first) != 0) exit(2);
    pthread_join(thread, NULL);
    wait_task_entry_gone(&first);
  }
  threads_before = count_entries("/proc/self/task");

  EXPECT_OK("shutdown before anything", lorq_transport_runtime_shutdown());
  EXPECT_OK("and again", lorq_transport_runtime_shutdown());
  EXPECT_TRUE("nothing was started", count_entries("/proc/self/task") == threads_before);

  /* Process-wide state made once (the TLS library's) is not counted as a leak. */
  one_round(&tls, 0);
  fds_before = count_entries("/proc/self/fd");
  for (round = 1; round <= 12; ++round) one_round(&tls, round);

  EXPECT_TRUE("threads unchanged", count_entries("/proc/self/task") == threads_before);
  if (count_entries("/proc/self/fd") != fds_before) {
    fprintf(stderr, "descriptors: %d before the loop, %d after\n", fds_before, count_entries("/proc/self/fd"));
    ++failures;
  }
  free_tls_material(&tls);
  if (failures != 0) fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
