// An endpoint of the QUIC engine: one UDP socket, its packet writer, the connections on it and,
// on a server, the map from connection IDs to connections and the queue of handshakes that wait
// for accept().
#pragma once

#include "lorq-transport-quic/conn_core.h"
#include "lorq-transport-quic/engine.h"
#include "lorq-transport-quic/reactor_receive.h"

namespace lorq::quic::detail {

class ConnCore;

class EndpointCore final : public ConnEndpoint,
                           public DatagramReceiver,
                           public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, bool is_server, const EndpointOptions& options);
  ~EndpointCore();

  Expected<void, IoError> open(const SocketAddress& bind_address, const SocketAddress* connect_to);
  void start();

  const Strand& strand() const override { return strand_; }
  bool is_server() const override { return is_server_; }
  const std::shared_ptr<const Clock>& clock() const override { return clock_; }
  TimerSource& timers() const override { return *timers_; }
  // The idle time-out that the endpoint's connections announce.
  ngtcp2_duration idle_timeout() const override { return idle_timeout_; }
  // The max_udp_payload_size that the endpoint's connections announce.
  std::size_t max_udp_payload_size() const override { return max_udp_payload_size_; }
  const SockAddr& local() const override { return local_; }
  Expected<SocketAddress, IoError> local_addr() const;

  std::uint8_t* tx_buffer() override { return tx_buffer_.get(); }
  bool send_blocked() const override { return blocked_; }
  void want_flush(std::shared_ptr<ConnCore> conn) override;
  SendOutcome send(const std::uint8_t* data, std::size_t length, std::size_t segment,
                   const ngtcp2_addr& to) override;
  bool take_refused() override { return std::exchange(refused_, false); }

  void add_connection(std::shared_ptr<ConnCore> conn) { conns_.push_back(std::move(conn)); }
  void map_cid(const CidKey& key, const std::shared_ptr<ConnCore>& conn) override { by_cid_[key] = conn; }
  void unmap_cid(const CidKey& key) override { by_cid_.erase(key); }
  void forget(ConnCore* conn) override;
  void mark_dirty(const std::shared_ptr<ConnCore>& conn);
  void on_handshake_done(const std::shared_ptr<ConnCore>& conn) override;

  // Waiters on incoming connections (server).
  WaitList& accept_waiters() { return accept_waiters_; }
  std::shared_ptr<ConnCore> take_ready();
  bool accept_closed() const { return closed_ || !accepting_; }

  void set_server_crypto(std::shared_ptr<const ServerCrypto> crypto) { server_crypto_ = std::move(crypto); }

  // Calls `done` once none of the endpoint's connections owes its peer anything (see
  // ConnCore::owes_peer) and no datagram waits for the socket, or once the endpoint has closed:
  // at once when that holds already, else on the strand when it comes to hold.
  void when_delivered(std::function<void()> done);
  // Calls the waiters of when_delivered if it holds now.
  void check_delivered() override;

  // Datagrams from `from` handed over by a DatagramInlet, taken as one read of the socket.
  void on_delivered(std::vector<ByteVector>& datagrams, const SockAddr& from);

  // The listener is gone: refuse new connections and drop those not yet accepted.
  void stop_accepting();
  // The last holder is gone: close every connection and the socket.
  void shutdown();

 private:
  class Inlet;
  void wait_readable();
  // One recvmmsg into the receive slots: the count of datagrams, or -errno.
  int receive_batch() override;
  // The wait for datagrams ended with `ec`, and `count` datagrams in the receive slots.
  void on_readable(std::error_code ec, std::size_t count) override;
  void on_datagram(std::uint8_t* data, std::size_t length, const SockAddr& from, ngtcp2_tstamp ts);
  void process_dirty();
  void wait_writable();
  void fail(const std::string& text);
  void close_socket();

  Strand strand_;
  // The endpoint waits for datagrams with a receive of its own (see reactor_receive.h).
  ReceivingSocket socket_;
  // The socket's descriptor, for the receive operation, which may run off the strand.
  int fd_ = -1;
  bool is_server_;
  ngtcp2_duration idle_timeout_;
  std::size_t max_udp_payload_size_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<TimerSource> timers_;
  PacketWriterFactory make_writer_;
  std::function<void(const SocketAddress&, std::shared_ptr<DatagramInlet>)> on_bound_;
  std::unique_ptr<PacketWriter> writer_;
  bool connected_ = false;
  SockAddr local_;
  std::shared_ptr<const ServerCrypto> server_crypto_;

  std::vector<std::shared_ptr<ConnCore>> conns_;
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> by_cid_;
  std::deque<std::shared_ptr<ConnCore>> ready_;
  WaitList accept_waiters_;
  bool accepting_ = true;
  bool closed_ = false;
  bool refused_ = false;

  // The datagram buffers are left uninitialised: zeroing them touched every page of a new
  // endpoint's megabyte, which cost many client connects a few milliseconds of page faults. Only
  // what ngtcp2 writes into the send buffer and the kernel into a receive slot is ever read.
  std::unique_ptr<std::uint8_t[]> tx_buffer_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_segment_ = 0;
  SockAddr pending_to_;
  bool blocked_ = false;
  std::vector<std::shared_ptr<ConnCore>> want_flush_;

  std::unique_ptr<std::uint8_t[]> rx_buffer_;
  std::array<mmsghdr, recv_batch> rx_msgs_{};
  std::array<iovec, recv_batch> rx_iov_{};
  std::array<SockAddr, recv_batch> rx_from_{};
  std::vector<std::shared_ptr<ConnCore>> dirty_;
  bool processing_ = false;
  std::vector<std::function<void()>> delivered_waiters_;
};

// The endpoints started on one execution context, for close_endpoints().
class EndpointRegistry final : public asio::execution_context::service {
 public:
  using key_type = EndpointRegistry;
  static inline asio::execution_context::id id;

  explicit EndpointRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<EndpointCore>& endpoint);
  // The endpoints still alive.
  std::vector<std::shared_ptr<EndpointCore>> live();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

// Holds an endpoint open: the listener and every Link share one EndpointHold.
struct EndpointHold {
  std::shared_ptr<EndpointCore> core;

  explicit EndpointHold(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointHold() {
    asio::post(core->strand(), [core = core] { core->shutdown(); });
  }
};

}  // namespace lorq::quic::detail
