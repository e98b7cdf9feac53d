#include "lorq-runtime/server/config.h"

namespace lorq {

asio::awaitable<PolicyDecision> AcceptAllPolicy::evaluate(SessionOpen) {
  PolicyDecision decision;
  decision.accept = true;
  co_return decision;
}

ServerConfig server_config_default() { return ServerConfig{}; }

}  // namespace lorq
