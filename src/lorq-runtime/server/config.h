// The server's configuration with its built-in defaults, and the admission policy interface with
// the policy that admits everything.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lorq-core/schema.h"
#include "lorq-core/session_messages.h"
#include "lorq-runtime/wall_clock.h"

namespace lorq {

// What a policy decided about one SESSION_OPEN. An accepting decision's code and diagnostic are
// ignored; an absent diagnostic and an empty one are different values.
struct PolicyDecision {
  std::optional<std::string> diagnostic;
  std::uint32_t code = 0;
  bool accept = false;

  bool operator==(const PolicyDecision&) const = default;
};

// Consulted for every SESSION_OPEN that passes the server's built-in checks. One object serves
// every connection of a server, so evaluations may run at the same time.
class ServerPolicy {
 public:
  virtual ~ServerPolicy() = default;
  virtual asio::awaitable<PolicyDecision> evaluate(SessionOpen open) = 0;
  // The decision about `open` when the policy makes it without waiting for anything, the one
  // evaluate() would give; the admission then takes it as it is and starts no evaluation (nor
  // the watch on the connection that an evaluation needs). Empty, the default, when only
  // evaluate() decides.
  virtual std::optional<PolicyDecision> decide_at_once(const SessionOpen& open);
};

// Admits every session: accept, code 0, no diagnostic.
class AcceptAllPolicy final : public ServerPolicy {
 public:
  asio::awaitable<PolicyDecision> evaluate(SessionOpen open) override;
  std::optional<PolicyDecision> decide_at_once(const SessionOpen& open) override;
};

// Immutable once a server is built. Copies share the policy object and the schema registry. A
// default-constructed configuration holds the built-in defaults; the runtime validates nothing
// and uses every value as given, 0 included (a token length of 0 turns resumption off, a
// maximum in-flight limit of 0 refuses every open that asks for any).
struct ServerConfig {
  // Profile ids 1 to 32, advertised as bit id-1; an open may ask only for a listed id of at
  // most 2.
  std::vector<std::uint16_t> supported_profiles{2};
  // Cache object kinds 1 to 9, advertised as bit kind-1 intersected with the client's bitmap.
  std::vector<std::uint32_t> cache_object_kinds;
  std::shared_ptr<ServerPolicy> session_policy = std::make_shared<AcceptAllPolicy>();
  std::uint64_t hello_limit_u64 = 0;
  // An open's (schema id, schema version) must be held here.
  std::shared_ptr<const SchemaRegistry> schema_registry =
      std::make_shared<const SchemaRegistry>(SchemaRegistry::standard());
  std::uint32_t hello_limit_u32 = 0;
  // Bytes of the resume token issued to a session opened with allow_resume; above 4096 such an
  // open ends its connection.
  std::uint32_t resume_token_length = 24;
  std::uint32_t open_ack_duration_ms = 30000;
  // A session's registry record expires this long after the admission that created it.
  std::uint32_t resume_window_ms = 120000;
  // A connection that holds no session for this long, counted from the start of its handshake
  // and again from the end of its last session, is closed without a word. Measured on the
  // monotonic clock, not on `clock`.
  std::uint32_t idle_timeout_ms = 30000;
  // What the server's sessions, admissions and probe answers take the time from.
  WallClockPtr clock = system_wall_clock();
  std::uint16_t max_in_flight = 4;
  std::uint16_t default_in_flight = 2;
};

ServerConfig server_config_default();

}  // namespace lorq
