/* A LORQ server and client in one C program over QUIC on 127.0.0.1, through lorq.h alone. The
 * server is bound to a listener and serves each session it accepts on a thread of its own: every
 * frame's payload comes back as two partial results and then, upper-cased, as the result. The
 * client opens two sessions on one connection, submits three frames on each and prints the
 * partial results and results as they stream back, then closes both sessions.
 *
 * Usage: lorq-demo DIRECTORY, where DIRECTORY holds certificate.der (for 127.0.0.1 and
 * localhost) and key.der (its PKCS#8 key). Exits 0 when all went as it should. */
#define _POSIX_C_SOURCE 200809L
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lorq/lorq.h"

/* Sizes the thread arrays and the `words` table, and sets how many sessions are accepted. Raising
   this or FRAMES needs more texts in `words`, whose missing entries would be null pointers. */
#define SESSIONS 2
#define FRAMES 3
/* The payload is cut into PARTIALS + 1 parts, so its last part first appears in the final result. */
#define PARTIALS 2
#define TIMEOUT_MS 10000u
#define SCHEMA_ID 0x1001u /* the standard token delta schema */
#define SCHEMA_VERSION 3u

/* Turns a status into 1 or 0 so that calls can be chained with && and the first failure is the one
   printed. */
static int ok(const char* what, lorq_status s) {
  if (s.code == 0) return 1;
  fprintf(stderr, "%s failed: (%u,%u,%u,%u)\n", what, (unsigned)s.code, (unsigned)s.category, (unsigned)s.aux,
          (unsigned)s.detail);
  return 0;
}

/* Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12 00 00. */
static void put_u32(uint8_t* at, uint32_t value) {
  int i;
  for (i = 0; i < 4; ++i) at[i] = (uint8_t)(value >> (8 * i));
}

static int read_file(const char* directory, const char* name, uint8_t** data, uint64_t* len) {
  char path[4096];
  FILE* file;
  long size;
  snprintf(path, sizeof path, "%s/%s", directory, name);
  file = fopen(path, "rb");
  if (file == NULL) return 0;
  /* The size is found by seeking to the end and back. An empty file counts as a failure, because
     ftell then gives 0. */
  if (fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) <= 0 || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return 0;
  }
  *data = (uint8_t*)malloc((size_t)size);
  *len = (uint64_t)size;
  if (*data == NULL || fread(*data, 1, (size_t)size, file) != (size_t)size) {
    fclose(file);
    return 0;
  }
  fclose(file);
  return 1;
}

static lorq_handle handle_zero(void) {
  lorq_handle h;
  memset(&h, 0, sizeof h);
  return h;
}

/* ---- the server */

static lorq_handle server;

/* The next event of a server session; 0 when the wait failed. */
static int server_next(lorq_handle session, lorq_event* event) {
  lorq_await_params p;
  uint64_t count = 0;
  memset(&p, 0, sizeof p);
  p.session = session;
  p.max_events = 1;
  p.timeout_ms = TIMEOUT_MS;
  /* A wait that succeeds but delivers no event also counts as a failure, so callers can use
     `event` whenever this returns 1. */
  return ok("server await", lorq_server_await_events(p, event, 1, &count)) && count == 1;
}

/* The text starts after the frame's first 72 bytes, the layout that submit() builds. The pointer
   refers to the event's data, so the event's buffer may be released only after this function
   returns. */
static int answer_frame(const lorq_event* submit) {
  const uint8_t* payload = submit->data.ptr + 72;
  const uint64_t payload_len = submit->data.len - 72;
  uint8_t body[256];
  uint8_t result[64 + 256];
  lorq_server_partial_result_params partial;
  lorq_server_send_result_params send;
  lorq_event_result out;
  uint64_t i;
  int k;
  /* Keeps the copies within `body` and `result`. A length below 72 is refused here too, as the
     unsigned subtraction above wraps to a huge value. */
  if (payload_len > 200) return 0;
  for (k = 1; k <= PARTIALS; ++k) {
    /* The payload so far: its first k thirds. */
    const uint64_t len = payload_len * (uint64_t)k / (PARTIALS + 1);
    /* Each partial repeats the text from its start. For the 15 bytes of "hello over quic", k = 1
       gives 5 bytes, "hello", and k = 2 gives 10, "hello over". Multiplying before dividing avoids
       losing the remainder early. */
    memcpy(body, payload, (size_t)len);
    memset(&partial, 0, sizeof partial);
    partial.operation = submit->operation;
    partial.operation_id = submit->operation_id;
    partial.body_bytes = (uint32_t)len;
    partial.body = body;
    partial.body_len = len;
    /* Happens for payloads under 3 bytes, where the first third rounds down to 0. */
    if (len == 0) partial.object_id = 1; /* nothing inline: name an object instead */
    if (!ok("send partial result", lorq_server_send_partial_result(partial, &out))) return 0;
  }
  /* The result has 64 zero bytes in front of the text, and stream_back skips the same 64 when
     printing. The rest of the array needs no clearing, since only the bytes written below are
     sent. */
  memset(result, 0, 64);
  for (i = 0; i < payload_len; ++i) result[64 + i] = (uint8_t)toupper(payload[i]);
  memset(&send, 0, sizeof send);
  send.operation = submit->operation;
  send.result = result;
  send.result_len = 64 + payload_len;
  return ok("send result", lorq_server_send_result(send));
}

/* Serves one session until the client closes it. */
static void* serve_session(void* argument) {
  /* The handle is copied out of its heap block so the block can be freed at once. This thread owns
     the block from the moment it is started. */
  lorq_handle session = *(lorq_handle*)argument;
  lorq_event event;
  free(argument);
  for (;;) {
    int answered = 1;
    /* A non-null return marks failure and reaches main through pthread_join. */
    if (!server_next(session, &event)) return (void*)1;
    if (event.kind == LORQ_EVENT_FRAME_SUBMIT) answered = answer_frame(&event);
    /* Comes after answer_frame, which reads from the buffer, and before the check of `answered`,
       so a failed answer releases it too. */
    if (event.buffer.kind != 0) lorq_buffer_release(event.buffer);
    if (!answered) return (void*)1;
    if (event.kind == LORQ_EVENT_SESSION_CLOSE) {
      return ok("server close", lorq_server_close(session)) ? NULL : (void*)1;
    }
  }
}

/* Filled by the acceptor thread and read by main, which joins the acceptor first so that the
   entries are set. */
static pthread_t session_threads[SESSIONS];

static void* accept_sessions(void* unused) {
  int i;
  (void)unused;
  for (i = 0; i < SESSIONS; ++i) {
    lorq_accept_params p;
    /* Each session gets its own block, since a local variable would be reused by the next turn
       while the new thread might still be reading it. */
    lorq_handle* session = (lorq_handle*)malloc(sizeof *session);
    memset(&p, 0, sizeof p);
    p.source = server;
    p.id = 100 + (uint64_t)i;
    p.generation = 1;
    p.timeout_ms = TIMEOUT_MS;
    if (session == NULL || !ok("server accept", lorq_server_accept(p, session))) return (void*)1;
    pthread_create(&session_threads[i], NULL, serve_session, session);
  }
  return NULL;
}

/* ---- the client */

static const char* const words[SESSIONS][FRAMES] = {
    {"hello over quic", "partial results", "stream back"},
    {"second session", "same connection", "last frame"},
};

static int submit(lorq_handle session, uint64_t operation, uint32_t frame, const char* text, lorq_handle* out) {
  /* Room for 72 leading bytes and at most 64 bytes of text; the longest entry in `words` has 15. */
  uint8_t bytes[72 + 64];
  const size_t len = strlen(text);
  lorq_submit_params p;
  memset(bytes, 0, sizeof bytes);
  /* Writes the low half of the 64-bit field; the high half stays zero from the memset, so the id
     must fit in 32 bits. It has to agree with p.operation_id below. */
  put_u32(bytes + 40, (uint32_t)operation); /* FRAME_SUBMIT operation_id, u64 at 40 */
  memcpy(bytes + 72, text, len);
  memset(&p, 0, sizeof p);
  p.session = session;
  p.operation_id = operation;
  p.frame_id = frame;
  p.frame = bytes;
  p.frame_len = 72 + (uint64_t)len;
  return ok("submit", lorq_client_submit(p, out));
}

/* Prints events until every frame of every session has its result. */
static int stream_back(const lorq_handle* sessions) {
  /* `results` counts per session and `done` counts over all, so the loop ends at 2 * 3 = 6
     results. Partial results do not count. */
  int results[SESSIONS] = {0};
  int done = 0;
  int s;
  while (done < SESSIONS * FRAMES) {
    for (s = 0; s < SESSIONS; ++s) {
      lorq_await_params p;
      lorq_event events[8];
      uint64_t count = 0;
      uint64_t i;
      /* A finished session has no more results to wait for, and awaiting it again could hold up
         the others until the timeout. */
      if (results[s] == FRAMES) continue;
      memset(&p, 0, sizeof p);
      p.session = sessions[s];
      p.max_events = 8;
      p.timeout_ms = TIMEOUT_MS;
      if (!ok("client await", lorq_client_await_events(p, events, 8, &count))) return 0;
      for (i = 0; i < count; ++i) {
        const lorq_event* e = &events[i];
        if (e->kind == LORQ_EVENT_PARTIAL_RESULT) {
          /* The text is not null-terminated, so its length is passed as the precision: everything
             after the first 40 bytes here, and after the first 64 for a result. */
          printf("session %d frame %u partial: \"%.*s\"\n", s + 1, (unsigned)e->frame_id, (int)(e->data.len - 40),
                 (const char*)e->data.ptr + 40);
        } else if (e->kind == LORQ_EVENT_RESULT_PUSH) {
          printf("session %d frame %u result:  \"%.*s\"\n", s + 1, (unsigned)e->frame_id, (int)(e->data.len - 64),
                 (const char*)e->data.ptr + 64);
          ++results[s];
          ++done;
        }
        /* Released only after printing, because the text is read through the event's data pointer.
           Events of other kinds are ignored but released as well. */
        if (e->buffer.kind != 0) lorq_buffer_release(e->buffer);
      }
    }
  }
  return 1;
}

/* Carries the handle into a closing thread and the status back out. Main reads `status` only after
   joining that thread. */
struct closing {
  lorq_handle session;
  lorq_status status;
};

static void* close_session(void* argument) {
  struct closing* c = (struct closing*)argument;
  c->status = lorq_client_close(c->session);
  return NULL;
}

int main(int argc, char** argv) {
  lorq_server_security_config_params server_security;
  lorq_client_security_config_params client_security;
  lorq_transport_handle server_config, client_config, listener, transport;
  lorq_transport_params listen_params, connect_params;
  lorq_server_bind_params bind;
  lorq_client_connect_params connect;
  lorq_handle endpoint_buffer, connection, sessions[SESSIONS], operation;
  lorq_bytes endpoint;
  uint8_t *certificate = NULL, *key = NULL;
  uint64_t certificate_len = 0, key_len = 0;
  /* The one profile the server offers; the sessions opened below ask for the same number. */
  static const uint16_t profiles[] = {2};
  pthread_t acceptor;
  struct closing closings[SESSIONS];
  pthread_t closers[SESSIONS];
  void* failed = NULL;
  char endpoint_text[128];
  int s, f, good = 1;

  /* The argument count is tested first, so argv[1] is not used when it is absent. */
  if (argc != 2 || !read_file(argv[1], "certificate.der", &certificate, &certificate_len) ||
      !read_file(argv[1], "key.der", &key, &key_len)) {
    fprintf(stderr, "usage: %s DIRECTORY-WITH-certificate.der-AND-key.der\n", argv[0]);
    return 2;
  }

  memset(&server_security, 0, sizeof server_security);
  server_security.transport_kind = LORQ_TRANSPORT_QUIC;
  server_security.certificate_der = certificate;
  server_security.certificate_der_len = certificate_len;
  server_security.private_key_pkcs8_der = key;
  server_security.private_key_pkcs8_der_len = key_len;
  memset(&client_security, 0, sizeof client_security);
  client_security.transport_kind = LORQ_TRANSPORT_QUIC;
  client_security.server_name = "localhost";
  client_security.server_name_len = 9;
  /* The client is given the server's own certificate to trust, so both sides work from the same
     two files. */
  client_security.trusted_certificate_der = certificate;
  client_security.trusted_certificate_der_len = certificate_len;
  memset(&listen_params, 0, sizeof listen_params);
  listen_params.transport_kind = LORQ_TRANSPORT_QUIC;
  /* Port 0 lets the system choose a free port, which is why the actual endpoint is read back after
     listening. */
  listen_params.endpoint = "quic://127.0.0.1:0";
  listen_params.endpoint_len = strlen(listen_params.endpoint);
  listen_params.timeout_ms = TIMEOUT_MS;
  if (!ok("server security", lorq_transport_server_security_config_create(server_security, &server_config)) ||
      !ok("client security", lorq_transport_client_security_config_create(client_security, &client_config)))
    return 1;
  listen_params.security_config = server_config;
  if (!ok("listen", lorq_transport_listen(listen_params, &listener)) ||
      !ok("listener endpoint", lorq_transport_listener_endpoint(listener, &endpoint_buffer, &endpoint)) ||
      endpoint.len >= sizeof endpoint_text)
    return 1;
  /* The text is copied before endpoint_buffer is released, and gets the terminator that printf and
     strlen need. The length check above leaves a byte for it. */
  memcpy(endpoint_text, endpoint.ptr, (size_t)endpoint.len);
  endpoint_text[endpoint.len] = '\0';
  lorq_buffer_release(endpoint_buffer);
  printf("server listening on %s\n", endpoint_text);

  memset(&bind, 0, sizeof bind);
  bind.id = 1;
  bind.generation = 1;
  bind.listener = listener;
  bind.profile_ids = profiles;
  bind.profile_id_count = 1;
  bind.resume_token_length = 24;
  /* Each session submits its three frames before main reads any result, so a window of 4 holds
     them all. */
  bind.max_in_flight = 4;
  bind.default_in_flight = 4;
  bind.open_ack_duration_ms = 30000;
  bind.resume_window_ms = 120000;
  bind.schema_registry = handle_zero();
  if (!ok("server bind", lorq_server_bind(bind, &server))) return 1;
  /* Started only after the bind has filled `server`, which the thread reads, and before main opens
     sessions, so that someone is accepting while main is busy with the client calls. */
  pthread_create(&acceptor, NULL, accept_sessions, NULL);

  /* Transport kind and timeout carry over from the listener; the endpoint and the security
     configuration are replaced for the client. */
  connect_params = listen_params;
  connect_params.endpoint = endpoint_text;
  connect_params.endpoint_len = strlen(endpoint_text);
  connect_params.security_config = client_config;
  memset(&connect, 0, sizeof connect);
  connect.id = 2;
  connect.generation = 1;
  /* From here on a failure only clears `good`: later steps are skipped, but the acceptor is still
     joined and the cleanup at the end still runs. */
  good = ok("connect", lorq_transport_connect(connect_params, &transport));
  if (good) {
    connect.transport = transport;
    good = ok("client connect", lorq_client_connect(connect, &connection));
  }
  for (s = 0; good && s < SESSIONS; ++s) {
    lorq_session_open_params open;
    memset(&open, 0, sizeof open);
    open.connection = connection;
    open.id = 10 + (uint64_t)s;
    open.generation = 1;
    open.profile = 2;
    open.schema_id = SCHEMA_ID;
    open.schema_version = SCHEMA_VERSION;
    open.requested_in_flight = 4;
    good = ok("open session", lorq_client_open_session(open, &sessions[s]));
    if (good) printf("session %d open\n", s + 1);
  }
  /* Joined even when connecting failed; each accept carries TIMEOUT_MS, so the thread does not
     depend on sessions arriving. After this, session_threads can be read. */
  pthread_join(acceptor, &failed);
  good = good && failed == NULL;

  /* Operation and frame ids run from 1 to 3 and start again in each session, so a frame is
     identified by its session and number together. */
  for (s = 0; good && s < SESSIONS; ++s)
    for (f = 0; good && f < FRAMES; ++f)
      good = submit(sessions[s], (uint64_t)(f + 1), (uint32_t)(f + 1), words[s][f], &operation);
  good = good && stream_back(sessions);

  /* A client close waits for the server's acknowledgement, which the session threads send. */
  for (s = 0; good && s < SESSIONS; ++s) {
    closings[s].session = sessions[s];
    pthread_create(&closers[s], NULL, close_session, &closings[s]);
  }
  for (s = 0; good && s < SESSIONS; ++s) {
    pthread_join(closers[s], NULL);
    good = ok("client close", closings[s].status);
    /* Server threads are numbered by order of acceptance, which need not match the client's
       numbering. That does no harm, as every close has been started before the first join. */
    pthread_join(session_threads[s], &failed);
    good = good && failed == NULL;
    if (good) printf("session %d closed\n", s + 1);
  }

  if (good) good = ok("close connection", lorq_client_close_connection(connection));
  if (good) good = ok("close server", lorq_client_close_connection(server));
  lorq_transport_runtime_shutdown();
  /* The security parameters pointed into these two blocks, so they are freed only after the
     runtime has been shut down. */
  free(certificate);
  free(key);
  printf(good ? "demo finished\n" : "demo failed\n");
  return good ? 0 : 1;
}
