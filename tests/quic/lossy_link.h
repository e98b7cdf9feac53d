// Two QUIC endpoints joined through a simulated link on virtual time, in the manner of ngtcp2's
// examples/sim.h: each direction has a one-way delay and a rate, and drops, duplicates and
// reorders datagrams by a seeded schedule. The endpoints keep their UDP sockets on 127.0.0.1 for
// their addresses, but nothing goes through them: each endpoint's packet writer hands its
// datagrams to the link, and the link hands them to the other endpoint's inlet when they arrive.
// Each endpoint also runs on a clock of its own, an hour from the other's, so a timer that mixed
// two clocks would be off by an hour.
#pragma once

#include <sys/socket.h>

#include <asio/ip/udp.hpp>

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
#include "quic/virtual_time.h"

namespace lorq::test {

// What one direction of the link does to the datagrams sent into it.
struct LinkFaults {
  double drop = 0;       // each datagram is lost with this probability
  double duplicate = 0;  // each datagram that goes through is sent twice with this probability
  double reorder = 0;    // each datagram is held back behind later ones with this probability
  // Every datagram arrives this much after it has left; a little, as on loopback, unless set.
  std::chrono::microseconds delay{20};
  // Datagrams leave one after another at this many bytes a second (10 Gbit/s); 0 for no limit.
  std::uint64_t rate = 1'250'000'000;
  // Datagrams due within this much of the first due arrive together with it, as the packets of
  // a burst do behind a slow hop: the receiver takes them in one read. A little, unless set, as
  // a receiver on loopback finds a few datagrams waiting whenever it reads.
  std::chrono::microseconds together{20};
  std::uint64_t seed = 1;
};

// One direction of the link: its schedule, its counts, and the datagrams on the way.
struct LinkControl {
  LinkFaults faults;
  // While set, every datagram is lost (a link that went dead).
  std::atomic<bool> cut{false};
  std::atomic<std::uint64_t> seen{0}, dropped{0}, duplicated{0}, held{0};
  // The batches handed to the link, each of one or more datagrams of one flush.
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::size_t> largest{0};  // the largest datagram sent into the link

  struct Datagram {
    ByteVector bytes;
    SocketAddress from, to;
  };
  // On the way, by arrival time and then by the order they were sent.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Datagram> on_the_way;
  std::uint64_t next_id = 0;
  std::uint64_t busy_until = 0;  // when the last datagram sent has left
  std::uint64_t armed = UINT64_MAX;
  std::mt19937_64 rng{1};

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
};

// The endpoints on the simulated network, by port (all on 127.0.0.1).
struct SimNetwork : std::enable_shared_from_this<SimNetwork> {
  explicit SimNetwork(Sim& s) : sim(s) {}

  Sim& sim;
  std::map<std::uint16_t, std::shared_ptr<quic::DatagramInlet>> inlets;

  // Sends one datagram into `link` at the present virtual time.
  void send(const std::shared_ptr<LinkControl>& link, LinkControl::Datagram datagram) {
    LinkControl& l = *link;
    const std::uint64_t now = sim.time->now();
    const std::size_t size = datagram.bytes.size();
    l.seen.fetch_add(1);
    if (size > l.largest.load()) l.largest.store(size);
    if (l.cut.load() || l.chance(l.faults.drop)) {
      l.dropped.fetch_add(1);
      return;
    }
    const int copies = l.chance(l.faults.duplicate) ? 2 : 1;
    if (copies == 2) l.duplicated.fetch_add(1);
    std::uint64_t hold = static_cast<std::uint64_t>(std::chrono::nanoseconds(l.faults.delay).count());
    if (l.chance(l.faults.reorder)) {
      hold += static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::milliseconds(1 + l.rng() % 8)).count());
      l.held.fetch_add(1);
    }
    for (int i = 0; i < copies; ++i) {
      std::uint64_t left = now;
      if (l.faults.rate > 0) {
        left = std::max(now, l.busy_until) + size * 1'000'000'000ull / l.faults.rate;
        l.busy_until = left;
      }
      l.on_the_way.emplace(std::make_pair(left + hold, l.next_id++), i + 1 < copies ? datagram : std::move(datagram));
    }
    arm(link);
  }

 private:
  // Makes the event of the next arrival, unless an earlier one is made already.
  void arm(const std::shared_ptr<LinkControl>& link) {
    if (link->on_the_way.empty()) return;
    const std::uint64_t due = link->on_the_way.begin()->first.first;
    if (due >= link->armed) return;
    link->armed = due;
    sim.time->at(due, [self = shared_from_this(), link, due] {
      if (link->armed != due) return;
      link->armed = UINT64_MAX;
      self->arrive(link);
      self->arm(link);
    });
  }

  void arrive(const std::shared_ptr<LinkControl>& link) {
    const std::uint64_t until =
        sim.time->now() + static_cast<std::uint64_t>(std::chrono::nanoseconds(link->faults.together).count());
    // One read of the receiver's socket per sender.
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::pair<SocketAddress, std::vector<ByteVector>>> reads;
    while (!link->on_the_way.empty() && link->on_the_way.begin()->first.first <= until) {
      auto node = link->on_the_way.extract(link->on_the_way.begin());
      LinkControl::Datagram& d = node.mapped();
      auto& read = reads[{d.to.port, d.from.port}];
      read.first = d.from;
      read.second.push_back(std::move(d.bytes));
    }
    for (auto& [ports, read] : reads)
      if (auto it = inlets.find(ports.first); it != inlets.end()) it->second->deliver(std::move(read.second), read.first);
  }
};

inline SocketAddress address_of(const sockaddr_storage& storage, socklen_t length) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return SocketAddress{endpoint.address(), endpoint.port()};
}

// The writer of one endpoint: every datagram goes into `link`, none through the socket.
class SimWriter final : public quic::PacketWriter {
 public:
  SimWriter(int fd, std::shared_ptr<SimNetwork> network, std::shared_ptr<LinkControl> link)
      : network_(std::move(network)), link_(std::move(link)) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) local_ = address_of(storage, length);
    length = sizeof storage;
    // A client's socket is connected to its server.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) peer_ = address_of(storage, length);
  }

  quic::WriteResult write(const quic::DatagramBatch& batch) override {
    link_->batches.fetch_add(1);
    SocketAddress to = peer_;
    if (batch.to) {
      sockaddr_storage storage{};
      std::memcpy(&storage, batch.to, batch.to_length);
      to = address_of(storage, batch.to_length);
    }
    const std::size_t segment = std::min(batch.segment, batch.length);
    for (std::size_t off = 0; off < batch.length; off += segment) {
      const std::size_t size = std::min(segment, batch.length - off);
      network_->send(link_, LinkControl::Datagram{ByteVector(batch.data + off, batch.data + off + size), local_, to});
    }
    return quic::WriteResult{quic::WriteStatus::Sent, batch.length, 0};
  }

 private:
  std::shared_ptr<SimNetwork> network_;
  std::shared_ptr<LinkControl> link_;
  SocketAddress local_, peer_;
};

// The options of an endpoint on the simulated network: its clock `shift` ahead of virtual time,
// its datagrams into `link`.
inline quic::EndpointOptions lossy_options(const std::shared_ptr<SimNetwork>& network, std::shared_ptr<LinkControl> link,
                                           std::chrono::hours shift, std::chrono::milliseconds idle_timeout,
                                           std::size_t max_udp_payload_size = quic::max_udp_payload) {
  quic::EndpointOptions options;
  options.idle_timeout = idle_timeout;
  options.max_udp_payload_size = max_udp_payload_size;
  options.clock = std::make_shared<VirtualClock>(network->sim.time, shift);
  options.timers = std::make_shared<VirtualTimerSource>(network->sim.time, shift);
  options.make_writer = [network, link](int fd, asio::any_io_executor) -> std::unique_ptr<quic::PacketWriter> {
    return std::make_unique<SimWriter>(fd, network, link);
  };
  options.on_bound = [network](const SocketAddress& local, std::shared_ptr<quic::DatagramInlet> inlet) {
    network->inlets[local.port] = std::move(inlet);
  };
  return options;
}

// A client and a server Link on 127.0.0.1 joined through a simulated link. `to_server` governs
// what the client sends, `to_client` what the server sends. The client's endpoint announces
// `client_max_udp_payload` as the largest datagram it takes.
struct LossyPair {
  std::shared_ptr<LinkControl> to_server = std::make_shared<LinkControl>();
  std::shared_ptr<LinkControl> to_client = std::make_shared<LinkControl>();
  std::shared_ptr<SimNetwork> network;
  quic::LinkListener listener;
  quic::Link client;
  quic::Link server;

  Sim& sim() { return network->sim; }
  void cut() {
    to_server->cut = true;
    to_client->cut = true;
  }
};

inline asio::awaitable<std::unique_ptr<LossyPair>> lossy_pair(Sim& sim, LinkFaults to_server, LinkFaults to_client,
                                                              std::chrono::milliseconds idle_timeout =
                                                                  quic::default_idle_timeout,
                                                              std::chrono::milliseconds limit = 20s,
                                                              std::size_t client_max_udp_payload =
                                                                  quic::max_udp_payload) {
  auto executor = co_await asio::this_coro::executor;
  auto pair = std::make_unique<LossyPair>();
  pair->network = std::make_shared<SimNetwork>(sim);
  pair->to_server->faults = to_server;
  pair->to_server->rng.seed(to_server.seed);
  pair->to_client->faults = to_client;
  pair->to_client->rng.seed(to_client.seed);
  const TestCertificate& cert = server_certificate();
  const std::vector<ByteVector> certificates(1, cert.certificate_der);
  auto server_crypto = quic::make_server_crypto(certificates, cert.private_key_pkcs8_der);
  auto client_crypto = quic::make_client_crypto("localhost", certificates);
  if (!server_crypto || !client_crypto) {
    ADD_FAILURE() << "crypto";
    co_return nullptr;
  }
  const auto& network = pair->network;
  auto listener = quic::LinkListener::bind(
      executor, *server_crypto, loopback(), lossy_options(network, pair->to_client, std::chrono::hours(2), idle_timeout));
  if (!listener) {
    ADD_FAILURE() << listener.error().message;
    co_return nullptr;
  }
  pair->listener = std::move(*listener);
  const auto port = pair->listener.local_addr()->port;
  auto [order, client_error, client, server_error, server] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         sim.within(quic::Link::connect(*client_crypto, any_v4(), loopback(port),
                                                        lossy_options(network, pair->to_server, std::chrono::hours(1),
                                                                      idle_timeout, client_max_udp_payload)),
                                    limit),
                         asio::experimental::deferred),
          asio::co_spawn(executor, sim.within(pair->listener.accept(), limit), asio::experimental::deferred))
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
