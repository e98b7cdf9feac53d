// The server the C and Python hosts talk to: a LORQ server on the C++ runtime over QUIC on
// 127.0.0.1 (tests/support/test_server.h says how it answers). It prints one line,
//   port=<port> pid=<pid> cert=<certificate DER in hex>
// and serves until it is sent SIGTERM or SIGINT, or for at most 120 seconds.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "support/test_server.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's thread starts, so only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  lorq::test::TestServer server;
  std::printf("port=%u pid=%ld cert=", static_cast<unsigned>(server.port()), static_cast<long>(getpid()));
  for (std::uint8_t byte : server.certificate_der()) std::printf("%02x", byte);
  std::printf("\n");
  std::fflush(stdout);

  const timespec limit{120, 0};
  (void)sigtimedwait(&stop, nullptr, &limit);
  return 0;
}
