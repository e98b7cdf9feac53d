// The QUIC layer under the LORQ transport: endpoints on Asio UDP sockets, connections with one
// bidirectional byte stream each, and the TLS settings of both sides.
//
// Every endpoint runs its socket, its timers and all of its connections on one strand made from
// the executor the caller gives (from the executor under it, when that is a strand); the layer
// starts no thread. A Link is one QUIC connection seen through its one bidirectional stream; it
// knows nothing of LORQ packets, so a raw stream can be measured over the same layer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-core/expected.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/transport.h"
#include "lorq-transport-quic/clock.h"
#include "lorq-transport-quic/packet_writer.h"
#include "lorq-transport-quic/timer.h"

namespace lorq::quic {

// The TLS settings of a client: the certificates it trusts and the name the server must prove.
struct ClientCrypto;
// The TLS settings of a server: its certificate chain and private key.
struct ServerCrypto;

// Trusts exactly `trust_anchors` (DER) and verifies `server_name`; presents no certificate.
Expected<std::shared_ptr<const ClientCrypto>, IoError> make_client_crypto(
    std::string server_name, const std::vector<ByteVector>& trust_anchors);
// Presents `certificate_chain` (DER, leaf first) with its PKCS#8 DER key; asks for no client
// certificate. A key that does not belong to the leaf is refused.
Expected<std::shared_ptr<const ServerCrypto>, IoError> make_server_crypto(
    const std::vector<ByteVector>& certificate_chain, const ByteVector& private_key_pkcs8_der);

// True for a DNS name of letters, digits and hyphens in dot-separated labels, or an IPv4 or
// IPv6 literal.
bool is_valid_server_name(std::string_view name);

// How long a connection may stay silent before QUIC ends it; each side announces its own and
// the shorter one applies.
inline constexpr std::chrono::milliseconds default_idle_timeout{30000};

// The largest payload a UDP datagram carries.
inline constexpr std::size_t max_udp_payload = 65527;

// Hands datagrams to an endpoint as if its socket had received them, for a link that a test
// simulates: each delivery is one read of the socket, taken on the endpoint's strand at its
// clock's time then. Safe from any thread; does nothing once the endpoint has closed.
class DatagramInlet {
 public:
  virtual ~DatagramInlet() = default;
  virtual void deliver(std::vector<ByteVector> datagrams, const SocketAddress& from) = 0;
};

// How an endpoint is built.
struct EndpointOptions {
  // Announced by every connection of the endpoint.
  std::chrono::milliseconds idle_timeout = default_idle_timeout;
  // The largest UDP payload the endpoint's connections take, announced to their peers as the
  // max_udp_payload_size transport parameter; from 1200 up to 65527, the most a UDP datagram
  // carries.
  std::size_t max_udp_payload_size = max_udp_payload;
  // The source of every timestamp; the system's monotonic clock when null.
  std::shared_ptr<const Clock> clock;
  // The source of every timer, armed for instants on `clock`'s scale; Asio's steady_timer over
  // `clock` when null.
  std::shared_ptr<TimerSource> timers;
  // Makes the writer of the endpoint's socket; segmentation offload falling back to sendmmsg
  // when empty.
  PacketWriterFactory make_writer;
  // Called once the socket is bound, with its address and the endpoint's inlet; for tests.
  std::function<void(const SocketAddress& local, std::shared_ptr<DatagramInlet> inlet)> on_bound;
};

namespace detail {
class ConnCore;
class EndpointCore;
struct EndpointHold;
struct LinkTestAccess;
}  // namespace detail

// One QUIC connection and its one bidirectional stream. Dropping it loses nothing already
// written: the connection lingers on its endpoint in the background, finishes the send half if
// that was not done, and closes with an application CONNECTION_CLOSE of code 0 once the peer has
// acknowledged every byte and the end of the stream and our acknowledgement of the peer's end of
// stream has gone out (the peer's end is given one probe time-out to arrive). A linger ends
// after at most a few seconds, or sooner when the peer closes or the idle time-out passes.
// One read_some and one write (or finish) may be in progress at the same time, from tasks on any
// threads; never two of the same kind. A write waits while the send buffer is full, which
// drains only as the peer reads and returns flow-control credit, so a user that writes a lot
// keeps reading meanwhile. Any operation may be abandoned through the awaiting coroutine's
// cancellation slot.
class Link {
 public:
  Link() = default;
  Link(Link&&) noexcept = default;
  Link& operator=(Link&& other) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // Binds a client endpoint of its own on `bind_address` (on the awaiting coroutine's executor)
  // and completes the handshake with `remote`. An IPv6 remote or an invalid server name is
  // refused at once. Abandoning it drops the attempt.
  static asio::awaitable<Expected<Link, IoError>> connect(std::shared_ptr<const ClientCrypto> crypto,
                                                          SocketAddress bind_address,
                                                          SocketAddress remote,
                                                          std::chrono::milliseconds idle_timeout =
                                                              default_idle_timeout);
  static asio::awaitable<Expected<Link, IoError>> connect(std::shared_ptr<const ClientCrypto> crypto,
                                                          SocketAddress bind_address, SocketAddress remote,
                                                          EndpointOptions options);

  bool is_client() const;

  // While wanted, a client connection sends a PING whenever a third of the idle time-out has
  // passed without other traffic, so it outlives any silence; otherwise an idle connection
  // lapses at its idle time-out. A server connection leaves this to its client. Takes effect
  // shortly after the call, on the endpoint's strand; safe while a read or a write waits.
  void keep_alive(bool wanted);
  explicit operator bool() const { return core_ != nullptr; }

  // The client opens the stream; the server waits until the client's stream arrives, which is
  // with the client's first bytes.
  asio::awaitable<Expected<void, IoError>> ensure_stream();

  // Waits for stream bytes and copies up to into.size() of them; 0 once the peer has finished
  // the stream and everything was read. Abandoned, it takes nothing and fails with
  // IoErrorKind::Interrupted.
  asio::awaitable<Expected<std::size_t, IoError>> read_some(MutBytes into);

  // Queues all of `head` and then all of `tail` on the stream, or nothing: it waits while the
  // send buffer is full and, abandoned while waiting, queues nothing. Large arrays are queued
  // as they are, without a copy.
  asio::awaitable<Expected<void, IoError>> write(ByteVector head, ByteVector tail = {});
  // The same write at once, when called on the endpoint's strand and the stream has room; none
  // otherwise, with `head` and `tail` left as they were.
  std::optional<Expected<void, IoError>> try_write(ByteVector& head, ByteVector& tail);
  // The endpoint's strand, where try_write may take a write; null for an empty link.
  asio::any_io_executor strand() const;

  // A hold on the connection's flush, for a caller that takes writes with try_write one after
  // another: while one is on, the first write still leaves at once, and later ones wait until as
  // many more have come as before them (at most 16) or a datagram's worth waits; the last
  // release sends what waits. Holds nest; each hold is released, both only on the endpoint's strand. It does not
  // keep the connection up, and does nothing once the connection is gone.
  class FlushHold {
   public:
    void hold() const;
    void release() const;

   private:
    friend class Link;
    explicit FlushHold(std::weak_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
    std::weak_ptr<detail::ConnCore> core_;
  };
  FlushHold flush_hold() const { return FlushHold(core_); }

  // Finishes the send half after the bytes queued so far and waits until the peer has
  // acknowledged all of it and its end, or stopped the stream (true), or the connection has
  // ended first (false; also when abandoned).
  asio::awaitable<bool> finish();

  // The smoothed round-trip time and the current datagram size, for measurements.
  struct Stats {
    std::uint64_t smoothed_rtt_ns = 0;
    std::uint64_t max_udp_payload = 0;
  };
  asio::awaitable<Stats> stats();

 private:
  friend class LinkListener;
  friend class detail::EndpointCore;
  friend struct detail::LinkTestAccess;
  Link(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::EndpointHold> endpoint);
  void release();

  std::shared_ptr<detail::ConnCore> core_;
  std::shared_ptr<detail::EndpointHold> endpoint_;
};

// A server endpoint bound to one address. Connections whose handshake succeeds wait for
// accept(); failed handshakes are dropped silently. Dropping the listener refuses new
// connections; accepted ones keep the endpoint open.
class LinkListener {
 public:
  LinkListener() = default;
  LinkListener(LinkListener&&) noexcept = default;
  LinkListener& operator=(LinkListener&&) noexcept;
  ~LinkListener();

  static Expected<LinkListener, IoError> bind(asio::any_io_executor executor,
                                               std::shared_ptr<const ServerCrypto> crypto,
                                               SocketAddress listen_address,
                                               std::chrono::milliseconds idle_timeout = default_idle_timeout);
  static Expected<LinkListener, IoError> bind(asio::any_io_executor executor,
                                               std::shared_ptr<const ServerCrypto> crypto,
                                               SocketAddress listen_address, const EndpointOptions& options);

  Expected<SocketAddress, IoError> local_addr() const;

  // The next connection whose handshake has completed. Several callers may wait at once; each
  // connection goes to one of them. Fails with IoErrorKind::Other once the endpoint has closed,
  // and with IoErrorKind::Interrupted when abandoned.
  asio::awaitable<Expected<Link, IoError>> accept() const;

 private:
  void release();

  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::EndpointHold> endpoint_;
};

// The number of QUIC connections of this process whose state is still held, lingering ones
// included; for tests and measurements.
std::size_t live_connection_count();

// The text of a closed server endpoint.
inline constexpr std::string_view endpoint_closed_text = "QUIC endpoint closed";

namespace detail {
// For tests: a Link made to act as a peer that does what this layer itself never does.
struct LinkTestAccess {
  // Stops the stream's receive half (STOP_SENDING) and/or resets its send half (RESET_STREAM)
  // with application error `code`.
  static asio::awaitable<Expected<void, IoError>> shutdown_stream(Link& link, bool read, bool write,
                                                                  std::uint64_t code);
  // Opens one more stream beside the Link's own; refused once the peer's limit is reached.
  static asio::awaitable<Expected<void, IoError>> open_extra_stream(Link& link, bool bidi);
};
}  // namespace detail

}  // namespace lorq::quic
