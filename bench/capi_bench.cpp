// LORQ through the C interface, both ends in processes of their own, seen only through lorq.h
// and liblorq.so: what a host gets.
//
// The client process forks and execs a server process (this program with `server`), which
// listens on 127.0.0.1, binds a LORQ server to the listener, takes each session with the blocking
// accept and serves it on a host thread of its own: it awaits one event at a time (or the batch
// size the request asks for) and answers every FRAME_SUBMIT with a RESULT_PUSH whose payload
// length the request names. The client makes a fresh connection for each run and drives it from
// one host thread per session with the blocking submit and await calls.
//
// Workloads, with the warm-ups of the gRPC peer benchmark (../shared/peers/grpc-bench):
//   0 ping-pong: 64 B requests answered by 64 B, one at a time, 20,000 timed after 500 untimed;
//     round trips/s and p50/p99 of each round trip;
//   1 pipelined: 64 B answered by 64 B, at most 64 unanswered on one session, 30,000 timed after an
//     untimed 1,500; messages/s (results received);
//   2, 3 bulk: 64 B answered by 1 MiB, at most 8 (2) or 16 (3) unanswered, 256 timed after an
//     untimed 16; MB/s of result payload (256 x 1,048,576 B / elapsed / 10^6);
//   4 sessions: 64 sessions on one connection, each on a thread of its own doing 20 untimed round
//     trips and then, all released together, 500 timed ones of 64 B; round trips/s in all,
//     p50/p99 over all round trips.
// For each run: CPU of each process from its own clock (getrusage of the whole process, every
// thread), context switches (ru_nvcsw + ru_nivcsw) and system calls (the kernel's raw_syscalls
// sys_enter tracepoint counted for the whole process, when tracefs is mounted and the perf
// interface allows it), all over the timed section only and divided by the messages of it, and
// the 1-minute load average when the run began. One `RUN` line per run, then a table of medians.
//
// Usage: capi_bench [--certs DIR] [--pin F|S|none] [--server-cpus LIST] [--client-cpus LIST]
//                   [--wl 0,1,2,3,4] [--runs 3] [--pp 20000] [--pipe 30000] [--bulk 256]
//                   [--sessions 64] [--sessionrt 500] [--sbatch N] [--syscalls 0|1] [--tag TEXT]
// DIR holds certificate.der (for localhost and 127.0.0.1) and key.der (its PKCS#8 key), as
// examples/lorq-demo-certificate writes them. F pins both processes to CPUs 0 and 1, S the
// server to CPU 0 and the client to CPU 1. The server's awaits take one event at a time in the
// ping-pong workloads, and as many as the depth (or N) in the pipelined and bulk ones, since each
// event of a batch after the first waits up to 1 ms; but the await after an answer in the
// ping-pong workloads takes two, the lifecycle event that the answer queued (there at once) and
// the next request, as a host does that wants the least calls: one export fewer a round trip.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lorq/lorq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t token_delta_schema = 0x1001;
constexpr std::uint32_t token_delta_version = 3;
constexpr std::uint16_t profile = 2;
constexpr std::uint16_t max_depth = 64;
constexpr std::size_t submit_record = 72;
constexpr std::size_t result_record = 64;
constexpr std::size_t small = 64;
constexpr std::size_t big = 1 << 20;
constexpr std::uint32_t wait_ms = 10000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "capi_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void check(const char* what, lorq_status s) {
  if (s.code == LORQ_STATUS_OK) return;
  die(std::string(what) + " failed: (" + std::to_string(s.code) + "," + std::to_string(s.category) + "," +
      std::to_string(s.aux) + "," + std::to_string(s.detail) + ")");
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// Handle ids the host chooses, one counter for every kind.
std::atomic<std::uint64_t> next_id{1};
std::uint64_t fresh_id() { return next_id.fetch_add(1, std::memory_order_relaxed); }

// ---- what a process spends

// The process's system calls so far, counted by the kernel for every thread, those started
// later included (the counter is opened before the library starts any).
class SyscallCounter {
 public:
  explicit SyscallCounter(bool wanted) {
    if (!wanted) return;
    std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    std::uint64_t id = 0;
    if (!(id_file >> id)) return;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = id;
    attr.inherit = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  bool available() const { return fd_ >= 0; }
  double count() const {
    std::uint64_t value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return NAN;
    return static_cast<double>(value);
  }

 private:
  int fd_ = -1;
};

struct Usage {
  double cpu_s = 0;
  double switches = 0;
  double syscalls = 0;
};

Usage own_usage(const SyscallCounter& counter) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  u.switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  u.syscalls = counter.count();
  return u;
}

Usage operator-(const Usage& a, const Usage& b) {
  return {a.cpu_s - b.cpu_s, a.switches - b.switches, a.syscalls - b.syscalls};
}

std::vector<int> parse_cpus(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) cpus.push_back(std::stoi(item));
  return cpus;
}

void pin_process(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

lorq_handle zero_handle() { return lorq_handle{}; }

void release(const lorq_event& event) {
  if (event.buffer.kind != 0) (void)lorq_buffer_release(event.buffer);
}

// A request's payload: the result payload length wanted (u32 at 0) and the most events the
// server's next await takes (u32 at 4).
void write_request(std::vector<std::uint8_t>& frame, std::uint64_t operation, std::uint32_t answer,
                   std::uint32_t server_batch) {
  std::fill_n(frame.begin(), submit_record, 0);
  put_u64(frame.data() + 40, operation);  // FRAME_SUBMIT operation_id
  put_u32(frame.data() + submit_record, answer);
  put_u32(frame.data() + submit_record + 4, server_batch);
}

// ---- the server process

std::vector<std::uint8_t> result_bytes;  // the 64-byte record (zero) and up to 1 MiB of payload

void serve_session(lorq_handle session) {
  std::vector<lorq_event> events(max_depth);
  std::uint32_t batch = 1;
  // An answer was sent since the last await: its lifecycle event is queued.
  bool answered = false;
  for (;;) {
    lorq_await_params params{};
    params.session = session;
    params.max_events = batch == 1 && answered ? 2 : batch;
    answered = false;
    params.timeout_ms = 1000;
    std::uint64_t count = 0;
    const lorq_status awaited = lorq_server_await_events(params, events.data(), events.size(), &count);
    if (awaited.code == LORQ_STATUS_NOT_READY && count == 0) continue;
    if (awaited.code != LORQ_STATUS_OK && count == 0) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      const lorq_event& event = events[i];
      if (event.kind == LORQ_EVENT_SESSION_CLOSE) {
        release(event);
        (void)lorq_server_close(session);
        return;
      }
      if (event.kind == LORQ_EVENT_FRAME_SUBMIT) {
        if (event.data.len < submit_record + 8) die("short request");
        const std::uint32_t answer = get_u32(event.data.ptr + submit_record);
        batch = std::clamp<std::uint32_t>(get_u32(event.data.ptr + submit_record + 4), 1, max_depth);
        if (answer > big) die("request for too long an answer");
        lorq_server_send_result_params send{};
        send.operation = event.operation;
        send.result = result_bytes.data();
        send.result_len = result_record + answer;
        check("server send result", lorq_server_send_result(send));
        answered = true;
      }
      release(event);
    }
    if (awaited.code != LORQ_STATUS_OK) return;
  }
}

int server_main(const std::string& certs, int to_client, int from_client, bool count_syscalls) {
  // The host threads inherit the name, which tells them from the client's in a profile.
  pthread_setname_np(pthread_self(), "capi_server");
  // Opened before the library starts a thread, so that the count covers them all.
  const SyscallCounter counter(count_syscalls);
  result_bytes.assign(result_record + big, 0x5a);
  std::fill_n(result_bytes.begin(), result_record, 0);
  const auto certificate = read_file(certs + "/certificate.der");
  const auto key = read_file(certs + "/key.der");

  lorq_server_security_config_params security{};
  security.transport_kind = LORQ_TRANSPORT_QUIC;
  security.certificate_der = certificate.data();
  security.certificate_der_len = certificate.size();
  security.private_key_pkcs8_der = key.data();
  security.private_key_pkcs8_der_len = key.size();
  lorq_transport_handle security_config{};
  check("server security", lorq_transport_server_security_config_create(security, &security_config));
  const std::string any_port = "quic://127.0.0.1:0";
  lorq_transport_params listen{};
  listen.transport_kind = LORQ_TRANSPORT_QUIC;
  listen.endpoint = any_port.data();
  listen.endpoint_len = any_port.size();
  listen.security_config = security_config;
  listen.timeout_ms = wait_ms;
  lorq_transport_handle listener{};
  check("listen", lorq_transport_listen(listen, &listener));
  lorq_handle endpoint_buffer{};
  lorq_bytes endpoint{};
  check("listener endpoint", lorq_transport_listener_endpoint(listener, &endpoint_buffer, &endpoint));
  std::string endpoint_text(reinterpret_cast<const char*>(endpoint.ptr), endpoint.len);
  (void)lorq_buffer_release(endpoint_buffer);

  static const std::uint16_t profiles[] = {profile};
  lorq_server_bind_params bind{};
  bind.id = fresh_id();
  bind.generation = 1;
  bind.listener = listener;
  bind.profile_ids = profiles;
  bind.profile_id_count = 1;
  bind.max_in_flight = max_depth;
  bind.default_in_flight = 2;
  bind.open_ack_duration_ms = 30000;
  bind.resume_window_ms = 120000;
  bind.schema_registry = zero_handle();
  lorq_handle server{};
  check("server bind", lorq_server_bind(bind, &server));

  // Sessions are served until the process is killed; their threads are never joined.
  std::thread([server] {
    for (;;) {
      lorq_accept_params params{};
      params.source = server;
      params.id = fresh_id();
      params.generation = 1;
      params.timeout_ms = 1000;
      lorq_handle session{};
      const lorq_status accepted = lorq_server_accept(params, &session);
      if (accepted.code == LORQ_STATUS_NOT_READY) continue;
      check("server accept", accepted);
      std::thread(serve_session, session).detach();
    }
  }).detach();

  endpoint_text.push_back('\n');
  if (::write(to_client, endpoint_text.data(), endpoint_text.size()) != static_cast<ssize_t>(endpoint_text.size()))
    die("server start");
  // Each byte from the client asks for the usage so far; end of input ends the process.
  char command = 0;
  while (::read(from_client, &command, 1) == 1) {
    const Usage u = own_usage(counter);
    if (::write(to_client, &u, sizeof u) != static_cast<ssize_t>(sizeof u)) break;
  }
  std::_Exit(0);
}

// ---- the client process

struct ServerProcess {
  pid_t pid = -1;
  int to_server = -1, from_server = -1;
  std::string endpoint;

  Usage usage() const {
    const char command = 'u';
    Usage u;
    if (::write(to_server, &command, 1) != 1) die("server gone");
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&u);
    while (got < sizeof u) {
      const ssize_t n = ::read(from_server, bytes + got, sizeof u - got);
      if (n <= 0) die("server gone");
      got += static_cast<std::size_t>(n);
    }
    return u;
  }
};

ServerProcess spawn_server(const std::string& certs, const std::vector<int>& cpus, bool count_syscalls) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    pin_process(cpus);
    const std::string in = std::to_string(down[0]), out = std::to_string(up[1]);
    ::execl("/proc/self/exe", "capi_bench", "server", "--certs", certs.c_str(), "--in", in.c_str(), "--out",
            out.c_str(), "--syscalls", count_syscalls ? "1" : "0", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  ServerProcess s;
  s.pid = pid;
  s.to_server = down[1];
  s.from_server = up[0];
  char c = 0;
  while (::read(s.from_server, &c, 1) == 1 && c != '\n') s.endpoint.push_back(c);
  if (c != '\n') die("server did not start");
  return s;
}

lorq_transport_handle client_security;

struct Connection {
  lorq_handle connection{};
  std::vector<lorq_handle> sessions;
};

lorq_handle open_session(lorq_handle connection) {
  lorq_session_open_params open{};
  open.connection = connection;
  open.id = fresh_id();
  open.generation = 1;
  open.profile = profile;
  open.schema_id = token_delta_schema;
  open.schema_version = token_delta_version;
  open.requested_in_flight = max_depth;
  lorq_handle session{};
  check("open session", lorq_client_open_session(open, &session));
  return session;
}

Connection open_connection(const std::string& endpoint, int sessions) {
  lorq_transport_params params{};
  params.transport_kind = LORQ_TRANSPORT_QUIC;
  params.endpoint = endpoint.data();
  params.endpoint_len = endpoint.size();
  params.security_config = client_security;
  params.timeout_ms = wait_ms;
  lorq_transport_handle transport{};
  check("transport connect", lorq_transport_connect(params, &transport));
  lorq_client_connect_params cp{};
  cp.id = fresh_id();
  cp.generation = 1;
  cp.transport = transport;
  Connection c;
  check("client connect", lorq_client_connect(cp, &c.connection));
  for (int i = 0; i < sessions; ++i) c.sessions.push_back(open_session(c.connection));
  return c;
}

void close_connection(const Connection& c) {
  // A close waits for the server's acknowledgement; many sessions close side by side.
  std::vector<std::thread> closers;
  for (const auto& s : c.sessions) closers.emplace_back([s] { check("client close", lorq_client_close(s)); });
  for (auto& t : closers) t.join();
  check("close connection", lorq_client_close_connection(c.connection));
}

// One session's requests: submit with a fresh operation and frame id, await results.
class Requester {
 public:
  Requester(lorq_handle session, std::uint32_t answer, std::uint32_t server_batch)
      : session_(session), answer_(answer), server_batch_(server_batch), frame_(submit_record + small, 0x33),
        events_(max_depth) {}

  void submit() {
    const std::uint64_t operation = ++operations_;
    write_request(frame_, operation, answer_, server_batch_);
    lorq_submit_params params{};
    params.session = session_;
    params.operation_id = operation;
    params.frame_id = static_cast<std::uint32_t>(operation);
    params.frame = frame_.data();
    params.frame_len = frame_.size();
    lorq_handle handle{};
    check("submit", lorq_client_submit(params, &handle));
  }

  // Awaits up to `most` events: the number of results among them, each checked for its frame id
  // (results come in order) and length.
  int await_results(std::uint32_t most) {
    lorq_await_params params{};
    params.session = session_;
    params.max_events = most;
    params.timeout_ms = wait_ms;
    std::uint64_t count = 0;
    check("await", lorq_client_await_events(params, events_.data(), most, &count));
    int results = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const lorq_event& e = events_[i];
      if (e.kind == LORQ_EVENT_RESULT_PUSH) {
        if (e.frame_id != static_cast<std::uint32_t>(++answered_) || e.data.len != result_record + answer_)
          die("a result out of order or of the wrong length");
        ++results;
      }
      release(e);
    }
    return results;
  }

  // One request answered; its time in microseconds.
  double round_trip() {
    const auto t0 = Clock::now();
    submit();
    while (await_results(1) == 0) {
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

  // `n` requests with at most `depth` unanswered.
  void pipeline(int n, std::uint32_t depth) {
    int sent = 0, received = 0;
    while (received < n) {
      while (sent < n && sent - received < static_cast<int>(depth)) {
        submit();
        ++sent;
      }
      received += await_results(depth);
    }
  }

 private:
  lorq_handle session_;
  std::uint32_t answer_, server_batch_;
  std::vector<std::uint8_t> frame_;
  std::vector<lorq_event> events_;
  std::uint64_t operations_ = 0, answered_ = 0;
};

struct Params {
  int runs = 3;
  int pp_n = 20000, pp_warm = 500;
  int pipe_n = 30000;
  std::uint32_t pipe_depth = 64;
  int bulk_n = 256, bulk_warm = 16;
  int sessions = 64, session_n = 500, session_warm = 20;
  // The most events a server await takes in the pipelined and bulk workloads; 0: their depth.
  int server_batch = 0;
};

struct Result {
  double value = 0;
  double p50 = NAN, p99 = NAN;
  double secs = 0, units = 0;
  Usage client, server;
};

const char* const workload_names[] = {"ping-pong 64 B", "pipelined 64 B x64", "bulk 1 MiB x8", "bulk 1 MiB x16",
                                      "64 sessions ping-pong"};
const char* const workload_units[] = {"rt/s", "msg/s", "MB/s", "MB/s", "rt/s"};
constexpr int workload_count = 5;

void percentiles(std::vector<double> v, Result& r) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  r.p50 = v[v.size() / 2];
  r.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}

// The timed section: what both processes spend over it.
class Meter {
 public:
  Meter(const ServerProcess& server, const SyscallCounter& counter) : server_(server), counter_(counter) {}
  void start() {
    server0_ = server_.usage();
    client0_ = own_usage(counter_);
    t0_ = Clock::now();
  }
  void stop(Result& r) {
    r.secs = std::chrono::duration<double>(Clock::now() - t0_).count();
    r.client = own_usage(counter_) - client0_;
    r.server = server_.usage() - server0_;
  }

 private:
  const ServerProcess& server_;
  const SyscallCounter& counter_;
  Usage server0_, client0_;
  Clock::time_point t0_;
};

Result run_one(int wl, const ServerProcess& server, const SyscallCounter& counter, const Params& p) {
  Meter meter(server, counter);
  Result r;
  switch (wl) {
    case 0: {
      const Connection c = open_connection(server.endpoint, 1);
      Requester q(c.sessions[0], small, 1);
      for (int i = 0; i < p.pp_warm; ++i) (void)q.round_trip();
      std::vector<double> latencies(static_cast<std::size_t>(p.pp_n));
      meter.start();
      for (auto& l : latencies) l = q.round_trip();
      meter.stop(r);
      close_connection(c);
      r.units = p.pp_n;
      r.value = r.units / r.secs;
      percentiles(std::move(latencies), r);
      break;
    }
    case 1: {
      const Connection c = open_connection(server.endpoint, 1);
      Requester q(c.sessions[0], small, p.server_batch > 0 ? static_cast<std::uint32_t>(p.server_batch) : p.pipe_depth);
      q.pipeline(p.pipe_n / 20, p.pipe_depth);
      meter.start();
      q.pipeline(p.pipe_n, p.pipe_depth);
      meter.stop(r);
      close_connection(c);
      r.units = p.pipe_n;
      r.value = r.units / r.secs;
      break;
    }
    case 2:
    case 3: {
      const std::uint32_t depth = wl == 2 ? 8 : 16;
      const Connection c = open_connection(server.endpoint, 1);
      Requester q(c.sessions[0], big, p.server_batch > 0 ? static_cast<std::uint32_t>(p.server_batch) : depth);
      q.pipeline(p.bulk_warm, depth);
      meter.start();
      q.pipeline(p.bulk_n, depth);
      meter.stop(r);
      close_connection(c);
      r.units = p.bulk_n;
      r.value = r.units * static_cast<double>(big) / 1e6 / r.secs;
      break;
    }
    case 4: {
      const Connection c = open_connection(server.endpoint, p.sessions);
      std::vector<std::vector<double>> latencies(static_cast<std::size_t>(p.sessions));
      std::barrier warmed(p.sessions + 1), done(p.sessions + 1);
      std::vector<std::thread> threads;
      for (int i = 0; i < p.sessions; ++i) {
        threads.emplace_back([&, i] {
          Requester q(c.sessions[static_cast<std::size_t>(i)], small, 1);
          for (int k = 0; k < p.session_warm; ++k) (void)q.round_trip();
          auto& mine = latencies[static_cast<std::size_t>(i)];
          mine.resize(static_cast<std::size_t>(p.session_n));
          warmed.arrive_and_wait();  // the measuring thread starts the clock, then releases all
          warmed.arrive_and_wait();
          for (auto& l : mine) l = q.round_trip();
          done.arrive_and_wait();
        });
      }
      warmed.arrive_and_wait();
      meter.start();
      warmed.arrive_and_wait();
      done.arrive_and_wait();
      meter.stop(r);
      for (auto& t : threads) t.join();
      close_connection(c);
      std::vector<double> all;
      for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
      r.units = static_cast<double>(all.size());
      r.value = r.units / r.secs;
      percentiles(std::move(all), r);
      break;
    }
    default:
      die("no workload " + std::to_string(wl));
  }
  return r;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = NAN;
  in >> one;
  return one;
}

// Of the values that are numbers; NaN when none is.
double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return NAN;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fmt(double v) {
  char b[64];
  if (std::isnan(v)) return "-";
  if (v >= 100)
    std::snprintf(b, sizeof b, "%.0f", v);
  else if (v >= 10)
    std::snprintf(b, sizeof b, "%.1f", v);
  else
    std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

std::string cpus_text(const std::vector<int>& cpus) {
  if (cpus.empty()) return "all";
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s.push_back(',');
    s.append(std::to_string(c));
  }
  return s;
}

int client_main(const std::map<std::string, std::string>& a) {
  Params p;
  auto get = [&](const char* k, int& v) {
    if (a.count(k)) v = std::stoi(a.at(k));
  };
  get("runs", p.runs);
  get("pp", p.pp_n);
  get("pipe", p.pipe_n);
  get("bulk", p.bulk_n);
  get("sessions", p.sessions);
  get("sessionrt", p.session_n);
  get("sbatch", p.server_batch);
  const std::string certs = a.count("certs") ? a.at("certs") : "certs";
  const std::string pin = a.count("pin") ? a.at("pin") : "none";
  std::vector<int> server_cpus, client_cpus;
  if (pin == "F") {
    server_cpus = client_cpus = {0, 1};
  } else if (pin == "S") {
    server_cpus = {0};
    client_cpus = {1};
  } else if (pin != "none") {
    die("--pin is F, S or none");
  }
  if (a.count("server-cpus")) server_cpus = parse_cpus(a.at("server-cpus"));
  if (a.count("client-cpus")) client_cpus = parse_cpus(a.at("client-cpus"));
  std::vector<int> workloads;
  for (int w : parse_cpus(a.count("wl") ? a.at("wl") : "0,1,2,3,4")) {
    if (w < 0 || w >= workload_count) die("no workload " + std::to_string(w));
    workloads.push_back(w);
  }
  const std::string tag = a.count("tag") ? a.at("tag") : "-";

  // Counting sends every system call down the kernel's slower traced path (a few per cent of the
  // CPU of a round trip): --syscalls 0 leaves it off.
  const bool count_syscalls = !a.count("syscalls") || a.at("syscalls") != "0";
  const ServerProcess server = spawn_server(certs, server_cpus, count_syscalls);
  pin_process(client_cpus);
  // Opened after the fork, which it would otherwise follow, and before the library starts a
  // thread, so that the count covers them all.
  const SyscallCounter counter(count_syscalls);
  if (count_syscalls && !counter.available())
    std::fprintf(stderr, "capi_bench: no system call counts (mount tracefs on /sys/kernel/tracing, run as root)\n");

  const auto certificate = read_file(certs + "/certificate.der");
  lorq_client_security_config_params security{};
  security.transport_kind = LORQ_TRANSPORT_QUIC;
  security.server_name = "localhost";
  security.server_name_len = 9;
  security.trusted_certificate_der = certificate.data();
  security.trusted_certificate_der_len = certificate.size();
  check("client security", lorq_transport_client_security_config_create(security, &client_security));

  std::printf("# capi_bench: server on CPUs %s, client on CPUs %s, server endpoint %s\n",
              cpus_text(server_cpus).c_str(), cpus_text(client_cpus).c_str(), server.endpoint.c_str());
  std::fflush(stdout);
  struct Row {
    int wl;
    std::vector<Result> rs;
    std::vector<double> loads;
  };
  std::vector<Row> rows;
  for (int wl : workloads) {
    Row row{wl, {}, {}};
    for (int run = 0; run < p.runs; ++run) {
      const double load = load_average();
      const Result r = run_one(wl, server, counter, p);
      const double c_cpu = r.client.cpu_s / r.units * 1e6, s_cpu = r.server.cpu_s / r.units * 1e6;
      std::printf(
          "RUN side=capi tag=%s pin=%s wl=\"%s\" run=%d value=%.1f %s secs=%.3f p50_us=%.1f p99_us=%.1f "
          "cpu_client_s=%.3f cpu_server_s=%.3f cpu_us_per_msg=%.2f (%.2f+%.2f) csw_per_msg=%.2f (%.2f+%.2f) "
          "sys_per_msg=%.2f (%.2f+%.2f) load=%.2f\n",
          tag.c_str(), pin.c_str(), workload_names[wl], run + 1, r.value, workload_units[wl], r.secs, r.p50, r.p99,
          r.client.cpu_s, r.server.cpu_s, c_cpu + s_cpu, c_cpu, s_cpu,
          (r.client.switches + r.server.switches) / r.units, r.client.switches / r.units,
          r.server.switches / r.units, (r.client.syscalls + r.server.syscalls) / r.units,
          r.client.syscalls / r.units, r.server.syscalls / r.units, load);
      std::fflush(stdout);
      row.rs.push_back(r);
      row.loads.push_back(load);
    }
    rows.push_back(std::move(row));
  }

  std::printf(
      "\n| Workload | Pin | Median | Min-max | p50 us | p99 us | CPU us/msg client+server | switches/msg | "
      "syscalls/msg | load |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& row : rows) {
    std::vector<double> v, p50, p99, cc, cs, sw, sc, load;
    for (const auto& r : row.rs) {
      v.push_back(r.value);
      p50.push_back(r.p50);
      p99.push_back(r.p99);
      cc.push_back(r.client.cpu_s / r.units * 1e6);
      cs.push_back(r.server.cpu_s / r.units * 1e6);
      sw.push_back((r.client.switches + r.server.switches) / r.units);
      sc.push_back((r.client.syscalls + r.server.syscalls) / r.units);
    }
    const double mc = median(cc), ms = median(cs);
    std::printf("| %s | %s | %s %s | %s-%s | %s | %s | %s (%s+%s) | %s | %s | %s-%s |\n", workload_names[row.wl],
                pin.c_str(), fmt(median(v)).c_str(), workload_units[row.wl],
                fmt(*std::min_element(v.begin(), v.end())).c_str(),
                fmt(*std::max_element(v.begin(), v.end())).c_str(), fmt(median(p50)).c_str(),
                fmt(median(p99)).c_str(), fmt(mc + ms).c_str(), fmt(mc).c_str(), fmt(ms).c_str(),
                fmt(median(sw)).c_str(), fmt(median(sc)).c_str(),
                fmt(*std::min_element(row.loads.begin(), row.loads.end())).c_str(),
                fmt(*std::max_element(row.loads.begin(), row.loads.end())).c_str());
  }
  std::fflush(stdout);
  ::close(server.to_server);
  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);
  (void)lorq_transport_runtime_shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool server = argc > 1 && std::string(argv[1]) == "server";
  std::map<std::string, std::string> a;
  for (int i = server ? 2 : 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0) die("usage: capi_bench [server] [--key value]...");
    a[key.substr(2)] = argv[i + 1];
  }
  if (server) {
    if (!a.count("certs") || !a.count("in") || !a.count("out")) die("server needs --certs, --in and --out");
    return server_main(a.at("certs"), std::stoi(a.at("out")), std::stoi(a.at("in")),
                       !a.count("syscalls") || a.at("syscalls") != "0");
  }
  return client_main(a);
}
