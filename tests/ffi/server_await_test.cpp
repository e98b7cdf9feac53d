// The server form of the await over a server session in the handle store (its client end
// scripted over the in-process pair): a FRAME_SUBMIT makes an Operation handle that keeps its
// event, a pre-submit DEADLINE comes without one, and the local end of an operation whose
// result was sent already removes its handle at the await.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lorq-ffi/await_calls.h"
#include "store_fixture.h"
#include "support/server_session_fixture.h"
#include "support/stored_server_session.h"

namespace lorq::ffi {
namespace {

using namespace lorq::test;
using test::describe;

// Goes into the packets the client end writes and into store_server_session, so the session in the
// store and the scripted peer agree on one id.
constexpr std::uint32_t kWire = SessionFixture::id;

// The handle store and ctx come from the OwnStores base, which is destroyed after this class's
// members, so the stores outlive the session fixture.
class ServerAwait : public ::testing::Test, protected test::OwnStores {
 protected:
  ServerAwait() {
    // Static, so it carries over from one test to the next: the first fixture passes id 501, the
    // second 503, and no two fixtures in one process store a connection under the same number.
    static std::uint64_t next = 500;
    next += 2;
    const auto stored =
        store_server_session(handles, next - 1, ServerRuntime::create({}, ServerConfig{}), fixture.session, kWire);
    connection = stored.connection;
    session = stored.session;
  }
  ~ServerAwait() override {
    // Runs before the members go, while the fixture's session still exists. The result is dropped
    // because one test has already torn the connection down itself.
    auto store = handles.lock();
    (void)store->connection_teardown(connection);
  }

  // A failed ASSERT here returns from this helper only; the test that called it goes on.
  void client_sends(Packet packet) { ASSERT_TRUE(run_coro(fixture.peer->write_packet(std::move(packet)))); }

  // One batch of at most `capacity` events.
  std::vector<lorq_event> await_batch(std::uint64_t capacity, lorq_status expected = status_ok) {
    // The vector is sized to the capacity first, since the call writes through events.data(), and
    // is then cut to the count reported. With count starting at 0, a call that writes none yields
    // an empty vector.
    lorq_await_params params{};
    params.session = session;
    params.timeout_ms = 2000;
    std::vector<lorq_event> events(capacity);
    std::uint64_t count = 0;
    EXPECT_EQ(describe(expected), describe(server_await_events(ctx, params, events.data(), capacity, &count)));
    events.resize(count);
    return events;
  }

  SessionFixture fixture;
  lorq_handle connection{};
  lorq_handle session{};
};

TEST_F(ServerAwait, SubmitMakesAnOperationHandleAndDeadlineAheadOfItComesWithout) {
  // Wall-clock milliseconds since the epoch plus 600000, ten minutes ahead, so the deadline does
  // not pass while the test runs.
  const auto deadline = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() + 600000);
  client_sends(session_packet(MessageType::Deadline, kWire, 5, record_bytes<SchedulingUpdateCodec>(scheduling(8, deadline))));
  FrameSubmit submit;
  submit.operation_id = 8;
  client_sends(session_packet(MessageType::FrameSubmit, kWire, 5, record_bytes<FrameSubmitCodec>(submit), {1, 2}));

  // Capacity 1 takes the control event alone and leaves the submit for the next await, so each is
  // checked apart.
  auto events = await_batch(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, std::uint32_t{LORQ_EVENT_CONTROL});
  EXPECT_EQ(events[0].operation.kind, 0u);  // no handle for an operation not submitted yet
  EXPECT_EQ(events[0].operation_id, 8u);

  events = await_batch(4);
  ASSERT_EQ(events.size(), 1u);
  const lorq_event& event = events[0];
  EXPECT_EQ(event.kind, std::uint32_t{LORQ_EVENT_FRAME_SUBMIT});
  EXPECT_EQ(event.operation.kind, operation_kind);
  EXPECT_EQ(event.operation.generation, session.generation);
  EXPECT_EQ(event.operation_id, 8u);
  EXPECT_EQ(event.operation_frame_id, 5u);
  EXPECT_TRUE(same_handle(event.connection, connection));
  // The submit record takes 72 bytes and the payload {1, 2} two more; the stored entry's
  // byte_length below has the same total, 74.
  EXPECT_EQ(event.data.len, 72u + 2u);
  auto store = handles.lock();
  auto entry = store->lookup<OperationEntry>(event.operation);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE((*entry)->server_event != nullptr);
  EXPECT_EQ((*entry)->byte_length, 74u);
}

TEST_F(ServerAwait, ResultSentFirstRemovesTheHandleAtTheLocalEvent) {
  FrameSubmit submit;
  submit.operation_id = 3;
  client_sends(session_packet(MessageType::FrameSubmit, kWire, 1, record_bytes<FrameSubmitCodec>(submit)));
  auto events = await_batch(1);
  ASSERT_EQ(events.size(), 1u);
  // Copied out because events is reassigned by the second await, while the old handle is still
  // needed to look it up at the end.
  const lorq_handle operation = events[0].operation;

  ASSERT_TRUE(run_coro(fixture.session->send_result(OperationIdentity{kWire, 1, 3}, ResultPush{}, {})));
  {
    // The inner scope gives the store lock back before the next await, which has to resolve its
    // session in the same store.
    auto store = handles.lock();
    ASSERT_TRUE(is_ok(store->retire_operation_handle(session, operation)));
  }
  events = await_batch(4);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, std::uint32_t{LORQ_EVENT_LOCAL_LIFECYCLE});
  EXPECT_EQ(events[0].operation.kind, 0u);
  EXPECT_EQ(events[0].operation_id, 3u);
  EXPECT_EQ(events[0].operation_frame_id, 1u);
  EXPECT_EQ(events[0].wire_session_id, kWire);
  // Fatal on purpose: the next line reads the first data byte, which must exist.
  ASSERT_EQ(events[0].data.len, 1u);
  EXPECT_EQ(events[0].data.ptr[0], LORQ_OPERATION_COMPLETED);
  auto store = handles.lock();
  EXPECT_FALSE(store->lookup<OperationEntry>(operation).has_value());
}

TEST_F(ServerAwait, ASubmitThatArrivesOnceItsSessionIsClosedLeavesNoOperation) {
  // Written by the waiter thread and read only after join, so it needs no lock of its own.
  lorq_status status{};
  std::thread waiter([&] {
    lorq_await_params params{};
    params.session = session;
    params.timeout_ms = 5000;
    lorq_event event{};
    std::uint64_t count = 0;
    status = server_await_events(ctx, params, &event, 1, &count);
  });
  // The await has resolved its session and waits for a packet when the connection goes (had it
  // not, it fails the same way at once).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The lock is a temporary that ends with this statement, leaving the store free for the waiter
  // when the submit arrives.
  EXPECT_TRUE(is_ok(handles.lock()->connection_teardown(connection)));
  FrameSubmit submit;
  submit.operation_id = 4;
  client_sends(session_packet(MessageType::FrameSubmit, kWire, 2, record_bytes<FrameSubmitCodec>(submit)));
  waiter.join();
  EXPECT_EQ(describe(make_status(2, 5, 0, 2)), describe(status));
  auto store = handles.lock();
  // Searches by session because no event came back to give an operation handle to look up.
  EXPECT_FALSE(store->find_first<OperationEntry>([&](const OperationEntry& operation) {
                      return same_handle(operation.session, session);
                    }).has_value());
}

TEST_F(ServerAwait, TheClientFormRefusesAServerSession) {
  lorq_await_params params{};
  // A short timeout keeps the test brief even if the call were to wait. The expected status equals
  // that of the await whose connection was torn down.
  params.session = session;
  params.timeout_ms = 50;
  lorq_event event{};
  std::uint64_t count = 0;
  EXPECT_EQ(describe(make_status(2, 5, 0, 2)), describe(client_await_events(ctx, params, &event, 1, &count)));
}

}  // namespace
}  // namespace lorq::ffi
