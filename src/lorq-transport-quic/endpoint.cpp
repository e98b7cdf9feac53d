// A QUIC endpoint: one UDP socket, the connections on it and, on a server, the map from
// connection IDs to connections and the queue of handshakes that wait for accept().
#include <netinet/in.h>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <cerrno>
#include <memory>
#include <system_error>

#include "lorq-transport-quic/conn_core.h"
#include "lorq-transport-quic/endpoint_core.h"
#include "lorq-transport-quic/quic.h"

namespace lorq::quic::detail {

// Runs one UDP socket and the QUIC connections that share it. Datagrams arrive from the socket
// through on_readable() or from an Inlet through on_delivered(). Both hand them to on_datagram(),
// which finds or creates a connection and marks it dirty; process_dirty() then runs each dirty
// connection's after_events(). Outgoing batches go through send(), which parks what the socket
// won't take until wait_writable() fires. State is unlocked and relies on running on the strand.
// open() must succeed before start(), and the object must be owned by a shared_ptr. Once closed_
// is set, reads and sends stop.
EndpointCore::EndpointCore(asio::any_io_executor executor, bool is_server, const EndpointOptions& options)
    : strand_(sync::new_strand(executor)),
      socket_(strand_, recv_batch),
      is_server_(is_server),
      idle_timeout_(static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS),
      max_udp_payload_size_(std::clamp<std::size_t>(options.max_udp_payload_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE, max_udp_payload)),
      clock_(options.clock ? options.clock : steady_clock()),
      timers_(options.timers ? options.timers : std::make_shared<SteadyTimerSource>(clock_)),
      make_writer_(options.make_writer),
      on_bound_(options.on_bound),
      tx_buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(tx_buffer_size)),
      rx_buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(recv_batch * recv_slot_size)) {}

// Feeds datagrams into the endpoint without the socket. The weak pointer means that holding an
// inlet doesn't keep the endpoint alive, and a delivery that finds it gone is dropped.
class EndpointCore::Inlet final : public DatagramInlet {
 public:
  explicit Inlet(const std::shared_ptr<EndpointCore>& endpoint) : endpoint_(endpoint), strand_(endpoint->strand_) {}

  void deliver(std::vector<ByteVector> datagrams, const SocketAddress& from) override {
    // The address is converted before posting because `from` is a reference that may not outlive
    // this call.
    asio::post(strand_, [endpoint = endpoint_, datagrams = std::move(datagrams),
                         from = to_sockaddr(to_endpoint(from))]() mutable {
      if (auto core = endpoint.lock()) core->on_delivered(datagrams, from);
    });
  }

 private:
  std::weak_ptr<EndpointCore> endpoint_;
  // A copy, so deliver() can post without first locking the weak pointer.
  Strand strand_;
};

// ---------------------------------------------------------------------------------------------
// EndpointCore

Expected<void, IoError> EndpointCore::open(const SocketAddress& bind_address, const SocketAddress* connect_to) {
  // Each step runs only if the ones before it left `ec` clear, so the first failure is the one
  // reported.
  std::error_code ec;
  const auto local = to_endpoint(bind_address);
  socket_.open(local.protocol(), ec);
  if (!ec) socket_.bind(local, ec);
  if (!ec && connect_to) socket_.connect(to_endpoint(*connect_to), ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return unexpected(io_error(ec.message()));
  // Lets send() leave out the destination, which a connected socket already has.
  connected_ = connect_to != nullptr;
  const int fd = socket_.native_handle();
  fd_ = fd;
  // Larger socket buffers absorb bursts; the kernel caps them at its own maximum.
  const int buffer_size = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  // Path MTU discovery probes need the don't-fragment bit.
  if (local.protocol() == asio::ip::udp::v4()) {
    const int pmtud = IP_PMTUDISC_DO;
    (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof pmtud);
  } else {
    const int pmtud = IPV6_PMTUDISC_DO;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtud, sizeof pmtud);
  }
  // Read back from the socket because a bind to port 0 leaves the choice of port to the kernel.
  const auto bound = socket_.local_endpoint(ec);
  if (ec) return unexpected(io_error(ec.message()));
  local_ = to_sockaddr(bound);
  // Slot i starts at i * recv_slot_size and keeps that place for the endpoint's life, so
  // receive_batch() can reuse these entries unchanged.
  for (std::size_t i = 0; i < recv_batch; ++i) {
    rx_iov_[i] = iovec{rx_buffer_.get() + i * recv_slot_size, recv_slot_size};
  }
  writer_ = make_writer_ ? make_writer_(fd, strand_) : make_socket_writer(fd);
  // Runs last, when the local address and the writer are in place, because the callback may put
  // the inlet to use at once.
  if (on_bound_) {
    auto address = local_addr();
    if (!address) return unexpected(std::move(address).error());
    on_bound_(*address, std::make_shared<Inlet>(shared_from_this()));
  }
  return {};
}

void EndpointCore::on_delivered(std::vector<ByteVector>& datagrams, const SockAddr& from) {
  if (closed_) return;
  // While processing_ is set, mark_dirty() just queues, so a connection that gets several of these
  // datagrams has after_events() run once for the lot.
  processing_ = true;
  const ngtcp2_tstamp ts = clock_->now_ns();
  for (ByteVector& datagram : datagrams) on_datagram(datagram.data(), datagram.size(), from, ts);
  processing_ = false;
  process_dirty();
}

void EndpointCore::start() {
  auto& context = asio::query(strand_, asio::execution::context);
  asio::use_service<EndpointRegistry>(context).add(shared_from_this());
  // Posted because start() may be called off the strand, while the wait and the state it touches
  // belong on it.
  asio::post(strand_, [self = shared_from_this()] { self->wait_readable(); });
}

// ---------------------------------------------------------------------------------------------
// EndpointRegistry

void EndpointRegistry::add(const std::shared_ptr<EndpointCore>& endpoint) {
  std::lock_guard lock(mutex_);
  // Pruning on each add keeps the list from growing with endpoints that are long gone.
  std::erase_if(endpoints_, [](const auto& weak) { return weak.expired(); });
  endpoints_.push_back(endpoint);
}

// Returns strong pointers, so the caller can use the endpoints after the mutex is released without
// their vanishing.
std::vector<std::shared_ptr<EndpointCore>> EndpointRegistry::live() {
  std::vector<std::shared_ptr<EndpointCore>> out;
  std::lock_guard lock(mutex_);
  for (const auto& weak : endpoints_)
    if (auto endpoint = weak.lock()) out.push_back(std::move(endpoint));
  return out;
}

Expected<SocketAddress, IoError> EndpointCore::local_addr() const {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &local_.storage, local_.length);
  endpoint.resize(local_.length);
  return SocketAddress{endpoint.address(), endpoint.port()};
}

EndpointCore::~EndpointCore() {
  // Nothing is owed by an endpoint that is gone.
  for (auto& done : delivered_waiters_) done();
}

void EndpointCore::wait_readable() {
  if (closed_) return;
  socket_.wait_readable(shared_from_this());
}

int EndpointCore::receive_batch() {
  for (std::size_t i = 0; i < recv_batch; ++i) {
    msghdr& h = rx_msgs_[i].msg_hdr;
    // Rebuilt before each call because recvmmsg overwrites the name length and the flags with its
    // results.
    h = msghdr{};
    h.msg_name = &rx_from_[i].storage;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &rx_iov_[i];
    h.msg_iovlen = 1;
    rx_msgs_[i].msg_len = 0;
  }
  for (;;) {
    const int n = recvmmsg(fd_, rx_msgs_.data(), recv_batch, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    // A signal only interrupts the call, so it is retried; other errors go back negated, for
    // example -EAGAIN when the socket is empty.
    if (errno != EINTR) return -errno;
  }
}

void EndpointCore::on_readable(std::error_code ec, std::size_t count) {
  if (closed_) return;
  processing_ = true;
  bool more = true;
  // A UDP socket reports an earlier ICMP port-unreachable this way. The socket still works, so the
  // connections are woken to look at take_refused() and reading goes on.
  if (ec == std::errc::connection_refused) {
    refused_ = true;
    for (auto& conn : conns_) mark_dirty(conn);
    count = 0;
  } else if (ec) {
    // Connections that already have events get to handle them before fail() ends them all.
    processing_ = false;
    process_dirty();
    fail(ec.message());
    return;
  } else {
    more = count == recv_batch;
  }
  // The first batch came with the wait; a full one may have more behind it.
  for (int round = 0; round < 16; ++round) {
    if (round > 0 || count == 0) {
      if (!more) break;
      const int n = receive_batch();
      if (n < 0) {
        if (n == -EAGAIN || n == -EWOULDBLOCK) break;
        if (n == -ECONNREFUSED) {
          refused_ = true;
          for (auto& conn : conns_) mark_dirty(conn);
          // `count` is still 0 and `more` still true here, so the next round reads again.
          continue;
        }
        const std::string text = std::system_category().message(-n);
        processing_ = false;
        process_dirty();
        fail(text);
        return;
      }
      count = static_cast<std::size_t>(n);
      more = count == recv_batch;
    }
    const ngtcp2_tstamp ts = clock_->now_ns();
    for (std::size_t i = 0; i < count; ++i) {
      // The datagram was larger than its slot and its tail is lost, so it is skipped.
      if (rx_msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      rx_from_[i].length = rx_msgs_[i].msg_hdr.msg_namelen;
      on_datagram(rx_buffer_.get() + i * recv_slot_size, rx_msgs_[i].msg_len, rx_from_[i], ts);
    }
    // Makes the next round read afresh rather than handle the same slots twice.
    count = 0;
  }
  processing_ = false;
  process_dirty();
  wait_readable();
}

void EndpointCore::on_datagram(std::uint8_t* data, std::size_t length, const SockAddr& from, ngtcp2_tstamp ts) {
  // A client doesn't look at connection IDs: whatever arrives goes to its first connection.
  if (!is_server_) {
    if (!conns_.empty()) {
      auto conn = conns_.front();
      conn->on_datagram(data, length, from, ts);
      mark_dirty(conn);
    }
    return;
  }
  ngtcp2_version_cid vc;
  // cid_length is needed because a short header carries the ID without its length.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, cid_length) != 0) return;
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    // A copy, since handling the datagram may unmap this ID and drop the map's reference.
    auto conn = it->second;
    conn->on_datagram(data, length, from, ts);
    mark_dirty(conn);
    return;
  }
  if (!accepting_ || closed_ || !server_crypto_ || conns_.size() >= max_server_connections) return;
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, data, length) != 0) return;
  auto conn = std::make_shared<ConnCore>(*this, false);
  if (!conn->start_server(header, from, server_crypto_)) {
    // A failed start may already have mapped IDs, and those entries would keep the dead connection
    // alive.
    for (const CidKey& key : conn->cids()) by_cid_.erase(key);
    return;
  }
  conns_.push_back(conn);
  conn->on_datagram(data, length, from, ts);
  mark_dirty(conn);
}

void EndpointCore::mark_dirty(const std::shared_ptr<ConnCore>& conn) {
  if (conn->dirty_) return;
  conn->dirty_ = true;
  dirty_.push_back(conn);
  // Outside a batch there is no later process_dirty() to rely on, so the queue is worked off now.
  if (!processing_) process_dirty();
}

void EndpointCore::process_dirty() {
  processing_ = true;
  // Loops by index and copies the pointer because after_events() may mark further connections,
  // which appends to dirty_ and can reallocate it. Those are handled in this same pass.
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    auto conn = dirty_[i];
    conn->after_events();
  }
  dirty_.clear();
  processing_ = false;
}

void EndpointCore::forget(ConnCore* conn) {
  std::erase_if(conns_, [conn](const auto& c) { return c.get() == conn; });
  std::erase_if(ready_, [conn](const auto& c) { return c.get() == conn; });
  // The connection just removed may have been the last that owed its peer something.
  check_delivered();
}

void EndpointCore::when_delivered(std::function<void()> done) {
  delivered_waiters_.push_back(std::move(done));
  check_delivered();
}

void EndpointCore::check_delivered() {
  if (delivered_waiters_.empty()) return;
  if (!closed_ && (blocked_ || std::any_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->owes_peer(); })))
    return;
  // The list is taken out first, so a waiter that registers another one doesn't change the vector
  // being walked.
  auto waiters = std::move(delivered_waiters_);
  delivered_waiters_.clear();
  for (auto& done : waiters) done();
}

void EndpointCore::on_handshake_done(const std::shared_ptr<ConnCore>& conn) {
  if (!accepting_ || closed_) {
    conn->close_by_application("QUIC listener closed");
    return;
  }
  ready_.push_back(conn);
  accept_waiters_.step_all();
}

std::shared_ptr<ConnCore> EndpointCore::take_ready() {
  while (!ready_.empty()) {
    auto conn = ready_.front();
    ready_.pop_front();
    // A connection can die between finishing its handshake and being accepted; such entries are
    // discarded.
    if (conn->alive()) return conn;
  }
  return nullptr;
}

void EndpointCore::stop_accepting() {
  if (!accepting_) return;
  accepting_ = false;
  ready_.clear();
  // Loops over a copy because forget() erases from conns_ and may be called while a connection
  // closes.
  auto conns = conns_;
  for (auto& conn : conns)
    if (!conn->accepted()) conn->close_by_application("QUIC listener closed");
  accept_waiters_.step_all();
}

void EndpointCore::shutdown() {
  if (closed_) return;
  accepting_ = false;
  ready_.clear();
  auto conns = conns_;
  // Done before closed_ is set, since send() drops everything afterwards and the peers would not
  // hear of the close.
  for (auto& conn : conns) conn->close_by_application(std::string(endpoint_closed_text));
  closed_ = true;
  conns_.clear();
  by_cid_.clear();
  want_flush_.clear();
  close_socket();
  accept_waiters_.step_all();
  check_delivered();
}

void EndpointCore::fail(const std::string& text) {
  if (closed_) return;
  // Set first, unlike in shutdown(): the socket has failed, so whatever the dying connections try
  // to send is dropped.
  closed_ = true;
  accepting_ = false;
  ready_.clear();
  auto conns = conns_;
  for (auto& conn : conns) conn->die(text);
  conns_.clear();
  by_cid_.clear();
  want_flush_.clear();
  close_socket();
  accept_waiters_.step_all();
  check_delivered();
}

void EndpointCore::close_socket() {
  writer_.reset();  // a writer may hold datagrams or timers for this socket
  std::error_code ec;
  socket_.close(ec);
}

void EndpointCore::want_flush(std::shared_ptr<ConnCore> conn) {
  if (std::find(want_flush_.begin(), want_flush_.end(), conn) == want_flush_.end())
    want_flush_.push_back(std::move(conn));
}

SendOutcome EndpointCore::send(const std::uint8_t* data, std::size_t length, std::size_t segment,
                               const ngtcp2_addr& to) {
  if (closed_ || !writer_) return SendOutcome::Dropped;
  DatagramBatch batch{data, length, segment, nullptr, 0};
  if (!connected_ && to.addr) {
    batch.to = to.addr;
    batch.to_length = to.addrlen;
  }
  const WriteResult result = writer_->write(batch);
  if (result.status == WriteStatus::Sent) return SendOutcome::Sent;
  if (result.status != WriteStatus::WouldBlock) {
    if (result.error == ECONNREFUSED) refused_ = true;
    return SendOutcome::Dropped;  // lost datagrams are QUIC's to recover
  }
  // `sent` counts bytes: if 2400 of 6000 went out, the last 3600 are kept. Another blocked send
  // would replace them, so callers have to test send_blocked() first.
  pending_.assign(data + result.sent, data + length);
  pending_segment_ = segment;
  pending_to_ = SockAddr{};
  if (to.addr) {
    // Copied because the caller's address may be gone by the time the socket is writable.
    std::memcpy(&pending_to_.storage, to.addr, to.addrlen);
    pending_to_.length = to.addrlen;
  }
  blocked_ = true;
  wait_writable();
  return SendOutcome::Blocked;
}

void EndpointCore::wait_writable() {
  socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_) return;
    self->blocked_ = false;
    // Moved out first because send() may assign to pending_ again, which must not be the buffer it
    // is reading from.
    ByteVector pending = std::move(self->pending_);
    self->pending_.clear();
    const ngtcp2_addr to{self->pending_to_.length ? self->pending_to_.get() : nullptr,
                         self->pending_to_.length};
    // If it blocks again, send() has already stored the rest and started a new wait; want_flush_
    // stays as it is for that one.
    if (self->send(pending.data(), pending.size(), self->pending_segment_, to) == SendOutcome::Blocked) return;
    auto conns = std::move(self->want_flush_);
    self->want_flush_.clear();
    for (auto& conn : conns) self->mark_dirty(conn);
  });
}


}  // namespace lorq::quic::detail

namespace lorq::quic {

void when_delivered(asio::execution_context& context, std::function<void()> done) {
  std::vector<std::shared_ptr<detail::EndpointCore>> endpoints;
  // Asking first avoids creating a registry on a context that never started an endpoint.
  if (asio::has_service<detail::EndpointRegistry>(context))
    endpoints = asio::use_service<detail::EndpointRegistry>(context).live();
  if (endpoints.empty()) {
    done();
    return;
  }
  struct Countdown {
    std::atomic<std::size_t> left;
    std::function<void()> done;
  };
  // With three endpoints `left` starts at 3, and the callback that sees the old value 1 calls
  // `done`, on whichever strand that is. An endpoint destroyed early still counts, as its
  // destructor runs its waiters.
  auto countdown = std::make_shared<Countdown>(endpoints.size(), std::move(done));
  for (auto& endpoint : endpoints) {
    auto strand = endpoint->strand();
    asio::post(strand, [endpoint = std::move(endpoint), countdown] {
      endpoint->when_delivered([countdown] {
        if (countdown->left.fetch_sub(1, std::memory_order_acq_rel) == 1) countdown->done();
      });
    });
  }
}

void close_endpoints(asio::execution_context& context) {
  if (!asio::has_service<detail::EndpointRegistry>(context)) return;
  for (auto& endpoint : asio::use_service<detail::EndpointRegistry>(context).live()) {
    // Copied out before `endpoint` is moved into the handler.
    auto strand = endpoint->strand();
    asio::post(strand, [endpoint = std::move(endpoint)] { endpoint->shutdown(); });
  }
}

}  // namespace lorq::quic
