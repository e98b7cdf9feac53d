// The settings and the small types that the parts of the QUIC engine share. The parts:
// endpoint_core.h, where an EndpointCore owns a non-blocking UDP socket, its packet writer and
// the connections on it; conn_core.h, where a ConnCore owns one ngtcp2_conn with its TLS session
// and the buffers of its one bidirectional stream; flush_steps.h, the plain values a connection's
// flush works with; rx_bytes.h, the received stream bytes. Both cores live on the endpoint's
// strand and take their time from the endpoint's clock. Nothing calls ngtcp2 from inside an
// ngtcp2 callback: callbacks record what happened, and the work (flow-control credit, freeing
// acknowledged data, waking waiters, sending) runs after the call returns.
#pragma once

#include <sys/socket.h>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/execution_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lorq-core/format.h"
#include "lorq-transport-quic/clock.h"
#include "lorq-transport-quic/flush_steps.h"
#include "lorq-transport-quic/packet_writer.h"
#include "lorq-transport-quic/quic_link.h"
#include "lorq-transport-quic/send_buffer.h"
#include "lorq-transport-quic/strand_wait.h"
#include "lorq-transport-quic/timer.h"
#include "lorq-transport-quic/tls_setup.h"

namespace lorq::quic::detail {

// Transport settings. ngtcp2 leaves every limit at zero; these are the layer's own defaults.
inline constexpr std::uint64_t max_bidi_streams = 100;
inline constexpr std::uint64_t initial_stream_window = 2ull << 20;
inline constexpr std::uint64_t initial_connection_window = 4ull << 20;
inline constexpr std::uint64_t max_stream_window = 16ull << 20;
inline constexpr std::uint64_t max_connection_window = 24ull << 20;
inline constexpr ngtcp2_duration initial_rtt = 10 * NGTCP2_MILLISECONDS;

static_assert(max_udp_payload == NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE);

inline constexpr std::size_t cid_length = 16;
// Datagrams received per recvmmsg call, and the largest datagram accepted.
inline constexpr std::size_t recv_batch = 16;
inline constexpr std::size_t recv_slot_size = 65536;
// On loopback the path MTU is the interface's (usually 64 KiB) and the kernel knows it: datagrams
// that large cut the per-packet work that bounds a stream's speed.
inline constexpr std::size_t max_loopback_udp_payload = 65000;
// Until the handshake is done datagrams are no larger than every path carries. ngtcp2 pads a
// datagram that carries an Initial packet to the whole buffer it writes into and paces by the
// bytes sent, so a loopback-sized first flight would hold the client's last flight back.
inline constexpr std::size_t handshake_udp_payload = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// One UDP_SEGMENT send carries at most 64 segments and 64 KiB.
inline constexpr std::size_t max_batch_segments = 64;
inline constexpr std::size_t tx_buffer_size = 65000;
inline constexpr std::size_t max_stream_vecs = 32;
// A write waits while this many queued bytes have not been handed to QUIC yet.
inline constexpr std::uint64_t send_high_water = 4ull << 20;
// Under a hold on the flush, at most this many writes wait for one flush.
inline constexpr std::uint32_t max_owed_writes = 16;
inline constexpr std::size_t max_server_connections = 4096;
// A dropped connection lingers at most this long to deliver what was written to it.
inline constexpr auto linger_limit = std::chrono::seconds(3);

inline IoError io_error(std::string text) { return IoError{IoErrorKind::Other, std::move(text)}; }

inline std::string decimal(std::uint64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

inline IoError endpoint_closed_error() {
  return IoError{IoErrorKind::EndpointClosed, std::string(endpoint_closed_text)};
}

inline IoError abandoned_error(std::string_view what) {
  return IoError{IoErrorKind::Interrupted, std::string(what) + " abandoned by its caller"};
}

// The outcome of a wait on the strand abandoned by its caller, made only when that happens;
// `what` is a literal, kept by reference until then.
inline auto abandoned(std::string_view what) {
  return [what] { return unexpected(abandoned_error(what)); };
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SockAddr to_sockaddr(const asio::ip::udp::endpoint& endpoint) {
  SockAddr out;
  std::memcpy(&out.storage, endpoint.data(), endpoint.size());
  out.length = static_cast<socklen_t>(endpoint.size());
  return out;
}

inline asio::ip::udp::endpoint to_endpoint(const SocketAddress& address) {
  return asio::ip::udp::endpoint(address.ip, address.port);
}

// A connection ID as a map key.
struct CidKey {
  std::uint8_t length = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

  CidKey(const std::uint8_t* bytes, std::size_t count) : length(static_cast<std::uint8_t>(count)) {
    std::memcpy(data.data(), bytes, std::min<std::size_t>(count, NGTCP2_MAX_CIDLEN));
  }
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey&) const = default;
};

struct CidHash {
  std::size_t operator()(const CidKey& key) const noexcept {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < key.length; ++i) hash = (hash ^ key.data[i]) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
  }
};

}  // namespace lorq::quic::detail
