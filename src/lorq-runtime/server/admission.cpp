// The admission of one SESSION_OPEN on a server connection.
#include <sys/random.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <string>

#include "lorq-runtime/server/handshake.h"
#include "lorq-runtime/session_transport.h"

namespace lorq {

namespace {

struct Refusal {
  std::uint32_t code = 0;
  std::string diagnostic;
};

// Fills a token from the operating system's random source. The token never appears in a text.
RuntimeResult<ByteVector> random_token(std::uint32_t length) {
  ByteVector token(length);
  std::size_t filled = 0;
  while (filled < token.size()) {
    const ssize_t count = getrandom(token.data() + filled, token.size() - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return unexpected(RuntimeError::internal("system random source failed"));
    filled += static_cast<std::size_t>(count);
  }
  return token;
}

// The reservation of a chosen id, withdrawn unless the admission recorded its session.
class IdReservation {
 public:
  IdReservation() = default;
  IdReservation(std::shared_ptr<ServerSessionRegistry> registry, std::uint32_t id)
      : registry_(std::move(registry)), id_(id) {}
  IdReservation(const IdReservation&) = delete;
  IdReservation& operator=(IdReservation&& other) noexcept {
    withdraw();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
    return *this;
  }
  ~IdReservation() { withdraw(); }

  // The record was inserted, which withdrew the reservation itself.
  void fulfilled() { registry_.reset(); }

 private:
  void withdraw() {
    if (registry_) registry_->withdraw_reservation(id_);
    registry_.reset();
  }

  std::shared_ptr<ServerSessionRegistry> registry_;
  std::uint32_t id_ = 0;
};

bool is_builtin_profile(const ServerConfig& config, std::uint16_t profile) {
  if (profile > 2) return false;
  for (std::uint16_t id : config.supported_profiles)
    if (id == profile) return true;
  return false;
}

std::optional<Refusal> builtin_checks(const ServerConfig& config, const SessionOpen& open) {
  if (!is_builtin_profile(config, open.requested_profile))
    return Refusal{session_error_request_unsupported, "requested profile is unsupported"};
  if (!config.schema_registry->lookup(open.schema_id, open.schema_version))
    return Refusal{session_error_schema_unsupported, "requested schema is unsupported"};
  if (open.requested_in_flight > config.max_in_flight)
    return Refusal{session_error_capacity_exceeded, "requested in-flight limit exceeds the server limit"};
  return std::nullopt;
}

SessionOpenAck ack_for(const ServerConfig& config, const SessionOpen& open) {
  SessionOpenAck ack;
  ack.profile = open.requested_profile;
  ack.session_priority_class = open.session_priority_class;
  ack.schema_id = open.schema_id;
  ack.schema_version = open.schema_version;
  ack.default_in_flight = config.default_in_flight;
  ack.max_in_flight = config.max_in_flight;
  ack.open_ack_duration_ms = config.open_ack_duration_ms;
  ack.resume_window_ms = config.resume_window_ms;
  return ack;
}

// The policy's decision, unless the connection ends first: a policy may wait for as long as
// its owner takes to decide, and a connection that goes away meanwhile must not keep its
// handshake, and the decision it waits for, alive. What arrives on the connection meanwhile is
// held for the handshake's next receive.
asio::awaitable<RuntimeResult<PolicyDecision>> evaluate_while_connected(HandshakeContext& context,
                                                                        const SessionOpen& open) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ServerPolicy> policy = context.config.session_policy;
  auto evaluation = policy->evaluate(open);
  auto watch = context.handle.wait_closed();
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(evaluation), asio::experimental::deferred),
      asio::co_spawn(executor, std::move(watch), asio::experimental::deferred));
  auto [order, evaluation_exception, decision, watch_exception, ended] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A branch that ended by an exception was torn down with the handshake (cancelled).
  if (order[0] == 0) {
    if (evaluation_exception) co_return unexpected(operation_abandoned_error());
    co_return std::move(decision);
  }
  if (watch_exception) co_return unexpected(operation_abandoned_error());
  co_return unexpected(std::move(ended));
}

RuntimeResult<Packet> ack_packet(const SessionOpenAck& ack, Bytes body) {
  return record_packet(PacketHeader::make(MessageType::SessionOpenAck, ack.session_id), encode_session_open_ack(ack),
                       ByteVector(body.begin(), body.end()));
}

}  // namespace

asio::awaitable<RuntimeResult<std::optional<std::uint32_t>>> admit_session_open(HandshakeContext& context,
                                                                                 Packet packet) {
  using Admitted = std::optional<std::uint32_t>;
  const ServerConfig& config = context.config;

  auto decoded = lift(decode_session_open(packet.metadata));
  if (!decoded) co_return unexpected(std::move(decoded).error());
  const SessionOpen open = *decoded;
  const bool allow_resume = (open.flags & session_open_flag_allow_resume) != 0;
  const bool token_presented = open.resume_token_bytes != 0;

  if (token_presented && !allow_resume)
    co_return unexpected(
        RuntimeError::protocol(ProtocolError::invalid_combination("resume token requires allow_resume session flag")));
  if (token_presented && open.requested_session_id == 0)
    co_return unexpected(RuntimeError::protocol(
        ProtocolError::invalid_combination("resume token must be bound to a requested session id")));
  if (packet.body.size() != open.resume_token_bytes)
    co_return unexpected(RuntimeError::unexpected_message("SESSION_OPEN resume token length does not match body"));
  const ByteVector presented = std::move(packet.body);

  // Built-in checks, then the policy: the first refusal decides the code and the text.
  std::optional<Refusal> refusal = builtin_checks(config, open);
  if (!refusal) {
    std::optional<PolicyDecision> decision = context.config.session_policy->decide_at_once(open);
    if (!decision) {
      // The SESSION_OPEN may have resumed this task inside the connection driver's step: the
      // policy, which may take its time, runs from the task's own executor.
      if (sync::is_cancelled(co_await asio::this_coro::cancellation_state))
        co_return unexpected(operation_abandoned_error());
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      auto evaluated = co_await evaluate_while_connected(context, open);
      if (!evaluated) co_return unexpected(std::move(evaluated).error());
      decision = std::move(*evaluated);
    }
    if (!decision->accept) refusal = Refusal{decision->code, decision->diagnostic.value_or(std::string())};
  }

  // The registry decides even after a refusal. An admitted id is reserved until its record is in.
  const std::uint64_t now = config.clock->unix_ms();
  std::optional<std::uint32_t> registry_refusal;
  std::uint32_t chosen = 0;
  std::uint64_t high_water = 0;
  IdReservation reservation;
  {
    auto locked = context.registry->lock();
    if (!locked) co_return unexpected(std::move(locked).error());
    locked->sweep(now);
    const std::uint32_t requested = open.requested_session_id;
    if (token_presented) {
      auto& records = locked->records();
      auto it = records.find(requested);
      const bool resumable = it != records.end() && it->second.resumable && !it->second.attached &&
                             !locked->reserved().contains(requested) && it->second.expiry >= now &&
                             constant_time_equal(presented, it->second.resume_token);
      if (resumable) {
        chosen = requested;
        high_water = it->second.high_water;
      } else {
        registry_refusal = session_error_resume_rejected;
      }
    } else if (requested != 0) {
      if (locked->taken(requested))
        registry_refusal = session_error_capacity_exceeded;
      else
        chosen = requested;
    } else if (auto free = locked->first_free_id(context.admitted_ids)) {
      // Never an id this connection had before: its client keeps those sessions, closed, in
      // the connection's lifecycle table and would refuse the acknowledgement.
      chosen = *free;
    } else {
      registry_refusal = session_error_capacity_exceeded;
    }
    if (!refusal && !registry_refusal) {
      locked->reserve(chosen);
      reservation = IdReservation(context.registry, chosen);
    }
  }
  const bool admitted = !refusal && !registry_refusal;

  SessionOpenAck ack = ack_for(config, open);
  if (!admitted) {
    const std::string diagnostic = refusal ? refusal->diagnostic : std::string();
    if (diagnostic.size() > UINT32_MAX)
      co_return unexpected(RuntimeError::unexpected_message("server policy diagnostic exceeds wire length"));
    ack.session_status = session_status_rejected;
    ack.diagnostic_bytes = static_cast<std::uint32_t>(diagnostic.size());
    ack.session_error_code = refusal ? refusal->code : *registry_refusal;
    const Bytes body(reinterpret_cast<const std::uint8_t*>(diagnostic.data()), diagnostic.size());
    auto reply = ack_packet(ack, body);
    if (!reply) co_return unexpected(std::move(reply).error());
    // A refusal creates nothing, so the idle deadline may cut its write short.
    auto written = co_await idle_bounded(context.idle.get(), context.handle.write_packet(std::move(*reply)));
    if (idle_expired(context)) co_return unexpected(operation_abandoned_error());
    if (!written) co_return unexpected(std::move(written).error());
    co_return Admitted{};
  }

  ByteVector token;
  bool resume_enabled = false;
  if (allow_resume && config.resume_token_length != 0) {
    if (config.resume_token_length > max_resume_token_length)
      co_return unexpected(RuntimeError::unexpected_message("configured resume token length exceeds runtime limit"));
    auto drawn = random_token(config.resume_token_length);
    if (!drawn) co_return unexpected(std::move(drawn).error());
    token = std::move(*drawn);
    resume_enabled = true;
  }

  // Registered before the acknowledgement leaves, so the client's first packets find the session.
  // What follows up to the write's wait is the admission's own: it may run in the driver's step.
  auto registered = co_await context.handle.register_session(chosen, sync::Resume::Dispatch);
  if (!registered) co_return unexpected(std::move(registered).error());
  auto transport = std::make_unique<SessionTransport>(std::move(*registered));

  ack.session_id = chosen;
  ack.session_status = token_presented ? session_status_resumed : session_status_opened;
  ack.resume_token_bytes = static_cast<std::uint32_t>(token.size());
  ack.session_id_u64 = chosen;
  ack.flags = resume_enabled ? session_open_ack_flag_resume_enabled : 0;
  {
    auto reply = ack_packet(ack, token);
    if (!reply) co_return unexpected(std::move(reply).error());
    auto written = co_await context.handle.write_packet(std::move(*reply));
    if (!written) co_return unexpected(std::move(written).error());
  }

  SessionLifecycle lifecycle;
  LORQ_CO_TRY(lift(lifecycle.on_session_open_ack(ack)));

  {
    auto locked = context.registry->lock();
    if (!locked) co_return unexpected(std::move(locked).error());
    ServerSessionRecord record;
    record.resume_token = std::move(token);
    record.expiry = saturating_add(now, config.resume_window_ms);
    record.high_water = high_water;
    record.owner = context.connection_number;
    record.session_id = chosen;
    record.schema_id = open.schema_id;
    record.schema_version = open.schema_version;
    record.token_length = static_cast<std::uint32_t>(record.resume_token.size());
    record.profile = open.requested_profile;
    record.resumable = resume_enabled;
    record.attached = true;
    locked->insert(std::move(record));
    reservation.fulfilled();
  }

  ServerSessionParts parts;
  parts.open = open;
  parts.transport = std::move(transport);
  parts.lifecycle = std::move(lifecycle);
  parts.registry = context.registry;
  parts.cache_object_kinds = config.cache_object_kinds;
  parts.hello_limit_u64 = config.hello_limit_u64;
  parts.connection_number = context.connection_number;
  parts.transport_kind = context.transport_kind;
  parts.session_id = chosen;
  parts.hello_limit_u32 = config.hello_limit_u32;
  parts.clock = config.clock;
  // Held before the session can be seen anywhere: the connection is no longer idle.
  if (context.idle) parts.hold = context.idle->hold();
  if (!context.sender.send(std::make_shared<ServerSession>(std::move(parts)))) {
    auto released = context.registry->release_record(chosen, context.connection_number);
    if (!released) co_return unexpected(std::move(released).error());
    co_return unexpected(RuntimeError(RuntimeError::NoServerListener{}));
  }
  co_return Admitted{chosen};
}

}  // namespace lorq
