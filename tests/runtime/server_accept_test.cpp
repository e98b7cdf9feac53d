/*
 * Tests how a server turns listener connections into sessions, both through a direct accept and
 * through the background accept with its slot. FakeListener hands out what a test pushes, while
 * GatedPolicy can hold an admission open at a known point. The fixture owns the pool, the listener
 * states, the server and the client ends, and runs test steps as coroutines with a time limit.
 * Several tests first let an accept time out, which leaves listener accepts in flight, and then
 * wait until a result is parked in the server before they act. That wait makes the order of events
 * certain instead of a matter of timing.
 */
#include <gtest/gtest.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>

#include "support/bulk_size.h"
#include "lorq-runtime/server/accept.h"
#include "support/server_peer.h"

namespace {

using namespace lorq;
using namespace lorq::test;

// A listener the test feeds: connections and errors queued in order, or one error for every
// accept. Its accept waits without taking anything, so an abandoned accept loses nothing.
struct FakeListenerState {
  // Guards the queue and the waiter list, which the test thread and the pool threads both use. The
  // counters and the flag are atomic because tests read them without the lock.
  std::mutex mutex;
  std::deque<ListenerAcceptResult> ready;
  // Tests set this before an accept starts; accept then reads it under the lock.
  std::optional<RuntimeError> fail_always;
  sync::WaitList waiters;
  // Counts calls to accept, not connections. A call that ends through cancellation is also counted
  // as abandoned.
  std::atomic<int> accepts_started{0};
  std::atomic<int> accepts_abandoned{0};
  std::atomic<bool> destroyed{false};

  // The result is queued and the waiters are taken under one lock, so no waiter can enlist in
  // between and miss it. They are woken after the lock is released, since a woken accept needs the
  // same mutex. A waiter that finds the queue empty again goes back to waiting.
  void push(ListenerAcceptResult result) {
    sync::WaitNodes woken;
    {
      std::lock_guard lock(mutex);
      ready.push_back(std::move(result));
      woken = waiters.take_all();
    }
    sync::wake_all(std::move(woken));
  }
};

class FakeListener final : public TransportListener {
 public:
  FakeListener(std::shared_ptr<FakeListenerState> state, RuntimeTransportKind kind)
      : state_(std::move(state)), kind_(kind) {}
  // The test shares the state, so this flag can still be read once the listener is gone.
  ~FakeListener() override { state_->destroyed = true; }

  RuntimeTransportKind kind() const override { return kind_; }
  RuntimeResult<SocketAddress> local_addr() const override {
    return unexpected(RuntimeError::io(IoErrorKind::Other, "fake listener has no address"));
  }

  asio::awaitable<ListenerAcceptResult> accept() override {
    ++state_->accepts_started;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        // Checked before the queue and never used up, so repeated accepts keep failing with the
        // same error.
        if (state_->fail_always) co_return unexpected(*state_->fail_always);
        if (!state_->ready.empty()) {
          ListenerAcceptResult next = std::move(state_->ready.front());
          state_->ready.pop_front();
          co_return next;
        }
      }
      std::error_code ec;
      // An accept cancelled before it waits must not enlist. It skips the wait and leaves through
      // the check below.
      if (!sync::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        auto state = state_;
        // The queue is checked again under the lock, because a push may have come after the look
        // above released it. Without this the accept would enlist after its wake-up had passed and
        // could sleep beside a ready connection.
        auto enlist = [state](sync::WaitNodePtr node) {
          std::unique_lock lock(state->mutex);
          if (!state->ready.empty() || state->fail_always) {
            // Unlocked first, so finishing the node never runs other code while the mutex is held.
            lock.unlock();
            node->finish({});
          } else {
            state->waiters.push(std::move(node));
          }
        };
        // Cancellation arrives as an error code instead of an exception, so the loop can count it
        // and return normally.
        co_await sync::async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
      }
      // Tested before the queue is looked at again. A connection that arrives together with the
      // cancellation therefore stays queued for the next accept.
      if (ec || sync::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        ++state_->accepts_abandoned;
        co_return unexpected(operation_abandoned_error());
      }
    }
  }

 private:
  std::shared_ptr<FakeListenerState> state_;
  RuntimeTransportKind kind_;
};

// Grants every open once the test opens the gate, and says when an evaluation has begun.
class GatedPolicy final : public ServerPolicy {
 public:
  // Two channels, one for each direction. The test keeps the receiving end of `entered` and the
  // sending end of `gate`, and the policy keeps the other two.
  GatedPolicy() {
    std::tie(entered_tx_, entered_rx) = sync::make_unbounded_channel<int>();
    std::tie(gate_tx, gate_rx_) = sync::make_unbounded_channel<int>();
  }
  asio::awaitable<PolicyDecision> evaluate(SessionOpen) override {
    // Announced before the wait, so a test that hears it knows the admission has begun and cannot
    // finish until the gate is opened.
    entered_tx_.send(1);
    (void)co_await gate_rx_.recv();
    co_return PolicyDecision{std::nullopt, 0, true};
  }

  sync::UnboundedReceiver<int> entered_rx;
  sync::UnboundedSender<int> gate_tx;

 private:
  sync::UnboundedSender<int> entered_tx_;
  sync::UnboundedReceiver<int> gate_rx_;
};

// The accept raced with `stop`: the accept's result, which a session always is, or nothing
// when `stop` came first.
template <class Stop>
asio::awaitable<std::optional<RuntimeResult<ServerSessionPtr>>> accept_until(std::shared_ptr<ServerRuntime> server,
                                                                             Stop stop) {
  auto executor = co_await asio::this_coro::executor;
  // The first operation to finish cancels the other, and the group completes only when both have
  // ended. That is why `result` can be examined whichever came first.
  auto [order, accept_exception, result, stop_exception] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, ServerRuntime::accept(server), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(stop), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)accept_exception;
  (void)stop_exception;
  // An order of 0 means the accept finished first, and its error counts too. If `stop` came first,
  // a session that was completed all the same is still returned, as dropping it would lose an
  // admitted client. Only a cancelled or failed accept becomes nothing.
  if (order[0] == 0 || result) co_return std::move(result);
  co_return std::nullopt;
}

std::string error_text(const RuntimeResult<ServerSessionPtr>& result) {
  return result ? "a session" : result.error().to_string();
}

class ServerAccept : public ::testing::Test {
 protected:
  // The clients end their outgoing streams before the server is released, so reads on those
  // connections can come to an end. The raw pointers are still valid here because the pairs are
  // destroyed after this body.
  ~ServerAccept() override {
    for (auto* peer : peers_) peer->finish_outgoing();
    runtime.reset();
  }

  // States and providers are added in the same order, so an index into `listeners` is also the
  // listener's position in the server. A test that calls this twice must clear `listeners` first.
  void make(std::vector<RuntimeTransportKind> kinds, ServerConfig config = {}) {
    std::vector<ServerProvider> providers;
    for (auto kind : kinds) {
      listeners.push_back(std::make_shared<FakeListenerState>());
      providers.push_back(provider_endpoint_resolve(std::make_unique<FakeListener>(listeners.back(), kind)));
    }
    runtime = ServerRuntime::create(std::move(providers), std::move(config));
  }

  // Runs a test step on a strand of the pool, bounded against hangs.
  template <class F>
  auto run(F step) {
    // The strand keeps the coroutines of one step from running at the same time, including the two
    // that accept_until races. The calling thread is outside the pool and simply blocks on the
    // future.
    auto done = asio::co_spawn(asio::make_strand(h.pool), std::move(step), asio::use_future);
    // Stops the process instead of failing the test, because returning would destroy locals that
    // the unfinished coroutine may still refer to.
    if (done.wait_for(lorq::test::step_limit) != std::future_status::ready) lorq::fatal("test step did not finish");
    return done.get();
  }

  // A client whose connection listener `index` hands out; the client's end.
  InProcessConnection* connect(std::size_t index) {
    // A deque keeps references and pointers to earlier pairs valid while more are added. The local
    // end moves to the listener; the remote end stays owned by the pair.
    pairs_.push_back(make_in_process_pair());
    InProcessPair& pair = pairs_.back();
    peers_.push_back(pair.remote.get());
    listeners[index]->push(std::unique_ptr<TransportConnection>(std::move(pair.local)));
    return pair.remote.get();
  }
  InProcessPair& last_pair() { return pairs_.back(); }

  // A session made without any handshake, for tests that put it straight into the server's queue.
  // The pair is local, so no client end is kept, and such sessions serve only for their id and
  // lifetime.
  ServerSessionPtr make_session(std::uint32_t id) {
    auto pair = make_in_process_pair();
    ServerSessionParts parts;
    parts.open = open_request(id);
    parts.transport = std::move(pair.local);
    parts.registry = runtime->registry();
    parts.session_id = id;
    return std::make_shared<ServerSession>(std::move(parts));
  }

  // An accept that times out: afterwards every listener has an accept in flight.
  void start_listener_accepts() {
    // Call this before anything is connected or queued, or the accept could return a session
    // instead of timing out. With nothing to take, the 20 ms run out and the listener accepts stay
    // behind.
    auto result = run([this]() { return accept_until(runtime, sleep_for(20ms)); });
    ASSERT_FALSE(result.has_value()) << error_text(*result);
  }
  // True once the accept in flight on this listener has finished and its result waits in the
  // server for someone to take it.
  bool parked(std::size_t index) { return runtime->listener_parked(index); }

  // Declared first and so destroyed last: the pool outlives the listeners, the server and the
  // connections that use it.
  ServerHarness h;
  std::vector<std::shared_ptr<FakeListenerState>> listeners;
  std::shared_ptr<ServerRuntime> runtime;

 private:
  std::deque<InProcessPair> pairs_;
  std::vector<InProcessConnection*> peers_;
};

TEST_F(ServerAccept, WaitingSessionsComeInAdmissionOrderWithoutTouchingTheListeners) {
  make({RuntimeTransportKind::Quic});
  ASSERT_TRUE(runtime->session_sender().send(make_session(7)));
  ASSERT_TRUE(runtime->session_sender().send(make_session(9)));
  for (std::uint32_t id : {7u, 9u}) {
    auto session = run([this]() { return ServerRuntime::accept(runtime); });
    ASSERT_TRUE(session) << error_text(session);
    EXPECT_EQ((*session)->session_id(), id);
  }
  // Queued sessions are returned before any listener is asked, so not even one accept was started.
  EXPECT_EQ(listeners[0]->accepts_started, 0);
}

TEST_F(ServerAccept, WaitingSessionWinsOverAWaitingConnectionWhichStaysForLater) {
  make({RuntimeTransportKind::Quic});
  start_listener_accepts();
  connect(0);
  // Without this wait the connection might not be ready yet, and the session would win without a
  // contest.
  ASSERT_TRUE(eventually([&] { return parked(0); }));
  ASSERT_TRUE(runtime->session_sender().send(make_session(5)));

  auto session = run([this]() { return ServerRuntime::accept(runtime); });
  ASSERT_TRUE(session) << error_text(session);
  EXPECT_EQ((*session)->session_id(), 5u);
  EXPECT_TRUE(parked(0));
  // Asks for the connection itself, without admitting it, to prove that the earlier accept left it
  // in place.
  auto incoming = run([this]() { return next_incoming_connection(runtime); });
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->position, 0u);
}

TEST_F(ServerAccept, ListenersArePolledRoundRobinFromAfterTheLastWinner) {
  make({RuntimeTransportKind::Quic, RuntimeTransportKind::Tcp, RuntimeTransportKind::Ipc});
  start_listener_accepts();
  struct Step {
    std::vector<std::size_t> connect;  // listeners that get a connection first
    std::size_t position;
    TransportKind kind;
  };
  // The search starts at 0, finds listener 1 and moves the start to 2. With all three then
  // connected, the starts 2, 0 and 1 give those same positions, so no listener is served twice
  // while another waits.
  const std::vector<Step> steps = {
      {{1}, 1, TransportKind::Tcp},  // listener 0 pending: the next ready one wins
      {{0, 1, 2}, 2, TransportKind::Ipc},
      {{}, 0, TransportKind::Quic},
      {{}, 1, TransportKind::Tcp},
  };
  for (const auto& step : steps) {
    for (auto index : step.connect) connect(index);
    // The expected winner has its connection parked before the poll.
    ASSERT_TRUE(eventually([&] { return parked(step.position); })) << step.position;
    auto incoming = run([this]() { return next_incoming_connection(runtime); });
    ASSERT_TRUE(incoming) << incoming.error().to_string();
    EXPECT_EQ(incoming->position, step.position);
    EXPECT_EQ(incoming->transport_kind, step.kind);
    EXPECT_NE(incoming->connection, nullptr);
    EXPECT_EQ(runtime->next_listener_index(), (step.position + 1) % 3);
  }
}

TEST_F(ServerAccept, ListenerErrorDecidesEvenWhenALaterListenerIsReady) {
  make({RuntimeTransportKind::Quic, RuntimeTransportKind::Quic});
  start_listener_accepts();
  listeners[0]->push(unexpected(RuntimeError::io(IoErrorKind::Other, "accept refused")));
  connect(1);
  // Both results must be parked, since the test is about which one is chosen when both are there.
  ASSERT_TRUE(eventually([&] { return parked(0) && parked(1); }));

  auto result = run([this]() { return ServerRuntime::accept(runtime); });
  EXPECT_EQ(error_text(result), "transport I/O failed: accept refused");
  // A listener that wins moves the start past itself, but one that fails does not: the index is
  // still 0, not 1.
  EXPECT_EQ(runtime->next_listener_index(), 0u);
  // The later listener's connection is still there.
  auto incoming = run([this]() { return next_incoming_connection(runtime); });
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->position, 1u);
  // Listener 0 had used up its error and was pending, so listener 1 won. The start is then (1 + 1)
  // % 2 = 0.
  EXPECT_EQ(runtime->next_listener_index(), 0u);
}

TEST_F(ServerAccept, ServerWithoutListenersHasNothingToAccept) {
  make({});
  auto result = run([this]() { return ServerRuntime::accept(runtime); });
  EXPECT_TRUE(!result && result.error().is<RuntimeError::NoServerListener>()) << error_text(result);
  auto incoming = run([this]() { return next_incoming_connection(runtime); });
  EXPECT_TRUE(!incoming && incoming.error().is<RuntimeError::NoServerListener>());
}

// A client that connects, says hello and opens a session while no accept runs, after an
// accept that timed out: its listener's accept in flight was not abandoned and holds the
// connection, nothing is answered until an accept takes it, and then that accept returns
// the session.
TEST_F(ServerAccept, ClientOpenedWhileNoAcceptRunsIsDeliveredByTheNextAccept) {
  make({RuntimeTransportKind::Tcp});
  start_listener_accepts();
  // The accept that timed out started this one, and it is the one that will deliver the client.
  EXPECT_EQ(listeners[0]->accepts_started, 1);

  InProcessConnection* client = connect(0);
  run([client]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client->write_packet(hello_packet()));
    EXPECT_TRUE(co_await client->write_packet(open_packet(open_request(0))));
  });
  ASSERT_TRUE(eventually([&] { return parked(0); }));
  EXPECT_EQ(last_pair().to_remote->unread(), 0u);
  EXPECT_GT(last_pair().to_local->unread(), 0u);  // nobody has read the client's packets

  auto session = run([this]() { return ServerRuntime::accept(runtime); });
  ASSERT_TRUE(session) << error_text(session);
  EXPECT_EQ((*session)->transport_kind(), TransportKind::Tcp);
  // Zero shows that the timed-out accept left the listener's own accept running instead of
  // cancelling and restarting it.
  EXPECT_EQ(listeners[0]->accepts_abandoned, 0);

  auto [hello_type, ack] = run([client]() -> asio::awaitable<std::pair<std::uint8_t, SessionOpenAck>> {
    auto hello_ack = co_await client->read_packet();
    // The replies come in this order, hello acknowledgement first, so two plain reads are enough
    // to reach the open acknowledgement.
    auto open_ack = co_await client->read_packet();
    if (!hello_ack || !open_ack) lorq::fatal("scripted client read failed");
    co_return std::pair(hello_ack->header.message_type, *decode_session_open_ack(open_ack->metadata));
  });
  EXPECT_EQ(hello_type, static_cast<std::uint8_t>(MessageType::ServerHelloAck));
  // The client asked with id 0, so a non-zero id was assigned by the server. It must be the id the
  // returned session carries.
  EXPECT_NE(ack.session_id, 0u);
  EXPECT_EQ(ack.session_id, (*session)->session_id());
}

TEST_F(ServerAccept, AcceptAbandonedWhileAdmittingLeavesTheSessionForTheNextAccept) {
  auto policy = std::make_shared<GatedPolicy>();
  ServerConfig config;
  config.session_policy = policy;
  make({RuntimeTransportKind::Quic}, config);
  InProcessConnection* client = connect(0);

  // The first accept takes the connection and is abandoned once the admission has begun.
  auto first = run([&]() -> asio::awaitable<std::optional<RuntimeResult<ServerSessionPtr>>> {
    EXPECT_TRUE(co_await client->write_packet(hello_packet()));
    EXPECT_TRUE(co_await client->write_packet(open_packet(open_request(0))));
    // Serves as the stop signal: it finishes when the policy reports an evaluation, which places
    // the abandonment inside the admission. The lambda has a name because the coroutine uses its
    // captured policy for as long as it runs.
    auto entered = [policy]() -> asio::awaitable<void> { (void)co_await policy->entered_rx.recv(); };
    co_return co_await accept_until(runtime, entered());
  });
  ASSERT_FALSE(first.has_value()) << error_text(*first);

  // Opened only after the first accept has given up, so that accept cannot have finished the
  // admission. The session has to reach the second one.
  policy->gate_tx.send(1);
  auto second = run([this]() { return ServerRuntime::accept(runtime); });
  ASSERT_TRUE(second) << error_text(second);
  auto ack = run([client]() -> asio::awaitable<SessionOpenAck> {
    (void)co_await client->read_packet();
    auto open_ack = co_await client->read_packet();
    if (!open_ack) lorq::fatal("scripted client read failed");
    co_return *decode_session_open_ack(open_ack->metadata);
  });
  EXPECT_EQ(ack.session_id, (*second)->session_id());
}

TEST_F(ServerAccept, DroppingTheServerAbandonsItsListenerAcceptsAndFreesTheListeners) {
  make({RuntimeTransportKind::Quic, RuntimeTransportKind::Quic});
  start_listener_accepts();
  // Puts the two listeners in different states: the first has an accept still waiting, the second
  // a finished one whose connection is parked.
  connect(1);
  ASSERT_TRUE(eventually([&] { return parked(1); }));
  // Taken beforehand, because the connection itself is gone by the time its end is checked.
  auto parked_probe = last_pair().local_probe;

  runtime.reset();
  EXPECT_TRUE(eventually([&] { return listeners[0]->destroyed && listeners[1]->destroyed; }));
  // Only the waiting accept is cancelled. The other had already finished, so what has to be
  // cleaned up there is its parked connection.
  EXPECT_EQ(listeners[0]->accepts_abandoned, 1);
  EXPECT_TRUE(parked_probe->destroyed);
}

// ---- the background accept ----

TEST(ServerAcceptRetry, RetriedErrorKinds) {
  // The background tests below depend on both halves of this table. An I/O error keeps the task
  // going until it is released, while an internal error or a missing listener ends it as failed.
  const std::vector<std::pair<RuntimeError, bool>> cases = {
      {RuntimeError::io(IoErrorKind::Other, "x"), true},
      {RuntimeError::protocol(ProtocolError::invalid_magic()), true},
      {RuntimeError::FrameTooLarge{2, 1}, true},
      {RuntimeError::transport_closed(RuntimeTransportKind::Quic, "x"), true},
      {RuntimeError::unexpected_message("x"), true},
      {RuntimeError::NoServerListener{}, false},
      {RuntimeError::AcceptTimedOut{}, false},
      {RuntimeError::internal("QUIC endpoint closed"), false},
      {RuntimeError::SessionOpenRejected{1, "x"}, false},
      {RuntimeError::FrameIdOverflow{}, false},
  };
  for (const auto& [error, retried] : cases) EXPECT_EQ(is_retried_accept_error(error), retried) << error.to_string();
}

TEST_F(ServerAccept, BackgroundAcceptRetriesIoErrorsUntilReleased) {
  make({RuntimeTransportKind::Quic});
  listeners[0]->fail_always = RuntimeError::io(IoErrorKind::Other, "accept refused");
  PendingAccept pending = start_pending_accept(runtime, h.pool.get_executor());
  // Three starts need at least two retries, as a single attempt starts the listener's accept once.
  EXPECT_TRUE(eventually([&] { return listeners[0]->accepts_started >= 3; }));
  EXPECT_EQ(pending.slot->wait_for(10ms), PendingAcceptState::Pending);

  pending.release();
  EXPECT_EQ(pending.slot->state(), PendingAcceptState::Released);
  // The task ends and lets go of the server.
  std::weak_ptr<ServerRuntime> server = runtime;
  // The test gives up its own reference, so the weak pointer expires only when the background task
  // has dropped its share too.
  runtime.reset();
  EXPECT_TRUE(eventually([&] { return server.expired(); }));
  EXPECT_EQ(pending.slot->state(), PendingAcceptState::Released);
}

TEST_F(ServerAccept, BackgroundAcceptReportsWhatItDoesNotRetry) {
  struct Case {
    std::optional<RuntimeError> listener_error;  // nothing: a server without listeners
    bool closed;
    std::string text;
  };
  // The I/O error in the second row is of a kind normally retried. It is reported here because the
  // server is marked closed before the accept starts.
  const std::vector<Case> cases = {
      {RuntimeError::internal("QUIC endpoint closed"), false, "runtime internal error: QUIC endpoint closed"},
      {RuntimeError::io(IoErrorKind::Other, "accept refused"), true, "transport I/O failed: accept refused"},
      {std::nullopt, false, RuntimeError(RuntimeError::NoServerListener{}).to_string()},
  };
  for (const auto& c : cases) {
    // The new server's listener must be at index 0, so the states of the previous round are
    // dropped.
    listeners.clear();
    if (c.listener_error) {
      make({RuntimeTransportKind::Quic});
      listeners[0]->fail_always = *c.listener_error;
    } else {
      make({});
    }
    if (c.closed) runtime->mark_closed();
    PendingAccept pending = start_pending_accept(runtime, h.pool.get_executor());
    EXPECT_EQ(pending.slot->wait_for(10s), PendingAcceptState::Failed) << c.text;
    ASSERT_TRUE(pending.slot->failure()) << c.text;
    EXPECT_EQ(pending.slot->failure()->to_string(), c.text);
    // A claim on a failed slot returns the state as its error and changes nothing, so the failure
    // can still be read.
    auto claim = pending.slot->claim();
    EXPECT_TRUE(!claim && claim.error() == PendingAcceptState::Failed);
    EXPECT_EQ(pending.slot->state(), PendingAcceptState::Failed);
    // A failed slot can be released, unlike a claimed one, which stays claimed.
    pending.release();
    EXPECT_EQ(pending.slot->state(), PendingAcceptState::Released);
  }
}

TEST_F(ServerAccept, BackgroundAcceptSlotHandsOutOneSessionOnce) {
  make({RuntimeTransportKind::Quic});
  ASSERT_TRUE(runtime->session_sender().send(make_session(3)));
  PendingAccept claimed = start_pending_accept(runtime, h.pool.get_executor());
  ASSERT_EQ(claimed.slot->wait_for(10s), PendingAcceptState::Ready);
  EXPECT_EQ(claimed.slot->wait_for(10s), PendingAcceptState::Ready);  // any number of times
  auto session = claimed.slot->claim();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->session_id(), 3u);
  // The session left with the first claim, so a second is refused with the state as the reason.
  EXPECT_EQ(claimed.slot->claim().error(), PendingAcceptState::Claimed);
  claimed.release();
  EXPECT_EQ(claimed.slot->state(), PendingAcceptState::Claimed);

  // Releasing a Ready slot drops its session.
  ServerSessionPtr sent = make_session(4);
  // Watched through a weak pointer while the only strong one is moved into the queue. If it
  // expires, the slot really dropped the session.
  std::weak_ptr<ServerSession> watched = sent;
  ASSERT_TRUE(runtime->session_sender().send(std::move(sent)));
  PendingAccept released = start_pending_accept(runtime, h.pool.get_executor());
  ASSERT_EQ(released.slot->wait_for(10s), PendingAcceptState::Ready);
  released.release();
  EXPECT_EQ(released.slot->claim().error(), PendingAcceptState::Released);
  EXPECT_TRUE(watched.expired());

  // A release wakes a waiter on a slot still Pending.
  PendingAccept waited = start_pending_accept(runtime, h.pool.get_executor());
  // wait_for blocks its thread, so it needs one of its own while this thread does the release.
  auto waiter = std::async(std::launch::async, [&] { return waited.slot->wait_for(10s); });
  // The two earlier accepts took queued sessions and started no listener accept, so the first
  // start belongs to this one and shows that it is running.
  ASSERT_TRUE(eventually([&] { return listeners[0]->accepts_started >= 1; }));
  waited.release();
  // Shorter than the waiter's own 10 s, so a waiter that merely timed out would fail here.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), PendingAcceptState::Released);
}

}  // namespace
