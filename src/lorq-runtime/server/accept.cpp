/*
 * Accepts connections from several listeners and hands out sessions. Each listener has a slot that
 * is idle, accepting or holding one parked result; the accept loop takes parked results in
 * rotation, spawns serve_connection() for each connection and returns sessions read from
 * receiver_. The loop reads the receiver and the listener set under separate async mutexes, and
 * its waiting branches return their guards so that the loop can take what they waited for. The
 * last part runs the loop in the background and passes one outcome through a PendingAcceptSlot,
 * which has a plain mutex of its own.
 */
#include "lorq-runtime/server/accept.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "lorq-runtime/packet.h"
#include "lorq-runtime/sync/strand.h"


namespace lorq {

using Guard = sync::AsyncMutex::Guard;

// ---- listener accepts ----

ListenerAccepts::ListenerAccepts(std::size_t listener_count) : slots_(listener_count) {}

ListenerAccepts::~ListenerAccepts() = default;

void ListenerAccepts::start_idle(const std::vector<ServerProvider>& providers, const asio::any_io_executor& executor,
                                 sync::TaskSet& tasks) {
  // Slots and providers are matched by position, so the provider list must keep the length it had
  // when the slots were made.
  if (providers.size() != slots_.size()) fatal("listener accepts made for another listener list");
  for (std::size_t position = 0; position < slots_.size(); ++position) {
    TransportListener* listener = providers[position].listener.get();
    if (!listener) fatal("server provider without a listener");
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[position];
      // A parked result blocks a new accept, so a listener gets at most one connection ahead of
      // the loop.
      if (retired_ || slot.accepting || slot.parked) continue;
      // Set under the lock before the task is spawned, so a second call cannot start another
      // accept on the same listener.
      slot.accepting = true;
    }
    // The task holds a raw listener pointer. Keeping this object alive also keeps the listeners
    // that retire() moves into it, so the pointer stays valid after retirement.
    auto self = shared_from_this();
    auto body = [self, listener, position]() -> asio::awaitable<void> {
      // Cancellation must not throw out of the body, because park() has to run to clear the
      // accepting flag.
      co_await asio::this_coro::throw_if_cancelled(false);
      auto result = co_await listener->accept();
      self->park(position, std::move(result));
    };
    // A fault is parked as an internal error; otherwise the slot would stay marked as accepting
    // and start_idle() would skip it from then on.
    auto on_fault = [self, position](std::exception_ptr) {
      self->park(position, unexpected(RuntimeError::internal("listener accept raised an exception")));
    };
    tasks.spawn(executor, std::move(body), std::move(on_fault));
  }
}

void ListenerAccepts::park(std::size_t position, ListenerAcceptResult result) {
  // Declared outside the locked block so that a result arriving after retirement is destroyed, and
  // waiters are woken, with the mutex released.
  std::optional<ListenerAcceptResult> dropped;
  sync::WaitNodes woken;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[position];
    slot.accepting = false;
    if (retired_) {
      dropped = std::move(result);
    } else {
      slot.parked = std::move(result);
      woken = waiters_.take_all();
    }
  }
  sync::wake_all(std::move(woken));
}

bool ListenerAccepts::parked(std::size_t position) const {
  std::lock_guard lock(mutex_);
  return position < slots_.size() && slots_[position].parked.has_value();
}

// Searches one full turn from start: with three slots and start 2 the order is 2, 0, 1. With no
// slots the loop body never runs, so the modulo never sees zero.
std::optional<std::pair<std::size_t, ListenerAcceptResult>> ListenerAccepts::take_first_parked(std::size_t start) {
  std::lock_guard lock(mutex_);
  const std::size_t count = slots_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t position = (start + k) % count;
    Slot& slot = slots_[position];
    if (!slot.parked) continue;
    std::pair<std::size_t, ListenerAcceptResult> taken(position, std::move(*slot.parked));
    // Moving the value out leaves the optional engaged; the reset is what makes the slot idle
    // again.
    slot.parked.reset();
    return taken;
  }
  return std::nullopt;
}

// Returns true once something was parked and false when the wait ended in an error or was
// cancelled beforehand. True reserves nothing: the caller still has to take the result and may
// find none.
asio::awaitable<bool> ListenerAccepts::wait_parked() {
  if (sync::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
  auto self = shared_from_this();
  // The slots are checked and the node enlisted under one lock, the same one park() takes, so a
  // result parked in between cannot be missed.
  auto enlist = [self](sync::WaitNodePtr node) {
    std::unique_lock lock(self->mutex_);
    for (const Slot& slot : self->slots_) {
      if (slot.parked) {
        lock.unlock();
        node->finish({});
        return;
      }
    }
    self->waiters_.push(std::move(node));
  };
  std::error_code ec;
  co_await sync::async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The dropped results are declared before the lock guard and so are destroyed after it unlocks.
// Listeners are moved here instead of destroyed because accepts in flight still point to them.
void ListenerAccepts::retire(std::vector<ServerProvider>& providers) {
  std::vector<ListenerAcceptResult> dropped;
  std::lock_guard lock(mutex_);
  retired_ = true;
  for (auto& provider : providers) {
    if (provider.listener) kept_listeners_.push_back(std::move(provider.listener));
  }
  for (Slot& slot : slots_) {
    if (slot.parked) dropped.push_back(std::move(*slot.parked));
    slot.parked.reset();
  }
}

// ---- the accept loop ----

std::optional<RuntimeResult<IncomingConnection>> poll_listeners_fair(ListenerPollSet& poll_set) {
  // No value means nothing is parked, while an error inside the value is a listener's own accept
  // failure.
  auto taken = poll_set.accepts->take_first_parked(poll_set.start);
  if (!taken) return std::nullopt;
  auto& [position, result] = *taken;
  if (!result) return RuntimeResult<IncomingConnection>(unexpected(std::move(result).error()));
  IncomingConnection incoming;
  incoming.connection = std::move(*result);
  incoming.position = position;
  incoming.transport_kind = (*poll_set.providers)[position].transport_kind;
  return RuntimeResult<IncomingConnection>(std::move(incoming));
}

// ---- the accept loop's steps (ServerRuntime)

ListenerAccepts& ServerRuntime::listener_accepts() {
  // Made on first use, with the slot count fixed to the providers present at that moment.
  if (!listeners_.accepts) listeners_.accepts = std::make_shared<ListenerAccepts>(listeners_.providers.size());
  return *listeners_.accepts;
}

// The caller holds the receiver mutex. An empty but open receiver gives no value, meaning wait; a
// closed one gives NoServerListener.
std::optional<RuntimeResult<ServerSessionPtr>> ServerRuntime::take_ready_session() {
  auto next = receiver_.try_recv();
  if (next) return RuntimeResult<ServerSessionPtr>(std::move(*next));
  if (next.error() == AcceptedSessionReceiver::Empty::Closed)
    return RuntimeResult<ServerSessionPtr>(unexpected(RuntimeError(RuntimeError::NoServerListener{})));
  return std::nullopt;
}

std::optional<RuntimeResult<IncomingConnection>> ServerRuntime::take_incoming_connection() {
  auto& set = listeners_;
  if (set.providers.empty())
    return RuntimeResult<IncomingConnection>(unexpected(RuntimeError(RuntimeError::NoServerListener{})));
  const std::size_t count = set.providers.size();
  ListenerPollSet poll_set{&listener_accepts(), &set.providers, set.next_index % count};
  auto decided = poll_listeners_fair(poll_set);
  // The next search starts just past the listener served: with three providers and position 2
  // taken, (2 + 1) % 3 gives 0. A failed accept leaves the index where it was.
  if (decided && *decided) set.next_index = ((*decided)->position + 1) % count;
  return decided;
}

void ServerRuntime::start_listener_accepts(const asio::any_io_executor& executor) {
  if (!listeners_.providers.empty()) listener_accepts().start_idle(listeners_.providers, executor, tasks_);
}

// Waits while holding the receiver mutex and returns the guard, so no other holder can take the
// session before accept() does. The outcome of the wait is ignored because accept() looks again.
asio::awaitable<std::optional<Guard>> ServerRuntime::session_ready_branch() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto guard = co_await receiver_mutex_.lock();
  if (guard) (void)co_await receiver_.wait_ready();
  co_return guard;
}

asio::awaitable<std::optional<Guard>> ServerRuntime::connection_ready_branch(asio::any_io_executor executor) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto guard = co_await listeners_mutex_.lock();
  if (!guard) co_return guard;
  if (listeners_.providers.empty()) co_return guard;  // the take reports it
  // Called for its side effect, so that the pointer copied next is not null.
  listener_accepts();
  std::shared_ptr<ListenerAccepts> accepts = listeners_.accepts;
  accepts->start_idle(listeners_.providers, executor, tasks_);
  (void)co_await accepts->wait_parked();
  co_return guard;
}

bool ServerRuntime::listener_parked(std::size_t position) const {
  return listeners_.accepts && listeners_.accepts->parked(position);
}

// Never waits: null means that the mutex is held elsewhere, no session is ready or the receiver is
// closed.
ServerSessionPtr ServerRuntime::try_take_waiting_session() {
  auto guard = receiver_mutex_.try_lock();
  if (!guard) return nullptr;
  auto next = receiver_.try_recv();
  return next ? std::move(*next) : nullptr;
}

// ---- the accept loop

asio::awaitable<RuntimeResult<ServerSessionPtr>> ServerRuntime::next_ready_session(
    std::shared_ptr<ServerRuntime> server) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto guard = co_await server->receiver_mutex_.lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  // A wakeup is only a hint, so each pass tries the take again before waiting; the guard is kept
  // throughout.
  for (;;) {
    if (auto ready = server->take_ready_session()) co_return std::move(*ready);
    if (!co_await server->receiver_.wait_ready()) co_return unexpected(operation_abandoned_error());
  }
}

asio::awaitable<RuntimeResult<IncomingConnection>> ServerRuntime::next_incoming_connection(
    std::shared_ptr<ServerRuntime> server) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  auto guard = co_await server->listeners_mutex_.lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  for (;;) {
    // Run on every pass, since a slot emptied by an earlier take needs a new accept.
    server->start_listener_accepts(executor);
    if (auto decided = server->take_incoming_connection()) co_return std::move(*decided);
    // Not null here: the take gives no value only after it has gone through listener_accepts(),
    // and an empty provider list has already returned an error.
    std::shared_ptr<ListenerAccepts> accepts = server->listeners_.accepts;
    if (!co_await accepts->wait_parked()) co_return unexpected(operation_abandoned_error());
  }
}

asio::awaitable<RuntimeResult<ServerSessionPtr>> ServerRuntime::accept(std::shared_ptr<ServerRuntime> server) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A session already waiting is handed out without touching the listeners.
    if (auto guard = server->receiver_mutex_.try_lock()) {
      if (auto ready = server->take_ready_session()) co_return std::move(*ready);
    }
    if (sync::is_cancelled(co_await asio::this_coro::cancellation_state))
      co_return unexpected(operation_abandoned_error());

    // The first branch to finish cancels the other, but the group completes only when both have
    // ended. Both guards may therefore come back, and neither branch is still running when the
    // results are read.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, server->session_ready_branch(), asio::experimental::deferred),
        asio::co_spawn(executor, server->connection_ready_branch(executor), asio::experimental::deferred));
    auto [order, session_exception, session_guard, listener_exception, listener_guard] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (session_exception || listener_exception) fatal("server accept wait raised an exception");

    // Whatever woke the loop, a waiting session comes first.
    if (session_guard) {
      if (auto ready = server->take_ready_session()) co_return std::move(*ready);
      // Released before the connection is handled, so that other callers can reach the receiver
      // meanwhile.
      session_guard.reset();
    }
    // An abandoned accept takes no connection: it stays parked for the next accept.
    if (sync::is_cancelled(co_await asio::this_coro::cancellation_state))
      co_return unexpected(operation_abandoned_error());
    // Without this guard the listener set may not be touched; the branch ended before it got the
    // mutex.
    if (!listener_guard) continue;
    auto incoming = server->take_incoming_connection();
    listener_guard.reset();
    if (!incoming) continue;
    if (!*incoming) co_return unexpected(std::move(*incoming).error());
    IncomingConnection connection = std::move(**incoming);
    // Spawned so that the loop can go on waiting while the connection is served. The awaitable is
    // created in the capture and can only be moved, so the lambda is mutable and may be called
    // once.
    server->tasks_.spawn(executor, [handshake = server->serve_connection(std::move(connection.connection),
                                                                         connection.transport_kind)]() mutable {
      return std::move(handshake);
    });
  }
}

// ---- the background accept ----

bool is_retried_accept_error(const RuntimeError& error) {
  // These kinds make run_background_accept() try again while the server is open; others, such as
  // NoServerListener or Internal, end it.
  return error.is<RuntimeError::Io>() || error.is<RuntimeError::Protocol>() ||
         error.is<RuntimeError::FrameTooLarge>() || error.is<RuntimeError::TransportClosed>() ||
         error.is<RuntimeError::UnexpectedMessage>();
}

PendingAcceptState PendingAcceptSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Only the first outcome counts: once the slot has left Pending, through an earlier report or a
// release, false is returned and the state stays as it is.
bool PendingAcceptSlot::report(RuntimeResult<ServerSessionPtr> result) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != PendingAcceptState::Pending) return false;  // the session is dropped unlocked
    if (result) {
      session_ = std::move(*result);
      state_ = PendingAcceptState::Ready;
    } else {
      failure_ = std::move(result).error();
      state_ = PendingAcceptState::Failed;
    }
  }
  changed_.notify_all();
  return true;
}

// Returns at once unless the slot is Pending. The state is read again under the lock after
// waiting, so a timeout without a report gives Pending.
PendingAcceptState PendingAcceptSlot::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (state_ == PendingAcceptState::Pending) changed_.wait_for(lock, timeout);
  return state_;
}

// Hands the session out once: the move to Claimed makes a second claim fail with Claimed as its
// error.
Expected<ServerSessionPtr, PendingAcceptState> PendingAcceptSlot::claim() {
  std::lock_guard lock(mutex_);
  if (state_ != PendingAcceptState::Ready) return unexpected(state_);
  state_ = PendingAcceptState::Claimed;
  return std::exchange(session_, nullptr);
}

std::optional<RuntimeError> PendingAcceptSlot::failure() const {
  std::lock_guard lock(mutex_);
  if (state_ != PendingAcceptState::Failed) return std::nullopt;
  return failure_;
}

// A claimed session belongs to its claimer, so that state is left alone. From any other state the
// slot becomes Released, which also hides a stored failure, and an unclaimed session goes to the
// caller to be destroyed outside the lock.
ServerSessionPtr PendingAcceptSlot::release() {
  ServerSessionPtr dropped;
  {
    std::lock_guard lock(mutex_);
    if (state_ != PendingAcceptState::Claimed) {
      dropped = std::exchange(session_, nullptr);
      state_ = PendingAcceptState::Released;
    }
  }
  changed_.notify_all();
  return dropped;
}

asio::awaitable<void> run_background_accept(std::shared_ptr<ServerRuntime> server,
                                            std::shared_ptr<PendingAcceptSlot> slot) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto result = co_await ServerRuntime::accept(server);
    if (sync::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      // Aborted: only a session the loop still returned is offered; the slot drops it unless
      // it is still Pending.
      if (result) slot->report(std::move(result));
      co_return;
    }
    // A retried error is not reported, so the slot stays Pending; once the server is closed the
    // same error is final.
    if (!result && is_retried_accept_error(result.error()) && !server->is_closed()) continue;
    slot->report(std::move(result));
    co_return;
  }
}

ServerSessionPtr PendingAccept::release() const {
  ServerSessionPtr dropped;
  // The slot is released before the task is cancelled, so an accept that completes in between
  // finds it no longer Pending and its report is refused.
  if (slot) dropped = slot->release();
  if (task) task->cancel();
  return dropped;
}

PendingAccept start_pending_accept(std::shared_ptr<ServerRuntime> server, const asio::any_io_executor& executor) {
  PendingAccept pending;
  pending.slot = std::make_shared<PendingAcceptSlot>();
  // The coroutine receives its own copies of both pointers, so server and slot live as long as it
  // runs.
  auto body = [server = std::move(server), slot = pending.slot]() { return run_background_accept(server, slot); };
  // A task set of its own lets release() cancel this accept without touching the server's other
  // tasks.
  pending.task = std::make_shared<sync::TaskSet>();
  pending.task->spawn(executor, std::move(body));
  return pending;
}

}  // namespace lorq
