// The QUIC transport: LORQ packets on the one bidirectional stream of a QUIC connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/transport.h"
#include "lorq-transport-quic/quic_link.h"

namespace lorq {

// What a client needs to reach a server: the name the server's certificate must be valid for
// (also sent as the TLS server name unless it is an IP literal), the certificates it trusts and
// the local address of its endpoint (the IPv4 wildcard with port 0 lets the system choose).
// The connection announces `idle_timeout`; the shorter of the two sides' applies.
struct QuicClientConfig {
  std::string server_name;
  std::vector<ByteVector> trust_anchors;
  SocketAddress bind_address;
  std::chrono::milliseconds idle_timeout = quic::default_idle_timeout;

  QuicClientConfig(std::string server_name, ByteVector trusted_certificate_der, SocketAddress bind_address);
};

// What a server presents: its certificate chain (DER, leaf first), the PKCS#8 DER key of the
// leaf, and the address it listens on. Accepted connections announce `idle_timeout`.
struct QuicServerConfig {
  std::vector<ByteVector> certificate_chain;
  ByteVector private_key_pkcs8_der;
  SocketAddress listen_address;
  std::chrono::milliseconds idle_timeout = quic::default_idle_timeout;

  QuicServerConfig(ByteVector certificate_der, ByteVector private_key_pkcs8_der, SocketAddress listen_address);
};

// The TLS client settings: trusts exactly the configured anchors, checks the server name,
// presents no certificate, offers no ALPN. A TLS failure is RuntimeError::Io.
RuntimeResult<std::shared_ptr<const quic::ClientCrypto>> quic_client_crypto_config(const QuicClientConfig& config);
// The server settings: one certificate chain and key, no client authentication; the peer may
// open no unidirectional stream. A key that does not match the certificate is RuntimeError::Io.
RuntimeResult<std::shared_ptr<const quic::ServerCrypto>> quic_server_crypto_config(const QuicServerConfig& config);

// A TransportConnection over one QUIC connection. The client opens the stream with its first
// write; the server accepts it when the client's first bytes arrive. Dropping the connection
// closes it with an application CONNECTION_CLOSE of code 0. A read and a write (or the close)
// may be in progress at once, as the interface allows; the stream's halves are independent.
class QuicConnection final : public TransportConnection {
 public:
  // Binds a client endpoint on config.bind_address on the awaiting coroutine's executor and
  // completes the QUIC and TLS handshake with `remote`; no LORQ byte is sent. Every failure is
  // RuntimeError::Io; the handshake waits as long as its caller does.
  static asio::awaitable<RuntimeResult<std::unique_ptr<QuicConnection>>> connect(QuicClientConfig config,
                                                                                 SocketAddress remote,
                                                                                 std::uint64_t max_packet_size);

  QuicConnection(quic::Link link, std::uint64_t max_packet_size, bool is_client);

  RuntimeTransportKind kind() const override { return RuntimeTransportKind::Quic; }
  // Always none: packets are read only by read_packet.
  RuntimeResult<std::optional<Packet>> try_read_packet() override { return std::optional<Packet>{}; }
  asio::awaitable<RuntimeResult<Packet>> read_packet() override;
  asio::awaitable<RuntimeStatus> write_packet(Packet packet) override;
  // At once when called on the endpoint's strand, once the stream exists and has room.
  bool try_write_now(Packet& packet) override;
  // The endpoint's strand, with the hold on the connection's flush (quic::Link::FlushHold).
  WriteHomePtr write_home() const override { return home_; }
  // The packets go to the stream as one write: they leave together, in as few datagrams as
  // their size allows.
  asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) override;
  // Finishes the stream and waits until the peer has it all or stopped it; always succeeds.
  asio::awaitable<RuntimeStatus> close() override;
  // A client sends keep-alive PINGs while wanted (see quic::Link::keep_alive).
  void set_keep_alive(bool wanted) override { link_.keep_alive(wanted); }

  std::uint64_t max_packet_size() const { return max_packet_size_; }
  bool is_client() const { return is_client_; }
  // The stream below, for measurements of the bare QUIC layer.
  quic::Link& link() { return link_; }

 private:
  asio::awaitable<RuntimeStatus> ensure_stream();
  asio::awaitable<RuntimeResult<Packet>> read_first_packet();
  asio::awaitable<RuntimeStatus> write_first_packet(Packet packet);
  asio::awaitable<RuntimeStatus> write_on_stream(Packet packet);
  RuntimeResult<ByteVector> stream_bytes(Packet& packet, ByteVector& tail) const;

  PacketReadBuffer read_buffer_;  // the read half's alone
  // Set by whichever half obtained the stream first; a read and a write may run at once.
  std::atomic<bool> has_stream_{false};
  quic::Link link_;
  WriteHomePtr home_;
  std::uint64_t max_packet_size_;
  bool is_client_;
};

// A TransportListener over one QUIC server endpoint. Failed handshakes never reach accept.
class QuicListener final : public TransportListener {
 public:
  // Binds a server endpoint whose sockets, timers and connections run on `executor`.
  static RuntimeResult<std::unique_ptr<QuicListener>> bind(asio::any_io_executor executor, QuicServerConfig config,
                                                           std::uint64_t max_packet_size);

  RuntimeTransportKind kind() const override { return RuntimeTransportKind::Quic; }
  RuntimeResult<SocketAddress> local_addr() const override;
  // The next connection whose handshake succeeded; RuntimeError::Internal "QUIC endpoint
  // closed" once the endpoint has closed. Several callers may wait at once.
  asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> accept() override;

  std::uint64_t max_packet_size() const { return max_packet_size_; }

 private:
  QuicListener(quic::LinkListener endpoint, std::uint64_t max_packet_size)
      : endpoint_(std::move(endpoint)), max_packet_size_(max_packet_size) {}

  quic::LinkListener endpoint_;
  std::uint64_t max_packet_size_;
};

namespace quic {

// Closes every endpoint still open on `context`, listeners and connections alike, as if its
// last holder had let go: each connection ends (its waits fail), and so does every task that
// waits on one. For the owner of an execution context that is going away: a connection held
// only by a task that waits on it lives until it ends. The closes run on the endpoints' strands.
void close_endpoints(asio::execution_context& context);

// Calls `done` once no connection of the endpoints open on `context` owes its peer anything:
// every byte written to it and the end of its stream, where asked for, are acknowledged, and
// every dropped connection has delivered what it lingers for and closed. Each endpoint is
// looked at on its strand after what is queued there. Nothing is owed by a connection whose
// handshake is not done, nor by a closed endpoint. `done` runs on an endpoint's strand, or at
// once when no endpoint is open; it must not block. For the owner of a context that is about to
// close its endpoints (close_endpoints) or stop it: the owner decides how long it waits.
void when_delivered(asio::execution_context& context, std::function<void()> done);

}  // namespace quic

}  // namespace lorq
