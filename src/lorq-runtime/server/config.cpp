/*
 * Admission asks decide_at_once first and awaits evaluate only when that returns nothing, which
 * the accept-all policy never does.
 */
#include "lorq-runtime/server/config.h"

namespace lorq {

std::optional<PolicyDecision> ServerPolicy::decide_at_once(const SessionOpen&) { return std::nullopt; }

// The dereference relies on the override below always returning a decision.
asio::awaitable<PolicyDecision> AcceptAllPolicy::evaluate(SessionOpen open) { co_return *decide_at_once(open); }

std::optional<PolicyDecision> AcceptAllPolicy::decide_at_once(const SessionOpen&) {
  PolicyDecision decision;
  decision.accept = true;
  return decision;
}

ServerConfig server_config_default() { return ServerConfig{}; }

}  // namespace lorq
