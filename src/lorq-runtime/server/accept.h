// The server's accept loop. Connections are taken from a server's listeners, and admitted
// sessions are handed out, only while an accept runs: a session already waiting in the
// accepted-session channel ends the accept, a new connection gets its own handshake task and
// the accept goes on waiting.
//
// Nothing is lost when an accept is abandoned (its caller's time-out, an aborted background
// accept). Every source is waited on without taking anything and then taken from
// synchronously, and each listener's accept runs as a task of its own that parks its result
// (a connection or an error) with the server until an accept claims it: abandoning the loop
// never abandons a listener accept, so a connection a listener has produced waits for the next
// accept. Sessions that handshakes admit meanwhile wait in the channel, in admission order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lorq-runtime/endpoint.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/server/runtime.h"
#include "lorq-runtime/server/session.h"
#include "lorq-runtime/sync/task_set.h"
#include "lorq-runtime/sync/wait_list.h"
#include "lorq-runtime/transport.h"

namespace lorq {

using ServerSessionPtr = std::shared_ptr<ServerSession>;
using ListenerAcceptResult = RuntimeResult<std::unique_ptr<TransportConnection>>;

// A connection one listener produced, with the listener's position in the server's list and
// that provider's transport kind.
struct IncomingConnection {
  std::unique_ptr<TransportConnection> connection;
  std::size_t position = 0;
  TransportKind transport_kind = TransportKind::Unspecified;
};

// The listener accepts of one server. Each listener has at most one accept task at a time;
// its result stays parked here until an accept loop takes it, however many loops come and go
// meanwhile. Shared by the server and by the tasks in flight, so that a server dropped while
// accepts run hands its listeners over and they live until their abandoned accepts have ended.
class ListenerAccepts : public std::enable_shared_from_this<ListenerAccepts> {
 public:
  explicit ListenerAccepts(std::size_t listener_count);
  ~ListenerAccepts();
  ListenerAccepts(const ListenerAccepts&) = delete;
  ListenerAccepts& operator=(const ListenerAccepts&) = delete;

  std::size_t size() const { return slots_.size(); }

  // Starts an accept task in `tasks` (the server's), on a strand of `executor`, for every
  // listener that has neither one running nor a result parked. `providers` are the server's, in
  // list order; their listeners must live until retire() takes them. A task holds these accepts,
  // never the server, and parks a fault as an internal error.
  void start_idle(const std::vector<ServerProvider>& providers, const asio::any_io_executor& executor,
                  sync::TaskSet& tasks);

  // Whether listener `position` has a result parked.
  bool parked(std::size_t position) const;
  // Takes the result parked by the first listener in the order start, start + 1, ... (modulo
  // the count) that has one: its position and the result; nothing when none has.
  std::optional<std::pair<std::size_t, ListenerAcceptResult>> take_first_parked(std::size_t start);

  // Completes once some listener has a result parked; takes nothing. False when the waiting
  // coroutine was cancelled.
  asio::awaitable<bool> wait_parked();

  // The server is going: takes over the providers' listeners and drops the parked results; the
  // server's task set then cancels the accepts in flight. Results that arrive later are dropped.
  void retire(std::vector<ServerProvider>& providers);

 private:
  struct Slot {
    bool accepting = false;
    std::optional<ListenerAcceptResult> parked;
  };

  void park(std::size_t position, ListenerAcceptResult result);

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  sync::WaitList waiters_;
  bool retired_ = false;
  std::vector<std::unique_ptr<TransportListener>> kept_listeners_;
};

// One wait on new connections: the server's listener accepts, its providers and the fair
// start position, fixed for the whole wait.
struct ListenerPollSet {
  ListenerAccepts* accepts = nullptr;
  const std::vector<ServerProvider>* providers = nullptr;
  std::size_t start = 0;
};

// Looks at the listeners from the start position on; the first one with a result decides: its
// connection, with its position and transport kind, or its error unchanged. Nothing while all
// are pending.
std::optional<RuntimeResult<IncomingConnection>> poll_listeners_fair(ListenerPollSet& poll_set);

// ServerRuntime::next_incoming_connection, the accept loop's wait on the listeners alone.
inline asio::awaitable<RuntimeResult<IncomingConnection>> next_incoming_connection(
    std::shared_ptr<ServerRuntime> server) {
  return ServerRuntime::next_incoming_connection(std::move(server));
}

// Whether the background accept retries after this error (while the server is open).
bool is_retried_accept_error(const RuntimeError& error);

// Where a background accept reports.
enum class PendingAcceptState : std::uint32_t {
  Ready = 0,
  Failed = 1,
  Pending = 2,
  Claimed = 4,
  Released = 5,
};

// The report of one background accept: an admitted session or the failure that ended it. Its
// lock is a blocking one, never held across a suspension; waiters sleep on its condition.
class PendingAcceptSlot {
 public:
  PendingAcceptState state() const;

  // The background accept's report, stored only while Pending (Ready or Failed), waking every
  // waiter; in any other state the session is dropped. True when stored.
  bool report(RuntimeResult<ServerSessionPtr> result);

  // While Pending, waits once, at most `timeout` (a wake-up that finds it still Pending does
  // not wait again); the state then.
  PendingAcceptState wait_for(std::chrono::milliseconds timeout);

  // Ready hands out the session and becomes Claimed; any other state is returned unchanged.
  Expected<ServerSessionPtr, PendingAcceptState> claim();
  // The stored failure while Failed.
  std::optional<RuntimeError> failure() const;

  // Unless Claimed: takes a stored session out and becomes Released. Wakes every waiter. The
  // session is returned so that its caller decides where it is dropped.
  ServerSessionPtr release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PendingAcceptState state_ = PendingAcceptState::Pending;
  ServerSessionPtr session_;
  std::optional<RuntimeError> failure_;
};

// The background accept: runs the accept loop, retrying at once after an error that
// is_retried_accept_error() names while the server is not closed, then reports into the slot.
// Aborting it ends it without a report of its own abandonment.
asio::awaitable<void> run_background_accept(std::shared_ptr<ServerRuntime> server,
                                            std::shared_ptr<PendingAcceptSlot> slot);

// A background accept in flight: the slot it reports into and the set that holds its task. The
// task holds the server, so it lives in a set of its own, not in the server's.
struct PendingAccept {
  std::shared_ptr<PendingAcceptSlot> slot;
  std::shared_ptr<sync::TaskSet> task;

  // Releases the slot, then cancels the task; a session it admits afterwards is dropped. A
  // session that waited in the slot is returned.
  ServerSessionPtr release() const;
};

// A new Pending slot and the background accept spawned on a strand of `executor`, holding
// references to the server and the slot; nothing waits for it. Dropping the last copy of the
// PendingAccept cancels the task as release() does, without releasing the slot.
PendingAccept start_pending_accept(std::shared_ptr<ServerRuntime> server, const asio::any_io_executor& executor);

}  // namespace lorq
