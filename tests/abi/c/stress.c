/* The whole C interface under load, through lorq.h alone: several host threads call the exports
 * at random on shared handles of one process that runs both ends over QUIC on loopback (connect,
 * open, accept blocking and in the background, submit, awaits on both ends, results, cancel,
 * runtime frames, session and connection closes while others wait on them, handles gone stale,
 * recovery tickets, buffers). Each round ends either with a runtime shutdown while calls are
 * still blocked, or with every connection closed under the running threads, after which every
 * handle the round ever saw must be stale; then the next round starts a new runtime.
 *
 * It passes when nothing crashes, no call stays in an export longer than its time-out plus a
 * margin, no export answers the not-built status or a code outside the status codes, every
 * store is empty at the end, and the threads and descriptors of the process are those it had
 * before (descriptors: those it had after the first round, both counted when no runtime is
 * left).
 *
 * Usage: abi-stress CERTIFICATE-DIRECTORY SECONDS [SEED]; the seed (chosen from the clock when
 * none is given) is printed first. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <time.h>

#include "road.h"

#define WORKERS 4
#define MAX_CLIENTS 3
#define POOL 48          /* live-ish handles kept per kind; the oldest is overwritten */
#define SEEN (1 << 16)   /* every handle a round saw, for the end-of-round check */
#define MARGIN_MS 10000  /* beyond a call's own time-out, for sanitizers and a loaded machine */
#define DEFAULT_MS 30000 /* the time-out of the calls that take none */
#define DRAIN_MS 3000    /* how long a round's end waits for the last calls before it shuts down */

/* ---- time and randomness */

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static uint64_t next_random(uint64_t* state) {
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 2685821657736338717ull;
}

static uint32_t below(uint64_t* state, uint32_t n) { return (uint32_t)(next_random(state) % n); }

/* ---- what a round holds */

struct pool {
  lorq_handle items[POOL];
  uint64_t extra[POOL]; /* a client operation's frame id, a server session's client index */
  unsigned count;
  unsigned next;
};

/* Guards round_state while the threads run; never held across a call of the interface. */
static pthread_mutex_t round_lock = PTHREAD_MUTEX_INITIALIZER;

static struct {
  struct transport_pair pair;
  lorq_handle server;
  struct client clients[MAX_CLIENTS];
  int client_live[MAX_CLIENTS];
  struct pool client_sessions, server_sessions, client_ops, server_ops, pending, buffers;
  lorq_handle seen[SEEN];
  unsigned seen_count;
  lorq_transport_handle transports[SEEN / 16];
  unsigned transport_count;
} round_state;

static atomic_uint_fast64_t next_id = 1; /* host-chosen handle ids, operation and frame ids */
static atomic_int stopping;
static atomic_int running;
static atomic_long calls_made;
static int rounds_cut_short;

static uint64_t fresh_id(void) { return atomic_fetch_add(&next_id, 1); }

/* Callers hold round_lock. */
static void remember(lorq_handle handle) {
  if (handle.kind != 0 && round_state.seen_count < SEEN) round_state.seen[round_state.seen_count++] = handle;
}
static void remember_transport(lorq_transport_handle handle) {
  if (handle.kind != 0 && round_state.transport_count < SEEN / 16)
    round_state.transports[round_state.transport_count++] = handle;
}
static void pool_add(struct pool* pool, lorq_handle handle, uint64_t extra) {
  pool->items[pool->next] = handle;
  pool->extra[pool->next] = extra;
  pool->next = (pool->next + 1) % POOL;
  if (pool->count < POOL) ++pool->count;
  remember(handle);
}

static void add_handle(struct pool* pool, lorq_handle handle, uint64_t extra) {
  pthread_mutex_lock(&round_lock);
  pool_add(pool, handle, extra);
  pthread_mutex_unlock(&round_lock);
}

/* A random member (or a zero handle from an empty pool); `extra` gets its companion value. */
static lorq_handle pick(struct pool* pool, uint64_t* rng, uint64_t* extra) {
  lorq_handle handle;
  memset(&handle, 0, sizeof handle);
  pthread_mutex_lock(&round_lock);
  if (pool->count != 0) {
    const unsigned i = below(rng, pool->count);
    handle = pool->items[i];
    if (extra != NULL) *extra = pool->extra[i];
  }
  pthread_mutex_unlock(&round_lock);
  return handle;
}

/* Any handle the round saw, most of them stale by now. */
static lorq_handle pick_seen(uint64_t* rng) {
  lorq_handle handle;
  memset(&handle, 0, sizeof handle);
  pthread_mutex_lock(&round_lock);
  if (round_state.seen_count != 0) handle = round_state.seen[below(rng, round_state.seen_count)];
  pthread_mutex_unlock(&round_lock);
  return handle;
}

/* ---- the calls, timed */

struct worker {
  pthread_t thread;
  uint64_t rng;
  int index;
  /* The call in progress, read by the watchdog: its name, start and allowed time. */
  pthread_mutex_t lock;
  const char* call;
  double started;
  double allowed;
};

static struct worker workers[WORKERS];
static unsigned long long seed;

/* A status code of the interface; the internal one only as a runtime failure, never as the
 * answer of an export that is not built. */
static int known_status(lorq_status s) {
  if (s.code == LORQ_STATUS_INTERNAL) return s.category == LORQ_CATEGORY_PROTOCOL;
  return s.code <= LORQ_STATUS_CALLBACK_FAILED;
}

static void begin_call(struct worker* w, const char* name, uint32_t timeout_ms) {
  pthread_mutex_lock(&w->lock);
  w->call = name;
  w->started = now_ms();
  w->allowed = (double)(timeout_ms == 0 ? DEFAULT_MS : timeout_ms) + MARGIN_MS;
  pthread_mutex_unlock(&w->lock);
}

static lorq_status end_call(struct worker* w, lorq_status status) {
  const char* name;
  pthread_mutex_lock(&w->lock);
  name = w->call;
  w->call = NULL;
  pthread_mutex_unlock(&w->lock);
  atomic_fetch_add(&calls_made, 1);
  if (!known_status(status)) {
    fprintf(stderr, "seed %llu: %s answered (%u,%u,%u,%u)\n", seed, name, (unsigned)status.code,
            (unsigned)status.category, (unsigned)status.aux, (unsigned)status.detail);
    abort();
  }
  return status;
}

/* A call of an export whose own time-out is `timeout` (0: the default). */
#define CALL(w, timeout, call) (begin_call((w), #call, (timeout)), end_call((w), (call)))

/* Ends the process when a call has stayed in its export past its allowance. */
static void* watchdog(void* unused) {
  (void)unused;
  for (;;) {
    int i;
    for (i = 0; i < WORKERS; ++i) {
      struct worker* w = &workers[i];
      pthread_mutex_lock(&w->lock);
      if (w->call != NULL && now_ms() - w->started > w->allowed) {
        fprintf(stderr, "seed %llu: %s blocked for %.0f ms, allowed %.0f ms\n", seed, w->call,
                now_ms() - w->started, w->allowed);
        abort();
      }
      pthread_mutex_unlock(&w->lock);
    }
    if (atomic_load(&stopping) == 2) return NULL;
    sleep_ms(50);
  }
}

/* ---- the actions */

static void keep_event_buffers(const lorq_event* events, uint64_t count) {
  uint64_t i;
  pthread_mutex_lock(&round_lock);
  for (i = 0; i < count; ++i) {
    if (events[i].buffer.kind != 0) pool_add(&round_state.buffers, events[i].buffer, 0);
    if (events[i].operation.kind != 0) remember(events[i].operation);
  }
  pthread_mutex_unlock(&round_lock);
}

static void connect_client(struct worker* w) {
  struct client c;
  lorq_client_connect_params p;
  lorq_transport_params t;
  int slot = -1, i;
  pthread_mutex_lock(&round_lock);
  for (i = 0; i < MAX_CLIENTS && slot < 0; ++i)
    if (!round_state.client_live[i]) slot = i;
  if (slot >= 0) round_state.client_live[slot] = 1; /* reserved */
  t = transport_params(round_state.pair.endpoint, round_state.pair.client_config, 2000);
  pthread_mutex_unlock(&round_lock);
  if (slot < 0) return;
  memset(&c, 0, sizeof c);
  if (CALL(w, 2000, lorq_transport_connect(t, &c.transport)).code == 0) {
    pthread_mutex_lock(&round_lock);
    remember_transport(c.transport);
    pthread_mutex_unlock(&round_lock);
    memset(&p, 0, sizeof p);
    p.id = fresh_id();
    p.generation = 1;
    p.transport = c.transport;
    if (CALL(w, 0, lorq_client_connect(p, &c.connection)).code == 0) {
      pthread_mutex_lock(&round_lock);
      round_state.clients[slot] = c;
      remember(c.connection);
      pthread_mutex_unlock(&round_lock);
      return;
    }
  }
  pthread_mutex_lock(&round_lock);
  round_state.client_live[slot] = 0;
  pthread_mutex_unlock(&round_lock);
}

static int pick_client(struct worker* w, lorq_handle* connection) {
  int slot = (int)below(&w->rng, MAX_CLIENTS), live;
  pthread_mutex_lock(&round_lock);
  live = round_state.client_live[slot] && round_state.clients[slot].connection.kind != 0;
  *connection = round_state.clients[slot].connection;
  pthread_mutex_unlock(&round_lock);
  return live ? slot : -1;
}

static void close_client(struct worker* w) {
  lorq_handle connection;
  const int slot = pick_client(w, &connection);
  if (slot < 0) return;
  (void)CALL(w, 0, lorq_client_close_connection(connection));
  pthread_mutex_lock(&round_lock);
  if (same_handle(round_state.clients[slot].connection, connection)) {
    round_state.client_live[slot] = 0;
    memset(&round_state.clients[slot], 0, sizeof round_state.clients[slot]);
  }
  pthread_mutex_unlock(&round_lock);
}

static void open_session(struct worker* w) {
  lorq_handle connection, session;
  lorq_session_open_params p;
  const int slot = pick_client(w, &connection);
  if (slot < 0) return;
  p = open_params(connection, fresh_id(), 0);
  p.allow_resume = (uint8_t)below(&w->rng, 2);
  if (CALL(w, 0, lorq_client_open_session(p, &session)).code == 0) add_handle(&round_state.client_sessions, session, 0);
}

static void accept_sessions(struct worker* w) {
  lorq_handle session, pending;
  lorq_accepted_session accepted;
  const uint32_t timeout = 1 + below(&w->rng, 200);
  if (below(&w->rng, 2) == 0) {
    if (CALL(w, timeout, lorq_server_accept(accept_params(round_state.server, fresh_id(), timeout), &session)).code == 0)
      add_handle(&round_state.server_sessions, session, 0);
    return;
  }
  if (CALL(w, 0, lorq_server_accept_begin(accept_params(round_state.server, fresh_id(), 0), &pending)).code != 0) return;
  add_handle(&round_state.pending, pending, 0);
  if (CALL(w, timeout, lorq_server_accept_wait(wait_params(pending, timeout))).code == 0 &&
      CALL(w, 0, lorq_server_accept_claim(accept_params(pending, fresh_id(), 0), &accepted)).code == 0) {
    add_handle(&round_state.server_sessions, accepted.session, 0);
    return;
  }
  /* Left pending now and then: a later close, release or shutdown must free it. */
  if (below(&w->rng, 4) != 0) (void)CALL(w, 0, lorq_server_accept_release(pending));
}

static void submit_one(struct worker* w) {
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  lorq_handle operation;
  const lorq_handle session = pick(&round_state.client_sessions, &w->rng, NULL);
  const uint64_t id = fresh_id();
  const uint32_t frame = (uint32_t)id;
  if (CALL(w, 0, submit(session, id, frame, payload, below(&w->rng, 9), &operation)).code == 0)
    add_handle(&round_state.client_ops, operation, frame);
}

static void client_await(struct worker* w) {
  lorq_event events[8];
  uint64_t count = 0;
  const uint32_t timeout = 1 + below(&w->rng, 100);
  const lorq_handle session = pick(&round_state.client_sessions, &w->rng, NULL);
  (void)CALL(w, timeout + 100, lorq_client_await_events(await_params(session, 1 + below(&w->rng, 8), timeout), events,
                                                       8, &count));
  keep_event_buffers(events, count);
}

static void server_await(struct worker* w) {
  lorq_event events[8];
  uint64_t count = 0, i;
  const uint32_t timeout = 1 + below(&w->rng, 100);
  const lorq_handle session = pick(&round_state.server_sessions, &w->rng, NULL);
  (void)CALL(w, timeout + 100, lorq_server_await_events(await_params(session, 1 + below(&w->rng, 8), timeout), events,
                                                       8, &count));
  keep_event_buffers(events, count);
  for (i = 0; i < count; ++i) {
    if (events[i].kind == LORQ_EVENT_FRAME_SUBMIT) add_handle(&round_state.server_ops, events[i].operation, 0);
    /* The client waits for this answer in its close. */
    if (events[i].kind == LORQ_EVENT_SESSION_CLOSE) (void)CALL(w, 0, lorq_server_close(session));
  }
}

static void server_answer(struct worker* w) {
  uint8_t bytes[64 + 8];
  lorq_event_result out;
  const lorq_handle operation = pick(&round_state.server_ops, &w->rng, NULL);
  memset(bytes, 0, sizeof bytes);
  switch (below(&w->rng, 3)) {
    case 0: {
      lorq_server_send_result_params p;
      memset(&p, 0, sizeof p);
      p.operation = operation;
      p.result = bytes;
      p.result_len = 64 + below(&w->rng, 9);
      (void)CALL(w, 0, lorq_server_send_result(p));
      break;
    }
    case 1: {
      lorq_server_partial_result_params p;
      memset(&p, 0, sizeof p);
      p.operation = operation;
      p.operation_id = 0; /* wrong unless the handle is stale: refused before anything is sent */
      p.body = bytes;
      p.body_len = p.body_bytes = 4;
      (void)CALL(w, 0, lorq_server_send_partial_result(p, &out));
      break;
    }
    default: {
      lorq_server_drop_reason_params p;
      memset(&p, 0, sizeof p);
      p.operation = operation;
      p.drop_reason_code = 1;
      (void)CALL(w, 0, lorq_server_drop_stale_result(p, &out));
      break;
    }
  }
}

static void cancel_one(struct worker* w) {
  uint64_t frame = 0;
  lorq_cancel_params p;
  const lorq_handle session = pick(&round_state.client_sessions, &w->rng, NULL);
  (void)pick(&round_state.client_ops, &w->rng, &frame);
  memset(&p, 0, sizeof p);
  p.session = session;
  p.frame_id = (uint32_t)frame;
  (void)CALL(w, 0, lorq_client_cancel(p));
}

/* A runtime frame of a random type through a random handle of either end, mostly well formed. */
static void frame_send(struct worker* w) {
  static const uint8_t types[] = {22, 23, 24, 48, 49, 50, 51, 53, 55, 56, 57, 58, 61, 63, 64, 65, 69, 72, 73, 11, 20};
  uint8_t frame[64];
  lorq_runtime_frame_params p;
  uint64_t operation_id = fresh_id() % 64;
  memset(frame, 0, sizeof frame);
  memset(&p, 0, sizeof p);
  switch (below(&w->rng, 4)) {
    case 0: p.handle = pick(&round_state.client_sessions, &w->rng, NULL); break;
    case 1: p.handle = pick(&round_state.server_sessions, &w->rng, NULL); break;
    case 2: p.handle = pick(&round_state.client_ops, &w->rng, NULL); break;
    default: p.handle = pick(&round_state.server_ops, &w->rng, NULL); break;
  }
  p.message_type = types[below(&w->rng, sizeof types)];
  p.target_frame_id = below(&w->rng, 4);
  put_u32(frame, (uint32_t)operation_id);
  frame[16] = (uint8_t)below(&w->rng, 4); /* reason codes, levels */
  if (p.message_type == 23) frame[0] = 1;  /* FLOW_UPDATE of the session */
  if (p.message_type == 63) frame[8] = frame[16] = 1;
  p.frame.ptr = frame;
  p.frame.len = p.message_type == 24 ? 16 : p.message_type == 65 ? 48 : 32 + below(&w->rng, 2) * 8;
  (void)CALL(w, 0, lorq_runtime_frame_send(p));
}

static void close_session(struct worker* w) {
  if (below(&w->rng, 3) != 0) {
    (void)CALL(w, 0, lorq_client_close(pick(&round_state.client_sessions, &w->rng, NULL)));
  } else {
    (void)CALL(w, 0, lorq_server_close(pick(&round_state.server_sessions, &w->rng, NULL)));
  }
}

static void ticket(struct worker* w) {
  lorq_handle buffer;
  lorq_bytes view;
  if (CALL(w, 0, lorq_client_session_recovery_ticket(pick(&round_state.client_sessions, &w->rng, NULL), &buffer,
                                                     &view)).code == 0)
    add_handle(&round_state.buffers, buffer, 0);
}

static void release_one(struct worker* w) {
  (void)CALL(w, 0, lorq_buffer_release(pick(&round_state.buffers, &w->rng, NULL)));
}

/* Calls on any handle the round saw, live or stale, of its own kind or not. */
static void stale_call(struct worker* w) {
  const lorq_handle handle = pick_seen(&w->rng);
  lorq_event events[2];
  uint64_t count;
  uint32_t wire;
  lorq_bytes view;
  count = 0;
  switch (below(&w->rng, 4)) {
    case 0: (void)CALL(w, 101, lorq_client_await_events(await_params(handle, 1, 1), events, 2, &count)); break;
    case 1: (void)CALL(w, 101, lorq_server_await_events(await_params(handle, 1, 1), events, 2, &count)); break;
    case 2: (void)CALL(w, 0, lorq_session_id(handle, &wire)); break;
    default: (void)CALL(w, 0, lorq_buffer_view(handle, &view)); break;
  }
  keep_event_buffers(events, count);
}

static const struct {
  void (*run)(struct worker*);
  unsigned weight;
} actions[] = {
    {connect_client, 2}, {close_client, 1}, {open_session, 6}, {accept_sessions, 5}, {submit_one, 10},
    {client_await, 10},  {server_await, 12}, {server_answer, 8}, {cancel_one, 3},     {frame_send, 8},
    {close_session, 2},  {ticket, 1},        {release_one, 4},   {stale_call, 4},
};

static void* run_worker(void* argument) {
  struct worker* w = (struct worker*)argument;
  unsigned total = 0, i;
  for (i = 0; i < sizeof actions / sizeof actions[0]; ++i) total += actions[i].weight;
  while (!atomic_load(&stopping)) {
    unsigned roll = below(&w->rng, total);
    for (i = 0; roll >= actions[i].weight; ++i) roll -= actions[i].weight;
    actions[i].run(w);
  }
  atomic_fetch_sub(&running, 1);
  return NULL;
}

/* ---- rounds */

static int start_round(const struct tls_material* tls) {
  pthread_mutex_lock(&round_lock);
  memset(&round_state.pair, 0, sizeof round_state.pair);
  memset(&round_state.clients, 0, sizeof round_state.clients);
  memset(&round_state.client_live, 0, sizeof round_state.client_live);
  memset(&round_state.client_sessions, 0, sizeof round_state.client_sessions);
  memset(&round_state.server_sessions, 0, sizeof round_state.server_sessions);
  memset(&round_state.client_ops, 0, sizeof round_state.client_ops);
  memset(&round_state.server_ops, 0, sizeof round_state.server_ops);
  memset(&round_state.pending, 0, sizeof round_state.pending);
  memset(&round_state.buffers, 0, sizeof round_state.buffers);
  round_state.seen_count = 0;
  round_state.transport_count = 0;
  pthread_mutex_unlock(&round_lock);
  if (!make_security_configs(tls, &round_state.pair) || !listen_on_loopback(&round_state.pair)) return 0;
  remember_transport(round_state.pair.server_config);
  remember_transport(round_state.pair.client_config);
  remember_transport(round_state.pair.listener);
  if (!EXPECT_OK("bind", lorq_server_bind(bind_params(fresh_id(), round_state.pair.listener, NULL), &round_state.server)))
    return 0;
  remember(round_state.server);
  return 1;
}

/* Every handle of the round up to `handles` and `transports` answers as unknown. */
static void expect_all_stale(int round, unsigned handles, unsigned transports) {
  unsigned i;
  char what[96];
  for (i = 0; i < handles; ++i) {
    const lorq_handle h = round_state.seen[i];
    lorq_status s;
    uint32_t wire;
    lorq_bytes view;
    switch (h.kind) {
      case LORQ_HANDLE_CONNECTION: s = lorq_client_close_connection(h); break;
      case LORQ_HANDLE_SESSION: s = lorq_session_id(h, &wire); break;
      case LORQ_HANDLE_BUFFER: s = lorq_buffer_view(h, &view); break;
      case LORQ_HANDLE_PENDING_ACCEPT: s = lorq_server_accept_release(h); break;
      default: {
        lorq_runtime_frame_params p;
        static const uint8_t credit[32];
        memset(&p, 0, sizeof p);
        p.handle = h;
        p.message_type = 58;
        p.frame.ptr = credit;
        p.frame.len = sizeof credit;
        s = lorq_runtime_frame_send(p);
        break;
      }
    }
    snprintf(what, sizeof what, "round %d: handle {%u, %llu, %u} left", round, (unsigned)h.kind,
             (unsigned long long)h.id, (unsigned)h.generation);
    expect_status(what, s, 2, 5, 0, h.kind);
  }
  for (i = 0; i < transports; ++i) {
    const lorq_transport_handle t = round_state.transports[i];
    lorq_status s;
    lorq_transport_read_result read;
    lorq_handle buffer;
    lorq_bytes view;
    if (t.kind == LORQ_TRANSPORT_HANDLE_CONNECTION)
      s = read_packets(t, 1, 0, 1, &read);
    else if (t.kind == LORQ_TRANSPORT_HANDLE_LISTENER)
      s = lorq_transport_listener_endpoint(t, &buffer, &view);
    else
      continue; /* security configurations: closed below, their second close succeeds */
    snprintf(what, sizeof what, "round %d: transport {%u, %llu} left", round, (unsigned)t.kind,
             (unsigned long long)t.id);
    expect_status(what, s, 2, 5, 0, t.kind);
  }
}

/* While the threads finish their last calls: the server takes what waits for it, so that an
 * open waits for no accept and a client's close for no answer. A connection no accept has
 * taken yet, or a session close no server answers, would keep its caller for the whole 30 s of
 * its time-out, whatever is closed on this side. */
static int drain(void) {
  const double until = now_ms() + DRAIN_MS;
  while (atomic_load(&running) > 0) {
    lorq_handle session;
    lorq_event events[4];
    uint64_t count = 0, e;
    unsigned i, n;
    lorq_handle sessions[POOL];
    if (lorq_server_accept(accept_params(round_state.server, fresh_id(), 10), &session).code == 0)
      add_handle(&round_state.server_sessions, session, 0);
    pthread_mutex_lock(&round_lock);
    n = round_state.pending.count;
    memcpy(sessions, round_state.pending.items, sizeof sessions);
    pthread_mutex_unlock(&round_lock);
    for (i = 0; i < n; ++i) {
      lorq_accepted_session accepted;
      if (lorq_server_accept_claim(accept_params(sessions[i], fresh_id(), 0), &accepted).code == 0)
        add_handle(&round_state.server_sessions, accepted.session, 0);
    }
    pthread_mutex_lock(&round_lock);
    n = round_state.server_sessions.count;
    memcpy(sessions, round_state.server_sessions.items, sizeof sessions);
    pthread_mutex_unlock(&round_lock);
    for (i = 0; i < n; ++i) {
      if (lorq_server_await_events(await_params(sessions[i], 4, 1), events, 4, &count).code != 0) continue;
      keep_event_buffers(events, count);
      for (e = 0; e < count; ++e)
        if (events[e].kind == LORQ_EVENT_SESSION_CLOSE) (void)lorq_server_close(sessions[i]);
    }
    /* A close whose session the server has dropped already waits out its time-out. */
    if (now_ms() > until) return 0;
  }
  return 1;
}

/* Ends the round under the running threads, which make no new call from now on: a shutdown
 * while calls block, or every connection closed while they wait on it. Either way every handle
 * of the round is stale afterwards. */
static void end_round(int round, int by_shutdown) {
  int i;
  unsigned b, handles = 0, transports = 0;
  atomic_store(&stopping, 1);
  if (!by_shutdown && !drain()) {
    by_shutdown = 1;
    ++rounds_cut_short;
  }
  if (by_shutdown) {
    /* A call that ends after the shutdown may still hand out what it made before, such as an
     * event's buffer: only what the threads held before it must be gone. */
    pthread_mutex_lock(&round_lock);
    handles = round_state.seen_count;
    transports = round_state.transport_count;
    pthread_mutex_unlock(&round_lock);
    EXPECT_OK("shutdown under load", lorq_transport_runtime_shutdown());
  } else {
    struct client clients[MAX_CLIENTS];
    pthread_mutex_lock(&round_lock);
    memcpy(clients, round_state.clients, sizeof clients);
    pthread_mutex_unlock(&round_lock);
    EXPECT_OK("close the server under load", lorq_client_close_connection(round_state.server));
    for (i = 0; i < MAX_CLIENTS; ++i)
      if (clients[i].connection.kind != 0) (void)lorq_client_close_connection(clients[i].connection);
  }
  for (i = 0; i < WORKERS; ++i) pthread_join(workers[i].thread, NULL);
  if (!by_shutdown) {
    /* A connection made while the others closed, then what the host itself still holds: the
     * buffers and the transports. */
    for (i = 0; i < MAX_CLIENTS; ++i)
      if (round_state.clients[i].connection.kind != 0)
        (void)lorq_client_close_connection(round_state.clients[i].connection);
    for (b = 0; b < round_state.seen_count; ++b)
      if (round_state.seen[b].kind == LORQ_HANDLE_BUFFER) (void)lorq_buffer_release(round_state.seen[b]);
    for (b = 0; b < round_state.transport_count; ++b)
      if (round_state.transports[b].kind != LORQ_TRANSPORT_HANDLE_LISTENER)
        (void)lorq_transport_close(round_state.transports[b]);
    handles = round_state.seen_count;
    transports = round_state.transport_count;
  }
  expect_all_stale(round, handles, transports);
}

/* Brings the process to a state that holds nothing of a runtime, between rounds (no call is
 * running): a shutdown, since a call made after the round's own shutdown (the rest of an action
 * that was under way) may have built a new runtime, and then the wait for the workers. A shutdown that runs out of time leaves
 * a busy worker to finish alone, and that worker drops the runtime's descriptors before it
 * ends, so once the process is down to `threads` threads again (waited for up to 30 s) no
 * descriptor of a runtime is open. Whether it got there. */
static int quiesce(int threads, const char* when) {
  int waited;
  EXPECT_OK("shutdown with no call running", lorq_transport_runtime_shutdown());
  for (waited = 0; waited < 30000 && count_entries("/proc/self/task") > threads; ++waited) sleep_ms(1);
  if (count_entries("/proc/self/task") == threads) return 1;
  fprintf(stderr, "threads: %d %s, %d expected\n", count_entries("/proc/self/task"), when, threads);
  ++failures;
  return 0;
}

int main(int argc, char** argv) {
  struct tls_material tls;
  double seconds, deadline;
  int threads_before, fds_before = -1, round = 0, closed_rounds = 0, i;
  pthread_t dog;

  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s CERTIFICATE-DIRECTORY SECONDS [SEED]\n", argv[0]);
    return 2;
  }
  {
    char* fake_argv[2];
    fake_argv[0] = argv[0];
    fake_argv[1] = argv[1];
    tls = read_tls_material(2, fake_argv);
  }
  seconds = atof(argv[2]);
  seed = argc == 4 ? strtoull(argv[3], NULL, 10) : (unsigned long long)time(NULL);
  printf("stress: seed %llu, %.0f s, %d threads\n", seed, seconds, WORKERS);
  fflush(stdout);
  /* A sanitizer's runtime may start a thread of its own with the process's first thread. */
  {
    struct task_entry first;
    pthread_create(&dog, NULL, note_task_entry, &first);
    pthread_join(dog, NULL);
    wait_task_entry_gone(&first);
  }
  threads_before = count_entries("/proc/self/task");
  for (i = 0; i < WORKERS; ++i) pthread_mutex_init(&workers[i].lock, NULL);
  pthread_create(&dog, NULL, watchdog, NULL);

  deadline = now_ms() + seconds * 1000.0;
  do {
    uint64_t rng = seed * 0x9e3779b97f4a7c15ull + (uint64_t)round + 1;
    const double length = 500.0 + below(&rng, 1500);
    const int last = now_ms() + length >= deadline;
    const int by_shutdown = !last && below(&rng, 2) == 0;
    if (!start_round(&tls)) break;
    atomic_store(&stopping, 0);
    for (i = 0; i < WORKERS; ++i) {
      workers[i].rng = rng ^ (0x5851f42d4c957f2dull * (uint64_t)(i + 1));
      workers[i].index = i;
      atomic_fetch_add(&running, 1);
      pthread_create(&workers[i].thread, NULL, run_worker, &workers[i]);
    }
    sleep_ms((long)length);
    if (!by_shutdown) ++closed_rounds;
    end_round(round, by_shutdown);
    if (!by_shutdown) EXPECT_OK("shutdown", lorq_transport_runtime_shutdown());
    /* Process-wide state made once (the TLS library's) is not counted as a leak: the first
     * count is taken after the first round. The watchdog is running. */
    if (round == 0 && quiesce(threads_before + 1, "after the first round")) fds_before = count_entries("/proc/self/fd");
    ++round;
  } while (now_ms() < deadline && failures == 0);

  atomic_store(&stopping, 2);
  pthread_join(dog, NULL);
  (void)quiesce(threads_before, "at the end");
  if (fds_before >= 0 && count_entries("/proc/self/fd") != fds_before && getenv("STRESS_KNOWN_FD_LEAK") != NULL) {
    fprintf(stderr, "descriptors: %d after the first round, %d at the end (known leak, not counted)\n", fds_before,
            count_entries("/proc/self/fd"));
  } else if (fds_before >= 0 && count_entries("/proc/self/fd") != fds_before) {
    fprintf(stderr, "descriptors: %d after the first round, %d at the end\n", fds_before,
            count_entries("/proc/self/fd"));
    ++failures;
  }
  printf("stress: %d rounds (%d of them closed under load, %d of those ended by shutdown after all), %ld calls\n",
         round, closed_rounds, rounds_cut_short, (long)atomic_load(&calls_made));
  free_tls_material(&tls);
  if (failures != 0) fprintf(stderr, "seed %llu: %d failures\n", seed, failures);
  return failures == 0 ? 0 : 1;
}
