/* The transport exports from a C host: argument checks in their order, then a listener and a
 * connected pair on loopback carrying packet batches both ways (order, contents, count and
 * byte limits), probes answered by a stored connection, a peer that writes its last packets and
 * finishes, and closing. Uses only lorq.h and liblorq.so; the TLS files come from argv[1]. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>

#include "host_support.h"

/* Drives a listener and a connected pair through a fixed sequence, comparing returned statuses as
   code, category, aux and detail. The argument checks run first and must leave both streams empty,
   because the batch tests compare the next packets read with those just written. The probe test
   then accepts a second connection from the same listener, and the end-of-stream test opens a pair
   of its own after the first is closed. Mismatches are counted in failures, which main turns into
   the exit code. CHECK_FAILS expects (1,0,0,detail), the status of a failed argument check. */
#define CHECK_FAILS(what, call, detail) expect_status(what, call, 1, 0, 0, detail)

/* Each call here is expected to fail, so out holds no handle to close and the pair stays open for
   the later tests. The reserved fields are spoiled one at a time and restored, which ties each
   status to a single cause. */
static void argument_checks(const struct transport_pair* pair) {
  lorq_transport_handle out;
  lorq_transport_handle zero;
  lorq_transport_params p;
  lorq_transport_accept_params accept;
  lorq_transport_probe_params probe;
  lorq_transport_read_result result;
  lorq_transport_probe_result probe_result;
  uint8_t packet[64];
  lorq_bytes frames[2];
  size_t i;
  int all_zero = 1;
  memset(&zero, 0, sizeof zero);

  /* The security config is zeroed as well, so detail 125 also shows that the output pointer is
     checked before the config. */
  CHECK_FAILS("connect: null output", lorq_transport_connect(transport_params("quic://x:1", zero, 0), NULL), 125);
  CHECK_FAILS("listen: null output", lorq_transport_listen(transport_params("quic://x:1", zero, 0), NULL), 126);
  p = transport_params("quic://127.0.0.1:1", pair->client_config, 0);
  p.reserved0 = 1;
  CHECK_FAILS("connect: reserved0", lorq_transport_connect(p, &out), 123);
  p.reserved0 = 0;
  p.reserved1 = 1;
  CHECK_FAILS("listen: reserved1", lorq_transport_listen(p, &out), 123);
  p.reserved1 = 0;
  p.transport_kind = 2;
  CHECK_FAILS("connect: transport kind 2", lorq_transport_connect(p, &out), 107);
  p.transport_kind = 1;
  /* endpoint_len keeps its old value here, so this is a null pointer with a length; the next case
     clears the length and gets 124 instead of 1. */
  p.endpoint = NULL;
  CHECK_FAILS("connect: endpoint null with a length", lorq_transport_connect(p, &out), 1);
  p.endpoint_len = 0;
  CHECK_FAILS("connect: empty endpoint", lorq_transport_connect(p, &out), 124);
  /* The hex escape ends at the colon, so the string carries the single byte 0xff, which cannot
     occur in UTF-8. */
  CHECK_FAILS("listen: endpoint not UTF-8", lorq_transport_listen(transport_params("quic://\xff:1", pair->server_config, 0), &out),
              124);

  /* Refused by the task. */
  expect_status("connect: scheme alone", lorq_transport_connect(transport_params("quic://", pair->client_config, 0), &out), 1, 4,
                0, 104);
  expect_status("connect: another scheme",
                lorq_transport_connect(transport_params("tcp://127.0.0.1:1", pair->client_config, 0), &out), 1, 4, 0, 104);
  expect_status("connect: no port", lorq_transport_connect(transport_params("quic://127.0.0.1", pair->client_config, 0), &out),
                0xffff, 4, 0, 106);
  /* The endpoint is well formed in this case and the next, so the refusal comes from the config:
     first an all-zero handle, then one made for the other role. */
  expect_status("connect: zeroed security config",
                lorq_transport_connect(transport_params("quic://127.0.0.1:1", zero, 0), &out), 1, 4, 0, 104);
  expect_status("connect: server security config",
                lorq_transport_connect(transport_params("quic://127.0.0.1:1", pair->server_config, 0), &out), 1, 4, 0, 104);
  expect_status("listen: client security config",
                lorq_transport_listen(transport_params("quic://127.0.0.1:0", pair->client_config, 0), &out), 1, 4, 0, 104);

  memset(&accept, 0, sizeof accept);
  CHECK_FAILS("accept: null output", lorq_transport_accept(accept, NULL), 127);
  /* The listener is still zeroed, so getting 127 rather than the handle status shows that reserved
     is checked before the handle. */
  accept.reserved = 1;
  CHECK_FAILS("accept: reserved", lorq_transport_accept(accept, &out), 127);
  accept.reserved = 0;
  expect_status("accept: zeroed listener", lorq_transport_accept(accept, &out), 2, 5, 0, 11);
  /* A live handle of the wrong kind gets the same status as a zeroed one: detail 11 is the kind
     accept wants, not the kind it was given. */
  accept.listener = pair->client;
  expect_status("accept: connection handle", lorq_transport_accept(accept, &out), 2, 5, 0, 11);
  accept.listener = pair->listener;
  /* One millisecond keeps the wait short; no client is connecting at this point, so the accept has
     to time out. */
  accept.timeout_ms = 1;
  expect_status("accept: nobody connects", lorq_transport_accept(accept, &out), 5, 4, 0, 1);

  memset(&probe, 0, sizeof probe);
  /* The bare scheme is an endpoint that connect refuses with (1,4,0,104). A probe that gets past
     its argument checks therefore ends with that status instead of reaching a peer. */
  probe.transport = transport_params("quic://", pair->client_config, 0);
  CHECK_FAILS("probe: null output", lorq_transport_probe(probe, NULL), 131);
  probe.probe_count = 33;
  CHECK_FAILS("probe: 33 probes", lorq_transport_probe(probe, &probe_result), 132);
  probe.probe_count = 32;
  probe.transport.max_packet_size = 1000;
  /* A probe packet is the payload plus 56 bytes, so 945 makes 1001, one more than the limit of
     1000. */
  probe.probe_payload_bytes = 945;
  CHECK_FAILS("probe: packet above the limit", lorq_transport_probe(probe, &probe_result), 133);
  probe.probe_payload_bytes = 944; /* 944 + 56 = 1000: passes the checks, then meets the endpoint */
  expect_status("probe: largest payload", lorq_transport_probe(probe, &probe_result), 1, 4, 0, 104);
  /* In 32 bits 0xffffffff + 56 would wrap round to 55 and look like a tiny packet. */
  probe.probe_payload_bytes = 0xffffffffu; /* summed in 64 bits */
  probe.transport.max_packet_size = 0;
  CHECK_FAILS("probe: payload near 4 GiB", lorq_transport_probe(probe, &probe_result), 133);

  CHECK_FAILS("read: null output", read_packets(pair->client, 0, 0, 0, NULL), 130);
  /* Filled with a non-zero pattern first, so the all-zero check below can pass only if the failed
     call cleared the result itself. */
  memset(&result, 0xab, sizeof result);
  expect_status("read: zeroed connection", read_packets(zero, 0, 0, 0, &result), 2, 5, 0, 10);
  for (i = 0; i < sizeof result; ++i) all_zero &= ((const uint8_t*)&result)[i] == 0;
  EXPECT_TRUE("read: a failed batch leaves an all-zero result", all_zero);
  expect_status("read: listener handle", read_packets(pair->listener, 0, 0, 0, &result), 2, 5, 0, 10);

  frames[0].ptr = packet;
  frames[0].len = build_packet(packet, 16, 1, 8, 8, 1);
  CHECK_FAILS("write: no frames", write_frames(pair->client, frames, 0), 128);
  CHECK_FAILS("write: null array", write_frames(pair->client, NULL, 1), 128);
  {
    lorq_transport_write_params w;
    memset(&w, 0, sizeof w);
    w.connection = pair->client;
    w.frames = frames;
    w.frame_count = 1;
    w.reserved = 1;
    CHECK_FAILS("write: reserved", lorq_transport_write_batch(w), 128);
  }
  expect_status("write: zeroed connection", write_frames(zero, frames, 1), 2, 5, 0, 10);
  /* Frame 0 is valid, yet it must not be sent: the first read in batches expects its own packets
     at the head of the stream. Null frames are thus caught before anything is written, unlike a
     malformed packet, which stops the batch only at its index. */
  frames[1].ptr = NULL;
  frames[1].len = 5;
  CHECK_FAILS("write: frame 1 null with a length", write_frames(pair->client, frames, 2), 1);

  /* Close accepts several kinds, so its detail repeats the kind found in the handle: 5 here, 0 for
     the zeroed handle and 10 for the altered connection. */
  expect_status("close: kind 5", lorq_transport_close((lorq_transport_handle){5, 1, 1, pair->client.tag}), 2, 5, 0, 5);
  expect_status("close: zeroed handle", lorq_transport_close(zero), 2, 5, 0, 0);
  {
    /* A copy is altered, so the real client handle keeps its tag and the connection stays usable. */
    lorq_transport_handle altered = pair->client;
    altered.tag ^= 1;
    expect_status("close: altered tag", lorq_transport_close(altered), 2, 5, 0, 10);
  }
}

/* The packets of a read batch against what was written: count, lengths and bytes, in order. */
static void expect_batch(const char* what, const lorq_transport_read_result* result, const lorq_bytes* written,
                         uint32_t count) {
  uint64_t at = 0;
  uint32_t i;
  if (result->packet_count != count) {
    fprintf(stderr, "%s: %u packets, expected %u\n", what, (unsigned)result->packet_count, (unsigned)count);
    ++failures;
    return;
  }
  for (i = 0; i < count; ++i) {
    /* The order of the tests matters: the prefix must lie inside the data before its length is
       read, and the whole packet must fit before its bytes are compared. */
    if (at + 4 > result->data.len || get_u32(result->data.ptr + at) != written[i].len ||
        at + 4 + written[i].len > result->data.len ||
        memcmp(result->data.ptr + at + 4, written[i].ptr, (size_t)written[i].len) != 0) {
      fprintf(stderr, "%s: packet %u differs\n", what, (unsigned)i);
      ++failures;
      return;
    }
    at += 4 + written[i].len;
  }
  /* Ending exactly at data.len rules out stray bytes after the last packet. */
  EXPECT_TRUE(what, at == result->data.len && result->reserved == 0 && result->buffer.kind == LORQ_HANDLE_BUFFER);
  release_buffer(result->buffer);
}

/* Each step reads all it wrote before the next begins; a packet left over would turn up in the
   following comparison. The storage is static and reused, so a frame must not be rebuilt until its
   batch has been compared. */
static void batches(const struct transport_pair* pair) {
  static uint8_t storage[6][256];
  lorq_bytes frames[6];
  lorq_transport_read_result result;
  uint32_t i;

  /* Five packets of different sizes; batches of at most 3. */
  for (i = 0; i < 5; ++i) {
    frames[i].ptr = storage[i];
    /* A packet is a 40-byte header plus the two lengths given, so the sizes run from 48 bytes for
       i = 0 to 88 for i = 4. */
    frames[i].len = build_packet(storage[i], 16, i + 1, 8, 10 * i, (uint8_t)(10 * i));
  }
  EXPECT_OK("client writes 5", write_frames(pair->client, frames, 5));
  EXPECT_OK("server reads 3", read_packets(pair->server, 3, 0, 5000, &result));
  expect_batch("first 3 of 5", &result, frames, 3);
  EXPECT_OK("server reads the rest", read_packets(pair->server, 3, 0, 5000, &result));
  expect_batch("last 2 of 5", &result, frames + 3, 2);

  /* The byte budget, length prefixes included: a 100-byte packet needs 104. */
  frames[0].len = build_packet(storage[0], 16, 7, 8, 52, 0x40);
  frames[1].len = build_packet(storage[1], 16, 8, 8, 52, 0x50);
  EXPECT_OK("client writes two of 100 bytes", write_frames(pair->client, frames, 2));
  /* The refused read must not consume the packet; the next read, with one byte more, has to return
     that same one. */
  expect_status("budget of 103", read_packets(pair->server, 0, 103, 5000, &result), 1, 4, 0, 104);
  EXPECT_OK("budget of 104", read_packets(pair->server, 0, 104, 5000, &result));
  EXPECT_TRUE("one packet of 104 bytes", result.data.len == 104);
  expect_batch("the packet kept back", &result, frames, 1);
  /* frames[1] is still unread, so this packet queues behind it. Together they need 104 + 104 = 208
     bytes, over the budget of 200, and arrive in two batches in that order. */
  EXPECT_OK("client writes one more", write_frames(pair->client, frames, 1));
  EXPECT_OK("budget of 200", read_packets(pair->server, 0, 200, 5000, &result));
  expect_batch("only one fits 200", &result, frames + 1, 1);
  EXPECT_OK("the other one next", read_packets(pair->server, 0, 200, 5000, &result));
  expect_batch("then the other", &result, frames, 1);

  /* The other way round. */
  frames[0].len = build_packet(storage[0], 18, 3, 0, 200, 0x60);
  frames[1].len = build_packet(storage[1], 56, 3, 40, 0, 0x70);
  EXPECT_OK("server writes 2", write_frames(pair->server, frames, 2));
  EXPECT_OK("client reads", read_packets(pair->client, 0, 0, 5000, &result));
  expect_batch("server to client", &result, frames, 2);

  /* A bad frame ends the batch at its index; the frames before it are written. */
  for (i = 0; i < 3; ++i) frames[i].len = build_packet(storage[i], 16, i + 1, 4, 4, (uint8_t)(0x80 + i));
  /* Offset 16 holds the first of the two lengths. Raising it from 4 to 5 makes the packet declare
     40 + 5 + 4 = 49 bytes while the frame has 48. */
  put_u32(storage[2] + 16, 5); /* declares one byte more than it has */
  expect_status("write: frame 2 declares one more byte", write_frames(pair->client, frames, 3), 4, 4, 0, 2);
  EXPECT_OK("the first two arrived", read_packets(pair->server, 0, 0, 5000, &result));
  expect_batch("frames before the bad one", &result, frames, 2);
  /* One byte short of the header, which gives code 1 rather than the code 4 of a packet with bad
     contents. */
  frames[0].len = 39;
  expect_status("write: 39-byte frame", write_frames(pair->client, frames, 1), 1, 0, 0, 0);
  memcpy(storage[0], "LORX", 4);
  /* Restores the full 40 + 4 + 4 bytes, so only the magic is wrong. */
  frames[0].len = 48;
  expect_status("write: bad magic", write_frames(pair->client, frames, 1), 4, 4, 0, 0);

  /* A TRANSPORT_PROBE reaching a stored connection is answered inside its read batch and
   * never shows in it. */
  frames[0].len = build_packet(storage[0], 25, 0, 16, 100, 0);
  put_u32(storage[0] + 40, 7);   /* probe_id */
  put_u32(storage[0] + 44, 100); /* probe_payload_bytes */
  frames[1].len = build_packet(storage[1], 16, 9, 8, 8, 0x90);
  EXPECT_OK("client writes a probe and a packet", write_frames(pair->client, frames, 2));
  EXPECT_OK("server reads", read_packets(pair->server, 0, 0, 5000, &result));
  expect_batch("the probe is not delivered", &result, frames + 1, 1);
  /* This must follow the server's read, since the acknowledgement is written only while that batch
     is being read. */
  EXPECT_OK("client reads the acknowledgement", read_packets(pair->client, 1, 0, 5000, &result));
  /* The first 4 skips the length prefix. Behind it is a 56-byte packet: type 26 at offset 6, an
     empty body, then probe id 7 and a payload size of 0. */
  EXPECT_TRUE("a TRANSPORT_PROBE_ACK for probe 7",
              result.packet_count == 1 && result.data.len == 4 + 56 && result.data.ptr[4 + 6] == 26 &&
                  get_u32(result.data.ptr + 4 + 20) == 0 && get_u32(result.data.ptr + 4 + 40) == 7 &&
                  get_u32(result.data.ptr + 4 + 44) == 0);
  /* expect_batch is not used here, so the buffer is released by hand; a failed read leaves a
     zeroed result with no buffer to release. */
  if (result.packet_count != 0) release_buffer(result.buffer);
}

/* Carries the arguments into the probing thread and the outcome back. The main thread may read
   result and status only after joining. */
struct probe_call {
  lorq_transport_probe_params params;
  lorq_transport_probe_result result;
  lorq_status status;
};

/* The probe waits for acknowledgements that exist only once the other side accepts and reads, so
   it needs a thread of its own. */
static void* run_probe(void* argument) {
  struct probe_call* call = (struct probe_call*)argument;
  call->status = lorq_transport_probe(call->params, &call->result);
  return NULL;
}

static void probe_against_stored_connection(const struct transport_pair* pair) {
  struct probe_call call;
  pthread_t thread;
  lorq_transport_accept_params accept;
  lorq_transport_handle answering;
  lorq_transport_read_result result;
  memset(&call, 0, sizeof call);
  call.params.transport = transport_params(pair->endpoint, pair->client_config, 10000);
  call.params.probe_count = 4;
  call.params.probe_payload_bytes = 1000;
  if (pthread_create(&thread, NULL, run_probe, &call) != 0) exit(2);
  memset(&accept, 0, sizeof accept);
  accept.listener = pair->listener;
  accept.timeout_ms = 10000;
  if (EXPECT_OK("accept the probing connection", lorq_transport_accept(accept, &answering))) {
    /* The reads answer the probes; the probe then finishes its stream. */
    expect_status("the prober finished its stream", read_packets(answering, 0, 0, 10000, &result), 0xffff, 4, 0, 106);
    EXPECT_OK("close the answering connection", lorq_transport_close(answering));
  }
  /* Joined even if the accept failed, because the thread writes into call, which lives on this
     stack frame. */
  pthread_join(thread, NULL);
  EXPECT_OK("probe", call.status);
  EXPECT_TRUE("probe result", call.result.probes_sent == 4 && call.result.probes_acknowledged == 4 &&
                                  call.result.median_rtt_us >= 1 && call.result.median_bytes_per_second >= 1);
}

static void last_packets_then_finish(const struct tls_material* tls) {
  struct transport_pair pair;
  static uint8_t storage[3][64];
  lorq_bytes frames[3];
  lorq_transport_read_result result;
  uint32_t i;
  if (!open_pair(tls, &pair)) return;
  for (i = 0; i < 3; ++i) {
    frames[i].ptr = storage[i];
    frames[i].len = build_packet(storage[i], 16, i + 1, 8, 8, (uint8_t)(0xa0 + i));
  }
  EXPECT_OK("peer writes its last packets", write_frames(pair.client, frames, 3));
  /* Closing before the server has read anything is the point: close must not discard packets
     already written. */
  EXPECT_OK("and finishes", lorq_transport_close(pair.client));
  /* The batch delivers what arrived before the end; the end is reported next, and after. */
  EXPECT_OK("read the last packets", read_packets(pair.server, 0, 0, 5000, &result));
  expect_batch("last packets", &result, frames, 3);
  expect_status("then the end of the stream", read_packets(pair.server, 0, 0, 5000, &result), 0xffff, 4, 0, 106);
  expect_status("and again", read_packets(pair.server, 0, 0, 5000, &result), 0xffff, 4, 0, 106);
  EXPECT_OK("close server", lorq_transport_close(pair.server));
  EXPECT_OK("close listener", lorq_transport_close(pair.listener));
}

int main(int argc, char** argv) {
  const struct tls_material tls = read_tls_material(argc, argv);
  struct transport_pair pair;

  if (open_pair(&tls, &pair)) {
    /* 17 is the length of the prefix, so what follows is the port, which must be the real one and
       not 0. */
    EXPECT_TRUE("endpoint names the chosen port",
                strncmp(pair.endpoint, "quic://127.0.0.1:", 17) == 0 && strcmp(pair.endpoint + 17, "0") != 0);
    argument_checks(&pair);
    batches(&pair);
    probe_against_stored_connection(&pair);

    EXPECT_OK("close client", lorq_transport_close(pair.client));
    /* Closing twice is allowed while the runtime is up; after the shutdown below the same handle
       is refused. */
    EXPECT_OK("close client again", lorq_transport_close(pair.client));
    EXPECT_OK("close server", lorq_transport_close(pair.server));
    EXPECT_OK("close listener", lorq_transport_close(pair.listener));
    /* pair.server merely serves as an output slot here; its connection is already closed. */
    expect_status("accept on a closed listener", lorq_transport_accept((lorq_transport_accept_params){pair.listener, 1, 0}, &pair.server), 2, 5, 0, 11);
    EXPECT_OK("close a security config", lorq_transport_close(pair.client_config));
  }
  last_packets_then_finish(&tls);

  EXPECT_OK("shutdown", lorq_transport_runtime_shutdown());
  expect_status("close after shutdown", lorq_transport_close(pair.client), 2, 5, 0, 10);

  free_tls_material(&tls);
  if (failures != 0) fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
