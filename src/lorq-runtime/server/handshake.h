// The task that owns one server connection's connection-scope traffic: transport probes, the
// hello exchange, then the admission of one SESSION_OPEN at a time for as long as the
// connection lives. It reports to nobody: whatever ends it, the connection's registry records
// are released and the connection is closed, which is all the peer learns.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "lorq-core/hello.h"
#include "lorq-runtime/connection_driver.h"
#include "lorq-runtime/server/config.h"
#include "lorq-runtime/server/idle_deadline.h"
#include "lorq-runtime/server/registry.h"
#include "lorq-runtime/server/session.h"

namespace lorq {

// The state of one connection's handshake task.
struct HandshakeContext {
  ServerConfig config;
  ConnectionHandle handle;
  std::shared_ptr<ServerSessionRegistry> registry;
  AcceptedSessionSender sender;
  TransportKind transport_kind = TransportKind::Unspecified;
  std::uint64_t connection_number = 0;
  // The sessions this connection admitted and handed over, closed ones included: a server-chosen
  // id is never one of them.
  std::set<std::uint32_t> admitted_ids;
  // Ends the task once the connection has held no session for the idle time-out; null runs
  // without one.
  std::shared_ptr<IdleDeadline> idle;
};

// The task body, spawned once per accepted connection; draws the connection's number first.
// The connection driver starts on the handle's first use. The phases run on a strand of their
// own under the connection's idle deadline (configuration's idle_timeout_ms).
asio::awaitable<void> serve_handshake(ServerConfig config, ConnectionHandle handle,
                                      std::shared_ptr<ServerSessionRegistry> registry,
                                      AcceptedSessionSender sender, TransportKind transport_kind);

// The pieces of the task. Each borrows the context: co_await them at once.

// `wait`, as one the connection's idle deadline (`idle`; null: none) may cancel: nothing is
// half done when it is lost (a receive loses no packet, a write already handed over is still
// performed). Test idle_expired() afterwards, whatever it returned.
template <class T>
asio::awaitable<T> idle_bounded(IdleDeadline* idle, asio::awaitable<T> wait) {
  if (idle) idle->enter_bounded_wait();
  T result = co_await std::move(wait);
  if (idle) idle->leave_bounded_wait();
  co_return result;
}
// The idle deadline has cancelled the task, which ends as if its connection had failed.
inline bool idle_expired(const HandshakeContext& context) { return context.idle && context.idle->expired(); }

// Answers probes until a CLIENT_HELLO arrives and is answered; any other packet fails with
// "server expected CLIENT_HELLO before SESSION_OPEN".
asio::awaitable<RuntimeStatus> run_hello_phase(HandshakeContext& context);
// Admits SESSION_OPENs and answers probes until a receive, probe or admission fails or another
// packet arrives; then releases the connection's records. Does not close the connection.
asio::awaitable<void> run_session_phase(HandshakeContext& context);

// The SERVER_HELLO_ACK that answers the CLIENT_HELLO packet under this configuration.
RuntimeResult<ServerHelloAck> build_server_hello_ack(const ServerConfig& config, const Packet& hello);

// The TRANSPORT_PROBE_ACK that answers a TRANSPORT_PROBE packet, stamped with the clock's time,
// or why the probe cannot be answered.
RuntimeResult<Packet> transport_probe_reply(const Packet& probe, const WallClock& clock);
// Answers one TRANSPORT_PROBE with a TRANSPORT_PROBE_ACK.
asio::awaitable<RuntimeStatus> answer_transport_probe(ConnectionHandle& handle, Packet probe, const WallClock& clock);

// Admits or refuses one SESSION_OPEN: the id of a session admitted and handed over, nothing
// when it was refused (the refusing acknowledgement written), or the error that ends the
// connection.
asio::awaitable<RuntimeResult<std::optional<std::uint32_t>>> admit_session_open(HandshakeContext& context,
                                                                                 Packet open);

// The largest resume token the server issues.
inline constexpr std::uint32_t max_resume_token_length = 4096;
// Advertised in every SERVER_HELLO_ACK.
inline constexpr std::uint32_t server_max_packet_bytes = 0x4000000;

}  // namespace lorq
