// Two QUIC endpoints joined through packet writers that drop, duplicate, reorder and delay
// datagrams by a seeded schedule, so the engine can be driven over a bad link on loopback.
// Each endpoint also runs on a clock of its own, far from the system clock's value, so a timer
// that mixed the two would be off by hours.
#pragma once

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "lorq-transport-quic/packet_writer.h"
#include "lorq-transport-quic/quic_link.h"
#include "quic/quic_support.h"

namespace lorq::test {

// What one direction of the link does to the datagrams sent into it.
struct LinkFaults {
  double drop = 0;       // each datagram is lost with this probability
  double duplicate = 0;  // each datagram that goes through is sent twice with this probability
  double reorder = 0;    // each datagram is held back behind later ones with this probability
  std::chrono::milliseconds delay{0};  // every datagram arrives this much later
  // Delayed datagrams due within this much of the first due arrive together with it, as the
  // packets of a burst do behind a slow hop.
  std::chrono::microseconds together{0};
  std::uint64_t seed = 1;
};

// The state of one direction, shared by its writer and the test.
struct LinkControl {
  LinkFaults faults;
  // While set, every datagram is lost (a link that went dead).
  std::atomic<bool> cut{false};
  std::atomic<std::uint64_t> seen{0}, dropped{0}, duplicated{0}, held{0};
  // The batches handed to the link, each of one or more datagrams of one flush.
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::size_t> largest{0};  // the largest datagram sent into the link
};

class LossyWriter final : public quic::PacketWriter {
 public:
  LossyWriter(std::unique_ptr<quic::PacketWriter> inner, asio::any_io_executor strand,
              std::shared_ptr<LinkControl> control)
      : state_(std::make_shared<State>(std::move(inner), std::move(strand), std::move(control))) {}
  ~LossyWriter() override { state_->timer.cancel(); }

  quic::WriteResult write(const quic::DatagramBatch& batch) override {
    State& s = *state_;
    s.control->batches.fetch_add(1);
    const std::size_t segment = std::min(batch.segment, batch.length);
    for (std::size_t off = 0; off < batch.length; off += segment) {
      const std::size_t size = std::min(segment, batch.length - off);
      s.control->seen.fetch_add(1);
      if (size > s.control->largest.load()) s.control->largest.store(size);
      if (s.control->cut.load() || s.chance(s.control->faults.drop)) {
        s.control->dropped.fetch_add(1);
        continue;
      }
      const int copies = s.chance(s.control->faults.duplicate) ? 2 : 1;
      if (copies == 2) s.control->duplicated.fetch_add(1);
      auto hold = s.control->faults.delay;
      if (s.chance(s.control->faults.reorder)) {
        hold += std::chrono::milliseconds(1 + s.random() % 8);
        s.control->held.fetch_add(1);
      }
      for (int i = 0; i < copies; ++i) {
        if (hold.count() == 0) {
          send_now(s, batch.data + off, size, batch.to, batch.to_length);
        } else {
          Datagram d;
          d.bytes.assign(batch.data + off, batch.data + off + size);
          if (batch.to) {
            std::memcpy(&d.to, batch.to, batch.to_length);
            d.to_length = batch.to_length;
          }
          s.queue.emplace(std::make_pair(std::chrono::steady_clock::now() + hold, s.next_id++), std::move(d));
        }
      }
    }
    arm(state_);
    return quic::WriteResult{quic::WriteStatus::Sent, batch.length, 0};
  }

 private:
  struct Datagram {
    ByteVector bytes;
    sockaddr_storage to{};
    socklen_t to_length = 0;
  };
  using Due = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  struct State {
    State(std::unique_ptr<quic::PacketWriter> w, asio::any_io_executor strand, std::shared_ptr<LinkControl> c)
        : inner(std::move(w)), timer(strand), control(std::move(c)), rng(control->faults.seed) {}
    std::uint64_t random() { return rng(); }
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    std::unique_ptr<quic::PacketWriter> inner;
    asio::steady_timer timer;
    std::shared_ptr<LinkControl> control;
    std::mt19937_64 rng;
    std::map<Due, Datagram> queue;
    std::uint64_t next_id = 0;
    std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();
  };

  // A datagram the socket cannot take now is lost, as on a congested link.
  static void send_now(State& s, const std::uint8_t* data, std::size_t size, const sockaddr* to, socklen_t to_length) {
    (void)s.inner->write(quic::DatagramBatch{data, size, size, to, to_length});
  }

  static void arm(const std::shared_ptr<State>& state) {
    if (state->queue.empty()) return;
    const auto due = state->queue.begin()->first.first;
    if (due >= state->armed) return;
    state->armed = due;
    state->timer.expires_at(due);
    state->timer.async_wait([weak = std::weak_ptr<State>(state)](std::error_code ec) {
      auto s = weak.lock();
      if (!s || ec) return;
      s->armed = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now() + s->control->faults.together;
      while (!s->queue.empty() && s->queue.begin()->first.first <= now) {
        Datagram& d = s->queue.begin()->second;
        send_now(*s, d.bytes.data(), d.bytes.size(), d.to_length ? reinterpret_cast<const sockaddr*>(&d.to) : nullptr,
                 d.to_length);
        s->queue.erase(s->queue.begin());
      }
      arm(s);
    });
  }

  std::shared_ptr<State> state_;
};

// A clock that reads the system clock shifted by `offset`.
class ShiftedClock final : public quic::Clock {
 public:
  explicit ShiftedClock(std::chrono::nanoseconds offset) : offset_(static_cast<std::uint64_t>(offset.count())) {}
  std::uint64_t now_ns() const override { return quic::SteadyClock().now_ns() + offset_; }

 private:
  std::uint64_t offset_;
};

inline quic::EndpointOptions lossy_options(std::shared_ptr<LinkControl> control, std::chrono::hours shift,
                                           std::chrono::milliseconds idle_timeout,
                                           std::size_t max_udp_payload_size = quic::max_udp_payload) {
  quic::EndpointOptions options;
  options.idle_timeout = idle_timeout;
  options.max_udp_payload_size = max_udp_payload_size;
  options.clock = std::make_shared<ShiftedClock>(shift);
  options.make_writer = [control](int fd, asio::any_io_executor strand) -> std::unique_ptr<quic::PacketWriter> {
    return std::make_unique<LossyWriter>(quic::make_socket_writer(fd), std::move(strand), control);
  };
  return options;
}

// A client and a server Link on 127.0.0.1 joined through a lossy link. `to_server` governs what
// the client sends, `to_client` what the server sends. The client's endpoint announces
// `client_max_udp_payload` as the largest datagram it takes.
struct LossyPair {
  std::shared_ptr<LinkControl> to_server = std::make_shared<LinkControl>();
  std::shared_ptr<LinkControl> to_client = std::make_shared<LinkControl>();
  quic::LinkListener listener;
  quic::Link client;
  quic::Link server;

  void cut() {
    to_server->cut = true;
    to_client->cut = true;
  }
};

inline asio::awaitable<std::unique_ptr<LossyPair>> lossy_pair(LinkFaults to_server, LinkFaults to_client,
                                                              std::chrono::milliseconds idle_timeout =
                                                                  quic::default_idle_timeout,
                                                              std::chrono::milliseconds limit = 20s,
                                                              std::size_t client_max_udp_payload =
                                                                  quic::max_udp_payload) {
  auto executor = co_await asio::this_coro::executor;
  auto pair = std::make_unique<LossyPair>();
  pair->to_server->faults = to_server;
  pair->to_client->faults = to_client;
  const TestCertificate& cert = server_certificate();
  const std::vector<ByteVector> certificates(1, cert.certificate_der);
  auto server_crypto = quic::make_server_crypto(certificates, cert.private_key_pkcs8_der);
  auto client_crypto = quic::make_client_crypto("localhost", certificates);
  if (!server_crypto || !client_crypto) {
    ADD_FAILURE() << "crypto";
    co_return nullptr;
  }
  auto listener = quic::LinkListener::bind(executor, *server_crypto, loopback(),
                                           lossy_options(pair->to_client, std::chrono::hours(2), idle_timeout));
  if (!listener) {
    ADD_FAILURE() << listener.error().message;
    co_return nullptr;
  }
  pair->listener = std::move(*listener);
  const auto port = pair->listener.local_addr()->port;
  auto [order, client_error, client, server_error, server] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         within(quic::Link::connect(*client_crypto, any_v4(), loopback(port),
                                                    lossy_options(pair->to_server, std::chrono::hours(1), idle_timeout,
                                                                  client_max_udp_payload)),
                                limit),
                         asio::experimental::deferred),
          asio::co_spawn(executor, within(pair->listener.accept(), limit), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (client_error) std::rethrow_exception(client_error);
  if (server_error) std::rethrow_exception(server_error);
  if (!client) ADD_FAILURE() << "connect: " << client.error().message;
  if (!server) ADD_FAILURE() << "accept: " << server.error().message;
  if (!client || !server) co_return nullptr;
  pair->client = std::move(*client);
  pair->server = std::move(*server);
  co_return pair;
}

}  // namespace lorq::test
