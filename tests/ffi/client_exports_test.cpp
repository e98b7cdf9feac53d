// The client, session and await calls of the C interface against a server on the C++ runtime
// over QUIC on loopback. The client's QUIC connection is made on FfiRuntime and put into
// the transport store as the transport connect does; everything after that goes through the
// calls the exports wrap: connect, open, submit, partial results and result through await,
// cancel with its local lifecycle event, batches, close, recovery ticket and resume, and the
// handles that are stale or of the wrong kind afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "lorq-core/codec.h"
#include "lorq-ffi/await_calls.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/client_calls.h"
#include "lorq-ffi/transport_adapters.h"
#include "lorq-ffi/transport_ops.h"
#include "lorq-ffi/transport_store.h"
#include "store_fixture.h"
#include "support/test_server.h"

namespace lorq::ffi {
namespace {

using test::describe;
using lorq::test::kHeldFrom;
using lorq::test::kIgnoredFrom;
using test::raw_handle;

using test::invalid;
using test::kMaxPacket;

// Statuses are compared as text from describe, so a failure prints both in readable form. The
// expected status comes first.
#define EXPECT_STATUS(expected, actual) EXPECT_EQ(describe(expected), describe(actual))
// ASSERT_EQ returns from the enclosing function without a value, so this works in test bodies but
// not in the helpers that return a handle or a list; those use EXPECT_STATUS.
#define ASSERT_OK(actual) ASSERT_EQ(describe(status_ok), describe(actual))

// One server for the whole program.
lorq::test::TestServer& server() {
  // Built on first use and not deleted, so no destructor of the server runs while the program's
  // other statics are being torn down.
  static auto* instance = new lorq::test::TestServer(kMaxPacket);
  return *instance;
}

// Gives a test a connected transport that is known to the store by its handle, the form in which
// client_connect takes it.
lorq_transport_handle connect_transport(TransportStore& transports) {
  // The client is given the server's own certificate and the name localhost to check it against.
  // Local port 0 lets the system pick a free port, so several transports can be open at once.
  const QuicClientConfig config("localhost", server().certificate_der(),
                                SocketAddress{asio::ip::make_address("0.0.0.0"), 0});
  const SocketAddress address{asio::ip::make_address("127.0.0.1"), server().port()};
  // The connect is a coroutine on the transport runtime, while this thread waits for its result.
  // It hands back the base class pointer that FfiConnection::make takes, which is why the QUIC
  // connection is moved into a new unique_ptr.
  auto connection = run_on_transport_runtime(
      [config, address]() -> asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> {
        auto connected = co_await QuicConnection::connect(config, address, kMaxPacket);
        if (!connected) co_return unexpected(std::move(connected).error());
        co_return std::unique_ptr<TransportConnection>(std::move(*connected));
      },
      10000, WriteHomePtr{});
  if (!connection) ADD_FAILURE() << "QUIC connect: " << describe(connection.error());
  return transports.insert(transport_connection_kind, FfiConnection::make(std::move(*connection), kMaxPacket));
}

// The 72-byte FRAME_SUBMIT record of `operation` followed by the payload.
std::vector<std::uint8_t> frame_bytes(std::uint64_t operation, const std::vector<std::uint8_t>& payload) {
  // Fields other than the operation id keep their defaults. The id must equal the one in the
  // submit parameters, because client_submit compares them and refuses a mismatch with argument
  // status 150.
  FrameSubmit record;
  record.operation_id = operation;
  constexpr std::size_t record_size = codec::record_size<FrameSubmitCodec>;
  std::vector<std::uint8_t> frame(record_size + payload.size());
  if (!codec::encode_into<FrameSubmitCodec>(record, MutBytes(frame.data(), record_size))) ADD_FAILURE();
  // An empty vector may have a null data pointer, which memcpy must not be given even for a length
  // of 0.
  if (!payload.empty()) std::memcpy(frame.data() + record_size, payload.data(), payload.size());
  return frame;
}

// Copies the event's data out, so that the comparison does not depend on how long the event's
// buffer lives.
std::vector<std::uint8_t> bytes_of(const lorq_event& event) {
  return std::vector<std::uint8_t>(event.data.ptr, event.data.ptr + event.data.len);
}
// The data starts with the fixed record of the message, 40 bytes for a partial result and 64 for a
// result, and the body follows. The data must be at least record_size long, as the start iterator
// would otherwise lie beyond the end.
std::vector<std::uint8_t> body_of(const lorq_event& event, std::size_t record_size) {
  auto bytes = bytes_of(event);
  return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(record_size), bytes.end());
}

// The context `ctx` and the stores `handles` and `transports` come from OwnStores. The helpers
// build valid parameters and make the export's inner call, so a test spells out just what it
// changes.
class ClientExports : public ::testing::Test, protected test::OwnStores {
 protected:
  // Ids chosen per test so that no two tests share a key.
  static std::uint64_t next_id() {
    // The first id given out is 101. Connections and sessions draw from the same counter, which
    // lives as long as the program. It is not synchronised, so call this from the test thread.
    static std::uint64_t id = 100;
    return ++id;
  }

  lorq_handle connect() {
    lorq_client_connect_params params{};
    params.id = next_id();
    params.generation = 3;
    params.transport = connect_transport(transports);
    lorq_handle connection{};
    // A failure is recorded but the helper still returns, with whatever handle it has, so the
    // calls that follow in the test may fail too.
    EXPECT_STATUS(status_ok, client_connect(ctx, params, &connection));
    return connection;
  }

  // A valid set of parameters with a fresh id on every call. The argument tests start from it and
  // spoil one field, so a refusal can be put down to that field.
  static lorq_session_open_params open_params(const lorq_handle& connection, std::uint8_t allow_resume = 0) {
    lorq_session_open_params params{};
    params.connection = connection;
    params.id = next_id();
    params.generation = 5;
    params.profile = 2;
    params.schema_id = token_delta_schema_id;
    params.schema_version = token_delta_schema_version;
    params.requested_in_flight = 2;
    params.allow_resume = allow_resume;
    return params;
  }

  lorq_handle open(const lorq_handle& connection, std::uint8_t allow_resume = 0) {
    lorq_handle session{};
    EXPECT_STATUS(status_ok, client_open_session(ctx, open_params(connection, allow_resume), &session));
    return session;
  }

  // The frame is built in a local vector and passed by pointer. The vector is gone once this
  // helper returns, so the pointer holds for the length of the call.
  lorq_status submit(const lorq_handle& session, std::uint64_t operation, std::uint32_t frame,
                     const std::vector<std::uint8_t>& payload, lorq_handle* out) {
    const auto bytes = frame_bytes(operation, payload);
    lorq_submit_params params{};
    params.session = session;
    params.operation_id = operation;
    params.frame_id = frame;
    params.frame = bytes.data();
    params.frame_len = bytes.size();
    return client_submit(ctx, params, out);
  }

  // Awaits single events until `count` have come (each within the time-out).
  std::vector<lorq_event> await_n(const lorq_handle& session, std::size_t count) {
    std::vector<lorq_event> events;
    while (events.size() < count) {
      lorq_event_result result{};
      const lorq_status status = client_await_event(ctx, session, &result);
      EXPECT_STATUS(status_ok, status);
      // The status is reported twice, as the return value and inside the result, and the two must
      // agree.
      EXPECT_STATUS(status, result.status);
      // Stops at the first failed or empty await and returns the events so far. Callers must check
      // the size before they index the list.
      if (!is_ok(status) || result.has_event != 1) break;
      events.push_back(result.event);
    }
    return events;
  }

  // max_events 0 stands for the default of 16; the caller's array capacity is a separate limit,
  // passed to the await itself.
  static lorq_await_params await_params(const lorq_handle& session, std::uint32_t max_events, std::uint32_t timeout_ms) {
    lorq_await_params params{};
    params.session = session;
    params.max_events = max_events;
    params.timeout_ms = timeout_ms;
    return params;
  }

  // Counts operation handles in the whole store, not per session. Tests use it to show that a
  // refused submit left nothing behind.
  std::size_t live_operations() {
    auto store = handles.lock();
    return store->find_all<OperationEntry>([](const OperationEntry&) { return true; }).size();
  }
};

TEST_F(ClientExports, ConnectOpenSubmitStreamAndClose) {
  lorq_client_connect_params connect_params{};
  connect_params.id = next_id();
  connect_params.generation = 3;
  connect_params.transport = connect_transport(transports);
  lorq_handle connection{};
  ASSERT_OK(client_connect(ctx, connect_params, &connection));
  // The handle is made of the id and generation that the caller chose, so a host can predict it.
  EXPECT_TRUE(same_handle(connection, make_handle(HandleKind::Connection, connect_params.id, 3)));
  // The transport belongs to the connection now.
  EXPECT_STATUS(invalid(10), connection_adapter_from_handle(transports, connect_params.transport).error());

  const lorq_session_open_params params = open_params(connection);
  lorq_handle session{};
  ASSERT_OK(client_open_session(ctx, params, &session));
  EXPECT_TRUE(same_handle(session, make_handle(HandleKind::Session, params.id, 5)));
  // Set to 0 beforehand, so a call that reported success without writing the id would fail the
  // check below.
  std::uint32_t wire_id = 0;
  ASSERT_OK(session_wire_id(ctx, session, &wire_id));
  EXPECT_NE(wire_id, 0u);

  const std::vector<std::uint8_t> payload{1, 2, 3};
  lorq_handle operation{};
  ASSERT_OK(submit(session, 7, 1, payload, &operation));
  EXPECT_EQ(operation.kind, operation_kind);
  // The submit parameters have no generation of their own; the operation takes over that of its
  // session, here 5.
  EXPECT_EQ(operation.generation, session.generation);
  // The same operation id again, while its handle lives.
  lorq_handle again{};
  // Frame id 2 has not been used, so the clash lies in the operation id alone.
  EXPECT_STATUS(argument_status(145), submit(session, 7, 2, payload, &again));

  // For an ordinary operation the server sends two partial results and then the result, which
  // makes three events.
  const auto events = await_n(session, 3);
  ASSERT_EQ(events.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    const lorq_event& partial = events[k];
    EXPECT_EQ(partial.kind, std::uint32_t{LORQ_EVENT_PARTIAL_RESULT});
    EXPECT_EQ(partial.from_packet, 1);
    EXPECT_EQ(partial.message_type, LORQ_MSG_PARTIAL_RESULT);
    EXPECT_EQ(partial.version, 1);
    // The session id from the packet and the wire_session_id field below must both equal the id
    // that session_wire_id reported, while the connection id is the one in the handle.
    EXPECT_EQ(partial.session_id, wire_id);
    EXPECT_EQ(partial.frame_id, 1u);
    EXPECT_TRUE(same_handle(partial.operation, operation));
    EXPECT_TRUE(same_handle(partial.session, session));
    EXPECT_TRUE(same_handle(partial.connection, connection));
    EXPECT_EQ(partial.connection_id, connection.id);
    EXPECT_EQ(partial.wire_session_id, wire_id);
    EXPECT_EQ(partial.operation_id, 7u);
    EXPECT_EQ(partial.operation_frame_id, 1u);
    EXPECT_EQ(partial.buffer.kind, std::uint32_t{LORQ_HANDLE_BUFFER});
    // The index k goes into the expected body, so two partial results in the wrong order would
    // fail here.
    EXPECT_EQ(body_of(partial, 40), lorq::test::partial_body(payload, static_cast<std::uint8_t>(k)));
  }
  const lorq_event& result = events[2];
  EXPECT_EQ(result.kind, std::uint32_t{LORQ_EVENT_RESULT_PUSH});
  EXPECT_TRUE(same_handle(result.operation, operation));
  EXPECT_EQ(result.operation_id, 7u);
  EXPECT_EQ(body_of(result, 64), lorq::test::result_body(payload));

  // The result retired the handle, so the store no longer refuses the operation id; the
  // session does (ids are never reused), and the failed submit leaves no handle behind.
  {
    // The block limits the lock to this lookup, so the submit that follows does not run while the
    // test holds the store.
    auto store = handles.lock();
    EXPECT_STATUS(invalid(3), store->lookup<OperationEntry>(operation).error());
  }
  EXPECT_STATUS(make_status(3, 4, 0, 105), submit(session, 7, 2, payload, &again));
  EXPECT_EQ(live_operations(), 0u);
  // Both refused submits passed frame id 2, and it is still accepted here: a submit that fails
  // does not use up its frame id.
  ASSERT_OK(submit(session, 8, 2, payload, &again));
  EXPECT_EQ(await_n(session, 3).size(), 3u);

  ASSERT_OK(client_close(ctx, session));
  // From here on the session handle is stale, and close, submit and await all answer with the
  // invalid status of kind 2.
  EXPECT_STATUS(invalid(2), client_close(ctx, session));
  EXPECT_STATUS(invalid(2), submit(session, 9, 3, payload, &again));
  lorq_event_result none{};
  EXPECT_STATUS(invalid(2), client_await_event(ctx, session, &none));
  // The result structure is filled in on failure as well, with the same status and no event.
  EXPECT_STATUS(invalid(2), none.status);
  EXPECT_EQ(none.has_event, 0);

  ASSERT_OK(client_close_connection(ctx, connection));
  EXPECT_STATUS(invalid(1), client_close_connection(ctx, connection));
  // The parameters are fine except for the closed connection, so the status names kind 1, the
  // connection, and not the session that was asked for.
  EXPECT_STATUS(invalid(1), client_open_session(ctx, open_params(connection), &again));
}

// An export holds what it looked up in the store, or what its task made, until it returns: a
// shutdown may empty the store and end the runtime meanwhile. Dropped by the host thread after
// that, a session still finds its driver's strand in memory (the sanitized builds catch a use of
// the freed runtime), whether the open made it or the store gave it out.
TEST_F(ClientExports, ASessionHeldByAHostThreadOutlivesAShutdown) {
  const lorq_handle connection = connect();
  const lorq_handle session = open(connection);
  // The store is locked just for this statement, while `held` keeps its shared pointer to the
  // session. The lock has to be gone before the shutdown below can empty the store.
  auto held = handles.lock()->client_session(session);
  ASSERT_TRUE(held);
  ASSERT_NE(*held, nullptr);
  shutdown_runtime(handles, transports);
  // The session object is still held here, but its handle is no longer in the store, so the close
  // does not find it.
  EXPECT_STATUS(invalid(2), client_close(ctx, session));
  // Gives up the test's reference after the runtime has ended, which is the moment this test is
  // about.
  held->reset();
}

TEST_F(ClientExports, CancelDeliversTheLocalEventThenTheDropThatRetiresTheHandle) {
  const lorq_handle connection = connect();
  const lorq_handle session = open(connection);
  lorq_handle operation{};
  // With this operation id no partial result or result comes ahead of the cancel, so the first
  // event awaited is the local one.
  ASSERT_OK(submit(session, kHeldFrom, 1, {9}, &operation));

  lorq_cancel_params cancel{};
  cancel.session = session;
  // A cancel names the operation by the frame id it was submitted with, not by its operation
  // handle.
  cancel.frame_id = 1;
  ASSERT_OK(client_cancel(ctx, cancel));

  const auto events = await_n(session, 2);
  ASSERT_EQ(events.size(), 2u);
  // The local event is made on this side and not from a packet, hence from_packet, message type
  // and trace id are 0. Its data is a single byte, the new state of the operation.
  const lorq_event& local = events[0];
  EXPECT_EQ(local.kind, std::uint32_t{LORQ_EVENT_LOCAL_LIFECYCLE});
  EXPECT_EQ(local.from_packet, 0);
  EXPECT_EQ(local.message_type, 0);
  EXPECT_EQ(local.trace_id, 0u);
  // The handle is still reported here. It is the drop reason from the server that ends the
  // operation and retires the handle, as the lookup further down shows.
  EXPECT_TRUE(same_handle(local.operation, operation));
  EXPECT_EQ(local.operation_id, kHeldFrom);
  EXPECT_EQ(local.operation_frame_id, 1u);
  EXPECT_EQ(bytes_of(local), std::vector<std::uint8_t>{LORQ_OPERATION_CANCELLED});

  const lorq_event& drop = events[1];
  EXPECT_EQ(drop.kind, std::uint32_t{LORQ_EVENT_RESULT_END});
  EXPECT_EQ(drop.message_type, LORQ_MSG_RESULT_DROP_REASON);
  EXPECT_TRUE(same_handle(drop.operation, operation));
  EXPECT_EQ(drop.operation_id, kHeldFrom);
  {
    auto store = handles.lock();
    EXPECT_FALSE(store->lookup<OperationEntry>(operation).has_value());
  }
  ASSERT_OK(client_close(ctx, session));
  ASSERT_OK(client_close_connection(ctx, connection));
}

TEST_F(ClientExports, BatchesAreBoundedByCapacityAndEndWellAfterTheFirstEvent) {
  const lorq_handle connection = connect();
  const lorq_handle session = open(connection);
  // Three operations whose cancels the server leaves unanswered: three local events, nothing
  // from the wire.
  for (std::uint32_t i = 0; i < 3; ++i) {
    lorq_handle operation{};
    // Operation ids count up from kIgnoredFrom and frame ids from 1, so the cancel can name frame
    // i + 1 and the order of the events can be checked later.
    ASSERT_OK(submit(session, kIgnoredFrom + i, i + 1, {}, &operation));
    lorq_cancel_params cancel{};
    cancel.session = session;
    cancel.frame_id = i + 1;
    ASSERT_OK(client_cancel(ctx, cancel));
  }

  std::vector<lorq_event> events(100);
  // A value that no await below can return, so the check of 2 proves that the count was written.
  std::uint64_t count = 99;
  // capacity 2 with max_events 0 (16): two events.
  ASSERT_OK(client_await_events(ctx, await_params(session, 0, 2000), events.data(), 2, &count));
  // The smaller of the two limits applies: room for 2 against a default of 16 events. The third
  // event stays queued for the next call.
  EXPECT_EQ(count, 2u);
  // capacity 100: the one left, then the 1 ms follow-up passes and the batch ends well.
  ASSERT_OK(client_await_events(ctx, await_params(session, 0, 2000), events.data(), 100, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(events[0].kind, std::uint32_t{LORQ_EVENT_LOCAL_LIFECYCLE});
  // What is left is the event of the last cancel, so the first batch delivered the two older ones.
  EXPECT_EQ(events[0].operation_id, kIgnoredFrom + 2);

  // Nothing at all: the first event's time-out.
  EXPECT_STATUS(status_timed_out, client_await_events(ctx, await_params(session, 0, 50), events.data(), 100, &count));
  // A time-out sets the count to 0, so the 1 from the batch before does not linger and make a
  // stale event look new.
  EXPECT_EQ(count, 0u);
  // The timed-out await lost nothing: the session streams on.
  lorq_handle operation{};
  ASSERT_OK(submit(session, 5, 10, {4, 5}, &operation));
  std::size_t seen = 0;
  bool result = false;
  // How the three events spread over the batches depends on timing, so the loop adds up the counts
  // until a batch contains the result.
  while (!result) {
    ASSERT_OK(client_await_events(ctx, await_params(session, 3, 5000), events.data(), 100, &count));
    ASSERT_LE(count, 3u);
    // The whole batch is searched, since the result need not be its first event.
    for (std::uint64_t i = 0; i < count; ++i) result = result || events[i].kind == LORQ_EVENT_RESULT_PUSH;
    seen += count;
  }
  EXPECT_EQ(seen, 3u);

  // Awaits of 1 ms that keep timing out while the events are on their way lose none of them.
  ASSERT_OK(submit(session, 6, 11, {7}, &operation));
  seen = 0;
  result = false;
  int timeouts = 0;
  // The bound turns a lost result into a failed check instead of a test that hangs.
  for (int spins = 0; !result && spins < 200000; ++spins) {
    // Each call takes at most one event and waits 1 ms, so many of them can time out just as an
    // event arrives.
    const lorq_status status = client_await_events(ctx, await_params(session, 1, 1), events.data(), 100, &count);
    // A time-out is the one failure that is allowed here; another status ends the test at the
    // assertion below.
    if (status == status_timed_out) {
      ++timeouts;
      continue;
    }
    ASSERT_OK(status);
    ASSERT_EQ(count, 1u);
    result = events[0].kind == LORQ_EVENT_RESULT_PUSH;
    ++seen;
  }
  EXPECT_TRUE(result);
  // The number of time-outs is printed but not checked, as it depends on the speed of the machine.
  EXPECT_EQ(seen, 3u) << timeouts << " awaits timed out";
  ASSERT_OK(client_close_connection(ctx, connection));
}

TEST_F(ClientExports, RecoveryTicketResumesTheSessionOnANewConnection) {
  const lorq_handle first = connect();
  const lorq_handle plain = open(first);
  lorq_handle buffer{};
  lorq_bytes view{};
  // A session that did not negotiate recovery has no ticket.
  EXPECT_STATUS(make_status(1, 4, 0, 104), client_session_recovery_ticket(ctx, plain, &buffer, &view));

  // Opened with allow_resume 1, unlike the session before it on the same connection, so the
  // difference in the answers comes from that flag.
  const lorq_handle session = open(first, 1);
  ASSERT_OK(client_session_recovery_ticket(ctx, session, &buffer, &view));
  EXPECT_EQ(buffer.kind, std::uint32_t{LORQ_HANDLE_BUFFER});
  // An assertion and not an expectation, because the comparison below reads the first four bytes.
  ASSERT_GE(view.len, 28u);
  EXPECT_EQ(std::memcmp(view.ptr, "WBXL", 4), 0);
  std::uint32_t wire_id = 0;
  ASSERT_OK(session_wire_id(ctx, session, &wire_id));
  // The ticket is copied out, so that the resume does not rely on the buffer or on anything that
  // goes away with the first connection.
  const std::vector<std::uint8_t> ticket(view.ptr, view.ptr + view.len);

  // The first connection goes away without closing the session.
  ASSERT_OK(client_close_connection(ctx, first));
  // Closing the connection removed the handle of its session too. What lets the client come back
  // is the ticket, not the old handle.
  EXPECT_STATUS(invalid(2), session_wire_id(ctx, session, &wire_id));

  const lorq_handle second = connect();
  lorq_session_resume_params resume{};
  // The resumed session is opened under a new id on the second connection; its identity towards
  // the server comes from the ticket.
  resume.open = open_params(second);
  // Points into the local vector, which therefore has to stay unchanged until the last attempt is
  // over.
  resume.ticket = lorq_bytes{ticket.data(), ticket.size()};
  lorq_handle resumed{};
  lorq_session_recovery_outcome outcome{};
  // The server may not have seen the first connection go yet; a refused resume is retried.
  lorq_status status = status_ok;
  // At most 50 attempts with 20 ms between them, about one second of waiting. The same parameters
  // are passed again, so a refused attempt must leave their session id free.
  for (int attempt = 0; attempt < 50; ++attempt) {
    status = client_resume_session(ctx, resume, &resumed, &outcome);
    if (is_ok(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_OK(status);
  EXPECT_EQ(outcome.outcome, std::uint32_t{LORQ_RESUME_RESUMED});
  // On a resumed session the value is the resume window in milliseconds, here the default of the
  // server's configuration.
  EXPECT_EQ(outcome.value, ServerConfig{}.resume_window_ms);
  std::uint32_t resumed_id = 0;
  ASSERT_OK(session_wire_id(ctx, resumed, &resumed_id));
  // The local handle is new, but the wire id is the one from before the break.
  EXPECT_EQ(resumed_id, wire_id);

  lorq_handle operation{};
  ASSERT_OK(submit(resumed, 1, 1, {6}, &operation));
  EXPECT_EQ(await_n(resumed, 3).size(), 3u);
  ASSERT_OK(client_close(ctx, resumed));
  ASSERT_OK(client_close_connection(ctx, second));
}

TEST_F(ClientExports, DuplicateKeysLeaveTransportAndConnectionUsable) {
  const lorq_handle connection = connect();
  lorq_client_connect_params params{};
  params.id = connection.id;
  // The generation differs from the 3 of the existing connection and the connect is still refused,
  // so the id alone makes the key.
  params.generation = 9;
  params.transport = connect_transport(transports);
  lorq_handle out{};
  EXPECT_STATUS(make_status(3, 5, 0, 1), client_connect(ctx, params, &out));
  // The transport is the one passed to the refused connect. That it can be used now shows that the
  // failure did not consume it.
  params.id = next_id();
  EXPECT_STATUS(status_ok, client_connect(ctx, params, &out));
  const lorq_handle other = out;

  const lorq_handle session = open(connection);
  lorq_session_open_params reused = open_params(connection);
  reused.id = session.id;
  // Opening is refused because the session id is taken; the connection carries on, as the session
  // opened next on it and its operation show.
  EXPECT_STATUS(make_status(3, 5, 0, 2), client_open_session(ctx, reused, &out));
  const lorq_handle second = open(connection);
  lorq_handle operation{};
  ASSERT_OK(submit(second, 1, 1, {}, &operation));
  EXPECT_EQ(await_n(second, 3).size(), 3u);
  ASSERT_OK(client_close_connection(ctx, connection));
  ASSERT_OK(client_close_connection(ctx, other));
}

TEST_F(ClientExports, ArgumentChecksAndWrongKinds) {
  const lorq_handle connection = connect();
  const lorq_handle session = open(connection);
  lorq_handle out{};
  // A frame for operation 3 without a payload, which is just the 72-byte record.
  const auto frame = frame_bytes(3, {});

  lorq_client_connect_params connect_params{};
  connect_params.id = 1;
  connect_params.generation = 1;
  // The parameters hold no transport either, yet the answer is the argument status: the output
  // pointer and the reserved field are checked before the transport is looked up.
  EXPECT_STATUS(argument_status(10), client_connect(ctx, connect_params, nullptr));
  connect_params.reserved = 1;
  EXPECT_STATUS(argument_status(10), client_connect(ctx, connect_params, &out));

  // The lambdas capture nothing and so convert to plain function pointers. Each one changes a
  // field or two at most of parameters that are otherwise valid.
  struct OpenCase {
    const char* name;
    void (*change)(lorq_session_open_params&);
    lorq_status expected;
  };
  // A count of 1 with a null list gets status 173, separate from the 174 of the scalar fields. The
  // token capacity of 1 is refused because allow_resume is 0 in the parameters it starts from.
  const OpenCase open_cases[] = {
      {"id 0", [](lorq_session_open_params& p) { p.id = 0; }, argument_status(174)},
      {"allow_resume 2", [](lorq_session_open_params& p) { p.allow_resume = 2; }, argument_status(174)},
      {"in-flight 0", [](lorq_session_open_params& p) { p.requested_in_flight = 0; }, argument_status(174)},
      {"capacity without resume", [](lorq_session_open_params& p) { p.resume_token_capacity = 1; },
       argument_status(174)},
      {"null kinds", [](lorq_session_open_params& p) { p.cache_object_kind_count = 1; }, argument_status(173)},
      {"priority class 3", [](lorq_session_open_params& p) { p.session_priority_class = 3; }, make_status(4, 4)},
      {"connection is a session", [](lorq_session_open_params& p) { p.connection.kind = 2; }, invalid(1)},
  };
  for (const auto& c : open_cases) {
    // Built anew for each case, so that one case's change does not carry over into the next.
    lorq_session_open_params params = open_params(connection);
    c.change(params);
    EXPECT_STATUS(c.expected, client_open_session(ctx, params, &out)) << c.name;
  }
  // The pointer and the count agree this time, so the argument check passes and it is the kind 10
  // itself that is refused, with another status.
  static const std::uint32_t bad_kind = 10;
  lorq_session_open_params kinds = open_params(connection);
  kinds.cache_object_kinds = &bad_kind;
  kinds.cache_object_kind_count = 1;
  EXPECT_STATUS(make_status(4, 2), client_open_session(ctx, kinds, &out));

  struct SubmitCase {
    const char* name;
    void (*change)(lorq_submit_params&);
    lorq_status expected;
  };
  // 71 is one byte short of the record. In the case of the other operation id the parameters say 4
  // while the frame says 3.
  const SubmitCase submit_cases[] = {
      {"frame id 0", [](lorq_submit_params& p) { p.frame_id = 0; }, argument_status(12)},
      {"null frame", [](lorq_submit_params& p) { p.frame = nullptr; }, argument_status(1)},
      {"71 bytes", [](lorq_submit_params& p) { p.frame_len = 71; }, argument_status(144)},
      {"other operation id", [](lorq_submit_params& p) { p.operation_id = 4; }, argument_status(150)},
      {"flags 64", [](lorq_submit_params& p) { p.flags = 64; }, make_status(4, 4)},
      {"session is a connection", [](lorq_submit_params& p) { p.session.kind = 1; }, invalid(2)},
  };
  for (const auto& c : submit_cases) {
    lorq_submit_params params{};
    params.session = session;
    params.operation_id = 3;
    params.frame_id = 1;
    params.frame = frame.data();
    params.frame_len = frame.size();
    c.change(params);
    EXPECT_STATUS(c.expected, client_submit(ctx, params, &out)) << c.name;
  }
  // None of the refused submits may leave an operation handle, as such an entry would block its id
  // for a later submit.
  EXPECT_EQ(live_operations(), 0u);

  lorq_cancel_params cancel{};
  cancel.session = session;
  // The frame id was left at 0, which a cancel refuses just as a submit does, but with a status of
  // its own.
  EXPECT_STATUS(argument_status(16), client_cancel(ctx, cancel));
  EXPECT_STATUS(argument_status(176), client_session_recovery_ticket(ctx, session, &out, nullptr));
  EXPECT_STATUS(argument_status(177), session_wire_id(ctx, session, nullptr));
  EXPECT_STATUS(argument_status(17), client_await_event(ctx, session, nullptr));
  lorq_session_resume_params resume{};
  EXPECT_STATUS(argument_status(39), client_resume_session(ctx, resume, &out, nullptr));
  lorq_session_recovery_outcome outcome{};
  resume.open = open_params(connection);
  // The open parameters are valid now and the outcome pointer is set, so the missing ticket is
  // what remains to be refused.
  EXPECT_STATUS(argument_status(175), client_resume_session(ctx, resume, &out, &outcome));

  lorq_event events[2];
  std::uint64_t count = 0;
  lorq_await_params params = await_params(session, 0, 10);
  EXPECT_STATUS(argument_status(31), client_await_events(ctx, params, events, 2, nullptr));
  EXPECT_STATUS(argument_status(32), client_await_events(ctx, params, nullptr, 2, &count));
  // A capacity of 0 is refused with the same status as a null array, since neither leaves room for
  // an event.
  EXPECT_STATUS(argument_status(32), client_await_events(ctx, params, events, 0, &count));
  params.reserved1 = 1;
  EXPECT_STATUS(argument_status(146), client_await_events(ctx, params, events, 2, &count));
  // A client session on the server form, a connection handle on the client form.
  EXPECT_STATUS(invalid(2), server_await_events(ctx, await_params(session, 0, 10), events, 2, &count));
  EXPECT_STATUS(invalid(2), client_await_events(ctx, await_params(connection, 0, 10), events, 2, &count));
  // The id is right and the generation is 6 instead of 5, so the handle does not match the session
  // that is open.
  lorq_handle stale = session;
  stale.generation += 1;
  EXPECT_STATUS(invalid(2), client_close(ctx, stale));
  // The connection still closes normally, so none of the refused calls above used it up.
  ASSERT_OK(client_close_connection(ctx, connection));
}

}  // namespace
}  // namespace lorq::ffi
