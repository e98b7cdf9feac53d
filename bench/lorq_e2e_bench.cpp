// The LORQ client and server over QUIC on loopback, side by side with the bare QUIC stream.
//
// Three sides: the bare stream (the server writes the answer bytes back), the C++ runtime at both
// ends (the server thread runs the server runtime, the client thread the client runtime), and
// the C interface at both ends (a server bound with the bind export, sessions taken with the
// blocking accept and served by a host thread each through await and the result send; a client
// making blocking submit and await calls from the main thread; all of it on the library's
// shared runtime). The whole process runs on two CPUs, the C++ server and client threads each on
// its own.
//
// Workloads: 64-byte requests answered by 64 bytes one at a time (round trips/s, p50/p99, CPU per
// round trip from getrusage: both ends live in this process), answered by 1 MiB (MB/s), 64 in
// flight on one session (messages/s), 64 sessions on one connection each one at a time (round
// trips/s in all), the time from nothing to a first usable session and of each later open on the
// same connection (beside the bare QUIC handshake; the C++ side's later opens timed on the client
// thread, the C interface's through its blocking call), the memory of 1,000 idle sessions on one
// connection (heap growth, both ends together and the server's share, which is what closing the
// server's sessions gives back), and the time of the first and the last thousand of 8,000 opens
// on one connection (with `scale` only). The sides take turns in alternating
// slices or rounds over the same stretch of time, so a change in the machine's load weighs on
// them alike; every measurement is bounded in time.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

// Valgrind's client requests, when its headers are there; without them a run is never counted.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lorq-core/codec.h"
#include "lorq-core/frame.h"
#include "lorq-core/schema.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/runtime.h"
#include "lorq-ffi/accept_calls.h"
#include "lorq-ffi/await_calls.h"
#include "lorq-ffi/client_calls.h"
#include "lorq-ffi/context.h"
#include "lorq-ffi/server_calls.h"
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
namespace ffi = lorq::ffi;

// The process's own stores and runtime, which the C interface's bodies run on, as its exports do.
ffi::Context capi() { return ffi::process_context(); }

constexpr auto run_time = std::chrono::milliseconds(1500);  // per side and workload
constexpr int slices = 15;
constexpr int rounds = 3;  // of the workloads measured in rounds
constexpr std::size_t small = 64;
constexpr std::size_t large = 1 << 20;
constexpr std::uint64_t max_packet = 4ull << 20;
constexpr std::uint16_t pipeline_depth = 64;
constexpr int session_count = 64;
constexpr int later_opens = 20;
constexpr int idle_sessions = 1000;
constexpr int scale_thousands = 8;

// The first two CPUs this process may use, for every thread it starts from now on; quietly
// nothing when there are fewer.
std::vector<int> restrict_to_two_cpus() {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.size() < 2) return cpus;
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu : cpus) CPU_SET(cpu, &two);
  (void)sched_setaffinity(0, sizeof two, &two);
  return cpus;
}

void pin_thread(std::thread& thread, const std::vector<int>& cpus, std::size_t n) {
  if (n >= cpus.size()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[n], &one);
  (void)pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lorq_e2e_bench: %s\n", what.c_str());
  std::exit(1);
}

// User plus system CPU time of the whole process (both ends), in microseconds.
double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The bytes allocated from the heap, every arena and large mapped blocks included.
double heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Round trips, time and process CPU of one side of a workload.
struct Measured : Result {
  double cpu_us = 0;
  double cpu_per_round_trip() const { return round_trips ? cpu_us / static_cast<double>(round_trips) : 0.0; }
};

// One timed slice of a one-at-a-time workload. Under callgrind a slice lasts 40 times longer, its
// counts are dumped on their own (one callgrind.out file per slice, in order) and its round
// trips are printed to stderr, so the instructions of one round trip at both ends are the dump's
// total over that number.
class Slice {
 public:
  explicit Slice(const Measured& r) : r_(r), first_(r.round_trips) { CALLGRIND_ZERO_STATS; }
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;
  ~Slice() {
    CALLGRIND_DUMP_STATS;
    if (RUNNING_ON_VALGRIND)
      std::fprintf(stderr, "callgrind: slice of %llu round trips\n",
                   static_cast<unsigned long long>(r_.round_trips - first_));
  }
  bool running() const { return Clock::now() - start_ < (RUNNING_ON_VALGRIND ? 40 : 1) * run_time / slices; }

 private:
  const Measured& r_;
  const std::uint64_t first_;
  const Clock::time_point start_ = Clock::now();
};

// Times `round_trip` for one slice of the run time, adding to `r`.
template <class F>
asio::awaitable<void> measure_slice(Measured& r, F round_trip) {
  const auto start = Clock::now();
  const double cpu0 = process_cpu_us();
  {
    const Slice slice(r);
    while (slice.running()) {
      const auto t0 = Clock::now();
      co_await round_trip(r.round_trips);
      r.latencies_us.push_back(us_since(t0));
      ++r.round_trips;
    }
  }
  r.cpu_us += process_cpu_us() - cpu0;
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

asio::awaitable<void> raw_slice(quic::Link& link, std::size_t answer, Measured& r) {
  ByteVector request(small, 0x33), reply(answer);
  co_await measure_slice(r, [&](std::uint64_t) -> asio::awaitable<void> {
    if (!co_await link.write(request)) die("raw write");
    if (!co_await read_exact(link, reply)) die("raw read");
  });
}

// ---- LORQ on the C++ runtime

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

// One frame submitted; operation and frame ids count up from 1 per session.
asio::awaitable<void> lorq_submit(ClientSession& session, std::uint64_t operation, const ByteVector& payload) {
  SubmitRequest request;
  request.record.operation_id = operation;
  request.frame_id = static_cast<std::uint32_t>(operation);
  request.payload = payload;
  auto submitted = co_await session.submit(std::move(request));
  if (!submitted) die("submit: " + submitted.error().to_string());
}

// Awaits events until a result arrives.
asio::awaitable<void> lorq_await_result(ClientSession& session) {
  for (;;) {
    auto event = co_await session.next_event();
    if (!event) die("await: " + event.error().to_string());
    const auto* wire = std::get_if<WireEvent>(&*event);
    if (wire && wire->message.is<ResultPush>()) co_return;
  }
}

struct LorqClient {
  std::shared_ptr<ClientConnection> connection;
  std::optional<ClientSession> session;
  std::uint64_t operations = 0;
};

asio::awaitable<void> lorq_slice(LorqClient& client, Measured& r) {
  const ByteVector payload(small, 0x33);
  co_await measure_slice(r, [&](std::uint64_t) -> asio::awaitable<void> {
    co_await lorq_submit(*client.session, ++client.operations, payload);
    co_await lorq_await_result(*client.session);
  });
}

// `pipeline_depth` frames in flight on one session for a slice, then the rest drained.
asio::awaitable<void> lorq_pipelined_slice(LorqClient& client, Measured& r) {
  const ByteVector payload(small, 0x33);
  const auto start = Clock::now();
  const double cpu0 = process_cpu_us();
  {
    const Slice slice(r);
    int in_flight = 0;
    for (;;) {
      const bool open = slice.running();
      while (open && in_flight < pipeline_depth) {
        co_await lorq_submit(*client.session, ++client.operations, payload);
        ++in_flight;
      }
      if (in_flight == 0) break;
      co_await lorq_await_result(*client.session);
      --in_flight;
      ++r.round_trips;
    }
  }
  r.cpu_us += process_cpu_us() - cpu0;
  r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- LORQ through the C interface

// Releases an event's Buffer, as a host does once it has read the bytes.
void release_buffer(const lorq_event& event) {
  if (event.buffer.id == 0) return;
  auto store = capi().handles.lock();
  (void)store->remove_handle(event.buffer, ffi::HandleKind::Buffer);
}

// A server bound through the bind export on a listener of the shared runtime. One host thread
// accepts; each accepted session is served by a host thread of its own (await, result send),
// or, while `hold` is set, only kept.
class CapiServer {
 public:
  CapiServer(const QuicServerConfig& config, const std::atomic<std::size_t>& answer, const std::atomic<bool>& hold,
             const std::atomic<std::uint32_t>& batch)
      : answer_(answer), hold_(hold), batch_(batch) {
    auto bound = QuicListener::bind(ffi::FfiRuntime::handle().executor(), config, max_packet);
    if (!bound) die(bound.error().to_string());
    port_ = (*bound)->local_addr()->port;
    std::shared_ptr<TransportListener> listener = std::move(*bound);
    ffi::StoredListener stored{"quic://127.0.0.1:" + std::to_string(port_), std::move(listener), max_packet};
    lorq_server_bind_params params{};
    params.id = 1000;
    params.generation = 1;
    params.listener = capi().transports.insert(ffi::transport_listener_kind, std::move(stored));
    static const std::uint16_t profiles[] = {2};
    params.profile_ids = profiles;
    params.profile_id_count = 1;
    params.max_in_flight = pipeline_depth;
    params.default_in_flight = 2;
    params.open_ack_duration_ms = 30000;
    params.resume_window_ms = 120000;
    if (!ffi::is_ok(ffi::server_bind(capi(), params, &server_))) die("C interface bind");
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CapiServer() {
    stopping_ = true;
    (void)ffi::client_close_connection(capi(), server_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : servers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Closes the sessions kept while `hold` was set.
  void close_held() {
    std::vector<lorq_handle> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (const auto& session : held) (void)ffi::server_close(capi(), session);
  }
  std::size_t held_count() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  void accept_loop() {
    std::uint64_t ids = 2000;
    while (!stopping_) {
      lorq_accept_params params{};
      params.source = server_;
      params.id = ++ids;
      params.generation = 1;
      params.timeout_ms = 1000;
      lorq_handle session{};
      if (!ffi::is_ok(ffi::server_accept(capi(), params, &session))) continue;
      std::lock_guard lock(mutex_);
      if (hold_) {
        held_.push_back(session);
      } else {
        const std::size_t answer = answer_;
        servers_.emplace_back([this, session, answer] { serve(session, answer, batch_); });
      }
    }
  }

  // `batch` (read before each await) is the most events one await takes: a batch waits 1 ms
  // for each further event, which a round trip would pay whenever no more are coming, so one
  // at a time unless frames come in a stream.
  static void serve(lorq_handle session, std::size_t answer, const std::atomic<std::uint32_t>& batch) {
    std::vector<std::uint8_t> result(codec::record_size<ResultPushCodec> + answer, 0x5a);
    std::fill_n(result.begin(), codec::record_size<ResultPushCodec>, 0);
    lorq_event events[pipeline_depth];
    for (;;) {
      lorq_await_params params{};
      params.session = session;
      params.max_events = batch;
      params.timeout_ms = 1000;
      std::uint64_t count = 0;
      const lorq_status awaited = ffi::server_await_events(capi(), params, events, pipeline_depth, &count);
      if (!ffi::is_ok(awaited)) {
        if (awaited.code == LORQ_STATUS_NOT_READY) continue;
        return;
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        const lorq_event& event = events[i];
        release_buffer(event);
        if (event.kind == LORQ_EVENT_SESSION_CLOSE) {
          (void)ffi::server_close(capi(), session);
          return;
        }
        if (event.kind != LORQ_EVENT_FRAME_SUBMIT) continue;
        lorq_server_send_result_params send{};
        send.operation = event.operation;
        send.result = result.data();
        send.result_len = result.size();
        if (!ffi::is_ok(ffi::server_send_result(capi(), send))) die("C interface result send");
      }
    }
  }

  const std::atomic<std::size_t>& answer_;
  const std::atomic<bool>& hold_;
  const std::atomic<std::uint32_t>& batch_;
  std::uint16_t port_ = 0;
  lorq_handle server_{};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> servers_;
  std::vector<lorq_handle> held_;
};

struct CapiClient {
  lorq_handle connection{};
  lorq_handle session{};
  std::uint64_t operations = 0;
};

// Clear of the server's ids (1000 for the bind, then 2001 up for the sessions it accepts).
std::uint64_t capi_ids = 1u << 30;

lorq_handle capi_open_session(lorq_handle connection) {
  lorq_session_open_params open{};
  open.connection = connection;
  open.id = ++capi_ids;
  open.generation = 1;
  open.profile = 2;
  open.schema_id = token_delta_schema_id;
  open.schema_version = token_delta_schema_version;
  open.requested_in_flight = pipeline_depth;
  lorq_handle session{};
  const lorq_status status = ffi::client_open_session(capi(), open, &session);
  if (!ffi::is_ok(status))
    die("C interface open: status " + std::to_string(status.code) + "," + std::to_string(status.category) + "," +
        std::to_string(status.aux) + "," + std::to_string(status.detail));
  return session;
}

// A client connection of the C interface over a QUIC connection made on its shared runtime and
// put into its transport store, as the transport connect does; with a session unless told not to.
CapiClient capi_connect(const QuicClientConfig& config, std::uint16_t port, bool with_session = true) {
  const SocketAddress address = loopback(port);
  auto transport = ffi::run_on_transport_runtime(
      [config, address]() -> asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> {
        auto connected = co_await QuicConnection::connect(config, address, max_packet);
        if (!connected) co_return unexpected(std::move(connected).error());
        co_return std::unique_ptr<TransportConnection>(std::move(*connected));
      },
      10000, WriteHomePtr{});
  if (!transport) die("C interface transport connect");
  lorq_client_connect_params connect{};
  connect.id = ++capi_ids;
  connect.generation = 1;
  connect.transport = capi().transports.insert(ffi::transport_connection_kind,
                                                    ffi::FfiConnection::make(std::move(*transport), max_packet));
  CapiClient client;
  if (!ffi::is_ok(ffi::client_connect(capi(), connect, &client.connection))) die("C interface client connect");
  if (with_session) client.session = capi_open_session(client.connection);
  return client;
}

void capi_close(const CapiClient& client) {
  if (client.session.id != 0) (void)ffi::client_close(capi(), client.session);
  (void)ffi::client_close_connection(capi(), client.connection);
}

void capi_submit(CapiClient& client, std::vector<std::uint8_t>& frame) {
  const std::size_t record = codec::record_size<FrameSubmitCodec>;
  const std::uint64_t operation = ++client.operations;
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
  if (!ffi::is_ok(ffi::client_submit(capi(), params, &handle))) die("C interface submit");
}

// Awaits up to `capacity` events; the number of results among them.
int capi_await_results(const CapiClient& client, std::uint32_t capacity) {
  lorq_event events[pipeline_depth];
  lorq_await_params params{};
  params.session = client.session;
  params.max_events = capacity;
  params.timeout_ms = 10000;
  std::uint64_t count = 0;
  if (!ffi::is_ok(ffi::client_await_events(capi(), params, events, capacity, &count))) die("C interface await");
  int results = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    release_buffer(events[i]);
    if (events[i].kind == LORQ_EVENT_RESULT_PUSH) ++results;
  }
  return results;
}

std::vector<std::uint8_t> capi_frame() { return std::vector<std::uint8_t>(codec::record_size<FrameSubmitCodec> + small, 0x33); }

void capi_slice(CapiClient& client, Measured& r) {
  auto frame = capi_frame();
  const auto start = Clock::now();
  const double cpu0 = process_cpu_us();
  {
    const Slice slice(r);
    while (slice.running()) {
      const auto t0 = Clock::now();
      capi_submit(client, frame);
      while (capi_await_results(client, 1) == 0) {
      }
      r.latencies_us.push_back(us_since(t0));
      ++r.round_trips;
    }
  }
  r.cpu_us += process_cpu_us() - cpu0;
  r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

void capi_pipelined_slice(CapiClient& client, Measured& r) {
  auto frame = capi_frame();
  const auto start = Clock::now();
  const double cpu0 = process_cpu_us();
  int in_flight = 0;
  for (;;) {
    const bool open = Clock::now() - start < run_time / slices;
    while (open && in_flight < pipeline_depth) {
      capi_submit(client, frame);
      ++in_flight;
    }
    if (in_flight == 0) break;
    const int done = capi_await_results(client, pipeline_depth);
    in_flight -= done;
    r.round_trips += static_cast<std::uint64_t>(done);
  }
  r.cpu_us += process_cpu_us() - cpu0;
  r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

SessionOpenOptions open_options() {
  SessionOpenOptions options;
  options.profile = 2;
  options.schema_id = token_delta_schema_id;
  options.schema_version = token_delta_schema_version;
  options.requested_in_flight = pipeline_depth;
  return options;
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

void print_row(const char* what, double lorq, double capi) {
  std::printf("%-46s %12.1f %12.1f %9.2f\n", what, lorq, capi, lorq > 0 ? capi / lorq : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Optional filters for profiling one side or one workload: raw|lorq|capi,
  // small|large|pipelined|sessions|open|idle|scale (scale only when named).
  auto wanted = [&](std::string_view word) {
    static constexpr std::string_view sides[] = {"raw", "lorq", "capi"};
    static constexpr std::string_view loads[] = {"small", "large", "pipelined", "sessions", "open", "idle", "scale"};
    auto in = [](std::string_view w, const auto& list) { return std::find(std::begin(list), std::end(list), w) != std::end(list); };
    bool filtered = false;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == word) return true;
      if ((in(word, sides) && in(arg, sides)) || (in(word, loads) && in(arg, loads))) filtered = true;
    }
    return !filtered && word != "scale";
  };
  const std::vector<int> cpus = restrict_to_two_cpus();
  const auto cert = test::make_test_certificate("localhost", "127.0.0.1");
  asio::io_context server_io, client_io;
  auto server_work = asio::make_work_guard(server_io);
  auto client_work = asio::make_work_guard(client_io);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });
  pin_thread(server_thread, cpus, 0);
  pin_thread(client_thread, cpus, 1);
  const QuicServerConfig server_config(cert.certificate_der, cert.private_key_pkcs8_der, loopback());
  const QuicClientConfig client_config("localhost", cert.certificate_der,
                                       SocketAddress{asio::ip::make_address("0.0.0.0"), 0});
  std::atomic<std::size_t> answer{small};
  std::atomic<bool> hold{false};
  std::atomic<std::uint32_t> server_batch{1};

  // The raw side: its own listener; each connection answers with the size the next test sets.
  auto raw_listener_result = QuicListener::bind(server_io.get_executor(), server_config, max_packet);
  if (!raw_listener_result) die(raw_listener_result.error().to_string());
  std::shared_ptr<QuicListener> raw_listener = std::move(*raw_listener_result);
  const std::uint16_t raw_port = raw_listener->local_addr()->port;
  asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await raw_listener->accept();
      if (!conn) co_return;
      auto* quic = static_cast<QuicConnection*>(conn->get());
      asio::co_spawn(server_io, raw_server(std::move(quic->link()), answer.load()), asio::detached);
    }
  }, asio::detached);

  // The C++ side: a server runtime over its own listener; each session answers with the size the
  // next test sets, or is only kept while `hold` is set.
  auto lorq_listener = QuicListener::bind(server_io.get_executor(), server_config, max_packet);
  if (!lorq_listener) die(lorq_listener.error().to_string());
  ServerConfig config;
  config.max_in_flight = pipeline_depth;
  auto runtime = ServerRuntime::bind(std::move(*lorq_listener), std::move(config));
  const std::uint16_t lorq_port = runtime->local_addr()->port;
  std::vector<std::shared_ptr<ServerSession>> held;  // on the server thread
  asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto session = co_await ServerRuntime::accept(runtime);
      if (!session) co_return;
      if (hold)
        held.push_back(std::move(*session));
      else
        asio::co_spawn(server_io, lorq_server_session(*session, answer.load()), asio::detached);
    }
  }, asio::detached);
  // Waits until the server holds `count` sessions; lets them all go without a close.
  auto await_held = [&](std::size_t count) {
    while (run_on(server_io, [&]() -> asio::awaitable<std::size_t> { co_return held.size(); }()) < count)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto drop_held = [&] {
    run_on(server_io, [&]() -> asio::awaitable<void> {
      held.clear();
      co_return;
    }());
  };

  // The C interface's side.
  std::optional<CapiServer> capi_server;
  capi_server.emplace(server_config, answer, hold, server_batch);
  const std::uint16_t capi_port = capi_server->port();

  auto lorq_connect = [&]() {
    LorqClient client;
    auto conn = run_on(client_io, QuicConnection::connect(client_config, loopback(lorq_port), max_packet));
    if (!conn) die(conn.error().to_string());
    client.connection = ClientConnection::connect(std::move(*conn));
    return client;
  };
  auto lorq_open = [&](LorqClient& client) {
    client.session = run_on(client_io, [&]() -> asio::awaitable<std::optional<ClientSession>> {
      auto opened = co_await ClientConnection::open_session(client.connection, open_options());
      if (!opened) die("open: " + opened.error().to_string());
      co_return std::move(*opened);
    }());
  };
  auto lorq_close = [&](LorqClient& client) {
    if (client.session) (void)run_on(client_io, client.session->close());
  };

  // ---- one at a time, 64 B and 1 MiB answers: the three sides in alternating slices
  auto run_size = [&](std::size_t size, Measured& raw, Measured& lorq, Measured& capi) {
    answer = size;
    const bool with_raw = wanted("raw"), with_lorq = wanted("lorq"), with_capi = wanted("capi");
    std::unique_ptr<QuicConnection> raw_conn;
    if (with_raw) {
      auto conn = run_on(client_io, QuicConnection::connect(client_config, loopback(raw_port), max_packet));
      if (!conn) die(conn.error().to_string());
      raw_conn = std::move(*conn);
      if (!run_on(client_io, raw_conn->link().ensure_stream())) die("raw stream");
    }
    LorqClient lorq_client;
    if (with_lorq) {
      lorq_client = lorq_connect();
      lorq_open(lorq_client);
    }
    CapiClient capi_client;
    if (with_capi) capi_client = capi_connect(client_config, capi_port);
    for (int slice = 0; slice < slices; ++slice) {
      if (with_raw) run_on(client_io, raw_slice(raw_conn->link(), size, raw));
      if (with_lorq) run_on(client_io, lorq_slice(lorq_client, lorq));
      if (with_capi) capi_slice(capi_client, capi);
    }
    if (with_lorq) lorq_close(lorq_client);
    if (with_capi) capi_close(capi_client);
  };

  Measured raw_small, lorq_small, capi_small, raw_large, lorq_large, capi_large;
  if (wanted("small")) run_size(small, raw_small, lorq_small, capi_small);
  if (wanted("large")) run_size(large, raw_large, lorq_large, capi_large);
  answer = small;

  // ---- 64 in flight on one session
  Measured lorq_pipe, capi_pipe;
  if (wanted("pipelined")) {
    LorqClient lorq_client;
    CapiClient capi_client;
    if (wanted("lorq")) {
      lorq_client = lorq_connect();
      lorq_open(lorq_client);
    }
    server_batch = pipeline_depth;
    if (wanted("capi")) capi_client = capi_connect(client_config, capi_port);
    for (int slice = 0; slice < slices; ++slice) {
      if (wanted("lorq")) run_on(client_io, lorq_pipelined_slice(lorq_client, lorq_pipe));
      if (wanted("capi")) capi_pipelined_slice(capi_client, capi_pipe);
    }
    if (wanted("lorq")) lorq_close(lorq_client);
    if (wanted("capi")) capi_close(capi_client);
    server_batch = 1;
  }

  // ---- 64 sessions on one connection, each one round trip at a time
  Measured lorq_many, capi_many;
  if (wanted("sessions")) {
    LorqClient lorq_client;
    std::vector<LorqClient> lorq_sessions(session_count);
    CapiClient capi_client;
    std::vector<CapiClient> capi_sessions(session_count);
    if (wanted("lorq")) {
      lorq_client = lorq_connect();
      for (auto& s : lorq_sessions) {
        s.connection = lorq_client.connection;
        lorq_open(s);
      }
    }
    if (wanted("capi")) {
      capi_client = capi_connect(client_config, capi_port, false);
      for (auto& s : capi_sessions) {
        s.connection = capi_client.connection;
        s.session = capi_open_session(capi_client.connection);
      }
    }
    for (int slice = 0; slice < slices; ++slice) {
      if (wanted("lorq")) {
        const auto start = Clock::now();
        const double cpu0 = process_cpu_us();
        std::vector<Measured> each(session_count);
        std::vector<std::future<void>> running;
        for (int i = 0; i < session_count; ++i) {
          running.push_back(asio::co_spawn(client_io, lorq_slice(lorq_sessions[static_cast<std::size_t>(i)], each[static_cast<std::size_t>(i)]), asio::use_future));
        }
        for (auto& f : running) f.get();
        for (auto& m : each) lorq_many.round_trips += m.round_trips;
        lorq_many.cpu_us += process_cpu_us() - cpu0;
        lorq_many.seconds += std::chrono::duration<double>(Clock::now() - start).count();
      }
      if (wanted("capi")) {
        const auto start = Clock::now();
        const double cpu0 = process_cpu_us();
        std::vector<Measured> each(session_count);
        std::vector<std::thread> running;
        for (int i = 0; i < session_count; ++i) {
          running.emplace_back([&, i] { capi_slice(capi_sessions[static_cast<std::size_t>(i)], each[static_cast<std::size_t>(i)]); });
        }
        for (auto& t : running) t.join();
        for (auto& m : each) capi_many.round_trips += m.round_trips;
        capi_many.cpu_us += process_cpu_us() - cpu0;
        capi_many.seconds += std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    for (auto& s : lorq_sessions)
      if (wanted("lorq")) lorq_close(s);
    for (auto& s : capi_sessions)
      if (wanted("capi")) (void)ffi::client_close(capi(), s.session);
    if (wanted("capi")) (void)ffi::client_close_connection(capi(), capi_client.connection);
  }

  // ---- open latency: the bare QUIC handshake, nothing to a first usable session, later opens
  std::vector<double> handshake_us, lorq_first_us, capi_first_us, lorq_later_us, capi_later_us;
  if (wanted("open")) {
    for (int round = 0; round < rounds * 3; ++round) {
      auto t0 = Clock::now();
      auto conn = run_on(client_io, QuicConnection::connect(client_config, loopback(raw_port), max_packet));
      if (!conn) die(conn.error().to_string());
      handshake_us.push_back(us_since(t0));
      conn->reset();
      if (wanted("lorq")) {
        // The QUIC connect and the first open in one task, as the handshake above is timed; the
        // later opens timed on the client thread, as the round trips are.
        t0 = Clock::now();
        LorqClient client = run_on(client_io, [&]() -> asio::awaitable<LorqClient> {
          LorqClient c;
          auto conn = co_await QuicConnection::connect(client_config, loopback(lorq_port), max_packet);
          if (!conn) die(conn.error().to_string());
          c.connection = ClientConnection::connect(std::move(*conn));
          auto opened = co_await ClientConnection::open_session(c.connection, open_options());
          if (!opened) die("open: " + opened.error().to_string());
          c.session = std::move(*opened);
          co_return c;
        }());
        lorq_first_us.push_back(us_since(t0));
        std::vector<LorqClient> more(later_opens);
        run_on(client_io, [&]() -> asio::awaitable<void> {
          for (auto& s : more) {
            s.connection = client.connection;
            const auto t1 = Clock::now();
            auto opened = co_await ClientConnection::open_session(s.connection, open_options());
            lorq_later_us.push_back(us_since(t1));
            if (!opened) die("open: " + opened.error().to_string());
            s.session = std::move(*opened);
          }
        }());
        for (auto& s : more) lorq_close(s);
        lorq_close(client);
      }
      if (wanted("capi")) {
        t0 = Clock::now();
        CapiClient client = capi_connect(client_config, capi_port);
        capi_first_us.push_back(us_since(t0));
        std::vector<lorq_handle> more;
        for (int i = 0; i < later_opens; ++i) {
          t0 = Clock::now();
          more.push_back(capi_open_session(client.connection));
          capi_later_us.push_back(us_since(t0));
        }
        for (auto& s : more) (void)ffi::client_close(capi(), s);
        capi_close(client);
      }
    }
  }

  // ---- memory of idle sessions: 1,000 open on one connection, both ends kept
  std::vector<double> lorq_idle_bytes, capi_idle_bytes, lorq_idle_open_s, capi_idle_open_s;
  std::vector<double> lorq_idle_server_bytes, capi_idle_server_bytes;
  // What letting go of the server's sessions gives back, once the server's drivers have taken
  // their unregistrations in.
  auto freed_after = [](double before, auto let_go) {
    let_go();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return (before - heap_bytes()) / idle_sessions;
  };
  if (wanted("idle")) {
    hold = true;
    for (int round = 0; round < rounds; ++round) {
      if (wanted("lorq")) {
        LorqClient client = lorq_connect();
        std::vector<LorqClient> sessions(idle_sessions);
        const double before = heap_bytes();
        const auto t0 = Clock::now();
        for (auto& s : sessions) {
          s.connection = client.connection;
          lorq_open(s);
        }
        lorq_idle_open_s.push_back(us_since(t0) / 1e6);
        // The server thread takes the last ones in before the count.
        await_held(static_cast<std::size_t>(idle_sessions));
        const double both = heap_bytes();
        lorq_idle_bytes.push_back((both - before) / idle_sessions);
        // Both ends let go without a close, the server first: the connection goes with its sessions.
        lorq_idle_server_bytes.push_back(freed_after(both, drop_held));
        sessions.clear();
        client.connection.reset();
      }
      if (wanted("capi")) {
        CapiClient client = capi_connect(client_config, capi_port, false);
        std::vector<lorq_handle> sessions;
        const double before = heap_bytes();
        const auto t0 = Clock::now();
        for (int i = 0; i < idle_sessions; ++i) sessions.push_back(capi_open_session(client.connection));
        capi_idle_open_s.push_back(us_since(t0) / 1e6);
        while (capi_server->held_count() < static_cast<std::size_t>(idle_sessions))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double both = heap_bytes();
        capi_idle_bytes.push_back((both - before) / idle_sessions);
        // The server closes its sessions, sending nothing; the client's connection close then
        // takes the client's with it.
        capi_idle_server_bytes.push_back(freed_after(both, [&] { capi_server->close_held(); }));
        (void)ffi::client_close_connection(capi(), client.connection);
      }
    }
    hold = false;
  }

  // ---- 8,000 opens on one connection, the server keeping every session: the first thousand
  // against the last
  std::vector<double> lorq_thousand_s, capi_thousand_s;
  if (wanted("scale")) {
    hold = true;
    if (wanted("lorq")) {
      LorqClient client = lorq_connect();
      std::vector<LorqClient> sessions(scale_thousands * 1000);
      for (std::size_t i = 0; i < sessions.size(); i += 1000) {
        const auto t0 = Clock::now();
        for (std::size_t j = i; j < i + 1000; ++j) {
          sessions[j].connection = client.connection;
          lorq_open(sessions[j]);
        }
        lorq_thousand_s.push_back(us_since(t0) / 1e6);
      }
      await_held(sessions.size());
      drop_held();
      sessions.clear();
      client.connection.reset();
    }
    if (wanted("capi")) {
      CapiClient client = capi_connect(client_config, capi_port, false);
      std::vector<lorq_handle> sessions;
      for (int k = 0; k < scale_thousands; ++k) {
        const auto t0 = Clock::now();
        for (int j = 0; j < 1000; ++j) sessions.push_back(capi_open_session(client.connection));
        capi_thousand_s.push_back(us_since(t0) / 1e6);
      }
      while (capi_server->held_count() < sessions.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      capi_server->close_held();
      (void)ffi::client_close_connection(capi(), client.connection);
    }
    hold = false;
  }

  std::printf("%-34s %12s %12s %12s %9s %9s\n", "64 B request", "raw stream", "LORQ", "C API", "LORQ/raw",
              "C API/LORQ");
  auto row = [](const char* what, double raw, double lorq, double capi) {
    std::printf("%-34s %12.1f %12.1f %12.1f %9.2f %9.2f\n", what, raw, lorq, capi, raw > 0 ? lorq / raw : 0.0,
                lorq > 0 ? capi / lorq : 0.0);
  };
  row("  64 B answer: round trips/s", raw_small.rate(), lorq_small.rate(), capi_small.rate());
  row("  64 B answer: p50 us", raw_small.percentile(0.50), lorq_small.percentile(0.50), capi_small.percentile(0.50));
  row("  64 B answer: p99 us", raw_small.percentile(0.99), lorq_small.percentile(0.99), capi_small.percentile(0.99));
  row("  64 B answer: CPU us per round trip", raw_small.cpu_per_round_trip(), lorq_small.cpu_per_round_trip(),
      capi_small.cpu_per_round_trip());
  row("  1 MiB answer: MB/s", raw_large.mb_per_s(large), lorq_large.mb_per_s(large), capi_large.mb_per_s(large));

  std::printf("\n%-46s %12s %12s %9s\n", "workload", "LORQ", "C API", "C API/LORQ");
  print_row("64 B, 64 in flight on one session: msg/s", lorq_pipe.rate(), capi_pipe.rate());
  print_row("  CPU us per message", lorq_pipe.cpu_per_round_trip(), capi_pipe.cpu_per_round_trip());
  print_row("64 sessions on one connection: round trips/s", lorq_many.rate(), capi_many.rate());
  print_row("  CPU us per round trip", lorq_many.cpu_per_round_trip(), capi_many.cpu_per_round_trip());
  std::printf("bare QUIC handshake, median us: %.0f\n", median(handshake_us));
  print_row("connect to first usable session, median us", median(lorq_first_us), median(capi_first_us));
  print_row("later open on the same connection, median us", median(lorq_later_us), median(capi_later_us));
  print_row("1,000 idle sessions: heap bytes per session", median(lorq_idle_bytes), median(capi_idle_bytes));
  print_row("  of which the server's", median(lorq_idle_server_bytes), median(capi_idle_server_bytes));
  print_row("  time to open the 1,000, s", median(lorq_idle_open_s), median(capi_idle_open_s));
  if (!lorq_thousand_s.empty() || !capi_thousand_s.empty()) {
    auto at = [](const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; };
    print_row("8,000 opens on one connection: first 1,000, s", at(lorq_thousand_s, 0), at(capi_thousand_s, 0));
    print_row("  last 1,000, s", at(lorq_thousand_s, scale_thousands - 1), at(capi_thousand_s, scale_thousands - 1));
  }

  capi_server.reset();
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
