#include "lorq-ffi/transport_ops.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <variant>

#include "lorq-core/flow.h"
#include "lorq-core/header.h"
#include "lorq-core/invariant.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/runtime.h"
#include "lorq-runtime/endpoint.h"
#include "lorq-runtime/server/registry.h"
#include "lorq-runtime/sync/strand.h"
#include "lorq-transport-quic/quic.h"

namespace lorq::ffi {

namespace {

constexpr std::string_view quic_scheme = "quic://";

RuntimeError io_failure(std::string text) { return RuntimeError::io(IoErrorKind::Other, std::move(text)); }

RuntimeError unsupported(const char* sentence) { return RuntimeError::UnsupportedTransport{sentence}; }

// Accepts one to five decimal digits and nothing else. "4433" gives 4433 and "0" is accepted;
// "99999" fits the length but exceeds 65535, and "80x" leaves a character unread, so both give
// nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Shared by the stored connections and the probe. The endpoint is resolved before the
// configuration is looked at, so a bad endpoint is the error reported when both are wrong.
asio::awaitable<RuntimeResult<std::unique_ptr<QuicConnection>>> connect_quic(std::string endpoint,
                                                                             StatusResult<SecurityConfig> config,
                                                                             std::uint64_t max_packet_size) {
  auto remote = endpoint_address(endpoint);
  if (!remote) co_return unexpected(std::move(remote).error());
  // The lookup's own status is not reported: any failure means no client configuration.
  if (!config) co_return unexpected(unsupported("QUIC client config is required"));
  // The configuration is a variant of client and server forms; get_if gives null for the server
  // one, which is refused here.
  auto* client = std::get_if<ClientSecurityConfig>(&*config);
  if (client == nullptr) co_return unexpected(unsupported("QUIC requires a client security config"));
  QuicClientConfig quic_config(std::move(client->server_name), std::move(client->trusted_certificate_der),
                               SocketAddress{asio::ip::address_v4::any(), 0});
  const SocketAddress address = *remote;
  co_return co_await QuicConnection::connect(std::move(quic_config), address, max_packet_size);
}

// The next packet through the connection, or read_abandoned_error() when none is complete
// within `limit`. A packet that completes together with the timer is kept.
asio::awaitable<RuntimeResult<Packet>> read_within(FfiConnection* connection, FfiConnection::Exclusive* held,
                                                   std::chrono::milliseconds limit) {
  // Both branches below are spawned on the caller's own executor, so the read runs under the same
  // strand as the task that holds the connection's lock.
  auto executor = co_await asio::this_coro::executor;
  // The optional gives the result an empty state, which co_spawn needs for the case where the
  // coroutine ends by an exception.
  auto read = [connection, held]() -> asio::awaitable<std::optional<RuntimeResult<Packet>>> {
    // When the timer wins, the group cancels this branch. With throwing off, the read can end with
    // an ordinary result instead of an exception, which would reach the fatal() below.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await connection->read_packet(*held);
  };
  auto wait = [limit]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The cancelled timer reports through ec, so losing to the read is not an exception either.
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(read), asio::experimental::deferred),
      asio::co_spawn(executor, std::move(wait), asio::experimental::deferred));
  // wait_for_one cancels the loser but still waits for both branches to finish. The read therefore
  // no longer uses the connection or the lock when this resumes, and its result can be taken
  // whichever branch came first.
  auto [order, read_exception, packet, wait_exception] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)wait_exception;
  if (read_exception || !packet) fatal("transport batch read raised an exception");
  co_return std::move(*packet);
}

// Any kind of cancellation counts, whether terminal, partial or total.
bool is_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Overwrites only the detail; the rest of the status stays as the error produced it.
lorq_status with_detail(lorq_status status, std::uint32_t detail) {
  status.detail = detail;
  return status;
}

}  // namespace

RuntimeResult<SocketAddress> resolve_transport_endpoint(std::string_view host_port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:4433"
  // splits into "[::1]" and "4433".
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return unexpected(io_failure("transport endpoint has no port"));
  const std::string_view host = host_port.substr(0, colon);
  const auto port = parse_port(host_port.substr(colon + 1));
  if (!port) return unexpected(io_failure("transport endpoint port is invalid"));

  std::error_code ec;
  // The brackets are stripped before parsing. A bracketed host that is not a valid IPv6 address
  // fails here and never reaches the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return unexpected(io_failure("transport endpoint IPv6 address is invalid"));
    return SocketAddress{v6, *port};
  }
  const std::string name(host);
  // A failed parse is not an error at this point; it only means that the host is a name to look
  // up.
  const auto v4 = asio::ip::make_address_v4(name, ec);
  if (!ec) return SocketAddress{v4, *port};

  // The lookup blocks this worker, maybe for seconds: the other one runs the runtime meanwhile.
  addrinfo hints{};
  // Either address family will do. Asking for datagram sockets matches QUIC's use of UDP and keeps
  // the resolver from listing the same address once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // The lambda limits the BlockingWait guard to the lookup itself, so it is released before the
  // results are examined.
  const int rv = [&] {
    const FfiRuntime::BlockingWait blocking;
    return ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  }();
  if (rv != 0)
    return unexpected(io_failure(std::string("transport endpoint lookup failed: ") + ::gai_strerror(rv)));
  std::optional<SocketAddress> first;
  // Takes the first IPv4 or IPv6 entry in the resolver's order and skips other families. The port
  // comes from the endpoint text, because the lookup was given no service.
  for (const addrinfo* entry = found; entry != nullptr && !first; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      sockaddr_in in{};
      // Copied out rather than cast, since ai_addr points to a generic sockaddr. The address bytes
      // are in network order, which is also what bytes_type expects.
      std::memcpy(&in, entry->ai_addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      first = SocketAddress{asio::ip::address_v4(bytes), *port};
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ai_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      // The scope id is kept because a link-local IPv6 address is ambiguous without its interface.
      first = SocketAddress{asio::ip::address_v6(bytes, in6.sin6_scope_id), *port};
    }
  }
  // The list can be freed now because the chosen address was copied out of it by value.
  if (found != nullptr) ::freeaddrinfo(found);
  if (!first) return unexpected(unsupported("transport endpoint did not resolve"));
  return *first;
}

RuntimeResult<SocketAddress> endpoint_address(std::string_view endpoint) {
  if (endpoint.size() <= quic_scheme.size() || endpoint.substr(0, quic_scheme.size()) != quic_scheme)
    return unexpected(unsupported("transport endpoint scheme does not match artifact"));
  return resolve_transport_endpoint(endpoint.substr(quic_scheme.size()));
}

std::string endpoint_text(const SocketAddress& address) {
  return std::string(quic_scheme) + socket_address_text(address);
}

asio::awaitable<RuntimeResult<std::shared_ptr<FfiConnection>>> connect_transport(std::string endpoint,
                                                                                 StatusResult<SecurityConfig> security,
                                                                                 std::uint64_t max_packet_size) {
  auto connected = co_await connect_quic(std::move(endpoint), std::move(security), max_packet_size);
  if (!connected) co_return unexpected(std::move(connected).error());
  // Moved to the base interface because FfiConnection takes ownership of a TransportConnection,
  // not of the QUIC type.
  std::unique_ptr<TransportConnection> transport = std::move(*connected);
  co_return owned_by_runtime(FfiConnection::make(std::move(transport), max_packet_size));
}

asio::awaitable<RuntimeResult<ListenedTransport>> listen_transport(std::string endpoint,
                                                                   StatusResult<SecurityConfig> config,
                                                                   std::uint64_t max_packet_size) {
  auto address = endpoint_address(endpoint);
  if (!address) co_return unexpected(std::move(address).error());
  if (!config) co_return unexpected(unsupported("QUIC server config is required"));
  auto* server = std::get_if<ServerSecurityConfig>(&*config);
  // A client configuration is refused here, the mirror of the check in connect_quic.
  if (server == nullptr) co_return unexpected(unsupported("QUIC requires a server security config"));
  QuicServerConfig quic_config(std::move(server->certificate_der), std::move(server->private_key_pkcs8_der), *address);
  // The executor under the task's strand: the QUIC endpoints make strands of their own over it.
  auto executor = sync::base_executor(co_await asio::this_coro::executor);
  auto bound = QuicListener::bind(std::move(executor), std::move(quic_config), max_packet_size);
  if (!bound) co_return unexpected(std::move(bound).error());
  // The text handed back is built from the address the listener reports, not from the request, so
  // a listen on port 0 does not simply echo the 0.
  auto local = (*bound)->local_addr();
  if (!local) co_return unexpected(std::move(local).error());
  std::shared_ptr<TransportListener> listener = std::move(*bound);
  co_return ListenedTransport{endpoint_text(*local), owned_by_runtime(std::move(listener))};
}

asio::awaitable<RuntimeResult<std::shared_ptr<FfiConnection>>> accept_transport(std::shared_ptr<TransportListener> listener,
                                                                                std::uint64_t max_packet_size) {
  auto accepted = co_await listener->accept();
  // Gives up this task's share of the listener as soon as the accept has finished, so that the
  // steps after it do not prolong the listener's life.
  listener.reset();
  if (!accepted) co_return unexpected(std::move(accepted).error());
  co_return owned_by_runtime(FfiConnection::make(std::move(*accepted), max_packet_size));
}

asio::awaitable<RuntimeStatus> close_transport(std::shared_ptr<FfiConnection> connection) {
  // Waiting for the lock makes the close queue behind a running batch. An empty result means the
  // wait was given up, and the connection is left untouched.
  auto held = co_await connection->lock_exclusive();
  if (!held) co_return unexpected(operation_abandoned_error());
  co_return co_await connection->close(*held);
}

// The lock is held from before the first read until the batch is returned, so two readers can't
// interleave their packets. The first packet decides between error and success; after it, every
// outcome is a batch.
asio::awaitable<RuntimeResult<std::vector<ByteVector>>> read_packet_batch(std::shared_ptr<FfiConnection> connection,
                                                                          std::uint32_t max_packets,
                                                                          std::uint64_t max_bytes) {
  // A cancellation (the caller's deadline) is seen as a value: packets already taken are never
  // dropped by it.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto held = co_await connection->lock_exclusive();
  if (!held) co_return unexpected(operation_abandoned_error());

  auto first = co_await connection->read_packet(*held);
  if (!first) co_return unexpected(std::move(first).error());
  auto first_bytes = lift(packet_serialize(*first));
  if (!first_bytes) co_return unexpected(std::move(first_bytes).error());
  // The 4 is the length prefix that concatenate_batch writes before each packet, so the limit
  // covers the finished buffer and not just the packet bytes.
  const std::uint64_t first_used = std::uint64_t{first_bytes->size()} + 4;
  if (first_used > max_bytes) {
    // The packet is returned to the connection before the error, so a later read with a larger
    // limit still gets it. The error carries the size needed: a 100-byte packet against a limit of
    // 50 reports 104 and 50.
    connection->put_back(*held, std::move(*first));
    co_return unexpected(RuntimeError(RuntimeError::FrameTooLarge{first_used, max_bytes}));
  }
  std::vector<ByteVector> batch;
  batch.push_back(std::move(*first_bytes));
  std::uint64_t used = first_used;

  // The first packet is already in the batch, so a max_packets of 0 or 1 returns just that one. A
  // limit reached exactly also stops the loop.
  while (batch.size() < max_packets && used < max_bytes) {
    // Since cancellation doesn't throw here, it has to be polled; checking before each read leaves
    // the remaining packets with the connection.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) break;
    // Packets already pending never wait.
    RuntimeResult<Packet> next = unexpected(read_abandoned_error());
    // Pending packets skip the timer race, so a backlog is drained without spawning two coroutines
    // per packet.
    if (connection->pending_count(*held) > 0) {
      next = co_await connection->read_packet(*held);
    } else {
      const std::chrono::milliseconds wait(batch_follow_up_wait_ms);
      next = co_await read_within(connection.get(), &*held, wait);
    }
    if (!next) {
      // Nothing more within the wait ends the batch; a failure is reported by the next read,
      // after the packets this batch already holds have reached the caller.
      if (!(next.error() == read_abandoned_error())) connection->keep_failure(*held, std::move(next).error());
      break;
    }
    auto bytes = lift(packet_serialize(*next));
    if (!bytes) {
      // The earlier packets are still delivered; the serialization error is stored for the next
      // read.
      connection->keep_failure(*held, std::move(bytes).error());
      break;
    }
    const std::uint64_t size = std::uint64_t{bytes->size()} + 4;
    // With a limit of 100, a first packet of 60 bytes uses 64. A second of 40 would need 44 more,
    // 108 in all, so it goes back and the batch ends with one packet.
    if (used + size > max_bytes) {
      connection->put_back(*held, std::move(*next));
      break;
    }
    batch.push_back(std::move(*bytes));
    used += size;
  }
  co_return batch;
}

// Two passes: the first checks every length and sums the total, so nothing is allocated if a
// packet is too long for its prefix, and the second fills a buffer reserved once.
StatusResult<ByteVector> concatenate_batch(const std::vector<ByteVector>& packets) {
  std::uint64_t total = 0;
  for (const auto& packet : packets) {
    if (packet.size() > 0xffffffffull) return unexpected(argument_status(check_batch_packet_length));
    total += 4 + std::uint64_t{packet.size()};
  }
  ByteVector out;
  out.reserve(static_cast<std::size_t>(total));
  for (const auto& packet : packets) {
    const auto length = static_cast<std::uint32_t>(packet.size());
    // Lowest byte first, independent of the machine's byte order: a length of 300 is written as 2C
    // 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

// Size checks come before any parsing: a frame shorter than the header can't be decoded, and one
// above the limit is refused before its parts are copied.
RuntimeResult<Packet> decode_packet_frame(Bytes frame, std::uint64_t max_packet_size) {
  if (frame.size() < packet_header_size)
    return unexpected(RuntimeError::protocol(ProtocolError::source_too_short(packet_header_size, frame.size())));
  if (frame.size() > max_packet_size)
    return unexpected(RuntimeError(RuntimeError::FrameTooLarge{frame.size(), max_packet_size}));
  auto header = lift(PacketHeader::decode(frame.first(packet_header_size)));
  if (!header) return unexpected(std::move(header).error());
  auto total = lift(header->total_length());
  if (!total) return unexpected(std::move(total).error());
  // The header's own total must match the frame exactly, so both a truncated frame and one with
  // trailing bytes are rejected.
  if (*total != frame.size())
    return unexpected(RuntimeError::protocol(ProtocolError::packet_length_mismatch(*total, frame.size())));
  // These cuts rely on the length check above. Metadata follows the header directly, and the body
  // is all that remains after it; both are copied, so the packet doesn't refer to the caller's
  // frame.
  const Bytes metadata = frame.subspan(packet_header_size, header->meta_len);
  const Bytes body = frame.subspan(packet_header_size + header->meta_len);
  return lift(packet_check_declared_length(*header, ByteVector(metadata.begin(), metadata.end()),
                                          ByteVector(body.begin(), body.end())));
}

asio::awaitable<StatusResult<void>> write_packet_batch(std::shared_ptr<FfiConnection> connection,
                                                       std::vector<ByteVector> frames) {
  // Taken before decoding, and held until the write ends, so the frames of two batches can't mix
  // on the stream.
  auto held = co_await connection->lock_exclusive();
  if (!held) co_return unexpected(to_status(operation_abandoned_error()));
  // The frames before the first that fails to decode go out as one hand-over, so a batch of
  // small frames shares datagrams; the failure then concerns that frame's index.
  std::vector<Packet> packets;
  packets.reserve(frames.size());
  std::optional<RuntimeError> bad_frame;
  for (const ByteVector& frame : frames) {
    auto packet = decode_packet_frame(Bytes(frame), connection->max_packet_size());
    if (!packet) {
      bad_frame = std::move(packet).error();
      break;
    }
    packets.push_back(std::move(*packet));
  }
  // The count of good frames is also the index of the bad one. If the third of five frames fails
  // to decode, frames 0 and 1 are written and the detail is 2; frames 3 and 4 are never looked at.
  const auto decoded = static_cast<std::uint32_t>(packets.size());
  if (!packets.empty()) {
    std::size_t written = 0;
    // A write failure is reported ahead of a decode failure, as it concerns an earlier frame. The
    // count filled in by write_packets becomes the detail.
    auto status = co_await connection->write_packets(*held, packets, written);
    if (!status) co_return unexpected(with_detail(to_status(std::move(status).error()), static_cast<std::uint32_t>(written)));
  }
  if (bad_frame) co_return unexpected(with_detail(to_status(std::move(*bad_frame)), decoded));
  co_return StatusResult<void>{};
}

// Takes its argument by value so that sorting doesn't disturb the caller's samples. {5, 1, 9, 3}
// sorts to {1, 3, 5, 9}, and index 2 gives 5.
std::uint64_t median_sample(std::vector<std::uint64_t> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Works on a QUIC connection of its own that is never put in a store. Probes go one at a time,
// each waiting for its acknowledgement, and any failure ends the run without a partial result. The
// clock is held by reference, so it must outlive the task.
asio::awaitable<RuntimeResult<lorq_transport_probe_result>> run_transport_probe(std::string endpoint,
                                                                               StatusResult<SecurityConfig> security,
                                                                               std::uint64_t max_packet_size,
                                                                               std::uint32_t probe_count,
                                                                               std::uint32_t payload_bytes,
                                                                               const WallClock& clock) {
  auto connected = co_await connect_quic(std::move(endpoint), std::move(security), max_packet_size);
  if (!connected) co_return unexpected(std::move(connected).error());
  QuicConnection& connection = **connected;

  std::vector<std::uint64_t> round_trips;
  std::vector<std::uint64_t> throughputs;
  round_trips.reserve(probe_count);
  throughputs.reserve(probe_count);
  for (std::uint32_t id = 1; id <= probe_count; ++id) {
    // Wall-clock time goes only into the record sent to the peer; the round trip is measured with
    // the steady clock, which a change of system time can't affect.
    const TransportProbe record{id, payload_bytes, clock.unix_us()};
    LORQ_CO_TRY_ASSIGN(Packet probe, record_packet(PacketHeader::make(MessageType::TransportProbe),
                                                   encode_transport_probe(record), ByteVector(payload_bytes, 0)));
    // Started after the packet is built, so encoding and filling the payload don't count towards
    // the round trip.
    const auto start = std::chrono::steady_clock::now();
    LORQ_CO_TRY(co_await connection.write_packet(std::move(probe)));
    auto reply = co_await connection.read_packet();
    if (!reply) co_return unexpected(std::move(reply).error());
    if (reply->header.message_type != static_cast<std::uint8_t>(MessageType::TransportProbeAck))
      co_return unexpected(RuntimeError::unexpected_message("transport probe expected TRANSPORT_PROBE_ACK"));
    auto ack = lift(decode_transport_probe_ack(reply->metadata));
    if (!ack) co_return unexpected(std::move(ack).error());
    // Ids start at 1 and rise by one, so an acknowledgement for another probe is caught instead of
    // being timed as this one.
    if (ack->probe_id != id)
      co_return unexpected(RuntimeError::unexpected_message("transport probe acknowledgement id mismatch"));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // At least 1 µs, because the next step divides by it.
    const std::uint64_t rtt = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
    round_trips.push_back(rtt);
    // Payload bytes per second over the full round trip, without headers: 32768 bytes in 500 µs
    // give 65536000. Widening to 64 bits first keeps the product from overflowing.
    throughputs.push_back(std::uint64_t{payload_bytes} * 1000000 / rtt);
  }
  auto closed = co_await connection.close();
  // A failed close fails the whole probe, even though every acknowledgement has arrived by then.
  if (!closed) co_return unexpected(std::move(closed).error());

  lorq_transport_probe_result result{};
  result.probes_sent = probe_count;
  // Equal to the number sent, because a missing or wrong acknowledgement has already returned an
  // error.
  result.probes_acknowledged = probe_count;
  result.median_bytes_per_second = median_sample(std::move(throughputs));
  result.median_rtt_us = median_sample(std::move(round_trips));
  co_return result;
}

void shutdown_runtime(HandleStore& handles, TransportStore& transports) {
  // Counted in before the stores are emptied: an export that looked something up before this
  // point finds, when it would start a task or store what it made, that it was overtaken.
  shutdown_begins();
  // The lock on the handle store lasts for this statement only, so it is not held while the
  // transports are retired or the runtime is stopped.
  handles.lock()->clear_handle_store();
  transports.retire_all();
  // take() removes the runtime from its shared place before it is stopped. If there is none, the
  // stores have still been emptied and the shutdown is still marked as ended.
  if (auto runtime = FfiRuntime::take()) runtime->shutdown(std::chrono::seconds(1));
  shutdown_ends();
}

}  // namespace lorq::ffi
