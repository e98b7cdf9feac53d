// The bodies of the transport exports: security configurations, connect, listen, accept, close,
// listener endpoint, probe and packet batches.
#include "lorq-ffi/transport_calls.h"

#include <cstring>

#include "lorq-ffi/arguments.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/status.h"
#include "lorq-ffi/transport_ops.h"
#include "lorq-ffi/transport_store.h"

namespace lorq::ffi {

namespace {

// Kinds count as known from 1 up to this value, so a new kind above it has to move the bound.
constexpr std::uint32_t transport_kind_max = LORQ_TRANSPORT_WEBSOCKET;

// A transport kind other than QUIC: an unknown one gives
// argument_status(check_transport_kind_unknown), a known one not available here
// argument_status(unavailable).
lorq_status check_transport_kind(std::uint32_t kind, std::uint32_t unavailable) {
  // Zero is no kind, so a zero-filled parameter record is refused here.
  if (kind == 0 || kind > transport_kind_max) return argument_status(check_transport_kind_unknown);
  if (kind != LORQ_TRANSPORT_QUIC) return argument_status(unavailable);
  return status_ok;
}

}  // namespace

// Checks run in a fixed order and the first failure decides the status. The output is written only
// once all of them have passed, so a failed call leaves it as it was.
lorq_status create_client_security_config(const Context& ctx, const lorq_client_security_config_params& params,
                                          lorq_transport_handle* out) {
  if (out == nullptr || params.reserved != 0) return argument_status(check_client_config_output);
  if (auto kind = check_transport_kind(params.transport_kind, check_client_config_kind); !is_ok(kind)) return kind;
  // The configuration keeps its own copy of the name and the certificate and does not depend on
  // the caller's memory after the call.
  auto server_name = copy_utf8_argument(params.server_name, params.server_name_len, check_client_config_server_name);
  if (!server_name) return server_name.error();
  auto certificate = copy_bytes_argument(params.trusted_certificate_der, params.trusted_certificate_der_len);
  if (!certificate) return certificate.error();
  // Emptiness is tested only after both arguments have been read, so a malformed certificate is
  // reported ahead of an empty name. An empty name and an empty certificate share one status.
  if (certificate->empty()) return argument_status(check_client_config_empty);
  if (server_name->empty()) return argument_status(check_client_config_empty);
  *out = ctx.transports.insert(
      transport_security_config_kind,
      ClientSecurityConfig{LORQ_TRANSPORT_QUIC, std::move(*server_name), std::move(*certificate)});
  return status_ok;
}

// Follows the same pattern as the client configuration, with a certificate and a private key in
// place of the server name.
lorq_status create_server_security_config(const Context& ctx, const lorq_server_security_config_params& params,
                                          lorq_transport_handle* out) {
  if (out == nullptr || params.reserved != 0) return argument_status(check_server_config_output);
  if (auto kind = check_transport_kind(params.transport_kind, check_server_config_kind); !is_ok(kind)) return kind;
  auto certificate = copy_bytes_argument(params.certificate_der, params.certificate_der_len);
  if (!certificate) return certificate.error();
  auto key = copy_bytes_argument(params.private_key_pkcs8_der, params.private_key_pkcs8_der_len);
  if (!key) return key.error();
  // An empty key and an empty certificate give the same status, so the host cannot tell from it
  // which one was missing.
  if (key->empty()) return argument_status(check_server_config_empty);
  if (certificate->empty()) return argument_status(check_server_config_empty);
  *out = ctx.transports.insert(transport_security_config_kind,
                                  ServerSecurityConfig{LORQ_TRANSPORT_QUIC, std::move(*certificate), std::move(*key)});
  return status_ok;
}

// Copies the listener's endpoint text into a new buffer of the handle store and returns both the
// buffer's handle and a view of its bytes. Neither output is touched on failure.
lorq_status listener_endpoint(const Context& ctx, const lorq_transport_handle& listener, lorq_handle* buffer_out,
                              lorq_bytes* view_out) {
  if (buffer_out == nullptr || view_out == nullptr) return argument_status(check_endpoint_output);
  // The transport store's lock is released before the handle store's is taken.
  auto text = ctx.transports.listener_endpoint_text(listener);
  if (!text) return text.error();
  // The lock is a temporary that lasts until the end of this statement, so it is released before
  // the outputs are written.
  auto buffer = ctx.handles.lock()->insert_buffer(ByteVector(text->begin(), text->end()));
  if (!buffer) return buffer.error();
  *buffer_out = buffer->first;
  *view_out = buffer->second;
  return status_ok;
}

namespace {

// The checked fields of connect, listen and the probe.
struct TransportArguments {
  std::string endpoint;
  std::uint64_t max_packet_size = 0;
};

// Shared by connect, listen and the probe, so the three refuse the same fields in the same order.
// The time-out and the security configuration handle are not looked at here.
StatusResult<TransportArguments> check_transport_params(const lorq_transport_params& params) {
  if (params.reserved0 != 0 || params.reserved1 != 0) return unexpected(argument_status(check_transport_reserved));
  if (params.transport_kind != LORQ_TRANSPORT_QUIC) return unexpected(argument_status(check_transport_kind_unknown));
  auto endpoint = copy_utf8_argument(params.endpoint, params.endpoint_len, check_transport_endpoint);
  if (!endpoint) return unexpected(endpoint.error());
  // An empty endpoint gets the same check number as one that could not be copied as text.
  if (endpoint->empty()) return unexpected(argument_status(check_transport_endpoint));
  // Zero asks for the default limit; any other value is taken as given.
  return TransportArguments{std::move(*endpoint),
                            params.max_packet_size == 0 ? default_max_packet_size : params.max_packet_size};
}

}  // namespace

// The output pointer is checked before anything else, so no connection is opened that could not be
// handed back.
lorq_status transport_connect(const Context& ctx, const lorq_transport_params& params, lorq_transport_handle* out) {
  if (out == nullptr) return argument_status(check_transport_connect_output);
  auto arguments = check_transport_params(params);
  if (!arguments) return arguments.error();
  // The task owns its endpoint and security configuration. The configuration is looked up while
  // the captures are built, on the calling thread, and the result goes to connect_transport
  // without a check here. The lambda is mutable because a const capture would be copied by
  // std::move, not moved.
  auto connection = run_on_transport_runtime(
      [endpoint = std::move(arguments->endpoint), security = ctx.transports.security_config(params.security_config),
       max_packet_size = arguments->max_packet_size]() mutable {
        return connect_transport(endpoint, std::move(security), max_packet_size);
      },
      params.timeout_ms, WriteHomePtr{});
  if (!connection) return connection.error();
  *out = ctx.transports.insert(transport_connection_kind, std::move(*connection));
  return status_ok;
}

lorq_status transport_listen(const Context& ctx, const lorq_transport_params& params, lorq_transport_handle* out) {
  if (out == nullptr) return argument_status(check_transport_listen_output);
  auto arguments = check_transport_params(params);
  if (!arguments) return arguments.error();
  // Kept in a local because it is used twice: by the task that opens the listener and in the
  // stored entry, from which transport_accept takes the limit for its connections.
  const std::uint64_t max_packet_size = arguments->max_packet_size;
  auto listened = run_on_transport_runtime(
      [endpoint = std::move(arguments->endpoint), security = ctx.transports.security_config(params.security_config),
       max_packet_size]() mutable {
        return listen_transport(endpoint, std::move(security), max_packet_size);
      },
      params.timeout_ms, WriteHomePtr{});
  if (!listened) return listened.error();
  *out = ctx.transports.insert(
      transport_listener_kind,
      StoredListener{std::move(listened->endpoint_text), std::move(listened->listener), max_packet_size});
  return status_ok;
}

lorq_status transport_accept(const Context& ctx, const lorq_transport_accept_params& params,
                             lorq_transport_handle* out) {
  // A missing output and a non-zero reserved field share one check number.
  if (out == nullptr || params.reserved != 0) return argument_status(check_transport_accept);
  // The packet limit comes from the stored listener, so accepted connections get the one given to
  // transport_listen.
  auto listener = ctx.transports.listener(params.listener);
  if (!listener) return listener.error();
  // The task holds the only reference this call takes.
  auto connection = run_on_transport_runtime(
      [shared = std::move(listener->listener), max_packet_size = listener->max_packet_size] {
        return accept_transport(shared, max_packet_size);
      },
      params.timeout_ms, WriteHomePtr{});
  if (!connection) return connection.error();
  *out = ctx.transports.insert(transport_connection_kind, std::move(*connection));
  return status_ok;
}

// Takes the entry out of the store first and then closes what it held. Only connections need work
// on the transport runtime; other entries end when the local entry is destroyed.
lorq_status transport_close(const Context& ctx, const lorq_transport_handle& handle) {
  // The range test relies on the transport kinds being consecutive numbers, with connection the
  // lowest and security configuration the highest.
  if (handle.kind < transport_connection_kind || handle.kind > transport_security_config_kind)
    return invalid_handle_status(handle.kind);
  std::optional<TransportEntry> entry;  // dropped after the lock is released
  {
    // The lock covers only the removal. The close below may wait for the network, and other calls
    // could not use the store during that time.
    auto store = ctx.transports.lock();
    if (store.poisoned()) return make_status(LORQ_STATUS_INTERNAL, LORQ_CATEGORY_PROTOCOL, 0, check_poisoned_close);
    auto taken = store.take(handle);
    // The result has two layers: a failed take means a bad handle, while a successful take without
    // an entry means the handle was closed earlier.
    if (!taken) return invalid_handle_status(handle.kind);
    entry = std::move(*taken);
  }
  // Closed before: the slot is vacant, neither reused nor retired.
  if (!entry) return status_ok;
  auto* connection = std::get_if<std::shared_ptr<FfiConnection>>(&*entry);
  if (connection == nullptr) return status_ok;
  // Moved out so that the entry can be dropped at once, leaving the task with the only reference
  // this call holds.
  auto closing = std::move(*connection);
  entry.reset();
  // The entry has already left the store, so if the close fails or times out, closing the same
  // handle again finds a vacant slot and returns success without another attempt.
  return status_of(run_on_transport_runtime([closing = std::move(closing)] { return close_transport(closing); },
                                            fixed_transport_timeout_ms, WriteHomePtr{}));
}

lorq_status transport_probe(const Context& ctx, const lorq_transport_probe_params& params,
                            lorq_transport_probe_result* out) {
  if (out == nullptr) return argument_status(check_probe_output);
  auto arguments = check_transport_params(params.transport);
  if (!arguments) return arguments.error();
  // Zero picks the default count. A count above the maximum is refused, not reduced.
  const std::uint32_t probe_count = params.probe_count == 0 ? default_probe_count : params.probe_count;
  if (probe_count > max_probe_count) return argument_status(check_probe_count);
  const std::uint32_t payload = params.probe_payload_bytes == 0 ? default_probe_payload : params.probe_payload_bytes;
  // The sum is made in 64 bits because a 32-bit one could wrap: 4294967295 plus 1 would give 0 and
  // pass the test. A limit exactly equal to payload plus overhead is accepted.
  if (arguments->max_packet_size < std::uint64_t{payload} + probe_overhead) return argument_status(check_probe_payload);
  auto result = run_on_transport_runtime(
      [endpoint = std::move(arguments->endpoint),
       security = ctx.transports.security_config(params.transport.security_config),
       max_packet_size = arguments->max_packet_size, probe_count, payload]() mutable {
        return run_transport_probe(endpoint, std::move(security), max_packet_size, probe_count, payload, *system_wall_clock());
      },
      params.transport.timeout_ms, WriteHomePtr{});
  if (!result) return result.error();
  *out = *result;
  return status_ok;
}

lorq_status transport_read_batch(const Context& ctx, const lorq_transport_read_params& params,
                                 lorq_transport_read_result* out) {
  if (out == nullptr) return argument_status(check_read_batch_output);
  // Cleared before the other checks, so any later failure leaves a zeroed result and not the
  // caller's old values.
  std::memset(out, 0, sizeof *out);
  auto connection = ctx.transports.connection(params.connection);
  if (!connection) return connection.error();
  // Zero means the default for either limit, so a caller cannot ask for an unlimited batch by
  // passing zero.
  const std::uint64_t max_bytes = params.max_bytes == 0 ? default_batch_bytes : params.max_bytes;
  const std::uint32_t max_packets = params.max_packets == 0 ? default_batch_packets : params.max_packets;
  auto packets = run_on_transport_runtime(
      [shared = std::move(*connection), max_packets, max_bytes] {
        return read_packet_batch(shared, max_packets, max_bytes);
      },
      params.timeout_ms, WriteHomePtr{});
  if (!packets) return packets.error();
  auto bytes = concatenate_batch(*packets);
  if (!bytes) return bytes.error();
  // Taken before the list is cleared, which would make the count 0.
  const auto count = static_cast<std::uint32_t>(packets->size());
  // The joined bytes are a separate vector by now, so the packets can go before the buffer is
  // stored.
  packets->clear();
  auto buffer = ctx.handles.lock()->insert_buffer(std::move(*bytes));
  if (!buffer) return buffer.error();
  // Filled in only after the last step that can fail, so the handle, view and count appear
  // together or not at all.
  out->buffer = buffer->first;
  out->data = buffer->second;
  out->packet_count = count;
  out->reserved = 0;
  return status_ok;
}

// Checks and copies every frame before the task starts, so a bad frame anywhere in the array means
// that nothing is written.
lorq_status transport_write_batch(const Context& ctx, const lorq_transport_write_params& params) {
  if (params.reserved != 0 || params.frame_count == 0 || params.frames == nullptr) return argument_status(check_write_batch_frames);
  auto connection = ctx.transports.connection(params.connection);
  if (!connection) return connection.error();
  // Owned copies, so the task never points into the caller's arrays.
  std::vector<ByteVector> frames;
  frames.reserve(params.frame_count);
  for (std::uint32_t i = 0; i < params.frame_count; ++i) {
    const lorq_bytes& frame = params.frames[i];
    if (frame.ptr == nullptr) {
      // The status detail is the index of the bad frame and not a check number: a null third frame
      // with length 5 gives detail 2.
      if (frame.len != 0) return argument_status(i);
      // A null frame of length 0 is kept as an empty frame, so the later frames keep their
      // positions.
      frames.emplace_back();
      continue;
    }
    frames.emplace_back(frame.ptr, frame.ptr + frame.len);
  }
  // Reduces the outcome to a plain status. The lambda is mutable so that the frames can be moved
  // on without another copy.
  return status_of(run_on_transport_runtime(
      [shared = std::move(*connection), frames = std::move(frames)]() mutable {
        return write_packet_batch(shared, std::move(frames));
      },
      fixed_transport_timeout_ms, WriteHomePtr{}));
}

// Passes both stores to the shutdown and returns success in every case, as there is no outcome to
// map to a status.
lorq_status runtime_shutdown(const Context& ctx) {
  shutdown_runtime(ctx.handles, ctx.transports);
  return status_ok;
}

}  // namespace lorq::ffi
