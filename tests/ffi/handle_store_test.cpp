/*
 * Exercises the handle store through the object that lock() returns: insertions, lookups, searches
 * and removals go through it, and the lock is held while it lives. Entries that leave the store
 * are destroyed only after that object has gone, so tests close its scope before reading the drop
 * log, where probes note their name and whether the lock was free. In the {2, 5, 0, n} refusals n
 * is the handle kind that was offered or wanted. The last group covers server operations, which
 * leave the store once both their result and their end have been recorded.
 */
#include "lorq-ffi/handle_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "ffi/store_fixture.h"

namespace lorq::ffi::test {
namespace {

using HandleStoreTest = StoreFixture;

TEST_F(HandleStoreTest, InsertRefusesKindsNotKeptAndZeroIdsOrGenerations) {
  struct Case {
    lorq_handle key;
    lorq_status expected;
  };
  // The first six keys have a kind the store does not keep, with a valid id and generation. The
  // last two have the Buffer kind 5 but a zero id or a zero generation. The refusal repeats the
  // kind of the offered key.
  const std::vector<Case> cases = {
      {raw_handle(0, 1, 1), {2, 5, 0, 0}},   {raw_handle(4, 1, 1), {2, 5, 0, 4}},
      {raw_handle(10, 1, 1), {2, 5, 0, 10}}, {raw_handle(11, 1, 1), {2, 5, 0, 11}},
      {raw_handle(12, 1, 1), {2, 5, 0, 12}}, {raw_handle(14, 1, 1), {2, 5, 0, 14}},
      {raw_handle(5, 0, 1), {2, 5, 0, 5}},   {raw_handle(5, 1, 0), {2, 5, 0, 5}},
  };
  auto locked = store.lock();
  for (const auto& c : cases)
    EXPECT_EQ(describe(locked->insert_handle(c.key, BufferEntry{})), describe(c.expected)) << c.key.kind;
  // A refused insert must leave nothing behind, not even an empty entry.
  EXPECT_TRUE(locked->entries().empty());
}

// The store's key is kind and id alone. Session 7 is held at generation 3, so an offer of session
// 7 at generation 1 collides and gets status 3 rather than the 2 of a bad handle.
TEST_F(HandleStoreTest, AKeyInUseIsADuplicateWhateverItsGenerationAndTheOfferIsDroppedUnlocked) {
  const lorq_handle connection = add_connection(1, 1, false);
  add_session(connection, 7, 3, SessionRole::Client, "first");
  SessionEntry offered;
  offered.object = probe<ClientSession>("offered");
  // The temporary lock lasts to the end of this statement, so the refused entry is already
  // destroyed when the drop log is read below.
  EXPECT_EQ(describe(store.lock()->insert_handle(make_handle(HandleKind::Session, 7, 1), std::move(offered))),
            describe({3, 5, 0, 2}));
  EXPECT_EQ(drop_names(), std::vector<std::string>{"offered"});
  expect_no_drop_under_lock();
  EXPECT_TRUE(exists(make_handle(HandleKind::Session, 7, 3)));
}

TEST_F(HandleStoreTest, WhatAnOvertakenExportMadeOfTheRuntimeStaysOutAndIsDroppedUnlocked) {
  const lorq_handle server = add_connection(1, 1, true, "server");
  for (const bool begun_first : {true, false}) {
    SCOPED_TRACE(begun_first ? "export begun before the shutdown" : "export begun during the shutdown");
    // Both rounds use the same probe names, so the log has to start empty for the exact comparison
    // at the end of the round.
    drops.clear();
    PendingAcceptEntry pending;
    pending.server = server;
    pending.accept.slot = std::make_shared<PendingAcceptSlot>();
    // A second owner of the slot, kept because the entry is moved into the store call and its
    // state is checked after the entry is gone.
    const auto slot = pending.accept.slot;
    ConnectionEntry connection;
    connection.object = probe<ClientConnection>("connection");
    SessionEntry session;
    session.connection = server;
    session.object = probe<ServerSession>("session");
    OperationEntry operation;
    operation.session = make_handle(HandleKind::Session, 3, 1);
    operation.server_event = probed_event("operation");
    {
      // Declared before the lock, so it is destroyed after it: the refused entries are dropped
      // while the export still counts as overtaken.
      const OvertakenExport overtaken(begun_first);
      auto locked = store.lock();
      EXPECT_EQ(describe(locked->insert_handle(make_handle(HandleKind::Connection, 2, 1), std::move(connection))),
                describe(status_no_result));
      EXPECT_EQ(describe(locked->insert_handle(make_handle(HandleKind::Session, 3, 1), std::move(session))),
                describe(status_no_result));
      EXPECT_EQ(describe(locked->insert_handle(make_handle(HandleKind::Operation, 4, 1), std::move(operation))),
                describe(status_no_result));
      EXPECT_EQ(describe(locked->insert_handle(make_handle(HandleKind::PendingAccept, 5, 1), std::move(pending))),
                describe(status_no_result));
      // What holds nothing of the runtime is kept: the shutdown empties the store of it.
      EXPECT_TRUE(is_ok(locked->insert_handle(make_handle(HandleKind::Buffer, 6, 1), BufferEntry{})));
    }
    // The pending accept carries no probe; its destruction shows in the slot, which ends up
    // Released. The other three appear in the log in the order they were refused.
    EXPECT_EQ(slot->state(), PendingAcceptState::Released);
    EXPECT_EQ(drop_names(), (std::vector<std::string>{"connection", "session", "operation"}));
    expect_no_drop_under_lock();
    EXPECT_FALSE(exists(make_handle(HandleKind::Connection, 2, 1)));
    EXPECT_TRUE(exists(make_handle(HandleKind::Buffer, 6, 1)));
    // Frees Buffer id 6 for the second round, whose insert would otherwise be refused as a
    // duplicate.
    EXPECT_TRUE(is_ok(store.lock()->remove_handle(make_handle(HandleKind::Buffer, 6, 1), HandleKind::Buffer)));
  }
  // An export that begins once the shutdown has ended is not overtaken.
  const detail::ExportScope later;
  // Session id 3 was refused in both rounds, so it is still free here.
  add_session(server, 3, 1, SessionRole::Server, "later");
}

TEST_F(HandleStoreTest, LookupsCompareKindIdAndGenerationButNotReserved) {
  auto locked = store.lock();
  auto buffer = locked->insert_buffer({1, 2, 3});
  ASSERT_TRUE(buffer.has_value());
  const lorq_handle handle = buffer->first;
  EXPECT_EQ(handle.kind, 5u);
  EXPECT_EQ(handle.generation, 1u);
  EXPECT_EQ(handle.reserved, 0u);

  struct Case {
    lorq_handle handle;
    HandleKind expected_kind;
    bool found;
    std::uint32_t detail;
  };
  // A failed lookup reports the kind the caller expected, not the kind in the handle: a Buffer
  // handle looked up as an ObjectDescriptor gives 8, not 5.
  const std::vector<Case> cases = {
      {handle, HandleKind::Buffer, true, 0},
      {raw_handle(5, handle.id, 1, 9), HandleKind::Buffer, true, 0},  // reserved is not compared
      {raw_handle(5, handle.id, 2), HandleKind::Buffer, false, 5},    // stale generation
      {raw_handle(5, handle.id + 1, 1), HandleKind::Buffer, false, 5},  // missing
      {raw_handle(5, 0, 1), HandleKind::Buffer, false, 5},
      {raw_handle(5, handle.id, 0), HandleKind::Buffer, false, 5},
      {handle, HandleKind::ObjectDescriptor, false, 8},  // the expected kind is reported
      {raw_handle(8, handle.id, 1), HandleKind::ObjectDescriptor, false, 8},
  };
  for (const auto& c : cases) {
    auto found = locked->lookup_handle_entry(c.handle, c.expected_kind);
    // This has to be an ASSERT, since error() below may only be read when the lookup holds no
    // value.
    ASSERT_EQ(found.has_value(), c.found) << c.handle.kind << "/" << c.handle.id << "/" << c.handle.generation;
    if (!c.found) {
      EXPECT_EQ(describe(found.error()), describe({2, 5, 0, c.detail}));
    }
  }
  // The typed lookup takes the expected kind from the entry type, so asking for an
  // ObjectDescriptorEntry with a Buffer handle fails with 8, like the untyped lookup above.
  EXPECT_EQ(describe(locked->lookup<ObjectDescriptorEntry>(handle).error()), describe({2, 5, 0, 8}));
  ASSERT_TRUE(locked->lookup<BufferEntry>(handle).has_value());
  EXPECT_EQ((*locked->lookup<BufferEntry>(handle))->bytes, (ByteVector{1, 2, 3}));
}

TEST_F(HandleStoreTest, RemovalMakesTheHandleStaleAndTheIdReusableWithAHigherGeneration) {
  const lorq_handle connection = add_connection(1, 1, false);
  const lorq_handle old_session = add_session(connection, 7, 1, SessionRole::Client, "old");
  {
    // The first two removals fail on the generation and on the expected kind and must leave the
    // entry alone. The third succeeds although reserved is 5, as removal ignores that field. The
    // single "old" in the log shows that only one of them removed anything.
    auto locked = store.lock();
    EXPECT_EQ(describe(locked->remove_handle(make_handle(HandleKind::Session, 7, 2), HandleKind::Session)),
              describe({2, 5, 0, 2}));
    EXPECT_EQ(describe(locked->remove_handle(old_session, HandleKind::Connection)), describe({2, 5, 0, 1}));
    EXPECT_EQ(describe(locked->remove_handle(raw_handle(2, 7, 1, 5), HandleKind::Session)), describe(status_ok));
  }
  EXPECT_EQ(drop_names(), std::vector<std::string>{"old"});
  expect_no_drop_under_lock();

  // Id 7 comes back with generation 2, and that difference alone keeps the old handle from finding
  // or removing the new session.
  const lorq_handle new_session = add_session(connection, 7, 2, SessionRole::Client);
  auto locked = store.lock();
  EXPECT_EQ(describe(locked->lookup_handle_entry(old_session, HandleKind::Session).error()), describe({2, 5, 0, 2}));
  EXPECT_TRUE(locked->lookup_handle_entry(new_session, HandleKind::Session).has_value());
  EXPECT_EQ(describe(locked->remove_handle(old_session, HandleKind::Session)), describe({2, 5, 0, 2}));
}

// A removed entry's destructor may take the store lock again and remove more: each lock drops
// what it removed after unlocking, in removal order, whatever nests.
TEST_F(HandleStoreTest, ADestructorThatRemovesAnotherEntryRunsUnlocked) {
  const lorq_handle connection = add_connection(1, 1, false);
  const lorq_handle inner = add_session(connection, 8, 1, SessionRole::Client, "inner");
  const lorq_handle later = add_session(connection, 9, 1, SessionRole::Client, "later");
  SessionEntry outer;
  outer.connection = connection;
  // A shared_ptr built from nullptr with a deleter still owns a control block, so the deleter runs
  // when the last owner goes although there is no object. That lets arbitrary code run at the
  // moment the entry is destroyed.
  outer.object = std::shared_ptr<ClientSession>(nullptr, [this, inner](ClientSession*) {
    drops.push_back({"outer", HandleStoreInspector::lock_is_free(store)});
    // This takes the store lock again from inside the destruction, which could not work if the
    // outer lock were still held. The temporary lock ends with the statement, so "inner" is logged
    // before "outer done".
    EXPECT_EQ(describe(store.lock()->remove_handle(inner, HandleKind::Session)), describe(status_ok));
    drops.push_back({"outer done", HandleStoreInspector::lock_is_free(store)});
  });
  const lorq_handle outer_handle = make_handle(HandleKind::Session, 7, 1);
  ASSERT_EQ(describe(store.lock()->insert_handle(outer_handle, std::move(outer))), describe(status_ok));
  // The first round removes outer, whose deleter removes inner. The second removes later under a
  // fresh lock, which shows that the nested drop left the deferred dropping in working order.
  for (int round = 0; round < 2; ++round) {
    {
      auto locked = store.lock();
      EXPECT_EQ(describe(locked->remove_handle(round == 0 ? outer_handle : later, HandleKind::Session)),
                describe(status_ok));
    }
    expect_no_drop_under_lock();
  }
  EXPECT_EQ(drop_names(), (std::vector<std::string>{"outer", "inner", "outer done", "later"}));
  for (const auto& gone : {outer_handle, inner, later}) EXPECT_FALSE(exists(gone));
}

TEST_F(HandleStoreTest, NextIdsRisePerKindAndSkipIdsInUse) {
  auto locked = store.lock();
  std::vector<lorq_handle> buffers;
  for (int i = 0; i < 3; ++i) buffers.push_back(locked->insert_buffer({})->first);
  EXPECT_EQ(buffers[0].id, 1u);
  EXPECT_EQ(buffers[2].id, 3u);
  EXPECT_TRUE(is_ok(locked->remove_handle(buffers[1], HandleKind::Buffer)));
  // Id 2 was just freed but is not handed out again: the count goes on from 3 to 4. This keeps an
  // old handle from soon meeting a new entry under its id.
  EXPECT_EQ(locked->insert_buffer({})->first.id, 4u);
  // Kinds count separately, so Cache still starts at 1 after four buffers.
  EXPECT_EQ(locked->next_handle_id(HandleKind::Cache), 1u);

  ObjectDescriptorEntry descriptor;
  ASSERT_TRUE(is_ok(locked->insert_handle(make_handle(HandleKind::ObjectDescriptor, 2, 1), std::move(descriptor))));
  // Each call moves the count on, even when nothing is inserted under the id it returned. The
  // first gives 1; the second passes 2, which is in use, and gives 3.
  EXPECT_EQ(locked->next_handle_id(HandleKind::ObjectDescriptor), 1u);
  EXPECT_EQ(locked->next_handle_id(HandleKind::ObjectDescriptor), 3u);

  // Past the top the count wraps, passing 0 and every id still in use on either side of it.
  constexpr std::uint64_t top = ~std::uint64_t{0};
  ObjectDescriptorEntry at_top;
  ASSERT_TRUE(is_ok(locked->insert_handle(make_handle(HandleKind::ObjectDescriptor, top, 1), std::move(at_top))));
  // With the last id set to top - 2, the next is top - 1. Then top is in use and 0 is never valid,
  // so the count wraps to 1, and after that it passes 2 and gives 3. Ids 1 and 3 were handed out
  // above but never inserted, so they are free.
  HandleStoreInspector::set_last_id(store, HandleKind::ObjectDescriptor, top - 2);
  EXPECT_EQ(locked->next_handle_id(HandleKind::ObjectDescriptor), top - 1);
  EXPECT_EQ(locked->next_handle_id(HandleKind::ObjectDescriptor), 1u);
  EXPECT_EQ(locked->next_handle_id(HandleKind::ObjectDescriptor), 3u);
}

TEST_F(HandleStoreTest, ABufferViewShowsTheStoredBytes) {
  const ByteVector bytes{9, 8, 7};
  auto locked = store.lock();
  auto inserted = locked->insert_buffer(bytes);
  ASSERT_TRUE(inserted.has_value());
  const auto& [handle, view] = *inserted;
  const auto& stored = (*locked->lookup<BufferEntry>(handle))->bytes;
  // The view points into the stored entry, not at the caller's vector, so it is good only as long
  // as the entry stays in the store.
  EXPECT_EQ(view.ptr, stored.data());
  EXPECT_EQ(view.len, 3u);
  EXPECT_EQ(ByteVector(view.ptr, view.ptr + view.len), bytes);
  EXPECT_EQ(locked->insert_buffer({})->second.len, 0u);
}

TEST_F(HandleStoreTest, SearchesCompareAllFourFields) {
  const lorq_handle server = add_connection(1, 1, true);
  const lorq_handle client = add_connection(2, 1, false);
  const lorq_handle session = add_session(server, 3, 4, SessionRole::Server);
  const lorq_handle operation = add_operation(session, 77, true);
  add_pending_accept(server, 5);

  // These two differ from the real handles only in reserved. Lookups ignore that field, but the
  // owner searches compare it and must find nothing.
  const lorq_handle session_reserved = raw_handle(2, 3, 4, 1);
  const lorq_handle server_reserved = raw_handle(1, 1, 1, 1);
  auto locked = store.lock();
  EXPECT_TRUE(locked->find_operation_entry(session, 77));
  EXPECT_FALSE(locked->find_operation_entry(session, 78));
  EXPECT_FALSE(locked->find_operation_entry(session_reserved, 77));
  EXPECT_TRUE(locked->find_pending_accept(server));
  EXPECT_FALSE(locked->find_pending_accept(server_reserved));
  EXPECT_FALSE(locked->find_pending_accept(client));

  EXPECT_EQ(*locked->endpoint_is_server(server), true);
  EXPECT_EQ(*locked->endpoint_is_server(server_reserved), true);  // a lookup: reserved ignored
  EXPECT_EQ(*locked->endpoint_is_server(client), false);
  // A live handle of another kind and a Connection id that was never inserted get the same answer,
  // with the wanted kind 1.
  EXPECT_EQ(describe(locked->endpoint_is_server(session).error()), describe({2, 5, 0, 1}));
  EXPECT_EQ(describe(locked->endpoint_is_server(raw_handle(1, 9, 1)).error()), describe({2, 5, 0, 1}));

  EXPECT_EQ(*locked->operation_id_of(operation), 77u);
  EXPECT_EQ(describe(locked->operation_id_of(session).error()), describe({2, 5, 0, 3}));
  EXPECT_EQ(describe(locked->lookup_cache_entry(operation).error()), describe({2, 5, 0, 7}));
}

// The searches by operation id and frame id against a walk over every Operation, after every
// way an Operation enters or leaves the store.
TEST_F(HandleStoreTest, SearchesByOperationAndFrameAgreeWithAWalkThroughEveryRemoval) {
  const lorq_handle server = add_connection(1, 1, true);
  const lorq_handle client = add_connection(2, 1, false);
  const std::vector<lorq_handle> sessions = {add_session(server, 3, 1, SessionRole::Server),
                                             add_session(server, 4, 1, SessionRole::Server),
                                             add_session(client, 5, 1, SessionRole::Client),
                                             raw_handle(2, 3, 1, 1)};  // reserved differs: another key
  std::vector<lorq_handle> operations;
  for (std::uint64_t id : {7, 3, 9, 7, 12, 3})  // repeats: the first in key order is found
    for (const auto& session : {sessions[0], sessions[1], sessions[2]})
      operations.push_back(add_operation(session, id, session.id != 5));
  // Takes the store lock itself, so no caller may hold it. An ASSERT in here returns from the
  // lambda only: the later steps still run after a mismatch.
  auto agree = [&](const char* step) {
    SCOPED_TRACE(step);
    auto locked = store.lock();
    for (const auto& session : sessions) {
      // The range covers the ids in use, 3, 7, 9 and 12, and also absent numbers below, between
      // and above them, where both ways of searching must find nothing.
      for (std::uint64_t number = 0; number <= 13; ++number) {
        auto walk = [&](auto field) {
          // The reference answer: a plain scan that returns the first match in key order and uses
          // neither of the two searches under test.
          return locked->find_first<OperationEntry>([&](const OperationEntry& operation) {
            return same_handle(operation.session, session) && field(operation) == number;
          });
        };
        const auto by_id = walk([](const OperationEntry& operation) { return operation.operation_id; });
        const auto by_frame = walk([](const OperationEntry& operation) { return std::uint64_t{operation.frame_id}; });
        const auto indexed_id = locked->operation_with_id(session, number);
        const auto indexed_frame = locked->operation_with_frame(session, static_cast<std::uint32_t>(number));
        ASSERT_EQ(indexed_id.has_value(), by_id.has_value()) << session.id << " " << number;
        ASSERT_EQ(indexed_frame.has_value(), by_frame.has_value()) << session.id << " " << number;
        EXPECT_TRUE(!by_id || same_handle(*indexed_id, *by_id));
        EXPECT_TRUE(!by_frame || same_handle(*indexed_frame, *by_frame));
        EXPECT_EQ(locked->find_operation_entry(session, number), by_id.has_value());
      }
    }
  };
  agree("inserted");
  // The list holds three operations per id, one for each session, so index 0 is id 7 of session 3
  // and index 4 is id 3 of session 4. Both ids occur again in the same session, so the search has
  // to move on to the later operation instead of finding nothing.
  EXPECT_TRUE(is_ok(store.lock()->remove_handle(operations[0], HandleKind::Operation)));
  EXPECT_TRUE(is_ok(store.lock()->remove_handle(operations[4], HandleKind::Operation)));
  agree("removed one by one");
  EXPECT_TRUE(is_ok(store.lock()->close_cascade(sessions[1])));
  agree("a session closed");
  add_operation(sessions[0], 7, true);
  agree("inserted again");
  // Session 5 belongs to the client connection, so its operations are the ones that must still be
  // found after this.
  EXPECT_TRUE(is_ok(store.lock()->connection_teardown(server)));
  agree("a connection torn down");
  store.lock()->clear_handle_store();
  agree("cleared");
  // The clear also took the owning session away. An Operation can still be inserted, because
  // insertion does not require its owner to be present.
  add_operation(sessions[2], 3, false);
  agree("inserted after the clear");
}

TEST_F(HandleStoreTest, ServerOperationAndSessionChecksEachLink) {
  const lorq_handle server = add_connection(1, 1, true);
  const lorq_handle client = add_connection(2, 1, false);
  const lorq_handle server_session = add_session(server, 10, 1, SessionRole::Server);
  const lorq_handle client_session = add_session(client, 11, 1, SessionRole::Client);
  const lorq_handle misplaced = add_session(client, 12, 1, SessionRole::Server);  // server role, client connection
  const lorq_handle orphan = add_session(raw_handle(1, 99, 1), 13, 1, SessionRole::Server);

  // The flag says whether the operation carries a server event. Without one, as in submitted, the
  // operation is refused with its own kind, 3, although its session and connection are sound.
  const lorq_handle served = add_operation(server_session, 1, true);
  const lorq_handle submitted = add_operation(server_session, 2, false);
  const lorq_handle of_client = add_operation(client_session, 3, true);
  const lorq_handle of_misplaced = add_operation(misplaced, 4, true);
  const lorq_handle of_orphan = add_operation(orphan, 5, true);
  const lorq_handle of_gone = add_operation(raw_handle(2, 50, 1), 6, true);

  struct Case {
    lorq_handle operation;
    lorq_status expected;
  };
  // The last number names the link that broke: 3 for the operation, 2 for a session that is gone,
  // has the client role or does not fit its connection, and 1 for a connection that is gone.
  const std::vector<Case> cases = {
      {raw_handle(3, 999, 1), {2, 5, 0, 3}}, {submitted, {2, 5, 0, 3}}, {of_client, {2, 5, 0, 2}},
      {of_gone, {2, 5, 0, 2}},               {of_orphan, {2, 5, 0, 1}}, {of_misplaced, {2, 5, 0, 2}},
  };
  auto locked = store.lock();
  for (const auto& c : cases)
    EXPECT_EQ(describe(locked->server_operation(c.operation).error()), describe(c.expected))
        << c.operation.id;
  auto refs = locked->server_operation(served);
  ASSERT_TRUE(refs.has_value());
  EXPECT_TRUE(same_handle(refs->session_handle, server_session));
}

TEST(HandleStoreDeathTest, ALockLeftByAnExceptionEndsTheProcessAtTheNextLock) {
  HandleStore store;
  try {
    // Unwinding destroys this lock while the exception is in flight, and that marks the store as
    // poisoned: whatever was being changed may be half done.
    auto locked = store.lock();
    throw std::runtime_error("fault under the lock");
  } catch (const std::runtime_error&) {
  }
  // The statement runs in a child process, so the test run itself goes on after the death. The
  // text has to match what the dying process writes to stderr.
  EXPECT_DEATH(store.lock(), "FFI handle store lock should not be poisoned");
}

// ---- retirement rendezvous of server operation handles

class RendezvousTest : public StoreFixture {
 protected:
  // Every test starts with one live server operation and nothing recorded about it. Its event
  // carries a probe, so the drop log shows when the entry is really destroyed.
  void SetUp() override {
    server = add_connection(1, 1, true);
    session = add_session(server, 2, 5, SessionRole::Server);
    operation = add_operation(session, 40, true, "event");
  }

  lorq_handle server{}, session{}, operation{};
};

TEST_F(RendezvousTest, ResultSentFirstThenEndReported) {
  {
    auto locked = store.lock();
    // Sending the result does not remove the operation; it only marks it as waiting for its end. A
    // repeated call succeeds and adds no second mark.
    EXPECT_EQ(describe(locked->retire_operation_handle(session, operation)), describe(status_ok));
    EXPECT_EQ(describe(locked->retire_operation_handle(session, operation)), describe(status_ok));
    EXPECT_EQ(locked->pending_operations().size(), 1u);
    EXPECT_TRUE(locked->pending_pairs().empty());
  }
  EXPECT_TRUE(exists(operation));
  {
    auto locked = store.lock();
    // True means the result had been sent already, so this call completed the retirement and
    // removed the entry.
    EXPECT_TRUE(locked->record_operation_end(session, operation));
    EXPECT_TRUE(locked->pending_operations().empty());
    EXPECT_TRUE(locked->pending_pairs().empty());
  }
  EXPECT_FALSE(exists(operation));
  EXPECT_EQ(drop_names(), std::vector<std::string>{"event"});
  expect_no_drop_under_lock();
}

TEST_F(RendezvousTest, EndReportedFirstThenResultSent) {
  {
    auto locked = store.lock();
    // False means the result is still to come. The session and operation are kept as a pair, once
    // even when the end is reported twice, and the retire call below consumes it.
    EXPECT_FALSE(locked->record_operation_end(session, operation));
    EXPECT_FALSE(locked->record_operation_end(session, operation));
    EXPECT_EQ(locked->pending_pairs().size(), 1u);
    EXPECT_TRUE(locked->pending_operations().empty());
  }
  EXPECT_TRUE(exists(operation));
  {
    auto locked = store.lock();
    EXPECT_EQ(describe(locked->retire_operation_handle(session, operation)), describe(status_ok));
    EXPECT_TRUE(locked->pending_pairs().empty());
    EXPECT_TRUE(locked->pending_operations().empty());
  }
  EXPECT_FALSE(exists(operation));
  expect_no_drop_under_lock();
}

TEST_F(RendezvousTest, RetiringAnUnknownOrStaleOperationChangesNothing) {
  auto locked = store.lock();
  // A wrong generation and a handle of another kind both fail the Operation lookup, and this has
  // to happen before anything is marked, or the mark would wait for an end that never comes.
  EXPECT_EQ(describe(locked->retire_operation_handle(session, raw_handle(3, operation.id, 6))), describe({2, 5, 0, 3}));
  EXPECT_EQ(describe(locked->retire_operation_handle(session, session)), describe({2, 5, 0, 3}));
  EXPECT_TRUE(locked->pending_operations().empty());
}

TEST_F(RendezvousTest, APairIsMatchedOnlyThroughTheSameSessionHandle) {
  auto locked = store.lock();
  EXPECT_FALSE(locked->record_operation_end(session, operation));
  // The session handle differs from the recorded one only in reserved. Pairs are compared on all
  // four fields, so this does not meet the recorded end: the operation stays and is marked as
  // waiting instead.
  EXPECT_EQ(describe(locked->retire_operation_handle(raw_handle(2, session.id, session.generation, 1), operation)),
            describe(status_ok));
  EXPECT_TRUE(locked->lookup_handle_entry(operation, HandleKind::Operation).has_value());
  EXPECT_EQ(locked->pending_operations().size(), 1u);
}

TEST_F(RendezvousTest, RemovingAnOperationPurgesBothLists) {
  const lorq_handle second = add_operation(session, 41, true);
  auto locked = store.lock();
  // One operation waits in each list: the first as a reported end, the second as a sent result.
  // Removing an operation directly must also take its mark, or a later operation could inherit it.
  EXPECT_FALSE(locked->record_operation_end(session, operation));
  EXPECT_TRUE(is_ok(locked->retire_operation_handle(session, second)));
  // Reserved is 7 here, which removal ignores, and the pair recorded under the handle from SetUp
  // must go all the same.
  EXPECT_TRUE(is_ok(locked->remove_handle(raw_handle(3, operation.id, operation.generation, 7), HandleKind::Operation)));
  EXPECT_TRUE(is_ok(locked->remove_handle(second, HandleKind::Operation)));
  EXPECT_TRUE(locked->pending_pairs().empty());
  EXPECT_TRUE(locked->pending_operations().empty());
}

}  // namespace
}  // namespace lorq::ffi::test
