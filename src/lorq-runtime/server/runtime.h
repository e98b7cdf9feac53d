// A bound server: its configuration, its listeners, the server-wide session registry and the
// channel on which admitted sessions wait for an accept call.
#pragma once

#include <asio/any_io_executor.hpp>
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
#include "lorq-runtime/sync/task_set.h"
#include "lorq-runtime/sync/unbounded_channel.h"
#include "lorq-runtime/transport.h"

namespace lorq {

class ListenerAccepts;
struct IncomingConnection;

class ServerRuntime {
 public:
  // One provider for `listener`; starts no task and takes no connection.
  static std::shared_ptr<ServerRuntime> bind(std::unique_ptr<TransportListener> listener, ServerConfig config);
  // Over the given providers; cannot fail.
  static std::shared_ptr<ServerRuntime> create(std::vector<ServerProvider> providers, ServerConfig config);

  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;
  // Abandons the listener accepts still in flight, which keep their listeners until they have
  // ended, and cancels the handshake tasks (see serve_connection).
  ~ServerRuntime();

  const ServerConfig& config() const { return config_; }
  // That of the first provider, in list order, whose listener reported one.
  const std::optional<SocketAddress>& local_addr() const { return local_addr_; }
  const std::shared_ptr<ServerSessionRegistry>& registry() const { return registry_; }

  AcceptedSessionSender session_sender() const { return sender_; }

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  // Set once, when the accept loop finds its listener set gone.
  void mark_closed() { closed_.store(true, std::memory_order_release); }

  // ---- the accept loop (accept.cpp; accept.h says how it waits and what it never loses)

  // The blocking accept: the accept loop run once, on a strand. Hands out the next admitted
  // session, starting a handshake task for every new connection meanwhile; a session already
  // waiting wins over a connection already waiting. Ends with the first error either side
  // reports. Abandoning it loses nothing; a caller that abandons it keeps a session it returns
  // all the same. It has no time-out of its own; only its caller's time-out bounds it. Run it on
  // a strand: it is abandoned through its cancellation slot, which must be emitted on that
  // strand. Handshake and listener accept tasks go to new strands of the executor under it.
  static asio::awaitable<RuntimeResult<std::shared_ptr<ServerSession>>> accept(std::shared_ptr<ServerRuntime> server);
  // The next session waiting in the accepted-session channel, under the receiver's mutex;
  // RuntimeError::NoServerListener once every sender is gone.
  static asio::awaitable<RuntimeResult<std::shared_ptr<ServerSession>>> next_ready_session(
      std::shared_ptr<ServerRuntime> server);
  // The next connection from any listener, polled fairly, under the listener set's mutex;
  // RuntimeError::NoServerListener for a server without listeners. A connection moves the
  // next-listener index past its listener; an error leaves it.
  static asio::awaitable<RuntimeResult<IncomingConnection>> next_incoming_connection(
      std::shared_ptr<ServerRuntime> server);

  // ---- for tests: reads taken while no accept runs

  std::size_t listener_count() const { return listeners_.providers.size(); }
  // The position the next fair poll of the listeners starts from.
  std::size_t next_listener_index() const { return listeners_.next_index; }
  // Whether listener `position` has an accept result parked for the next accept.
  bool listener_parked(std::size_t position) const;
  // A session waiting in the accepted-session channel, taken without waiting; null when none
  // waits or an accept holds the channel.
  std::shared_ptr<ServerSession> try_take_waiting_session();

  // The handshake task of one accepted connection of a provider of `transport_kind`: the
  // accept loop spawns it in the server's task set; it runs for as long as the connection lives.
  // It holds copies of what it needs, never the server. A cancellation does not end it: its
  // phases end only with the connection or its idle deadline, and it then closes the connection.
  asio::awaitable<void> serve_connection(std::unique_ptr<TransportConnection> connection,
                                         TransportKind transport_kind) const;

 private:
  // The listeners and the fair-polling start position; used under listeners_mutex_.
  struct ListenerSet {
    std::vector<ServerProvider> providers;
    std::size_t next_index = 0;
    // The listener accepts in flight and their parked results; made by the first accept.
    std::shared_ptr<ListenerAccepts> accepts;
  };

  ServerRuntime(std::vector<ServerProvider> providers, ServerConfig config);

  // The steps of the accept loop. The takes run under their source's mutex and never wait.
  // Under the receiver's mutex: the next waiting session, NoServerListener once the channel has
  // ended, nothing while it is empty.
  std::optional<RuntimeResult<std::shared_ptr<ServerSession>>> take_ready_session();
  // Under the listener set's mutex: the first parked result in fair order, moving the index past
  // a listener that produced a connection; NoServerListener without listeners.
  std::optional<RuntimeResult<IncomingConnection>> take_incoming_connection();
  // Under the listener set's mutex: every idle listener gets an accept task.
  void start_listener_accepts(const asio::any_io_executor& executor);
  ListenerAccepts& listener_accepts();
  // The two waits of the accept loop. Each takes its mutex and waits until its source is ready,
  // taking nothing, and hands the guard back (also when cancelled after taking the mutex), so
  // that the loop takes from the sources it holds, in priority order, without waiting.
  asio::awaitable<std::optional<sync::AsyncMutex::Guard>> session_ready_branch();
  asio::awaitable<std::optional<sync::AsyncMutex::Guard>> connection_ready_branch(asio::any_io_executor executor);

  ServerConfig config_;
  std::optional<SocketAddress> local_addr_;
  std::shared_ptr<ServerSessionRegistry> registry_;
  sync::AsyncMutex listeners_mutex_;
  ListenerSet listeners_;
  AcceptedSessionSender sender_;
  sync::AsyncMutex receiver_mutex_;
  AcceptedSessionReceiver receiver_;
  std::atomic<bool> closed_{false};
  // The listener accepts and the handshakes; destroyed first, it cancels what it still holds.
  sync::TaskSet tasks_;
};

}  // namespace lorq
