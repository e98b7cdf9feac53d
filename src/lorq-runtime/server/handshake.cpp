/*
 * Carries one connection from its first packet to its close. serve_handshake puts the shared
 * HandshakeContext in its own frame, starts the idle deadline on a new strand and runs both phases
 * there; the session phase starts only after the hello phase has succeeded. Both phases loop over
 * control packets and answer probes as they come, and their receives and writes are waits the
 * deadline may cancel, each followed by a test for expiry. The phases return no reason to
 * serve_handshake, which closes the connection whichever way they ended.
 */
#include "lorq-runtime/server/handshake.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "lorq-core/flow.h"
#include "lorq-runtime/sync/strand.h"

namespace lorq {

// Profiles and cache object kinds are the overlap of the configuration with the client's bitmaps,
// while the payload kind, codec, compression, dtype, layout and digest bitmaps are returned as the
// client sent them. An empty profile overlap is an error; an empty cache kind overlap is not
// refused here.
RuntimeResult<ServerHelloAck> build_server_hello_ack(const ServerConfig& config, const Packet& packet) {
  if (packet.metadata.size() != codec::record_size<ClientHelloCodec> || !packet.body.empty())
    return unexpected(RuntimeError::unexpected_message("server received malformed CLIENT_HELLO"));
  auto decoded = lift(decode_client_hello(packet.metadata));
  if (!decoded) return unexpected(std::move(decoded).error());
  const ClientHello& hello = *decoded;

  std::uint32_t server_profiles = 0;
  // Profile id n takes bit n - 1, so only 1 to 32 fit: 0 or 33 would shift by an invalid amount.
  // Configured ids {1, 3} give 0b101; a client bitmap of 0b110 leaves 0b100, profile 3 alone. One
  // id out of range fails the hello even when others would match.
  for (std::uint16_t id : config.supported_profiles) {
    if (id == 0) return unexpected(RuntimeError::unexpected_message("profile id cannot map to CLIENT_HELLO bitmap"));
    if (id > 32) return unexpected(RuntimeError::unexpected_message("profile id exceeds CLIENT_HELLO bitmap"));
    server_profiles |= std::uint32_t{1} << (id - 1);
  }
  const std::uint32_t accepted_profiles = server_profiles & hello.supported_profile_bitmap;
  if (accepted_profiles == 0)
    return unexpected(RuntimeError::unexpected_message("CLIENT_HELLO has no server-supported profile"));

  // Kinds outside the 16 bits of the bitmap cannot be advertised.
  std::uint16_t server_cache_kinds = 0;
  // An unfit kind is skipped here, where an unfit profile id fails the hello: kinds {2, 20} give
  // 0b10.
  for (std::uint32_t kind : config.cache_object_kinds)
    if (kind >= 1 && kind <= 16) server_cache_kinds = static_cast<std::uint16_t>(server_cache_kinds | (1u << (kind - 1)));

  ServerHelloAck ack;
  ack.selected_version = 1;
  ack.selected_wire_format = 0;
  ack.accepted_profile_bitmap = accepted_profiles;
  ack.accepted_payload_kind_bitmap = hello.supported_payload_kind_bitmap;
  ack.accepted_codec_bitmap = hello.supported_codec_bitmap;
  ack.accepted_compression_bitmap = hello.supported_compression_bitmap;
  ack.accepted_dtype_bitmap = hello.supported_dtype_bitmap;
  ack.accepted_layout_bitmap = hello.supported_layout_bitmap;
  ack.cache_digest_bitmap = hello.supported_cache_digest_bitmap;
  ack.cache_object_bitmap = server_cache_kinds & hello.supported_cache_object_bitmap;
  // Saturates instead of wrapping: 5000000000 is sent as 4294967295, where a bare cast would send
  // 705032704.
  ack.hello_limit_u64 = config.hello_limit_u64 > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(config.hello_limit_u64);
  ack.hello_limit_u32 = config.hello_limit_u32;
  // A client's 0 is answered with 1; other values go back unchanged.
  ack.hello_param1 = hello.hello_param1 == 0 ? 1 : hello.hello_param1;
  ack.max_in_flight = config.max_in_flight;
  ack.hello_param4 = hello.hello_param4;
  ack.hello_param5 = hello.hello_param5;
  ack.hello_param6 = hello.hello_param6;
  ack.hello_param7 = hello.hello_param7;
  ack.max_packet_bytes = server_max_packet_bytes;
  ack.resume_window_ms = config.resume_window_ms;

  // The finished answer is checked against the hello it answers, so a combination that breaks the
  // rules becomes an error before anything is written.
  auto checked = lift(check_server_hello_ack(ack, hello));
  if (!checked) return unexpected(std::move(checked).error());
  return ack;
}

RuntimeResult<Packet> transport_probe_reply(const Packet& probe_packet, const WallClock& clock) {
  LORQ_TRY_ASSIGN(const TransportProbe probe, lift(decode_transport_probe(probe_packet.metadata)));
  // The record states the body's length and both must agree: a probe that states 64 bytes but
  // carries 60 gets an error and no acknowledgement, which ends the phase that received it.
  if (probe.probe_payload_bytes != probe_packet.body.size())
    return unexpected(RuntimeError::protocol(ProtocolError::field_length_mismatch(
        "transport_probe.probe_payload_bytes", probe.probe_payload_bytes, probe_packet.body.size())));
  TransportProbeAck ack;
  ack.probe_id = probe.probe_id;
  ack.received_unix_us = clock.unix_us();
  // Session 0, frame 0, flags 0, trace 0 and 0 at offset 28, whatever the probe carried.
  return record_packet(PacketHeader::make(MessageType::TransportProbeAck), encode_transport_probe_ack(ack));
}

// The reply is built in full before the write, so a probe that fails its checks causes no output.
asio::awaitable<RuntimeStatus> answer_transport_probe(ConnectionHandle& handle, Packet packet, const WallClock& clock) {
  LORQ_CO_TRY_ASSIGN(Packet reply, transport_probe_reply(packet, clock));
  co_return co_await handle.write_packet(std::move(reply));
}

asio::awaitable<RuntimeStatus> run_hello_phase(HandshakeContext& context) {
  for (;;) {
    auto packet = co_await idle_bounded(context.idle.get(), context.handle.recv_control());
    // Tested before the packet, so that an expired wait is reported as abandoned whether the
    // receive gave a packet or an error of its own.
    if (idle_expired(context)) co_return unexpected(operation_abandoned_error());
    if (!packet) co_return unexpected(std::move(packet).error());
    const auto type = packet->header.message_type;
    if (type == static_cast<std::uint8_t>(MessageType::TransportProbe)) {
      auto answered = co_await idle_bounded(
          context.idle.get(), answer_transport_probe(context.handle, std::move(*packet), *context.config.clock));
      if (idle_expired(context)) co_return unexpected(operation_abandoned_error());
      if (!answered) co_return answered;
      continue;
    }
    if (type != static_cast<std::uint8_t>(MessageType::ClientHello))
      co_return unexpected(RuntimeError::unexpected_message("server expected CLIENT_HELLO before SESSION_OPEN"));

    // A hello that cannot be accepted returns here with nothing written; the peer sees only the
    // close.
    LORQ_CO_TRY_ASSIGN(const ServerHelloAck ack, build_server_hello_ack(context.config, *packet));
    LORQ_CO_TRY_ASSIGN(Packet reply, record_packet(PacketHeader::make(MessageType::ServerHelloAck),
                                                   encode_server_hello_ack(ack)));
    auto written = co_await idle_bounded(context.idle.get(), context.handle.write_packet(std::move(reply)));
    if (idle_expired(context)) co_return unexpected(operation_abandoned_error());
    // One answered hello ends this phase. A second CLIENT_HELLO therefore reaches
    // run_session_phase, which takes it as an unexpected packet and stops.
    co_return written;
  }
}

// Leaves its loop by break only, never by a return, so that the release after the loop runs for
// each way of ending.
asio::awaitable<void> run_session_phase(HandshakeContext& context) {
  for (;;) {
    auto packet = co_await idle_bounded(context.idle.get(), context.handle.recv_control());
    if (!packet || idle_expired(context)) break;
    const auto type = packet->header.message_type;
    if (type == static_cast<std::uint8_t>(MessageType::TransportProbe)) {
      auto answered = co_await idle_bounded(
          context.idle.get(), answer_transport_probe(context.handle, std::move(*packet), *context.config.clock));
      if (!answered || idle_expired(context)) break;
      continue;
    }
    if (type != static_cast<std::uint8_t>(MessageType::SessionOpen)) break;
    // Not wrapped in idle_bounded, so the deadline cannot cut an admission short; if the time-out
    // passes meanwhile and no session is held, the next receive meets it.
    auto admitted = co_await admit_session_open(context, std::move(*packet));
    if (!admitted) break;
    // The outer result was tested above; the inner optional is empty for a refused open, after
    // which the loop waits for another one.
    if (*admitted) context.admitted_ids.insert(**admitted);
  }
  // Acts only on records still owned by this connection number, so a session that now belongs to
  // another connection is left alone.
  context.registry->release_connection_sessions(context.connection_number, context.admitted_ids);
}

namespace {

// Both phases, on the deadline's strand. The deadline cancels this task only: the close that
// follows runs outside it.
asio::awaitable<void> run_handshake_phases(HandshakeContext& context) {
  // With throwing turned off, a cancelled wait comes back as a result. An exception at the next
  // co_await would skip the release of the session records and the stop below.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A named local, not an awaited if condition: g++ 12 misplaces the condition in a frame that
  // holds nothing else but a reference parameter, which is then read from the wrong slot.
  const auto hello = co_await run_hello_phase(context);
  if (hello) co_await run_session_phase(context);
  // Called while still on the deadline's strand, as its members require. A pending timer wait
  // holds a reference to the deadline, and stopping ends that wait now instead of at the time-out.
  context.idle->stop();
}

}  // namespace

asio::awaitable<void> serve_handshake(ServerConfig config, ConnectionHandle handle,
                                      std::shared_ptr<ServerSessionRegistry> registry,
                                      AcceptedSessionSender sender, TransportKind transport_kind) {
  // A cancellation of the task (its server gone) leaves the phases and the close to run.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Read before config is moved into the context.
  const std::chrono::milliseconds idle_timeout(config.idle_timeout_ms);
  // The context lives in this coroutine's frame and the phases borrow it by reference, so the
  // spawned task must be awaited here before the frame can end.
  HandshakeContext context{std::move(config), std::move(handle), std::move(registry), std::move(sender),
                           transport_kind, next_connection_number(), {}, {}};
  const auto executor = co_await asio::this_coro::executor;
  context.idle = IdleDeadline::start(sync::new_strand(executor), idle_timeout);
  auto phases = run_handshake_phases(context);
  // The deadline's slot takes the place of the one this coroutine would pass on, so the phases are
  // cancelled by the deadline and not by a cancellation of this task.
  auto token = asio::bind_cancellation_slot(context.idle->slot(), asio::use_awaitable);
  co_await asio::co_spawn(context.idle->strand(), std::move(phases), std::move(token));
  (void)co_await context.handle.close_connection();
}

}  // namespace lorq
