// The LORQ client and server over QUIC on loopback, side by side with the bare QUIC stream:
// round trips per second with p50/p99 latency for 64-byte requests answered by 64 bytes, and
// MB/s for 64-byte requests answered by 1 MiB. On the raw side the server writes the answer
// bytes back on the stream; on the LORQ side the client submits a frame and awaits its result,
// which the server sends with RESULT_PUSH. The server runs on one thread and the client on
// another. A third side is the client of the C interface: the blocking submit and await calls
// from the main thread, run on the library's shared runtime, against the same server. All sides
// are measured over the same stretch of time, in alternating slices, so a change in the
// machine's load weighs on them alike; every measurement is bounded in time.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "lorq-core/codec.h"
#include "lorq-core/frame.h"
#include "lorq-core/schema.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/session_calls.h"
#include "lorq-ffi/transport_adapters.h"
#include "lorq-ffi/transport_store.h"
#include "lorq-runtime/client/client_connection.h"
#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/server/accept.h"
#include "loopback_bench.h"
#include "lorq-transport-quic/quic.h"
#include "support/test_certificates.h"

namespace {

using lorq::bench::loopback;
using lorq::bench::read_exact;
using lorq::bench::Result;

using namespace lorq;
using Clock = std::chrono::steady_clock;

constexpr auto run_time = std::chrono::milliseconds(1500);  // per side and size
constexpr int slices = 15;
constexpr std::size_t small = 64;
constexpr std::size_t large = 1 << 20;
constexpr std::uint64_t max_packet = 4ull << 20;

// Keeps a thread on one CPU of those this process may use (the n-th), so the two sides of the
// loopback do not trade places between runs; quietly does nothing when there are too few.
void pin_thread(std::thread& thread, int n) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen++ != n) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
    return;
  }
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lorq_e2e_bench: %s\n", what.c_str());
  std::exit(1);
}

// Times `round_trip` for one slice of the run time, adding to `r`.
template <class F>
asio::awaitable<void> measure_slice(Result& r, F round_trip) {
  const auto start = Clock::now();
  while (Clock::now() - start < run_time / slices) {
    const auto t0 = Clock::now();
    co_await round_trip(r.round_trips);
    r.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++r.round_trips;
  }
  r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- raw stream

// Answers every 64-byte request with `answer` bytes.
asio::awaitable<void> raw_server(quic::Link link, std::size_t answer) {
  if (!co_await link.ensure_stream()) co_return;
  ByteVector request(small), reply(answer, 0x5a);
  for (;;) {
    if (!co_await read_exact(link, request)) co_return;
    if (!co_await link.write(reply)) co_return;
  }
}

asio::awaitable<void> raw_slice(quic::Link& link, std::size_t answer, Result& r) {
  ByteVector request(small, 0x33), reply(answer);
  co_await measure_slice(r, [&](std::uint64_t) -> asio::awaitable<void> {
    if (!co_await link.write(request)) die("raw write");
    if (!co_await read_exact(link, reply)) die("raw read");
  });
}

// ---- LORQ

// Answers every frame with a result of `answer` bytes.
asio::awaitable<void> lorq_server_session(std::shared_ptr<ServerSession> session, std::size_t answer) {
  const ByteVector reply(answer, 0x5a);
  for (;;) {
    auto event = co_await session->next_event();
    if (!event) co_return;
    const auto* wire = std::get_if<WireEvent>(&*event);
    if (!wire) continue;
    if (wire->message.is<SessionClose>()) {
      (void)co_await session->close();
      co_return;
    }
    const auto* submit = wire->message.get<FrameSubmit>();
    if (!submit) continue;
    const OperationIdentity identity{session->session_id(), wire->header.frame_id, submit->operation_id};
    if (!co_await session->send_result(identity, ResultPush{}, reply)) co_return;
  }
}

asio::awaitable<void> lorq_slice(ClientSession& session, Result& r) {
  const ByteVector payload(small, 0x33);
  co_await measure_slice(r, [&](std::uint64_t i) -> asio::awaitable<void> {
    SubmitRequest request;
    request.record.operation_id = i + 1;
    request.frame_id = static_cast<std::uint32_t>(i + 1);
    request.payload = payload;
    auto submitted = co_await session.submit(std::move(request));
    if (!submitted) die("submit: " + submitted.error().to_string());
    for (;;) {
      auto event = co_await session.next_event();
      if (!event) die("await: " + event.error().to_string());
      const auto* wire = std::get_if<WireEvent>(&*event);
      if (wire && wire->message.is<ResultPush>()) break;
    }
  });
}

// ---- the C interface's client

// A client connection and session of the C interface over a QUIC connection made on its shared
// runtime and put into its transport store, as the transport connect does.
struct CapiClient {
  lorq_handle connection{};
  lorq_handle session{};
};

CapiClient capi_open(const QuicClientConfig& config, std::uint16_t port) {
  namespace ffi = lorq::ffi;
  const SocketAddress address = loopback(port);
  auto transport = ffi::run_on_transport_runtime(
      [config, address]() -> asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> {
        auto connected = co_await QuicConnection::connect(config, address, max_packet);
        if (!connected) co_return unexpected(std::move(connected).error());
        co_return std::unique_ptr<TransportConnection>(std::move(*connected));
      },
      10000);
  if (!transport) die("C interface transport connect");
  lorq_client_connect_params connect{};
  connect.id = 1;
  connect.generation = 1;
  connect.transport = ffi::transport_store().insert(ffi::kTransportConnectionKind,
                                                    ffi::FfiConnection::make(std::move(*transport), max_packet));
  CapiClient client;
  if (!ffi::is_ok(ffi::client_connect(connect, &client.connection))) die("C interface client connect");
  lorq_session_open_params open{};
  open.connection = client.connection;
  open.id = 1;
  open.generation = 1;
  open.profile = 2;
  open.schema_id = token_delta_schema_id;
  open.schema_version = token_delta_schema_version;
  open.requested_in_flight = 2;
  if (!ffi::is_ok(ffi::client_open_session(open, &client.session))) die("C interface open");
  return client;
}

// Submits a frame and awaits events until its result; every event's Buffer is released, as a
// host does once it has read the bytes.
void capi_slice(const CapiClient& client, Result& r, std::uint64_t& next_operation) {
  namespace ffi = lorq::ffi;
  const std::size_t record = codec::record_size<FrameSubmitCodec>;
  std::vector<std::uint8_t> frame(record + small, 0x33);
  const auto start = Clock::now();
  while (Clock::now() - start < run_time / slices) {
    const auto t0 = Clock::now();
    const std::uint64_t operation = ++next_operation;
    FrameSubmit submit;
    submit.operation_id = operation;
    if (!codec::encode_into<FrameSubmitCodec>(submit, MutBytes(frame.data(), record))) die("encode");
    lorq_submit_params params{};
    params.session = client.session;
    params.operation_id = operation;
    params.frame_id = static_cast<std::uint32_t>(operation);
    params.frame = frame.data();
    params.frame_len = frame.size();
    lorq_handle handle{};
    if (!ffi::is_ok(ffi::client_submit(params, &handle))) die("C interface submit");
    for (bool done = false; !done;) {
      lorq_event_result result{};
      if (!ffi::is_ok(ffi::client_await_event(client.session, &result))) die("C interface await");
      done = result.event.kind == LORQ_EVENT_RESULT_PUSH;
      if (result.event.buffer.id != 0) {
        auto store = ffi::lock_handle_store();
        (void)store->remove_handle(result.event.buffer, ffi::HandleKind::Buffer);
      }
    }
    r.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++r.round_trips;
  }
  r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

SessionOpenOptions open_options() {
  SessionOpenOptions options;
  options.profile = 2;
  options.schema_id = token_delta_schema_id;
  options.schema_version = token_delta_schema_version;
  options.requested_in_flight = 2;
  return options;
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  // Optional filters for profiling one side or one size: raw|lorq|capi, small|large.
  auto wanted = [&](std::string_view word) {
    bool filtered = false;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == word) return true;
      const auto side = [](std::string_view w) { return w == "raw" || w == "lorq" || w == "capi"; };
      if (side(word) && side(arg)) filtered = true;
      if ((word == "small" || word == "large") && (arg == "small" || arg == "large")) filtered = true;
    }
    return !filtered;
  };
  const auto cert = test::make_test_certificate("localhost", "127.0.0.1");
  asio::io_context server_io, client_io;
  auto server_work = asio::make_work_guard(server_io);
  auto client_work = asio::make_work_guard(client_io);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });
  pin_thread(server_thread, 0);
  pin_thread(client_thread, 1);
  const QuicServerConfig server_config(cert.certificate_der, cert.private_key_pkcs8_der, loopback());
  const QuicClientConfig client_config("localhost", cert.certificate_der,
                                       SocketAddress{asio::ip::make_address("0.0.0.0"), 0});

  // The raw side: its own listener; each connection answers with the size the next test sets.
  auto raw_listener_result = QuicListener::bind(server_io.get_executor(), server_config, max_packet);
  if (!raw_listener_result) die(raw_listener_result.error().to_string());
  std::shared_ptr<QuicListener> raw_listener = std::move(*raw_listener_result);
  std::atomic<std::size_t> raw_answer{small};
  asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await raw_listener->accept();
      if (!conn) co_return;
      auto* quic = static_cast<QuicConnection*>(conn->get());
      asio::co_spawn(server_io, raw_server(std::move(quic->link()), raw_answer.load()), asio::detached);
    }
  }, asio::detached);

  // The LORQ side: a server runtime over its own listener; each session answers with the size
  // the next test sets.
  auto lorq_listener = QuicListener::bind(server_io.get_executor(), server_config, max_packet);
  if (!lorq_listener) die(lorq_listener.error().to_string());
  auto runtime = ServerRuntime::bind(std::move(*lorq_listener), ServerConfig{});
  std::atomic<std::size_t> lorq_answer{small};
  asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto session = co_await ServerRuntime::accept(runtime);
      if (!session) co_return;
      asio::co_spawn(server_io, lorq_server_session(*session, lorq_answer.load()), asio::detached);
    }
  }, asio::detached);

  // Measures one answer size: both connections are set up first, then the sides take turns.
  std::uint64_t capi_operations = 0;
  auto run_size = [&](std::size_t answer, Result& raw, Result& lorq, Result& capi, bool with_raw, bool with_lorq,
                      bool with_capi) {
    raw_answer = answer;
    lorq_answer = answer;
    std::unique_ptr<QuicConnection> raw_conn;
    if (with_raw) {
      auto conn = run_on(client_io, QuicConnection::connect(client_config, loopback(raw_listener->local_addr()->port), max_packet));
      if (!conn) die(conn.error().to_string());
      raw_conn = std::move(*conn);
      if (!run_on(client_io, raw_conn->link().ensure_stream())) die("raw stream");
    }
    std::shared_ptr<ClientConnection> connection;
    std::optional<ClientSession> session;
    if (with_lorq) {
      auto conn = run_on(client_io, QuicConnection::connect(client_config, loopback(runtime->local_addr()->port), max_packet));
      if (!conn) die(conn.error().to_string());
      connection = ClientConnection::connect(std::move(*conn));
      session = run_on(client_io, [&]() -> asio::awaitable<std::optional<ClientSession>> {
        auto opened = co_await ClientConnection::open_session(connection, open_options());
        if (!opened) die("open: " + opened.error().to_string());
        co_return std::move(*opened);
      }());
    }
    std::optional<CapiClient> capi_client;
    if (with_capi) capi_client = capi_open(client_config, runtime->local_addr()->port);
    for (int slice = 0; slice < slices; ++slice) {
      if (with_raw) run_on(client_io, raw_slice(raw_conn->link(), answer, raw));
      if (with_lorq) run_on(client_io, lorq_slice(*session, lorq));
      if (with_capi) capi_slice(*capi_client, capi, capi_operations);
    }
    if (with_lorq) (void)run_on(client_io, session->close());
    if (with_capi) {
      (void)lorq::ffi::client_close(capi_client->session);
      (void)lorq::ffi::client_close_connection(capi_client->connection);
    }
  };

  Result raw_small, lorq_small, capi_small, raw_large, lorq_large, capi_large;
  if (wanted("small"))
    run_size(small, raw_small, lorq_small, capi_small, wanted("raw"), wanted("lorq"), wanted("capi"));
  if (wanted("large"))
    run_size(large, raw_large, lorq_large, capi_large, wanted("raw"), wanted("lorq"), wanted("capi"));

  std::printf("%-34s %12s %12s %12s %9s %9s\n", "64 B request", "raw stream", "LORQ", "C API", "LORQ/raw",
              "C API/LORQ");
  auto row = [](const char* what, double raw, double lorq, double capi) {
    std::printf("%-34s %12.1f %12.1f %12.1f %9.2f %9.2f\n", what, raw, lorq, capi, lorq / raw, capi / lorq);
  };
  row("  64 B answer: round trips/s", raw_small.rate(), lorq_small.rate(), capi_small.rate());
  row("  64 B answer: p50 us", raw_small.percentile(0.50), lorq_small.percentile(0.50), capi_small.percentile(0.50));
  row("  64 B answer: p99 us", raw_small.percentile(0.99), lorq_small.percentile(0.99), capi_small.percentile(0.99));
  row("  1 MiB answer: MB/s", raw_large.mb_per_s(large), lorq_large.mb_per_s(large), capi_large.mb_per_s(large));

  raw_listener.reset();
  runtime.reset();
  server_work.reset();
  client_work.reset();
  server_io.stop();
  client_io.stop();
  server_thread.join();
  client_thread.join();
  return 0;
}
