/*
 * Exercises how closing a session, tearing down a connection, removing a pending accept and
 * clearing the store spread to the entries that depend on them. Each test starts from the same
 * small tree of handles, makes its changes under the store lock, and then checks which handles
 * still exist and in what order the named objects were dropped. The lock has to be released before
 * the drop checks, because objects are to be destroyed after unlocking. Threads that wait on a
 * pending accept must be woken by its removal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "ffi/store_fixture.h"

namespace lorq::ffi::test {
namespace {

// A server with a session of two operations and another session, a client connection with a
// session of its own, cache entries on every owner, a pending accept and a buffer.
class CascadeTest : public StoreFixture {
 protected:
  // Parents are added before their children, whose calls take the parent's handle. Entries given a
  // name are the ones that show up in drop_names; the client's operation and the cache entries
  // have none, so the drop lists below leave them out.
  void SetUp() override {
    server = add_connection(1, 1, true, "server");
    client = add_connection(2, 1, false, "client");
    session = add_session(server, 10, 3, SessionRole::Server, "session");
    sibling = add_session(server, 11, 1, SessionRole::Server, "sibling");
    client_session = add_session(client, 12, 1, SessionRole::Client, "client session");
    first = add_operation(session, 100, true, "first");
    second = add_operation(session, 101, true, "second");
    sibling_operation = add_operation(sibling, 102, true, "sibling operation");
    client_operation = add_operation(client_session, 103, false);
    server_cache = add_cache(server);
    session_cache = add_cache(session);
    first_cache = add_cache(first);
    sibling_cache = add_cache(sibling);
    client_cache = add_cache(client_session);
    slot = add_pending_accept(server, 20, "accept");
    buffer = store.lock()->insert_buffer({1})->first;
  }

  lorq_handle server{}, client{}, session{}, sibling{}, client_session{};
  lorq_handle first{}, second{}, sibling_operation{}, client_operation{};
  lorq_handle server_cache{}, session_cache{}, first_cache{}, sibling_cache{}, client_cache{}, buffer{};
  std::shared_ptr<PendingAcceptSlot> slot;
};

TEST_F(CascadeTest, ClosingASessionRemovesItsOperationsAndTheirCacheEntriesInOrder) {
  {
    auto locked = store.lock();
    // An operation is finished once its handle is retired and its end is recorded. Here one of the
    // two is done for `first` and the other for `second`, so the close meets both kinds of
    // unfinished bookkeeping and has to clear them.
    EXPECT_FALSE(locked->record_operation_end(session, first));
    EXPECT_TRUE(is_ok(locked->retire_operation_handle(session, second)));
    EXPECT_FALSE(locked->record_operation_end(sibling, sibling_operation));
    EXPECT_EQ(describe(locked->close_cascade(session)), describe(status_ok));
    EXPECT_EQ(locked->pending_pairs().size(), 1u);  // the sibling's
    EXPECT_TRUE(locked->pending_operations().empty());
  }
  // Operations go before the session they belong to.
  EXPECT_EQ(drop_names(), (std::vector<std::string>{"first", "second", "session"}));
  expect_no_drop_under_lock();
  for (const auto& gone : {session, first, second, session_cache, first_cache}) EXPECT_FALSE(exists(gone)) << gone.kind;
  for (const auto& kept : {server, sibling, sibling_operation, server_cache, sibling_cache, client_cache, buffer})
    EXPECT_TRUE(exists(kept)) << kept.kind << "/" << kept.id;
  // The accept belongs to the server connection, so closing one of the server's sessions leaves it
  // waiting.
  EXPECT_EQ(slot->state(), PendingAcceptState::Pending);

  // The last number of the status is the kind that was expected: 2 for a session here, 1 for a
  // connection and 13 for an accept in the tests below.
  EXPECT_EQ(describe(store.lock()->close_cascade(session)), describe({2, 5, 0, 2}));
}

TEST_F(CascadeTest, ASessionCloseThatFindsNoSessionChangesNothing) {
  // This temporary lock ends with the statement, before the next line takes the lock for the rest
  // of the test.
  const std::size_t before = store.lock()->entries().size();
  auto locked = store.lock();
  // In turn a wrong generation, an id of 0, a generation of 0, an operation and a connection. The
  // answer is the same for all five.
  for (const auto& handle : {raw_handle(2, 10, 4), raw_handle(2, 0, 3), raw_handle(2, 10, 0), first, server})
    EXPECT_EQ(describe(locked->close_cascade(handle)), describe({2, 5, 0, 2}));
  EXPECT_EQ(locked->entries().size(), before);
}

TEST_F(CascadeTest, ACacheEntryOfARetiredOperationOutlivesItsSessionClose) {
  {
    auto locked = store.lock();
    EXPECT_TRUE(is_ok(locked->retire_operation_handle(session, first)));
    // True this time, as the handle was retired first and this call completes the pair. The
    // operation is then gone before the close, which finds cache entries through the operations it
    // removes and so misses this one.
    EXPECT_TRUE(locked->record_operation_end(session, first));
    EXPECT_TRUE(is_ok(locked->close_cascade(session)));
  }
  EXPECT_TRUE(exists(first_cache));
  EXPECT_FALSE(exists(session_cache));
}

TEST_F(CascadeTest, TearingDownAServerReleasesItsAcceptAndRemovesEverythingUnderIt) {
  // The waiter may start waiting before or after the teardown. Both ways end in Released, because
  // the slot keeps that state; the 30 seconds merely limit a failing run.
  auto waiter = std::async(std::launch::async, [this] { return slot->wait_for(std::chrono::seconds(30)); });
  {
    auto locked = store.lock();
    EXPECT_FALSE(locked->record_operation_end(sibling, sibling_operation));
    EXPECT_TRUE(is_ok(locked->retire_operation_handle(session, first)));
    EXPECT_FALSE(locked->record_operation_end(client_session, client_operation));
    EXPECT_EQ(describe(locked->connection_teardown(server)), describe(status_ok));
    EXPECT_EQ(locked->pending_pairs().size(), 1u);  // the client session's
    EXPECT_TRUE(locked->pending_operations().empty());
  }
  EXPECT_EQ(waiter.get(), PendingAcceptState::Released);
  EXPECT_EQ(slot->state(), PendingAcceptState::Released);

  // Dependents go first: operations, then the accept, then the sessions and at last the connection
  // itself.
  EXPECT_EQ(drop_names(),
            (std::vector<std::string>{"first", "second", "sibling operation", "accept", "session", "sibling", "server"}));
  expect_no_drop_under_lock();
  // The raw handle is the pending accept, with kind 13, id 20 and generation 1.
  for (const auto& gone : {server, session, sibling, first, second, sibling_operation, server_cache, session_cache,
                           first_cache, sibling_cache, raw_handle(13, 20, 1)})
    EXPECT_FALSE(exists(gone)) << gone.kind << "/" << gone.id;
  // The other connection keeps its whole tree, and the buffer stays because it has no owner in the
  // tree.
  for (const auto& kept : {client, client_session, client_operation, client_cache, buffer})
    EXPECT_TRUE(exists(kept)) << kept.kind << "/" << kept.id;

  EXPECT_EQ(describe(store.lock()->connection_teardown(server)), describe({2, 5, 0, 1}));
}

TEST_F(CascadeTest, TeardownDropsASessionWaitingInAReleasedSlotAfterUnlocking) {
  const lorq_handle other = add_connection(5, 1, true, "other server");
  // The slot already holds a session that nobody has taken, which makes it Ready instead of
  // Pending.
  auto ready = add_pending_accept(other, 21, "other accept", "waiting session");
  ASSERT_EQ(ready->state(), PendingAcceptState::Ready);
  EXPECT_TRUE(is_ok(store.lock()->connection_teardown(other)));
  EXPECT_EQ(ready->state(), PendingAcceptState::Released);
  // The session in the slot has no entry in the store to remove, so the teardown must take it out
  // of the slot, and it is dropped ahead of the accept.
  EXPECT_EQ(drop_names(), (std::vector<std::string>{"waiting session", "other accept", "other server"}));
  expect_no_drop_under_lock();
  EXPECT_EQ(slot->state(), PendingAcceptState::Pending);
}

TEST_F(CascadeTest, RemovingAPendingAcceptReleasesItsSlotAndLeavesItsServer) {
  const lorq_handle accept = raw_handle(13, 20, 1);
  auto waiter = std::async(std::launch::async, [this] { return slot->wait_for(std::chrono::seconds(30)); });
  // A wrong generation and a handle of another kind are refused, and the waiter goes on waiting
  // until the right handle is passed.
  EXPECT_EQ(describe(store.lock()->remove_pending_accept(raw_handle(13, 20, 2))), describe({2, 5, 0, 13}));
  EXPECT_EQ(describe(store.lock()->remove_pending_accept(server)), describe({2, 5, 0, 13}));
  EXPECT_EQ(describe(store.lock()->remove_pending_accept(accept)), describe(status_ok));
  EXPECT_EQ(waiter.get(), PendingAcceptState::Released);
  EXPECT_EQ(drop_names(), std::vector<std::string>{"accept"});
  expect_no_drop_under_lock();
  EXPECT_FALSE(exists(accept));
  EXPECT_TRUE(exists(server));
  EXPECT_EQ(describe(store.lock()->remove_pending_accept(accept)), describe({2, 5, 0, 13}));
}

TEST_F(CascadeTest, TeardownMatchesDependentsOnAllFourFieldsOfTheHandleAsPassed) {
  // A session opened through a Connection handle whose reserved word was not 0 is not found
  // through the handle the library handed out, and the other way round.
  const lorq_handle copied = add_session(raw_handle(1, 2, 1, 6), 30, 1, SessionRole::Client, "copied");
  EXPECT_EQ(describe(store.lock()->connection_teardown(raw_handle(1, 2, 2))), describe({2, 5, 0, 1}));
  // Finds the client, as id and generation fit, and then searches for dependents with reserved 4.
  // The sessions were added with 0 and 6, so neither matches and both stay behind.
  EXPECT_TRUE(is_ok(store.lock()->connection_teardown(raw_handle(1, 2, 1, 4))));  // the lookup ignores reserved
  EXPECT_FALSE(exists(client));
  EXPECT_TRUE(exists(copied));
  EXPECT_TRUE(exists(client_session));
  EXPECT_TRUE(exists(client_cache));

  // A new connection with the same id, generation and reserved word 0 is taken for the owner of
  // the session left over from the old one, so its teardown removes that session with its
  // operation and cache entry. The one with reserved 6 stays again.
  const lorq_handle again = add_connection(2, 1, false);
  EXPECT_TRUE(is_ok(store.lock()->connection_teardown(again)));
  EXPECT_FALSE(exists(client_session));
  EXPECT_FALSE(exists(client_operation));
  EXPECT_FALSE(exists(client_cache));
  EXPECT_TRUE(exists(copied));
}

TEST_F(CascadeTest, ClearingDropsEverythingAndKeepsTheIdCounters) {
  auto waiter = std::async(std::launch::async, [this] { return slot->wait_for(std::chrono::seconds(30)); });
  {
    auto locked = store.lock();
    // One operation is half finished in each way, so that both pending lists have something to
    // lose.
    EXPECT_FALSE(locked->record_operation_end(session, first));
    EXPECT_TRUE(is_ok(locked->retire_operation_handle(session, second)));
    locked->clear_handle_store();
    EXPECT_TRUE(locked->entries().empty());
    EXPECT_TRUE(locked->pending_pairs().empty());
    EXPECT_TRUE(locked->pending_operations().empty());
  }
  EXPECT_EQ(waiter.get(), PendingAcceptState::Released);
  // In key order: connections, sessions, operations, then the accept.
  EXPECT_EQ(drop_names(), (std::vector<std::string>{"server", "client", "session", "sibling", "client session",
                                                    "first", "second", "sibling operation", "accept"}));
  expect_no_drop_under_lock();

  auto locked = store.lock();
  // Ids go on from where they were, so a handle kept from before the clearing cannot match an
  // entry made after it.
  EXPECT_GT(locked->insert_buffer({})->first.id, buffer.id);
  EXPECT_GT(locked->next_handle_id(HandleKind::Operation), client_operation.id);
}

}  // namespace
}  // namespace lorq::ffi::test
