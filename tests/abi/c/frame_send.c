/* The runtime frame send from one C host that runs both ends over QUIC on loopback, through
 * lorq.h alone: the frame's own checks before any handle is looked at, the handle checks, the
 * role of the session's connection (client frames out to the server, server frames out to the
 * client), the role sends' own refusals, a CANCEL through an Operation handle that names only
 * its session, and a RESULT_DROP_REASON through a server Operation handle, which retires the
 * handle once the server's await has delivered the operation's end. The TLS files come from
 * argv[1]. */
#define _POSIX_C_SOURCE 200809L

#include "road.h"

static void put_u64(uint8_t* at, uint64_t value) {
  put_u32(at, (uint32_t)value);
  put_u32(at + 4, (uint32_t)(value >> 32));
}

static lorq_runtime_frame_params frame_params(lorq_handle handle, uint32_t type, const uint8_t* frame, uint64_t len) {
  lorq_runtime_frame_params p;
  memset(&p, 0, sizeof p);
  p.handle = handle;
  p.message_type = type;
  p.frame.ptr = frame;
  p.frame.len = len;
  return p;
}

static lorq_status send_frame(lorq_handle handle, uint32_t type, const uint8_t* frame, uint64_t len) {
  return lorq_runtime_frame_send(frame_params(handle, type, frame, len));
}

/* A CREDIT_UPDATE of level 0: a frame every handle check can be tried with. */
static const uint8_t credit[32];

/* The next event of a session, with its buffer released. */
static lorq_event await_released(const char* what, lorq_handle session, int server_side) {
  lorq_event event = await_one(what, session, server_side);
  if (event.buffer.kind != 0) release_buffer(event.buffer);
  return event;
}

/* The frame alone decides, whatever the handle: a zero handle, never looked at. */
static void frame_checks(void) {
  static uint8_t backpressure[32], delta[41], record[32];
  static const struct {
    const char* what;
    uint32_t type;
    const uint8_t* frame;
    uint64_t len;
    uint32_t code, category, detail;
  } cases[] = {
      {"null frame with a length", 58, NULL, 4, 1, 0, 1},
      {"type 256 is not cut to 0", 256, credit, 32, 1, 0, 140},
      {"type 278 is not cut to 22", 278, credit, 32, 1, 0, 140},
      {"unknown type 11", 11, credit, 32, 4, 4, 0},
      {"CACHE_PUT", 20, credit, 32, 4, 5, 0},
      {"TRANSPORT_PROBE", 25, credit, 32, 4, 5, 0},
      {"RESULT_PUSH", 18, credit, 32, 4, 5, 0},
      {"BACKPRESSURE of level 0", 57, backpressure, 32, 4, 5, 0},
      {"empty CREDIT_UPDATE", 58, NULL, 0, 1, 0, 0},
      {"CREDIT_UPDATE one byte short", 58, credit, 31, 1, 0, 0},
      {"OBJECT_DELTA one byte longer than declared", 69, delta, 41, 4, 8, 0},
      {"CANCEL with a diagnostic length past the frame", 48, record, 32, 4, 7, 0},
  };
  const lorq_handle none = handle_of(0, 0, 0);
  size_t i;
  put_u32(record + 20, 5); /* CANCEL diagnostic_bytes: 5 bytes that are not there */
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    expect_status(cases[i].what, send_frame(none, cases[i].type, cases[i].frame, cases[i].len), cases[i].code,
                  cases[i].category, 0, cases[i].detail);
}

/* A valid frame with handles that name no session. */
static void handle_checks(lorq_handle connection) {
  static const struct {
    const char* what;
    uint32_t kind;
    uint64_t id;
    uint32_t generation;
    uint32_t detail;
  } cases[] = {
      {"zero handle", 0, 0, 0, 0},
      {"Connection handle", LORQ_HANDLE_CONNECTION, 1, 1, 1},
      {"Buffer handle", LORQ_HANDLE_BUFFER, 1, 1, 5},
      {"unknown Session", LORQ_HANDLE_SESSION, 999, 1, 2},
      {"Session of generation 0", LORQ_HANDLE_SESSION, 999, 0, 2},
      {"unknown Operation", LORQ_HANDLE_OPERATION, 999, 1, 3},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    expect_status(cases[i].what, send_frame(handle_of(cases[i].kind, cases[i].id, cases[i].generation), 58, credit, 32),
                  2, 5, 0, cases[i].detail);
  /* A real Connection handle is still no session. */
  LINE_STATUS(send_frame(connection, 58, credit, 32), 2, 5, 0, 1);
}

/* Frames between the two ends of one session. */
static void both_roles(lorq_handle client_session, lorq_handle server_session) {
  uint8_t flow[32], hint[16], progress[32], cancel[32], drop[32];
  const uint8_t payload[1] = {5};
  lorq_handle op7, op8, op9, server_op7;
  lorq_event event;

  /* RESULT_HINT goes from server to client only. */
  memset(hint, 0, sizeof hint);
  LINE_STATUS(send_frame(client_session, 24, hint, 16), 4, 5, 0, 0);
  LINE_OK(send_frame(server_session, 24, hint, 16));
  event = await_released("client await: result hint", client_session, 0);
  EXPECT_TRUE("result hint event", event.kind == LORQ_EVENT_RESULT_HINT && event.message_type == 24);

  /* Client to server; a FLOW_UPDATE whose scope rule fails passes the export's own checks and
   * is refused by the role send. */
  LINE_OK(send_frame(client_session, 58, credit, 32));
  event = await_released("server await: credit update", server_session, 1);
  EXPECT_TRUE("credit update event", event.kind == LORQ_EVENT_CONTROL && event.message_type == 58);
  memset(flow, 0, sizeof flow);
  flow[6] = 1; /* connection scope with a session_scope_value */
  LINE_STATUS(send_frame(client_session, 23, flow, 32), 4, 5, 0, 0);
  LINE_STATUS(send_frame(server_session, 23, flow, 32), 4, 5, 0, 0);

  /* Two operations, both seen by the server. */
  LINE_OK(submit(client_session, 7, 1, payload, 1, &op7));
  LINE_OK(submit(client_session, 8, 2, payload, 1, &op8));
  event = await_released("server await: submit 7", server_session, 1);
  server_op7 = event.operation;
  EXPECT_TRUE("submit 7", event.kind == LORQ_EVENT_FRAME_SUBMIT && event.operation_id == 7);
  event = await_released("server await: submit 8", server_session, 1);
  EXPECT_TRUE("submit 8", event.kind == LORQ_EVENT_FRAME_SUBMIT && event.operation_id == 8);

  /* PROGRESS needs the operation: not through the Session handle. */
  memset(progress, 0, sizeof progress);
  put_u64(progress, 7);
  LINE_STATUS(send_frame(server_session, 55, progress, 32), 3, 4, 0, 105);
  LINE_OK(send_frame(server_op7, 55, progress, 32));
  event = await_released("client await: progress", client_session, 0);
  EXPECT_TRUE("progress event", event.kind == LORQ_EVENT_CONTROL && event.message_type == 55 &&
                                    event.operation_id == 7 && same_handle(event.operation, op7));

  /* A drop reason through the server's Operation handle: the handle stays until the server's
   * await has delivered the operation's end, then it is gone. */
  memset(drop, 0, sizeof drop);
  put_u64(drop, 7);
  drop[16] = 3; /* drop_reason_code */
  LINE_OK(send_frame(server_op7, 64, drop, 32));
  LINE_OK(send_frame(server_op7, 58, credit, 32));
  event = await_released("client await: drop reason", client_session, 0);
  EXPECT_TRUE("drop reason event", event.kind == LORQ_EVENT_RESULT_END && event.message_type == 64 &&
                                       same_handle(event.operation, op7));
  event = await_released("client await: credit through the operation", client_session, 0);
  EXPECT_TRUE("credit update from the server", event.kind == LORQ_EVENT_CONTROL && event.message_type == 58);
  event = await_released("server await: superseded", server_session, 1);
  EXPECT_TRUE("superseded event", event.kind == LORQ_EVENT_LOCAL_LIFECYCLE && event.operation_id == 7 &&
                                      event.data.len == 1);
  LINE_STATUS(send_frame(server_op7, 58, credit, 32), 2, 5, 0, 3);

  /* A client's Operation handle only names its session: this CANCEL is for operation 8, whose
   * handle it is not. */
  LINE_STATUS(send_frame(op7, 58, credit, 32), 2, 5, 0, 3); /* retired by the drop reason */
  LINE_OK(submit(client_session, 9, 3, payload, 1, &op9));
  event = await_released("server await: submit 9", server_session, 1);
  EXPECT_TRUE("submit 9", event.kind == LORQ_EVENT_FRAME_SUBMIT && event.operation_id == 9);
  memset(cancel, 0, sizeof cancel);
  put_u64(cancel, 8);
  LINE_OK(send_frame(op9, 48, cancel, 32));
  event = await_released("server await: cancel", server_session, 1);
  EXPECT_TRUE("cancel event", event.kind == LORQ_EVENT_CONTROL && event.message_type == 48 && event.operation_id == 8);
  /* A drop reason from the client changes no handle of its own. */
  put_u64(drop, 8);
  LINE_OK(send_frame(op8, 64, drop, 32));
  LINE_OK(send_frame(op8, 58, credit, 32));
}

int main(int argc, char** argv) {
  struct tls_material tls = read_tls_material(argc, argv);
  struct transport_pair pair;
  lorq_handle server, client_session, server_session;
  struct client c;

  frame_checks();
  memset(&pair, 0, sizeof pair);
  if (!make_security_configs(&tls, &pair) || !listen_on_loopback(&pair)) return 1;
  LINE_OK(lorq_server_bind(bind_params(1, pair.listener, NULL), &server));
  if (client_connect(&pair, 10, &c)) {
    handle_checks(c.connection);
    if (open_claimed(server, &c, 20, &client_session, &server_session)) both_roles(client_session, server_session);
    LINE_OK(lorq_client_close_connection(c.connection));
    /* Its sessions went with the connection. */
    LINE_STATUS(send_frame(client_session, 58, credit, 32), 2, 5, 0, 2);
  }
  LINE_OK(lorq_client_close_connection(server));
  LINE_STATUS(send_frame(server_session, 58, credit, 32), 2, 5, 0, 2);
  LINE_OK(lorq_transport_runtime_shutdown());
  free_tls_material(&tls);
  return finish("frame send");
}
