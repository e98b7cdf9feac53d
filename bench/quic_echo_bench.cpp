// Echo over the QUIC layer on loopback: the bare stream (no LORQ framing) and QuicConnection
// packets. The server runs on one thread and the client on another; every measurement is
// bounded in time. Prints handshake time, round trips per second with latency percentiles for
// small messages, throughput for 1 MiB messages, and bulk towards a client that announces the
// default datagram limit and one that announces a smaller one.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "loopback_bench.h"
#include "lorq-transport-quic/quic.h"
#include "support/test_certificates.h"

namespace {

using lorq::bench::loopback;
using lorq::bench::read_exact;
using lorq::bench::Result;

using namespace lorq;
using Clock = std::chrono::steady_clock;

// Only the start of a new round is bounded: the echo clients test the clock at the top of their
// loop and then drain what is still in flight, so a run lasts a little longer than this. The bulk
// run is bounded by a message count instead.
constexpr auto run_time = std::chrono::milliseconds(1500);

// Ends the process from whichever thread calls it, so the code after a failed check never runs and
// can use the checked result.
void die(const std::string& what) {
  std::fprintf(stderr, "quic_echo_bench: %s\n", what.c_str());
  std::exit(1);
}

// Server side of the raw echo: returns every message of `size` bytes.
asio::awaitable<void> raw_echo_server(quic::Link link, std::size_t size) {
  if (!co_await link.ensure_stream()) co_return;
  // One buffer serves every message, which works because each write is awaited before the next
  // read overwrites it.
  ByteVector buffer(size);
  for (;;) {
    if (!co_await read_exact(link, buffer)) co_return;
    if (!co_await link.write(buffer)) co_return;
  }
}

// The coroutine owns the connection through its by-value parameter, so the connection lives until
// a read or write fails and the loop returns.
asio::awaitable<void> packet_echo_server(std::unique_ptr<TransportConnection> conn) {
  for (;;) {
    auto packet = co_await conn->read_packet();
    if (!packet) co_return;
    if (!co_await conn->write_packet(std::move(*packet))) co_return;
  }
}

void print_latency(const char* label, Result& r, std::size_t size) {
  std::printf("%-28s %8zu B %10.0f rt/s   p50 %7.1f us   p99 %7.1f us\n", label, size, r.rate(),
              r.percentile(0.50), r.percentile(0.99));
}

void print_throughput(const char* label, const Result& r, std::size_t size) {
  // The cast makes the argument match %llu whatever integer type the counter has.
  std::printf("%-28s %8zu B %10.1f MB/s each way (%llu round trips)\n", label, size, r.mb_per_s(size),
              static_cast<unsigned long long>(r.round_trips));
}

// A client that echoes messages of `size` bytes until the time is up; `pipelined` keeps
// `depth` messages in flight for throughput.
asio::awaitable<Result> raw_echo_client(quic::Link& link, std::size_t size, std::size_t depth) {
  Result r;
  if (!co_await link.ensure_stream()) die("raw stream");
  ByteVector message(size, 0x5a), reply(size);
  const auto start = Clock::now();
  std::size_t in_flight = 0;
  while (Clock::now() - start < run_time) {
    // Tops the window up to `depth`. At depth 1 this is strict ping-pong; at depth 4 the first
    // pass writes four messages and each later pass writes one, in the place of the reply just
    // read. The messages are identical, so replies need no matching.
    while (in_flight < depth) {
      if (!co_await link.write(message)) die("raw write");
      ++in_flight;
    }
    // The sample starts once the write has completed, so a latency covers the wait for the full
    // reply but not the write call. The rate, taken from the total time, includes both.
    const auto t0 = Clock::now();
    if (!co_await read_exact(link, reply)) die("raw read");
    --in_flight;
    ++r.round_trips;
    // With more messages in flight a reply's wait also depends on the ones queued before it, so
    // samples are kept for depth 1 alone.
    if (depth == 1) r.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The test reads the counter before decrementing it: at depth 4 the loop above leaves 3, and
  // three replies are read here. The unsigned counter wraps on exit and is not used again. These
  // replies are not counted as round trips, though their time enters the total.
  while (in_flight-- > 0)
    if (!co_await read_exact(link, reply)) die("raw drain");
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return r;
}

asio::awaitable<Result> packet_echo_client(QuicConnection& conn, std::size_t body, std::size_t depth) {
  Result r;
  // Built once before the clock starts, so assembling the packet is not part of the measurement.
  auto packet = *packet_build(PacketHeader::make(MessageType::FrameSubmit, 1, 1), {}, ByteVector(body, 0x33));
  const auto start = Clock::now();
  std::size_t in_flight = 0;
  // Same window scheme as raw_echo_client, but read_packet finds the packet boundaries, so no
  // reply buffer of a known size is needed.
  while (Clock::now() - start < run_time) {
    while (in_flight < depth) {
      if (!co_await conn.write_packet(packet)) die("packet write");
      ++in_flight;
    }
    const auto t0 = Clock::now();
    auto reply = co_await conn.read_packet();
    if (!reply) die("packet read: " + reply.error().to_string());
    --in_flight;
    ++r.round_trips;
    if (depth == 1) r.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  while (in_flight-- > 0)
    if (!co_await conn.read_packet()) die("packet drain");
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return r;
}

// Bulk in one direction: the server sends messages of `bulk_message` bytes once the client's
// first byte has made the stream known, and the client reads them.
constexpr std::size_t bulk_message = 1 << 20;
// Both ends loop on this constant, so the client expects exactly what the server sends: 64
// messages of 1 MiB, 64 MiB per run.
constexpr int bulk_messages = 64;

asio::awaitable<void> bulk_server(quic::Link link) {
  ByteVector first(1);
  if (!co_await read_exact(link, first)) co_return;
  for (int i = 0; i < bulk_messages; ++i)
    if (!co_await link.write(ByteVector(bulk_message, 0x6b))) co_return;
  (void)co_await link.finish();
}

// The client's endpoint announces `announced` as its max_udp_payload_size.
asio::awaitable<Result> bulk_client(std::shared_ptr<const quic::ClientCrypto> crypto, SocketAddress server,
                                    std::size_t announced) {
  quic::EndpointOptions options;
  options.max_udp_payload_size = announced;
  auto link = co_await quic::Link::connect(std::move(crypto), SocketAddress{asio::ip::make_address("0.0.0.0"), 0},
                                           server, options);
  if (!link) die("bulk connect: " + link.error().message);
  if (!co_await link->ensure_stream()) die("bulk stream");
  Result r;
  // The clock starts after the connection and stream are set up but before the byte that triggers
  // the server, so the time includes that byte's trip.
  const auto start = Clock::now();
  if (!co_await link->write(ByteVector(1, 1))) die("bulk write");
  ByteVector buffer(bulk_message);
  for (int i = 0; i < bulk_messages; ++i) {
    if (!co_await read_exact(*link, buffer)) die("bulk read");
    // Here the counter holds messages received in one direction, which lets mb_per_s be used
    // unchanged.
    ++r.round_trips;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return r;
}

// Runs a coroutine on `io` and blocks the caller until it finishes; an exception thrown by the
// task is rethrown by get(). Call it only from a thread that is not running `io`, or get() would
// wait for work its own thread has to do.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

}  // namespace

// The argument, when given, is the max_udp_payload_size that the client of the bulk run
// announces (1480 when not given, as some QUIC stacks announce).
int main(int argc, char** argv) {
  std::size_t announced = 1480;
  if (argc > 1) announced = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
  const auto cert = test::make_test_certificate("localhost", "127.0.0.1");
  asio::io_context server_io, client_io;
  // Without the guards, run() would return as soon as a context had nothing to do, and the threads
  // could end before the first coroutine is spawned.
  auto server_work = asio::make_work_guard(server_io);
  auto client_work = asio::make_work_guard(client_io);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });

  constexpr std::uint64_t max_packet = 64ull << 20;
  auto listener_result = QuicListener::bind(server_io.get_executor(),
                                            QuicServerConfig(cert.certificate_der, cert.private_key_pkcs8_der, loopback()),
                                            max_packet);
  if (!listener_result) die(listener_result.error().to_string());
  std::shared_ptr<QuicListener> listener = std::move(*listener_result);
  // The port is read back from the bound listener, so the client follows whatever port the bind
  // produced.
  const SocketAddress server = loopback(listener->local_addr()->port);
  const QuicClientConfig config("localhost", cert.certificate_der, SocketAddress{asio::ip::make_address("0.0.0.0"), 0});

  // Which echo the next accepted connection serves, and with what message size.
  std::function<void(std::unique_ptr<TransportConnection>)> serve;
  // An accepted connection goes to whatever `serve` holds at that moment, so each run assigns it
  // before connecting. The captured references stay valid because main joins the server thread
  // before it returns.
  asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await listener->accept();
      if (!conn) co_return;
      serve(std::move(*conn));
    }
  }, asio::detached);

  auto connect = [&]() {
    auto conn = run_on(client_io, QuicConnection::connect(config, server, max_packet));
    if (!conn) die(conn.error().to_string());
    return std::move(*conn);
  };

  // Handshake time.
  serve = [](std::unique_ptr<TransportConnection>) {};
  std::vector<double> handshakes;
  // The handler set above drops the server's connection at once. The client's is destroyed at the
  // end of the iteration, after the sample is stored, so its teardown is not timed.
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    auto conn = connect();
    handshakes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(handshakes.begin(), handshakes.end());
  // With 50 sorted samples, index 25 is the upper of the two middle values and index 49 is the
  // slowest connect.
  std::printf("%-28s p50 %.2f ms   p99 %.2f ms (50 connects)\n", "handshake", handshakes[25], handshakes[49]);

  auto raw = [&](const char* label, std::size_t size, std::size_t depth, bool latency) {
    serve = [&server_io, size](std::unique_ptr<TransportConnection> conn) {
      auto* quic = static_cast<QuicConnection*>(conn.get());
      // `conn` is destroyed when this handler returns, so the Link is moved into the coroutine's
      // own frame to keep the echo running.
      asio::co_spawn(server_io, raw_echo_server(std::move(quic->link()), size), asio::detached);
    };
    auto conn = connect();
    Result r = run_on(client_io, raw_echo_client(conn->link(), size, depth));
    latency ? print_latency(label, r, size) : print_throughput(label, r, size);
  };
  auto packets = [&](const char* label, std::size_t body, std::size_t depth, bool latency) {
    serve = [&server_io](std::unique_ptr<TransportConnection> conn) {
      asio::co_spawn(server_io, packet_echo_server(std::move(conn)), asio::detached);
    };
    auto conn = connect();
    Result r = run_on(client_io, packet_echo_client(*conn, body, depth));
    // The 40 bytes on top of the body are counted so the sizes match the raw runs: 24 + 40 = 64,
    // and (1 << 20) - 40 + 40 = 1 MiB.
    latency ? print_latency(label, r, 40 + body) : print_throughput(label, r, 40 + body);
  };

  raw("raw stream echo", 64, 1, true);
  raw("raw stream echo", 1 << 20, 4, false);
  packets("QuicConnection packet echo", 24, 1, true);
  packets("QuicConnection packet echo", (1 << 20) - 40, 4, false);

  serve = [&server_io](std::unique_ptr<TransportConnection> conn) {
    auto* quic = static_cast<QuicConnection*>(conn.get());
    asio::co_spawn(server_io, bulk_server(std::move(quic->link())), asio::detached);
  };
  auto crypto = quic::make_client_crypto("localhost", std::vector<ByteVector>(1, cert.certificate_der));
  if (!crypto) die(crypto.error().message);
  // The default limit runs first as the baseline. Each pass makes a new connection, while the
  // crypto object is shared by both.
  for (const std::size_t size : {quic::max_udp_payload, announced}) {
    const Result r = run_on(client_io, bulk_client(*crypto, server, size));
    std::printf("%-28s %8zu B %10.1f MB/s to a peer announcing %zu B datagrams\n", "raw stream bulk", bulk_message,
                r.mb_per_s(bulk_message), size);
  }

  listener.reset();
  server_work.reset();
  client_work.reset();
  // stop() makes run() return even though coroutines may still be suspended. The joins must follow
  // before main returns, since the threads use contexts that are locals here and destroying a
  // joinable std::thread terminates the program.
  server_io.stop();
  client_io.stop();
  server_thread.join();
  client_thread.join();
  return 0;
}
