/* A server host whose last act is a large result: it sends the result, closes its session and
 * its connection, and ends its process at once, through lorq_transport_runtime_shutdown and
 * then exit, or through exit alone. A client in this process, the peer in another process,
 * counts what arrives: every byte of the result, each way of ending. Uses only lorq.h and
 * liblorq.so.
 *
 * Usage: abi-last_result CERTIFICATE-DIRECTORY RESULT-BYTES. The program starts itself again as
 * the server host ("serve" and its arguments); the server writes its endpoint text to the pipe
 * it is given and ends with status 0 once everything it did succeeded. */
#define _POSIX_C_SOURCE 200809L
#include <sys/wait.h>
#include <unistd.h>

#include "road.h"

enum ending { SHUTDOWN_THEN_EXIT = 0, EXIT_ALONE = 1 };

static const char* const ending_names[] = {"shutdown, then exit", "exit alone"};

/* The payload byte at offset `i`: a shifted, repeated or missing piece does not match. */
static uint8_t payload_byte(uint64_t i) { return (uint8_t)(i ^ (i >> 8) ^ (i >> 16) * 7u); }

/* ---- the server host, in a process of its own */

static int serve(const char* tls_dir, enum ending ending, uint64_t payload_len, int endpoint_fd) {
  char* argv[2];
  struct tls_material tls;
  struct transport_pair pair;
  lorq_handle server, session;
  lorq_await_params await;
  lorq_event event;
  uint64_t count = 0, i;
  uint8_t* result;
  lorq_server_send_result_params send;
  size_t length;

  argv[0] = (char*)"serve";
  argv[1] = (char*)tls_dir;
  tls = read_tls_material(2, argv);
  memset(&pair, 0, sizeof pair);
  if (!make_security_configs(&tls, &pair) || !listen_on_loopback(&pair)) return 1;
  length = strlen(pair.endpoint);
  if (write(endpoint_fd, pair.endpoint, length) != (ssize_t)length) return 2;
  close(endpoint_fd);

  if (!EXPECT_OK("server bind", lorq_server_bind(bind_params(1, pair.listener, NULL), &server))) return 1;
  if (!EXPECT_OK("server accept", lorq_server_accept(accept_params(server, 2, 20000), &session))) return 1;
  memset(&event, 0, sizeof event);
  await = await_params(session, 1, 20000);
  if (!EXPECT_OK("server await", lorq_server_await_events(await, &event, 1, &count))) return 1;
  if (count != 1 || event.kind != LORQ_EVENT_FRAME_SUBMIT) {
    fprintf(stderr, "server: expected the submit, got %llu events of kind %u\n", (unsigned long long)count,
            (unsigned)event.kind);
    return 1;
  }

  result = (uint8_t*)malloc((size_t)(64 + payload_len));
  if (result == NULL) return 2;
  memset(result, 0, 64);
  for (i = 0; i < payload_len; ++i) result[64 + i] = payload_byte(i);
  memset(&send, 0, sizeof send);
  send.operation = event.operation;
  send.result = result;
  send.result_len = 64 + payload_len;
  if (!EXPECT_OK("send result", lorq_server_send_result(send))) return 1;
  free(result);

  /* Nothing of the host holds the connection any more: what is still on its way to the peer is
   * the library's to deliver. */
  if (!EXPECT_OK("server close", lorq_server_close(session))) return 1;
  if (!EXPECT_OK("close the server's connection", lorq_client_close_connection(server))) return 1;
  if (ending == SHUTDOWN_THEN_EXIT && !EXPECT_OK("shutdown", lorq_transport_runtime_shutdown())) return 1;
  free_tls_material(&tls);
  return 0;
}

/* ---- the peer */

/* Starts the server host; its endpoint text goes to `endpoint`. */
static pid_t start_server(const char* self, const char* tls_dir, enum ending ending, uint64_t payload_len,
                          char* endpoint, size_t capacity) {
  int fds[2];
  pid_t pid;
  size_t got = 0;
  ssize_t n;
  if (pipe(fds) != 0) exit(2);
  fflush(NULL);
  pid = fork();
  if (pid < 0) exit(2);
  if (pid == 0) {
    char ending_text[8], length_text[32], fd_text[16];
    char* argv[7];
    close(fds[0]);
    snprintf(ending_text, sizeof ending_text, "%d", (int)ending);
    snprintf(length_text, sizeof length_text, "%llu", (unsigned long long)payload_len);
    snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
    argv[0] = (char*)self;
    argv[1] = (char*)"serve";
    argv[2] = (char*)tls_dir;
    argv[3] = ending_text;
    argv[4] = length_text;
    argv[5] = fd_text;
    argv[6] = NULL;
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  close(fds[1]);
  while (got + 1 < capacity && (n = read(fds[0], endpoint + got, capacity - 1 - got)) > 0) got += (size_t)n;
  endpoint[got] = '\0';
  close(fds[0]);
  return pid;
}

static void one_ending(const char* self, const char* tls_dir, const struct tls_material* tls, enum ending ending,
                       uint64_t payload_len) {
  struct transport_pair pair;
  struct client c;
  lorq_handle session, operation;
  lorq_await_params await;
  lorq_event event;
  uint64_t count = 0, i, wrong = 0;
  int status = 0;
  const char* what = ending_names[ending];
  pid_t server;

  memset(&pair, 0, sizeof pair);
  server = start_server(self, tls_dir, ending, payload_len, pair.endpoint, sizeof pair.endpoint);
  if (pair.endpoint[0] == '\0') {
    fprintf(stderr, "%s: the server host reported no endpoint\n", what);
    ++failures;
  } else if (make_security_configs(tls, &pair) && client_connect(&pair, 10, &c) &&
             EXPECT_OK("open session", lorq_client_open_session(open_params(c.connection, 11, 0), &session)) &&
             EXPECT_OK("submit", submit(session, 1, 1, NULL, 0, &operation))) {
    memset(&event, 0, sizeof event);
    await = await_params(session, 1, 10000);
    if (expect_status(what, lorq_client_await_events(await, &event, 1, &count), 0, 0, 0, 0)) {
      if (count != 1 || event.kind != LORQ_EVENT_RESULT_PUSH) {
        fprintf(stderr, "%s: expected the result, got %llu events of kind %u\n", what, (unsigned long long)count,
                (unsigned)event.kind);
        ++failures;
      } else if (event.data.len != 64 + payload_len) {
        fprintf(stderr, "%s: %llu bytes of the result arrived, expected %llu\n", what,
                (unsigned long long)event.data.len, (unsigned long long)(64 + payload_len));
        ++failures;
      } else {
        for (i = 0; i < payload_len; ++i) wrong += event.data.ptr[64 + i] != payload_byte(i);
        if (wrong != 0) {
          fprintf(stderr, "%s: %llu bytes of the result differ\n", what, (unsigned long long)wrong);
          ++failures;
        }
      }
    } else {
      fprintf(stderr, "%s: the result did not arrive whole\n", what);
    }
  }
  if (waitpid(server, &status, 0) != server || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: the server host ended with status 0x%x\n", what, (unsigned)status);
    ++failures;
  }
  EXPECT_OK("shutdown after the round", lorq_transport_runtime_shutdown());
}

int main(int argc, char** argv) {
  struct tls_material tls;
  char* tls_argv[2];
  uint64_t payload_len;
  if (argc == 6 && strcmp(argv[1], "serve") == 0)
    return serve(argv[2], (enum ending)atoi(argv[3]), strtoull(argv[4], NULL, 10), atoi(argv[5]));
  if (argc != 3) {
    fprintf(stderr, "usage: %s CERTIFICATE-DIRECTORY RESULT-BYTES\n", argv[0]);
    return 2;
  }
  payload_len = strtoull(argv[2], NULL, 10);
  tls_argv[0] = argv[0];
  tls_argv[1] = argv[1];
  tls = read_tls_material(2, tls_argv);
  one_ending(argv[0], argv[1], &tls, SHUTDOWN_THEN_EXIT, payload_len);
  one_ending(argv[0], argv[1], &tls, EXIT_ALONE, payload_len);
  free_tls_material(&tls);
  return finish("last_result");
}
