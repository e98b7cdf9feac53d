/* Helpers of the C hosts that speak to a peer: checks, counts of the process's threads and
 * descriptors, TLS material read from the files that abi-make-certificate wrote, packets built
 * byte by byte, and a listener with a connected pair of transports on it. Uses only lorq.h and
 * the C library. */
#ifndef LORQ_ABI_HOST_SUPPORT_H
#define LORQ_ABI_HOST_SUPPORT_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "lorq/lorq.h"

/* How many entries `directory` holds (threads in /proc/self/task, descriptors in /proc/self/fd). */
static inline int count_entries(const char* directory) {
  int count = 0;
  struct dirent* entry;
  DIR* dir = opendir(directory);
  if (dir == NULL) exit(2);
  while ((entry = readdir(dir)) != NULL)
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - (strcmp(directory, "/proc/self/fd") == 0 ? 1 : 0); /* the one opendir holds */
}

static inline void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* A thread's entry in /proc, as "/proc/PID/task/TID". */
struct task_entry {
  char path[64];
};

/* A thread body that notes its own entry in the task_entry it is given. */
static inline void* note_task_entry(void* entry) {
  char link[48];
  const ssize_t length = readlink("/proc/thread-self", link, sizeof link - 1);
  struct task_entry* out = (struct task_entry*)entry;
  out->path[0] = '\0';
  if (length > 0) {
    link[length] = '\0';
    snprintf(out->path, sizeof out->path, "/proc/%s", link);
  }
  return NULL;
}

/* pthread_join returns once a thread has let go of its stack, and the kernel may still list the
 * thread in /proc/self/task for a moment after: waits (up to 10 s) until its entry is gone, so
 * that a count of the process's threads made next does not include it. */
static inline void wait_task_entry_gone(const struct task_entry* entry) {
  int waited;
  for (waited = 0; entry->path[0] != '\0' && waited < 10000 && access(entry->path, F_OK) == 0; ++waited) sleep_ms(1);
}

#define EXPECT_OK(what, call) expect_status(what, call, 0, 0, 0, 0)
#define EXPECT_TRUE(what, condition) \
  do {                                \
    if (!(condition)) {               \
      fprintf(stderr, "%s: failed: %s\n", what, #condition); \
      ++failures;                     \
    }                                 \
  } while (0)

static inline void release_buffer(lorq_handle buffer) {
  expect_status("release buffer", lorq_buffer_release(buffer), 0, 0, 0, 0);
}

struct file_bytes {
  uint8_t* data;
  uint64_t len;
};

static inline struct file_bytes read_file(const char* directory, const char* name) {
  char path[4096];
  struct file_bytes out = {NULL, 0};
  FILE* file;
  long size;
  snprintf(path, sizeof path, "%s/%s", directory, name);
  file = fopen(path, "rb");
  if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) <= 0 || fseek(file, 0, SEEK_SET) != 0) {
    fprintf(stderr, "cannot read %s\n", path);
    exit(2);
  }
  out.data = (uint8_t*)malloc((size_t)size);
  out.len = (uint64_t)size;
  if (out.data == NULL || fread(out.data, 1, (size_t)size, file) != (size_t)size) {
    fprintf(stderr, "cannot read %s\n", path);
    exit(2);
  }
  fclose(file);
  return out;
}

struct tls_material {
  struct file_bytes certificate;
  struct file_bytes key;
};

static inline struct tls_material read_tls_material(int argc, char** argv) {
  struct tls_material tls;
  if (argc != 2) {
    fprintf(stderr, "usage: %s CERTIFICATE-DIRECTORY\n", argv[0]);
    exit(2);
  }
  tls.certificate = read_file(argv[1], "certificate.der");
  tls.key = read_file(argv[1], "key.der");
  return tls;
}

static inline void free_tls_material(const struct tls_material* tls) {
  free(tls->certificate.data);
  free(tls->key.data);
}

static inline void put_u32(uint8_t* at, uint32_t value) {
  at[0] = (uint8_t)value;
  at[1] = (uint8_t)(value >> 8);
  at[2] = (uint8_t)(value >> 16);
  at[3] = (uint8_t)(value >> 24);
}

static inline uint32_t get_u32(const uint8_t* at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

/* A whole packet into `out` (room for 40 + meta_len + body_len bytes): the header of
 * `message_type` on session 1 with frame `frame_id`, metadata bytes of `marker`, body bytes of
 * `marker` + 1. Returns its length. */
static inline uint64_t build_packet(uint8_t* out, uint8_t message_type, uint32_t frame_id, uint32_t meta_len,
                             uint32_t body_len, uint8_t marker) {
  memset(out, 0, 40);
  memcpy(out, "LORQ", 4);
  out[4] = 1;
  out[5] = 0;
  out[6] = message_type;
  out[7] = 40;
  put_u32(out + 12, meta_len);
  put_u32(out + 16, body_len);
  put_u32(out + 20, 1);
  put_u32(out + 24, frame_id);
  memset(out + 40, marker, meta_len);
  memset(out + 40 + meta_len, (uint8_t)(marker + 1), body_len);
  return 40 + (uint64_t)meta_len + body_len;
}

static inline lorq_transport_params transport_params(const char* endpoint, lorq_transport_handle security, uint32_t timeout_ms) {
  lorq_transport_params p;
  memset(&p, 0, sizeof p);
  p.transport_kind = LORQ_TRANSPORT_QUIC;
  p.endpoint = endpoint;
  p.endpoint_len = endpoint == NULL ? 0 : strlen(endpoint);
  p.security_config = security;
  p.timeout_ms = timeout_ms;
  return p;
}

/* A listener on 127.0.0.1 and a connected pair on it: `client` made by connect, `server` by
 * accept. */
struct transport_pair {
  lorq_transport_handle server_config;
  lorq_transport_handle client_config;
  lorq_transport_handle listener;
  char endpoint[128];
  lorq_transport_handle client;
  lorq_transport_handle server;
};

static inline int make_security_configs(const struct tls_material* tls, struct transport_pair* pair) {
  lorq_server_security_config_params server;
  lorq_client_security_config_params client;
  memset(&server, 0, sizeof server);
  memset(&client, 0, sizeof client);
  server.transport_kind = LORQ_TRANSPORT_QUIC;
  server.certificate_der = tls->certificate.data;
  server.certificate_der_len = tls->certificate.len;
  server.private_key_pkcs8_der = tls->key.data;
  server.private_key_pkcs8_der_len = tls->key.len;
  client.transport_kind = LORQ_TRANSPORT_QUIC;
  client.server_name = "localhost";
  client.server_name_len = 9;
  client.trusted_certificate_der = tls->certificate.data;
  client.trusted_certificate_der_len = tls->certificate.len;
  return EXPECT_OK("server config", lorq_transport_server_security_config_create(server, &pair->server_config)) &&
         EXPECT_OK("client config", lorq_transport_client_security_config_create(client, &pair->client_config));
}

/* Listens on quic://127.0.0.1:0 and keeps the endpoint text the listener reports. */
static inline int listen_on_loopback(struct transport_pair* pair) {
  lorq_handle buffer;
  lorq_bytes view;
  if (!EXPECT_OK("listen", lorq_transport_listen(transport_params("quic://127.0.0.1:0", pair->server_config, 5000),
                                                 &pair->listener)))
    return 0;
  if (!EXPECT_OK("listener endpoint", lorq_transport_listener_endpoint(pair->listener, &buffer, &view))) return 0;
  if (view.len == 0 || view.len >= sizeof pair->endpoint) {
    ++failures;
    return 0;
  }
  memcpy(pair->endpoint, view.ptr, (size_t)view.len);
  pair->endpoint[view.len] = '\0';
  release_buffer(buffer);
  return 1;
}

static inline int connect_pair(struct transport_pair* pair) {
  lorq_transport_accept_params accept;
  if (!EXPECT_OK("connect", lorq_transport_connect(transport_params(pair->endpoint, pair->client_config, 5000),
                                                   &pair->client)))
    return 0;
  memset(&accept, 0, sizeof accept);
  accept.listener = pair->listener;
  accept.timeout_ms = 5000;
  return EXPECT_OK("accept", lorq_transport_accept(accept, &pair->server));
}

static inline int open_pair(const struct tls_material* tls, struct transport_pair* pair) {
  memset(pair, 0, sizeof *pair);
  return make_security_configs(tls, pair) && listen_on_loopback(pair) && connect_pair(pair);
}

static inline lorq_status write_frames(lorq_transport_handle connection, const lorq_bytes* frames, uint32_t count) {
  lorq_transport_write_params p;
  memset(&p, 0, sizeof p);
  p.connection = connection;
  p.frames = frames;
  p.frame_count = count;
  return lorq_transport_write_batch(p);
}

static inline lorq_status read_packets(lorq_transport_handle connection, uint32_t max_packets, uint64_t max_bytes,
                                uint32_t timeout_ms, lorq_transport_read_result* out) {
  lorq_transport_read_params p;
  memset(&p, 0, sizeof p);
  p.connection = connection;
  p.max_packets = max_packets;
  p.max_bytes = max_bytes;
  p.timeout_ms = timeout_ms;
  return lorq_transport_read_batch(p, out);
}

#endif
