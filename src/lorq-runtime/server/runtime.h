// A bound server: its configuration, its listeners, the server-wide session registry and the
// channel on which admitted sessions wait for an accept call.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "lorq-runtime/endpoint.h"
#include "lorq-runtime/server/config.h"
#include "lorq-runtime/server/registry.h"
#include "lorq-runtime/server/session.h"
#include "lorq-runtime/sync/async_mutex.h"
#include "lorq-runtime/sync/unbounded_channel.h"
#include "lorq-runtime/transport.h"

namespace lorq {

class ListenerAccepts;

class ServerRuntime {
 public:
  // The listeners and the fair-polling start position; used under listeners_mutex().
  struct ListenerSet {
    std::vector<ServerProvider> providers;
    std::size_t next_index = 0;
    // The listener accepts in flight and their parked results; made by the first accept.
    std::shared_ptr<ListenerAccepts> accepts;
  };

  // One provider for `listener`; starts no task and takes no connection.
  static std::shared_ptr<ServerRuntime> bind(std::unique_ptr<TransportListener> listener, ServerConfig config);
  // Over the given providers; cannot fail.
  static std::shared_ptr<ServerRuntime> create(std::vector<ServerProvider> providers, ServerConfig config);

  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;
  // Abandons the listener accepts still in flight; their listeners live until they have ended.
  ~ServerRuntime();

  const ServerConfig& config() const { return config_; }
  // That of the first provider, in list order, whose listener reported one.
  const std::optional<SocketAddress>& local_addr() const { return local_addr_; }
  const std::shared_ptr<ServerSessionRegistry>& registry() const { return registry_; }

  sync::AsyncMutex& listeners_mutex() { return listeners_mutex_; }
  ListenerSet& listeners() { return listeners_; }

  AcceptedSessionSender session_sender() const { return sender_; }
  sync::AsyncMutex& session_receiver_mutex() { return receiver_mutex_; }
  AcceptedSessionReceiver& session_receiver() { return receiver_; }

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  // Set once, when the accept loop finds its listener set gone.
  void mark_closed() { closed_.store(true, std::memory_order_release); }

  // The blocking accept: the accept loop run once (accept_connections in accept.h), on a
  // strand. It has no time-out of its own; only its caller's time-out bounds it.
  static asio::awaitable<RuntimeResult<std::shared_ptr<ServerSession>>> accept(std::shared_ptr<ServerRuntime> server);

  // The handshake task of one accepted connection of a provider of `transport_kind`: spawn it
  // on the runtime; it runs for as long as the connection lives.
  asio::awaitable<void> serve_connection(std::unique_ptr<TransportConnection> connection,
                                         TransportKind transport_kind) const;

 private:
  ServerRuntime(std::vector<ServerProvider> providers, ServerConfig config);

  ServerConfig config_;
  std::optional<SocketAddress> local_addr_;
  std::shared_ptr<ServerSessionRegistry> registry_;
  sync::AsyncMutex listeners_mutex_;
  ListenerSet listeners_;
  AcceptedSessionSender sender_;
  sync::AsyncMutex receiver_mutex_;
  AcceptedSessionReceiver receiver_;
  std::atomic<bool> closed_{false};
};

}  // namespace lorq
