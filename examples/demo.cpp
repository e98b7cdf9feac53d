// A LORQ server and client over QUIC on 127.0.0.1, with a certificate made at start-up. The
// client opens two sessions on one connection and submits frames on both; the server answers
// every frame with partial results and a result, which the client prints as they stream back.
// Exits 0 once both sessions are closed, 1 on any failure or after 10 seconds.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lorq-core/frame.h"
#include "lorq-core/schema.h"
#include "lorq-runtime/client/client_connection.h"
#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/server/accept.h"
#include "lorq-transport-quic/quic.h"
#include "support/test_certificates.h"

namespace {

using namespace lorq;
using namespace asio::experimental::awaitable_operators;

// Runs both ends in one process on one io_context: main binds the listener first, then hands the
// port the system chose to the client coroutine. run_server and run_client proceed concurrently,
// joined by && and raced against deadline by ||. The client opens both sessions before its first
// submit and waits for each frame's result before sending another, so one frame is outstanding at
// a time. Failures travel upwards as false return values until they reach the exit code.
constexpr int sessions_opened = 2;
constexpr int frames_per_session = 3;
constexpr int partials_per_frame = 2;

// Port 0 lets the system pick a free port, so nothing here depends on a fixed one being available.
SocketAddress loopback(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::string text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }
ByteVector bytes(const std::string& s) { return ByteVector(s.begin(), s.end()); }

// ---- the server: every frame's payload comes back as partial results, then upper-cased

asio::awaitable<bool> serve(std::shared_ptr<ServerSession> session) {
  for (;;) {
    auto event = co_await session->next_event();
    if (!event) {
      std::printf("server: session %u: %s\n", session->session_id(), event.error().to_string().c_str());
      co_return false;
    }
    const auto* wire = std::get_if<WireEvent>(&*event);
    if (!wire) continue;  // lifecycle events of operations the server completed
    // The client's close is the only way out of this loop that can yield true; run_server needs it
    // from both sessions.
    if (wire->message.is<SessionClose>()) {
      auto closed = co_await session->close();
      std::printf("server: session %u closed\n", session->session_id());
      co_return closed.has_value();
    }
    const auto* submit = wire->message.get<FrameSubmit>();
    if (!submit) continue;
    const auto* body = std::get_if<BodyBytes>(&wire->body);
    // A submit without a bytes body is served as an empty payload: its partial results are just
    // "..." and its result is empty.
    const std::string payload = body ? text(body->bytes) : std::string();
    // Built once from the submit and reused for each reply, so partial results and result carry
    // the frame id that stream_frame filters on.
    const OperationIdentity identity{session->session_id(), wire->header.frame_id, submit->operation_id};
    for (int k = 1; k <= partials_per_frame; ++k) {
      // Multiplying before dividing keeps the integer division from giving 0. For "hello lorq", 10
      // characters, the cuts are 10*1/3 = 3 and 10*2/3 = 6, giving "hel..." and "hello ...".
      const ByteVector part = bytes(payload.substr(0, payload.size() * k / (partials_per_frame + 1)) + "...");
      PartialResult record;
      record.operation_id = submit->operation_id;
      // The declared size counts the three dots too: 6 and 9 bytes in the example above.
      record.body_bytes = static_cast<std::uint32_t>(part.size());
      if (!co_await session->send_partial_result(identity, record, part)) co_return false;
    }
    std::string result = payload;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // detour through unsigned char.
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!co_await session->send_result(identity, ResultPush{}, bytes(result))) co_return false;
  }
}

// Accepts both sessions before serving either. This cannot stall, because the client opens both
// before it submits; a client waiting for a result on the first session before opening the second
// would wait forever.
asio::awaitable<bool> run_server(std::shared_ptr<ServerRuntime> runtime) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<ServerSession>> sessions;
  for (int i = 0; i < sessions_opened; ++i) {
    auto session = co_await ServerRuntime::accept(runtime);
    if (!session) {
      std::printf("server: accept: %s\n", session.error().to_string().c_str());
      co_return false;
    }
    std::printf("server: accepted session %u\n", (*session)->session_id());
    sessions.push_back(*session);
  }
  // Serves both sessions at once and waits for both, since a false return does not cancel the
  // other side; only an exception does. The indexes need sessions_opened to be at least 2.
  auto [first, second] = co_await (serve(sessions[0]) && serve(sessions[1]));
  co_return first && second;
}

// ---- the client

SessionOpenOptions open_options() {
  SessionOpenOptions options;
  options.profile = 2;
  options.schema_id = token_delta_schema_id;
  options.schema_version = token_delta_schema_version;
  // stream_frame keeps at most one frame outstanding in each session, so the demo stays below this
  // number.
  options.requested_in_flight = 2;
  return options;
}

// Submits one frame and prints what streams back until its result.
asio::awaitable<bool> stream_frame(ClientSession& session, std::uint64_t operation, std::uint32_t frame,
                                   const std::string& payload) {
  SubmitRequest request;
  request.record.operation_id = operation;
  request.frame_id = frame;
  request.payload = bytes(payload);
  auto submitted = co_await session.submit(std::move(request));
  if (!submitted) {
    std::printf("client: submit: %s\n", submitted.error().to_string().c_str());
    co_return false;
  }
  std::printf("client: session %u frame %u submitted \"%s\"\n", session.session_id, frame, payload.c_str());
  for (;;) {
    auto event = co_await session.next_event();
    if (!event) {
      std::printf("client: await: %s\n", event.error().to_string().c_str());
      co_return false;
    }
    const auto* wire = std::get_if<WireEvent>(&*event);
    // Events of other frames are dropped, not kept for later. That is enough while a session has
    // one frame in progress; overlapping calls on one session would lose each other's events.
    if (!wire || wire->header.frame_id != frame) continue;
    const auto* body = std::get_if<BodyBytes>(&wire->body);
    const std::string shown = body ? text(body->bytes) : std::string();
    // A partial result prints and loops, a result ends the call, and other messages for this frame
    // are ignored.
    if (wire->message.is<PartialResult>()) {
      std::printf("client: session %u frame %u partial result \"%s\"\n", session.session_id, frame, shown.c_str());
    } else if (wire->message.is<ResultPush>()) {
      std::printf("client: session %u frame %u result \"%s\"\n", session.session_id, frame, shown.c_str());
      co_return true;
    }
  }
}

asio::awaitable<bool> run_client(QuicClientConfig config, std::uint16_t port) {
  auto transport = co_await QuicConnection::connect(std::move(config), loopback(port), 1 << 20);
  if (!transport) {
    std::printf("client: connect: %s\n", transport.error().to_string().c_str());
    co_return false;
  }
  std::printf("client: connected to 127.0.0.1:%u over QUIC\n", port);
  auto connection = ClientConnection::connect(std::move(*transport));
  std::vector<ClientSession> sessions;
  for (int i = 0; i < sessions_opened; ++i) {
    auto session = co_await ClientConnection::open_session(connection, open_options());
    if (!session) {
      std::printf("client: open: %s\n", session.error().to_string().c_str());
      co_return false;
    }
    std::printf("client: opened session %u\n", session->session_id);
    sessions.push_back(std::move(*session));
  }
  // One text per round, indexed by f, so frames_per_session must not exceed 3.
  const char* words[] = {"hello lorq", "partial results stream back", "one connection, two sessions"};
  for (int f = 0; f < frames_per_session; ++f) {
    for (auto& session : sessions) {
      // One number serves as frame id and operation id, starting at 1. Both sessions use 1 to 3,
      // which works because each call reads only its own session's events.
      const auto frame = static_cast<std::uint32_t>(f + 1);
      if (!co_await stream_frame(session, frame, frame, words[f])) co_return false;
    }
  }
  // Closing comes after every result has arrived, and it is what lets serve return on the other
  // side.
  for (auto& session : sessions) {
    auto closed = co_await session.close();
    if (!closed) {
      std::printf("client: close: %s\n", closed.error().to_string().c_str());
      co_return false;
    }
    std::printf("client: closed session %u\n", session.session_id);
  }
  co_return true;
}

// Returns normally when the time is up, which makes it the winner of the || in main and cancels
// the other branch.
asio::awaitable<void> deadline(std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

int main() {
  const auto cert = test::make_test_certificate("localhost", "127.0.0.1");
  asio::io_context io;

  auto listener = QuicListener::bind(io.get_executor(),
                                     QuicServerConfig(cert.certificate_der, cert.private_key_pkcs8_der, loopback()),
                                     1 << 20);
  if (!listener) {
    std::fprintf(stderr, "demo: %s\n", listener.error().to_string().c_str());
    return 1;
  }
  auto runtime = ServerRuntime::bind(std::move(*listener), ServerConfig{});
  // The listener was bound to port 0, so the real port has to be read back before the client can
  // be started.
  const std::uint16_t port = runtime->local_addr()->port;
  std::printf("server: listening on 127.0.0.1:%u\n", port);
  // The name matches the one the certificate was made for, and the client is given that same
  // certificate. The local address leaves interface and port to the system.
  QuicClientConfig config("localhost", cert.certificate_der, SocketAddress{asio::ip::make_address("0.0.0.0"), 0});

  bool ok = false;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto outcome = co_await ((run_server(runtime) && run_client(config, port)) || deadline(std::chrono::seconds(10)));
        // Index 0 means both coroutines returned, even with false, so their values are still
        // checked; index 1 means the deadline came first.
        if (outcome.index() == 0) {
          auto [served, streamed] = std::get<0>(outcome);
          ok = served && streamed;
        } else {
          std::printf("demo: timed out\n");
        }
        finished = true;
      },
      [](std::exception_ptr e) {
        // Rethrowing carries the exception out of run_one. If it were swallowed, finished would
        // stay false and the loop below would never end.
        if (e) std::rethrow_exception(e);
      });
  while (!finished) io.run_one();
  io.run_for(std::chrono::milliseconds(20));  // closes posted by destructors go out
  std::printf("demo: %s\n", ok ? "done" : "failed");
  return ok ? 0 : 1;
}
