// The work of the transport exports that runs on FfiRuntime: reaching an endpoint,
// connecting, listening, accepting, closing, the packet batches and the transport probe, and
// the runtime shutdown. The exports check the host's arguments and store what these produce.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/status.h"
#include "lorq-ffi/transport_adapters.h"
#include "lorq-ffi/transport_store.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/transport.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// Limits a zero field selects.
inline constexpr std::uint64_t default_max_packet_size = 67108864;
inline constexpr std::uint32_t default_batch_packets = 16;
inline constexpr std::uint64_t default_batch_bytes = 67108864;
inline constexpr std::uint32_t default_probe_count = 3;
inline constexpr std::uint32_t max_probe_count = 32;
inline constexpr std::uint32_t default_probe_payload = 32768;
// The header and the TRANSPORT_PROBE record in front of a probe's payload.
inline constexpr std::uint64_t probe_overhead = 56;
// The time-out of the transport close and the write batch.
inline constexpr std::uint32_t fixed_transport_timeout_ms = 30000;
// Each packet of a read batch after the first waits at most this long.
inline constexpr std::uint32_t batch_follow_up_wait_ms = 1;

// The address of "host:port": a numeric IPv4 or bracketed IPv6 socket address as it stands,
// otherwise the first address the system's resolver finds for the host (blocking). No valid
// port, or a failed lookup: RuntimeError::Io; no address found: UnsupportedTransport.
RuntimeResult<SocketAddress> resolve_transport_endpoint(std::string_view host_port);
// The same for a whole endpoint text, which must be "quic://" and at least one more byte.
RuntimeResult<SocketAddress> endpoint_address(std::string_view endpoint);
// "quic://" and the address in its text form.
std::string endpoint_text(const SocketAddress& address);

// The tasks. Every object they make shares ownership with the runtime they ran on.
// `security` is the lookup of the host's security configuration, whose failure the connect and
// the listen report only once the endpoint is resolved.
asio::awaitable<RuntimeResult<std::shared_ptr<FfiConnection>>> connect_transport(std::string endpoint,
                                                                                 StatusResult<SecurityConfig> security,
                                                                                 std::uint64_t max_packet_size);
struct ListenedTransport {
  std::string endpoint_text;
  std::shared_ptr<TransportListener> listener;
};
asio::awaitable<RuntimeResult<ListenedTransport>> listen_transport(std::string endpoint,
                                                                   StatusResult<SecurityConfig> security,
                                                                   std::uint64_t max_packet_size);
asio::awaitable<RuntimeResult<std::shared_ptr<FfiConnection>>> accept_transport(std::shared_ptr<TransportListener> listener,
                                                                                std::uint64_t max_packet_size);
// Finishes the stream and waits for the peer, after any batch that holds the connection.
asio::awaitable<RuntimeStatus> close_transport(std::shared_ptr<FfiConnection> connection);

// Up to `max_packets` whole packets within `max_bytes` (4 length bytes counted per packet),
// each in its wire form, in the order received. The first waits as long as the caller's
// time-out allows, each further one at most 1 ms. A packet that does not fit goes back to the
// front of the pending queue. A failure met after the first packet (or a cancellation) ends
// the batch with what it holds, and the failure is kept for the next read.
asio::awaitable<RuntimeResult<std::vector<ByteVector>>> read_packet_batch(std::shared_ptr<FfiConnection> connection,
                                                                          std::uint32_t max_packets,
                                                                          std::uint64_t max_bytes);
// The read-batch buffer: per packet a u32 little-endian length and the packet's bytes; a packet
// of 4 GiB or more gives argument_status(check_batch_packet_length).
StatusResult<ByteVector> concatenate_batch(const std::vector<ByteVector>& packets);

// One whole encoded packet as the host gives it to a write batch.
RuntimeResult<Packet> decode_packet_frame(Bytes frame, std::uint64_t max_packet_size);
// Writes the frames in order; the first that fails ends the batch with its status, `detail`
// replaced by its index. Frames before it are written.
asio::awaitable<StatusResult<void>> write_packet_batch(std::shared_ptr<FfiConnection> connection,
                                                       std::vector<ByteVector> frames);

// The middle sample of a sorted copy: index size / 2, the upper middle for an even count.
std::uint64_t median_sample(std::vector<std::uint64_t> samples);
asio::awaitable<RuntimeResult<lorq_transport_probe_result>> run_transport_probe(std::string endpoint,
                                                                               StatusResult<SecurityConfig> security,
                                                                               std::uint64_t max_packet_size,
                                                                               std::uint32_t probe_count,
                                                                               std::uint32_t payload_bytes,
                                                                               const WallClock& clock);

// Empties the handle store (pending accepts first), retires every transport slot, and shuts
// FfiRuntime down, waiting at most 1 s for it.
void shutdown_runtime(HandleStore& handles, TransportStore& transports);

}  // namespace lorq::ffi
