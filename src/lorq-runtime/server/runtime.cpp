/*
 * Builds a server and opens the handshake of one connection. Both factories end in the private
 * constructor, which makes the one registry and channel; serve_connection passes both to the
 * handshake, so an admitted session can reach receiver_.
 */
#include "lorq-runtime/server/runtime.h"

#include "lorq-runtime/connection_driver.h"
#include "lorq-runtime/server/accept.h"
#include "lorq-runtime/server/handshake.h"

namespace lorq {

std::shared_ptr<ServerRuntime> ServerRuntime::bind(std::unique_ptr<TransportListener> listener,
                                                   ServerConfig config) {
  std::vector<ServerProvider> providers;
  providers.push_back(provider_endpoint_resolve(std::move(listener)));
  return create(std::move(providers), std::move(config));
}

std::shared_ptr<ServerRuntime> ServerRuntime::create(std::vector<ServerProvider> providers, ServerConfig config) {
  return std::shared_ptr<ServerRuntime>(new ServerRuntime(std::move(providers), std::move(config)));
}

ServerRuntime::ServerRuntime(std::vector<ServerProvider> providers, ServerConfig config)
    : config_(std::move(config)), registry_(std::make_shared<ServerSessionRegistry>()) {
  if (!config_.session_policy || !config_.schema_registry)
    fatal("server configuration needs a policy and a schema registry");
  // Read before the providers are moved away. With addresses none, A, B the result is A; it stays
  // empty when none is reported.
  for (const auto& provider : providers) {
    if (provider.local_addr) {
      local_addr_ = provider.local_addr;
      break;
    }
  }
  listeners_.providers = std::move(providers);
  auto [sender, receiver] = sync::make_unbounded_channel<std::shared_ptr<ServerSession>>();
  sender_ = std::move(sender);
  receiver_ = std::move(receiver);
}

ServerRuntime::~ServerRuntime() {
  // Null until a first accept. The members are still whole here, so retire gets intact providers.
  if (listeners_.accepts) listeners_.accepts->retire(listeners_.providers);
}

asio::awaitable<void> ServerRuntime::serve_connection(std::unique_ptr<TransportConnection> connection,
                                                      TransportKind transport_kind) const {
  // Not a coroutine: it returns the handshake's awaitable directly.
  return serve_handshake(config_, ConnectionHandle(std::move(connection)), registry_, sender_, transport_kind);
}

}  // namespace lorq
