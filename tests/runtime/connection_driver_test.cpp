#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "support/bulk_size.h"
#include "support/eventually.h"
#include "lorq-runtime/connection_driver.h"
#include "lorq-runtime/session_transport.h"
#include "lorq-runtime/sync/strand.h"
#include "support/in_process_transport.h"

namespace {

using namespace lorq;
using namespace std::chrono_literals;
using lorq::test::eventually;
using test::make_in_process_pair;

// Runs each test step on two worker threads, with a bounded wait against hangs.
struct Harness {
  asio::thread_pool pool{2};

  template <class F>
  auto run(F step) {
    auto done = asio::co_spawn(pool, std::move(step), asio::use_future);
    if (done.wait_for(lorq::test::step_limit) != std::future_status::ready) lorq::fatal("test step did not finish");
    return done.get();
  }
  ~Harness() { pool.join(); }
};

// Braced lists must stay out of co_await expressions (g++ 12 rejects or mis-destroys them).
template <class... B>
ByteVector body(B... bytes) {
  return ByteVector{static_cast<std::uint8_t>(bytes)...};
}

Packet pkt(MessageType type, std::uint32_t session, ByteVector body = {}) {
  return *packet_build(PacketHeader::make(type, session), {}, std::move(body));
}

template <class T>
std::string driver_error_text(const RuntimeResult<T>& result) {
  return result ? std::string("success") : result.error().to_string();
}

const std::string closed_prefix = "runtime transport Quic closed: ";

// Session `id` registered on `handle` in a step of its own; none when the registration failed.
std::optional<SessionTransport> registered(Harness& h, ConnectionHandle& handle, std::uint32_t id) {
  return h.run([&]() -> asio::awaitable<std::optional<SessionTransport>> {
    auto session = co_await handle.register_session(id);
    if (!session) co_return std::nullopt;
    co_return std::move(*session);
  });
}

TEST(ConnectionDriver, RoutesBySessionIdAndBuffersUntilRegistration) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  ConnectionHandle handle(std::move(pair.local));
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer->write_packet(pkt(MessageType::ClientHello, 0)));
    auto hello = co_await handle.recv_control();
    EXPECT_EQ(hello->header.message_type, 1);

    // A SESSION_OPEN_ACK written for 5 announces 5; one read for 6 announces 6 and goes to control.
    EXPECT_TRUE(co_await handle.write_packet(pkt(MessageType::SessionOpenAck, 5)));
    EXPECT_EQ((co_await peer->read_packet())->header.session_id, 5u);
    co_await peer->write_packet(pkt(MessageType::ResultPush, 5, body(1)));
    co_await peer->write_packet(pkt(MessageType::SessionOpenAck, 6));
    co_await peer->write_packet(pkt(MessageType::ResultPush, 6, body(2)));
    co_await peer->write_packet(pkt(MessageType::SessionOpenAck, 0));
    auto ack6 = co_await handle.recv_control();
    EXPECT_EQ(ack6->header.session_id, 6u);
    auto ack0 = co_await handle.recv_control();  // id 0: control, announces nothing
    EXPECT_EQ(ack0->header.session_id, 0u);
    EXPECT_EQ(ack0->header.message_type, 8);

    auto s5 = co_await handle.register_session(5);
    EXPECT_TRUE(s5);
    co_await peer->write_packet(pkt(MessageType::ResultPush, 5, body(3)));
    co_await peer->write_packet(pkt(MessageType::SessionOpenAck, 5));  // registered: the session's
    EXPECT_EQ((co_await s5->read_packet())->body, body(1));
    EXPECT_EQ((co_await s5->read_packet())->body, body(3));
    EXPECT_EQ((co_await s5->read_packet())->header.message_type, 8);

    auto s6 = co_await handle.register_session(6);
    EXPECT_EQ((co_await s6->read_packet())->body, body(2));

    EXPECT_TRUE(co_await s6->write_packet(pkt(MessageType::FrameSubmit, 6, body(9))));
    auto out = co_await peer->read_packet();
    EXPECT_EQ(out->header.session_id, 6u);
    EXPECT_EQ(out->body, body(9));
  });
}

TEST(ConnectionDriver, CommandsAreServedWhileAPacketIsHalfRead) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  auto to_local = pair.to_local;
  ConnectionHandle handle(std::move(pair.local));
  const Packet sent = pkt(MessageType::TransportProbe, 0, ByteVector(100, 0x5A));
  const ByteVector bytes = *packet_serialize(sent);
  h.run([&]() -> asio::awaitable<void> {
    auto session = co_await handle.register_session(1);  // starts the driver
    peer->write_raw(Bytes(bytes).first(60));
    EXPECT_TRUE(eventually([&] { return to_local->unread() == 0; }));  // taken by the pending read
    // Commands are served while the read is half done.
    EXPECT_TRUE(co_await session->write_packet(pkt(MessageType::FrameSubmit, 1)));
    EXPECT_TRUE(co_await handle.write_packet(pkt(MessageType::FrameSubmit, 0)));
    EXPECT_EQ((co_await peer->read_packet())->header.session_id, 1u);
    EXPECT_EQ((co_await peer->read_packet())->header.session_id, 0u);
    peer->write_raw(Bytes(bytes).subspan(60));
    auto whole = co_await handle.recv_control();
    EXPECT_EQ(*whole, sent);
  });
}

TEST(ConnectionDriver, RegistrationRules) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  auto probe = pair.local_probe;
  ConnectionHandle handle(std::move(pair.local));
  h.run([&]() -> asio::awaitable<void> {
    auto zero = co_await handle.register_session(0);
    EXPECT_EQ(driver_error_text(zero), "unexpected runtime message: multiplexed session id must be non-zero");
    EXPECT_EQ(probe->reads_started.load(), 0);  // the driver was not started

    auto first = co_await handle.register_session(3);
    EXPECT_TRUE(first);
    auto second = co_await handle.register_session(3);
    EXPECT_EQ(driver_error_text(second), closed_prefix + "session 3 is already registered");
    co_await peer->write_packet(pkt(MessageType::ResultPush, 3, body(7)));
    EXPECT_EQ((co_await first->read_packet())->body, body(7));
  });
}

TEST(ConnectionDriver, UnknownSessionStopsReadingAndIsStored) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  auto probe = pair.local_probe;
  ConnectionHandle handle(std::move(pair.local));
  const std::string failure = closed_prefix + "received packet for unknown session 9";
  h.run([&]() -> asio::awaitable<void> {
    auto s4 = co_await handle.register_session(4);
    auto s2 = co_await handle.register_session(2);
    co_await peer->write_packet(pkt(MessageType::ResultPush, 9));
    EXPECT_EQ(driver_error_text(co_await handle.recv_control()), failure);
    EXPECT_EQ(driver_error_text(co_await s2->read_packet()), failure);
    EXPECT_EQ(driver_error_text(co_await s4->read_packet()), failure);
    // Later writes get the stored error; a registration succeeds and its queue yields it.
    EXPECT_EQ(driver_error_text(co_await handle.write_packet(pkt(MessageType::FrameSubmit, 0))), failure);
    EXPECT_EQ(driver_error_text(co_await s2->write_packet(pkt(MessageType::FrameSubmit, 2))), failure);
    auto s11 = co_await handle.register_session(11);
    EXPECT_TRUE(s11);
    EXPECT_EQ(driver_error_text(co_await s11->read_packet()), failure);
    // A close answers with the stored error and ends the driver without a graceful close.
    EXPECT_EQ(driver_error_text(co_await handle.close_connection()), failure);
    EXPECT_EQ(driver_error_text(co_await s2->read_packet()), closed_prefix + "session event channel closed");
    EXPECT_EQ(driver_error_text(co_await handle.write_packet(pkt(MessageType::FrameSubmit, 0))),
              closed_prefix + "connection driver command channel closed");
  });
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  EXPECT_EQ(probe->graceful_closes.load(), 0);
  EXPECT_EQ(probe->packets_written.load(), 0);
}

TEST(ConnectionDriver, ReadFailureReachesEveryoneAndIsStored) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  ConnectionHandle handle(std::move(pair.local));
  const std::string failure = closed_prefix + "transport I/O failed: stream closed before a complete LORQ packet";
  h.run([&]() -> asio::awaitable<void> {
    auto s1 = co_await handle.register_session(1);
    peer->finish_outgoing();
    EXPECT_EQ(driver_error_text(co_await handle.recv_control()), failure);
    EXPECT_EQ(driver_error_text(co_await s1->read_packet()), failure);
    EXPECT_EQ(driver_error_text(co_await handle.write_packet(pkt(MessageType::FrameSubmit, 0))), failure);
  });
}

TEST(ConnectionDriver, PreRegistrationOverflowEndsWithoutClosing) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  auto probe = pair.local_probe;
  ConnectionHandle handle(std::move(pair.local));
  const std::string failure = closed_prefix + "pre-registration packet buffer limit exceeded";
  h.run([&]() -> asio::awaitable<void> {
    auto s3 = co_await handle.register_session(3);
    co_await peer->write_packet(pkt(MessageType::SessionOpenAck, 7));
    for (int i = 0; i < 4097; ++i) co_await peer->write_packet(pkt(MessageType::ResultPush, 7));
    EXPECT_EQ((co_await handle.recv_control())->header.session_id, 7u);
    EXPECT_EQ(driver_error_text(co_await handle.recv_control()), failure);
    EXPECT_EQ(driver_error_text(co_await s3->read_packet()), failure);
    EXPECT_EQ(driver_error_text(co_await s3->read_packet()), closed_prefix + "session event channel closed");
    EXPECT_EQ(driver_error_text(co_await handle.recv_control()), closed_prefix + "connection driver control channel closed");
    EXPECT_EQ(driver_error_text(co_await handle.write_packet(pkt(MessageType::FrameSubmit, 0))),
              closed_prefix + "connection driver command channel closed");
    EXPECT_EQ(driver_error_text(co_await handle.register_session(8)),
              closed_prefix + "connection driver command channel closed");
  });
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  EXPECT_EQ(probe->graceful_closes.load(), 0);
}

TEST(ConnectionDriver, PreRegistrationBufferLimits) {
  const auto sized = [](std::size_t counted) { return pkt(MessageType::ResultPush, 1, ByteVector(counted - 40)); };
  {
    PreRegistrationBuffer buffer;
    EXPECT_TRUE(pre_registration_buffer_push(buffer, sized(PreRegistrationBuffer::max_bytes - 40)));
    EXPECT_TRUE(pre_registration_buffer_push(buffer, sized(40)));  // exactly 8 MiB
    EXPECT_EQ(buffer.byte_count, 8388608u);
    auto refused = pre_registration_buffer_push(buffer, sized(40));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "pre-registration packet buffer limit exceeded");
    EXPECT_EQ(buffer.packets.size(), 2u);
  }
  {
    PreRegistrationBuffer buffer;
    EXPECT_TRUE(pre_registration_buffer_push(buffer, sized(PreRegistrationBuffer::max_bytes - 40 + 1)));
    EXPECT_FALSE(pre_registration_buffer_push(buffer, sized(40)));
  }
  {
    PreRegistrationBuffer buffer;
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(pre_registration_buffer_push(buffer, sized(40)));
    EXPECT_FALSE(pre_registration_buffer_push(buffer, sized(40)));
    buffer.byte_count = std::numeric_limits<std::uint64_t>::max() - 10;
    buffer.packets.clear();
    EXPECT_EQ(pre_registration_buffer_push(buffer, sized(40)).error(),
              "pre-registration packet byte count overflowed");
  }
}

TEST(ConnectionDriver, WriteFailureReachesEveryoneAndDropsTheTransport) {
  Harness h;
  auto pair = make_in_process_pair();
  auto probe = pair.local_probe;
  ConnectionHandle handle(std::move(pair.local));
  const std::string failure = closed_prefix + "transport I/O failed: in-process write refused";
  h.run([&]() -> asio::awaitable<void> {
    auto s1 = co_await handle.register_session(1);
    auto s2 = co_await handle.register_session(2);
    probe->fail_writes = true;
    EXPECT_EQ(driver_error_text(co_await s2->write_packet(pkt(MessageType::FrameSubmit, 2))), failure);
    EXPECT_EQ(driver_error_text(co_await handle.recv_control()), failure);
    EXPECT_EQ(driver_error_text(co_await s1->read_packet()), failure);
    EXPECT_EQ(driver_error_text(co_await s2->read_packet()), failure);
    EXPECT_EQ(driver_error_text(co_await s1->write_packet(pkt(MessageType::FrameSubmit, 1))),
              closed_prefix + "connection driver command channel closed");
  });
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  EXPECT_EQ(probe->graceful_closes.load(), 0);
}

TEST(ConnectionDriver, EndsGracefullyWhenEverySenderIsGone) {
  Harness h;
  {
    // Dropped before any operation: the transport goes unclosed.
    auto pair = make_in_process_pair();
    auto probe = pair.local_probe;
    { ConnectionHandle handle(std::move(pair.local)); }
    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(probe->graceful_closes.load(), 0);
  }
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  auto probe = pair.local_probe;
  {
    std::optional<ConnectionHandle> handle(std::in_place, std::move(pair.local));
    std::optional<SessionTransport> session;
    h.run([&]() -> asio::awaitable<void> {
      auto registered = co_await handle->register_session(1);
      if (registered) session.emplace(std::move(*registered));
    });
    ASSERT_TRUE(session);
    handle.reset();  // the session's sender still keeps the driver
    EXPECT_TRUE(h.run([&]() -> asio::awaitable<RuntimeStatus> {
      co_await peer->write_packet(pkt(MessageType::ResultPush, 1, body(4)));
      auto got = co_await session->read_packet();
      EXPECT_EQ(got->body, body(4));
      co_return co_await session->write_packet(pkt(MessageType::FrameSubmit, 1));
    }));
    EXPECT_EQ(probe->graceful_closes.load(), 0);
  }
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  EXPECT_EQ(probe->graceful_closes.load(), 1);
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await peer->read_packet())->header.message_type, 16);
    EXPECT_EQ(driver_error_text(co_await peer->read_packet()),
              "transport I/O failed: stream closed before a complete LORQ packet");
  });
}

TEST(ConnectionDriver, CloseCommandClosesGracefully) {
  Harness h;
  auto pair = make_in_process_pair();
  auto probe = pair.local_probe;
  ConnectionHandle handle(std::move(pair.local));
  h.run([&]() -> asio::awaitable<void> {
    auto session = co_await handle.register_session(1);
    EXPECT_TRUE(co_await handle.close_connection());
    EXPECT_EQ(probe->graceful_closes.load(), 1);
    EXPECT_EQ(driver_error_text(co_await handle.close_connection()), closed_prefix + "connection driver command channel closed");
    EXPECT_EQ(driver_error_text(co_await handle.recv_control()), closed_prefix + "connection driver control channel closed");
    EXPECT_EQ(driver_error_text(co_await session->read_packet()), closed_prefix + "session event channel closed");
    EXPECT_EQ(driver_error_text(co_await session->write_packet(pkt(MessageType::FrameSubmit, 1))),
              closed_prefix + "connection driver command channel closed");
  });
}

TEST(ConnectionDriver, ControlReceiverGone) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  auto probe = pair.local_probe;
  std::optional<ConnectionHandle> handle(std::in_place, std::move(pair.local));
  std::optional<SessionTransport> session;
  h.run([&]() -> asio::awaitable<void> {
    auto registered = co_await handle->register_session(2);
    if (registered) session.emplace(std::move(*registered));
  });
  ASSERT_TRUE(session);
  handle.reset();
  h.run([&]() -> asio::awaitable<void> {
    // With a session registered, control packets are dropped silently.
    co_await peer->write_packet(pkt(MessageType::TransportProbe, 0));
    co_await peer->write_packet(pkt(MessageType::ResultPush, 2, body(1)));
    EXPECT_EQ((co_await session->read_packet())->body, body(1));
    EXPECT_EQ(probe->graceful_closes.load(), 0);
    // Once no session is registered, the next control packet ends the driver with a close.
    EXPECT_TRUE(co_await session->close());
    co_await peer->write_packet(pkt(MessageType::TransportProbe, 0));
    EXPECT_EQ(driver_error_text(co_await session->read_packet()), closed_prefix + "session event channel closed");
  });
  EXPECT_TRUE(eventually([&] { return probe->graceful_closes.load() == 1; }));
}

TEST(ConnectionDriver, DroppedSessionTransportUnregisters) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  ConnectionHandle handle(std::move(pair.local));
  h.run([&]() -> asio::awaitable<void> {
    {
      auto session = co_await handle.register_session(5);
      EXPECT_TRUE(session);
    }
    co_await peer->write_packet(pkt(MessageType::ResultPush, 5));
    EXPECT_EQ(driver_error_text(co_await handle.recv_control()), closed_prefix + "received packet for unknown session 5");
  });
}

// The transport is asked to keep a silent connection up from the first registration until the
// last session has gone. An unregistration has no answer: a write from the handle, queued
// after it, shows it handled.
TEST(ConnectionDriver, KeepAliveIsWantedWhileASessionIsRegistered) {
  Harness h;
  auto pair = make_in_process_pair();
  auto probe = pair.local_probe;
  ConnectionHandle handle(std::move(pair.local));
  const auto handled = [&] {
    EXPECT_TRUE(h.run([&]() -> asio::awaitable<bool> {
      auto written = co_await handle.write_packet(pkt(MessageType::FrameSubmit, 0));
      co_return written.has_value();
    }));
  };
  handled();
  EXPECT_FALSE(probe->keep_alive.load());
  auto s1 = registered(h, handle, 1);
  ASSERT_TRUE(s1);
  EXPECT_TRUE(probe->keep_alive.load());
  auto s2 = registered(h, handle, 2);
  ASSERT_TRUE(s2);
  s1.reset();
  handled();
  EXPECT_TRUE(probe->keep_alive.load());
  s2.reset();
  handled();
  EXPECT_FALSE(probe->keep_alive.load());
  auto s3 = registered(h, handle, 3);
  ASSERT_TRUE(s3);
  EXPECT_TRUE(probe->keep_alive.load());
}

// The peer reads nothing, so the driver's writes wait once its window is full. Meanwhile the
// driver goes on reading and routing for every session and serves every command but a later
// write; once the peer reads, the writes leave in order.
TEST(ConnectionDriver, ReadsAndServesCommandsWhileAWriteWaits) {
  Harness h;
  constexpr std::size_t window = 4096;
  auto pair = make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, window);
  auto* peer = pair.remote.get();
  auto to_remote = pair.to_remote;
  ConnectionHandle handle(std::move(pair.local));
  auto s1 = registered(h, handle, 1);
  auto s2 = registered(h, handle, 2);
  ASSERT_TRUE(s1 && s2);
  h.run([&]() -> asio::awaitable<void> {
    // Fills the window: the next write waits until the peer reads.
    EXPECT_TRUE(co_await s1->write_packet(pkt(MessageType::FrameSubmit, 1, ByteVector(window))));
  });
  // Both start on one strand, in this order: the first write is in the driver's queue before the
  // second is issued (on the bare pool either may come first).
  auto writes = asio::make_strand(h.pool);
  auto waiting = asio::co_spawn(writes, s1->write_packet(pkt(MessageType::FrameSubmit, 1, body(1))), asio::use_future);
  auto queued = asio::co_spawn(writes, handle.write_packet(pkt(MessageType::FrameSubmit, 0, body(2))), asio::use_future);
  h.run([&]() -> asio::awaitable<void> {
    for (std::uint8_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await peer->write_packet(pkt(MessageType::ResultPush, 2, body(i))));
      EXPECT_EQ((co_await s2->read_packet())->body, body(i));
    }
    EXPECT_TRUE(co_await peer->write_packet(pkt(MessageType::TransportProbe, 0)));
    EXPECT_EQ((co_await handle.recv_control())->header.message_type, static_cast<std::uint8_t>(MessageType::TransportProbe));
    // Registration and unregistration are not held up by the waiting write.
    auto s3 = co_await handle.register_session(3);
    EXPECT_TRUE(s3);
    EXPECT_TRUE(co_await s2->close());
    co_await peer->write_packet(pkt(MessageType::ResultPush, 3, body(3)));
    EXPECT_EQ((co_await s3->read_packet())->body, body(3));
  });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await peer->read_packet())->body.size(), window);
    EXPECT_EQ((co_await peer->read_packet())->body, body(1));
    EXPECT_EQ((co_await peer->read_packet())->body, body(2));
  });
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(queued.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(queued.get());
}

// A close held up by a write in flight still hears of a failure the reader meets meanwhile: the
// write is performed, the close is answered with the failure, and the transport goes without a
// graceful close. The commands are sent here, on the driver's own queue, so the close is taken
// before the failing packet is routed.
TEST(ConnectionDriver, AFailureWhileACloseWaitsForAWriteAnswersTheClose) {
  Harness h;
  constexpr std::size_t window = 4096;
  constexpr auto kind = RuntimeTransportKind::Quic;
  auto pair = make_in_process_pair(kind, 1 << 20, window);
  auto* peer = pair.remote.get();
  auto probe = pair.local_probe;
  auto to_remote = pair.to_remote;
  auto command_channel = sync::make_unbounded_channel<DriverCommand>();
  auto control_channel = sync::make_unbounded_channel<DriverItem>();
  auto& commands = command_channel.first;
  auto& control = control_channel.second;
  DriverParts parts;
  parts.transport = std::move(pair.local);
  parts.commands = std::move(command_channel.second);
  parts.control = std::move(control_channel.first);
  spawn_connection_driver(sync::new_strand(h.pool.get_executor()), std::move(parts));
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await write_through_driver(commands, pkt(MessageType::FrameSubmit, 0, ByteVector(window)), kind));
  });
  auto waiting = asio::co_spawn(h.pool, write_through_driver(commands, pkt(MessageType::FrameSubmit, 0, body(1)), kind),
                                asio::use_future);
  ASSERT_TRUE(eventually([&] { return to_remote->writer_waiting(); }));
  auto [completion, reply_rx] = sync::make_oneshot<DriverReply>();
  auto reply = std::move(reply_rx);
  DriverCommand close;
  close.value = DriverCommand::Close{std::move(completion)};
  ASSERT_TRUE(commands.send(std::move(close)));
  const std::string failure = closed_prefix + "received packet for unknown session 9";
  const auto text = [](const DriverError& error) { return error.to_runtime_error().to_string(); };
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer->write_packet(pkt(MessageType::ResultPush, 9)));
    auto failed = co_await control.recv();
    EXPECT_TRUE(failed && std::holds_alternative<DriverError>(*failed) && text(std::get<DriverError>(*failed)) == failure);
    EXPECT_EQ((co_await peer->read_packet())->body.size(), window);
    EXPECT_EQ((co_await peer->read_packet())->body, body(1));
    auto answer = co_await reply.recv();
    EXPECT_EQ(answer && !*answer ? text(answer->error()) : std::string("answered otherwise"), failure);
  });
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  EXPECT_EQ(probe->graceful_closes.load(), 0);
}

// A session task that answers every packet at once with its body, until an empty one or a
// failure; its outcome is the number answered, or the text of the failure that ended it.
std::future<std::string> spawn_answerer(Harness& h, SessionTransport& session) {
  return asio::co_spawn(
      asio::make_strand(h.pool),
      [&session]() -> asio::awaitable<std::string> {
        for (int answered = 0;; ++answered) {
          auto in = co_await session.read_packet();
          if (!in) co_return in.error().to_string();
          if (in->body.empty()) co_return std::to_string(answered);
          auto written = co_await session.write_packet(pkt(MessageType::ResultPush, session.session_id(), in->body));
          if (!written) co_return written.error().to_string();
        }
      },
      asio::use_future);
}

// A driver over an in-process pair whose local end takes writes at once: the peer at the other
// end, the local end's probe, and the driver's handle.
struct DirectWritesDriver {
  explicit DirectWritesDriver(std::size_t window = SIZE_MAX)
      : pair(make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, window)),
        peer(pair.remote.get()),
        probe(pair.local_probe),
        handle(local_taking_direct_writes()) {}

  test::InProcessPair pair;  // its local end is the driver's
  test::InProcessConnection* peer;
  std::shared_ptr<test::ConnectionProbe> probe;
  ConnectionHandle handle;

 private:
  std::unique_ptr<TransportConnection> local_taking_direct_writes() {
    probe->direct_writes = true;
    return std::move(pair.local);
  }
};

// A session resumed inside the driver's step by a packet, answering it at once, may have its
// answer taken by the transport in that step, without a command (whether it runs there depends
// on the pool's threads), but never while another write must go first: then the answer waits its
// turn in the command queue.
TEST(ConnectionDriver, AnAnswerInTheDriversStepIsWrittenAtOnceInItsTurn) {
  Harness h;
  constexpr std::size_t window = 4096;
  DirectWritesDriver d(window);
  auto session = registered(h, d.handle, 1);
  ASSERT_TRUE(session);
  auto answerer = spawn_answerer(h, *session);
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await d.peer->write_packet(pkt(MessageType::FrameSubmit, 1, body(1))));
    EXPECT_EQ((co_await d.peer->read_packet())->body, body(1));
    // Fills the window: the next write waits until the peer reads.
    EXPECT_TRUE(co_await d.handle.write_packet(pkt(MessageType::FrameSubmit, 0, ByteVector(window))));
  });
  const int taken_first = d.probe->direct_writes_taken.load();
  EXPECT_LE(taken_first, 1);
  auto waiting =
      asio::co_spawn(h.pool, d.handle.write_packet(pkt(MessageType::FrameSubmit, 0, body(2))), asio::use_future);
  ASSERT_TRUE(eventually([&] { return d.pair.to_remote->writer_waiting(); }));
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await d.peer->write_packet(pkt(MessageType::FrameSubmit, 1, body(3))));
    EXPECT_EQ((co_await d.peer->read_packet())->body.size(), window);
    EXPECT_EQ((co_await d.peer->read_packet())->body, body(2));
    EXPECT_EQ((co_await d.peer->read_packet())->body, body(3));
    EXPECT_TRUE(co_await d.peer->write_packet(pkt(MessageType::FrameSubmit, 1)));
  });
  ASSERT_EQ(answerer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answerer.get(), "2");
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(d.probe->direct_writes_taken.load(), taken_first);
}

// An answer in the driver's step that would fail is not taken at once: it goes the ordinary way
// and its failure ends the connection as a queued write's does, met by the writer, not inside
// the routing that resumed the session.
TEST(ConnectionDriver, AnAnswerThatWouldFailGoesTheOrdinaryWay) {
  Harness h;
  DirectWritesDriver d;
  const std::string failure = closed_prefix + "transport I/O failed: in-process write refused";
  auto s1 = registered(h, d.handle, 1);
  auto s2 = registered(h, d.handle, 2);
  ASSERT_TRUE(s1 && s2);
  auto answerer = spawn_answerer(h, *s2);
  d.probe->fail_writes = true;
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await d.peer->write_packet(pkt(MessageType::FrameSubmit, 2, body(1))));
    EXPECT_EQ(driver_error_text(co_await d.handle.recv_control()), failure);
    EXPECT_EQ(driver_error_text(co_await s1->read_packet()), failure);
    // The failure reaches the queues before the driver has dropped its command queue: a write
    // sent in between is taken and dropped unanswered, one sent later is refused.
    const std::string late = driver_error_text(co_await s1->write_packet(pkt(MessageType::FrameSubmit, 1)));
    EXPECT_TRUE(late == closed_prefix + "connection driver command channel closed" ||
                late == closed_prefix + "connection driver dropped write completion")
        << late;
  });
  ASSERT_EQ(answerer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answerer.get(), failure);
  EXPECT_EQ(d.probe->direct_writes_taken.load(), 0);
  s1.reset();
  s2.reset();
  EXPECT_TRUE(eventually([&] { return d.probe->destroyed.load(); }));
  EXPECT_EQ(d.probe->graceful_closes.load(), 0);
}

// A session's write home is where its writes are taken at once: a step posted into it by a
// caller that writes alone on the connection has its packet taken there, without a command;
// with another writer there, or outside the home, the packet is left whole for the writer. The
// peer reads the packets in the order they were handed over.
TEST(ConnectionDriver, AWriteInsideItsSessionsHomeIsTakenAtOnceWhileItsCallerWritesAlone) {
  Harness h;
  DirectWritesDriver d;
  auto session = registered(h, d.handle, 1);
  ASSERT_TRUE(session);
  const WriteHomePtr home = session->write_home();
  ASSERT_TRUE(home && *home);
  ASSERT_NE(home->writers, nullptr);

  struct Case {
    const char* name;
    bool in_home;
    bool another_writer;
    bool taken;
  };
  const Case cases[] = {
      {"alone, in the home", true, false, true},
      {"beside another writer, in the home", true, true, false},
      {"alone, outside the home", false, false, false},
  };
  std::uint8_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HomeWriter> other;
    if (c.another_writer) other.emplace(home->writers);
    HomeWriter writer(home->writers);
    EXPECT_EQ(writer.alone(), !c.another_writer);
    const std::uint8_t mark = ++next;
    std::promise<bool> taken;
    auto attempt = [&] {
      Packet packet = pkt(MessageType::FrameSubmit, 1, body(mark));
      const bool now = session->try_write_now(packet);
      // A packet not taken is left whole, for the writer.
      if (!now) {
        EXPECT_EQ(packet.body, body(mark));
      }
      taken.set_value(now);
    };
    if (c.in_home)
      post_into_write_home(home, attempt);
    else
      asio::post(h.pool, attempt);
    auto answer = taken.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.taken);
    if (!c.taken) {
      ASSERT_TRUE(h.run(session->write_packet(pkt(MessageType::FrameSubmit, 1, body(mark)))));
    }
  }
  h.run([&]() -> asio::awaitable<void> {
    for (std::uint8_t mark = 1; mark <= next; ++mark) EXPECT_EQ((co_await d.peer->read_packet())->body, body(mark));
  });
  EXPECT_EQ(d.probe->direct_writes_taken.load(), 1);
}

// A step posted into a home runs under the transport's hold. A caller that writes one write
// after another is back with the next as soon as the step has answered it: when it is counted
// among the writers before the step returns, the hold outlasts what it queued in the outer strand
// meanwhile, so that its write may leave with the step's; otherwise the hold ends inside the
// step's own turn. Either way it ends, and only inside the outer strand.
TEST(ConnectionDriver, AStepInAWriteHomeRunsUnderTheTransportsHold) {
  Harness h;
  using Strand = asio::strand<asio::thread_pool::executor_type>;
  struct CountingHold final : WriteHold {
    explicit CountingHold(Strand outer) : outer(std::move(outer)) {}
    void hold() override {
      if (!outer.running_in_this_thread()) off_strand = true;
      ++depth;
    }
    void release() override {
      if (!outer.running_in_this_thread()) off_strand = true;
      --depth;
    }
    Strand outer;
    std::atomic<int> depth{0};
    std::atomic<bool> off_strand{false};
  };
  for (const bool next_writer_came : {false, true}) {
    SCOPED_TRACE(next_writer_came ? "the next writer came before the step returned" : "no writer came");
    const Strand outer = asio::make_strand(h.pool);
    auto hold = std::make_shared<CountingHold>(outer);
    auto home = std::make_shared<const WriteHome>(
        WriteHome{outer, asio::make_strand(h.pool), std::make_shared<std::atomic<std::uint32_t>>(0), hold});
    std::optional<HomeWriter> next_writer;
    int during_step = -1;
    std::promise<int> after_queued;
    post_into_write_home(home, [&] {
      during_step = hold->depth.load();
      if (next_writer_came) next_writer.emplace(home->writers);
      asio::post(outer, [&] { after_queued.set_value(hold->depth.load()); });
    });
    auto seen = after_queued.get_future();
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(during_step, 1);
    EXPECT_EQ(seen.get(), next_writer_came ? 1 : 0);
    EXPECT_TRUE(eventually([&] { return hold->depth.load() == 0; }));
    EXPECT_FALSE(hold->off_strand.load());
  }
}

// Both ends are drivers whose windows hold less than either writes: each end's writes wait for
// the other end's reads, which go on meanwhile, so both complete with every packet in order.
TEST(ConnectionDriver, BothEndsWriteMoreThanTheWindowsHold) {
  Harness h;
  static constexpr int count = 512;
  constexpr std::size_t size = 8192;
  auto pair = make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, 16384);
  ConnectionHandle left(std::move(pair.local));
  ConnectionHandle right(std::move(pair.remote));
  auto on_left = registered(h, left, 1);
  auto on_right = registered(h, right, 2);
  ASSERT_TRUE(on_left && on_right);
  const auto sent = [](std::uint32_t session, int i) {
    ByteVector bytes(size, static_cast<std::uint8_t>(i));
    bytes[0] = static_cast<std::uint8_t>(session);
    return pkt(MessageType::ResultPush, session, std::move(bytes));
  };
  // Each session writes to the other end's session and reads what comes for it, at once.
  const auto writes = [&](SessionTransport* session, std::uint32_t to) {
    return asio::co_spawn(
        h.pool,
        [&sent, session, to]() -> asio::awaitable<int> {
          for (int i = 0; i < count; ++i)
            if (!co_await session->write_packet(sent(to, i))) co_return i;
          co_return count;
        },
        asio::use_future);
  };
  const auto reads = [&](SessionTransport* session, std::uint32_t mine) {
    return asio::co_spawn(
        h.pool,
        [&sent, session, mine]() -> asio::awaitable<int> {
          for (int i = 0; i < count; ++i) {
            auto got = co_await session->read_packet();
            if (!got || *got != sent(mine, i)) co_return i;
          }
          co_return count;
        },
        asio::use_future);
  };
  auto left_writes = writes(&*on_left, 2);
  auto right_writes = writes(&*on_right, 1);
  auto left_reads = reads(&*on_left, 1);
  auto right_reads = reads(&*on_right, 2);
  for (auto* done : {&left_writes, &right_writes, &left_reads, &right_reads}) {
    ASSERT_EQ(done->wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done->get(), count);
  }
}

// Polls `cond` until it holds, for at most a test step's time: the states these tests wait for
// come after a bulk transfer, which the sanitizers on a loaded machine slow down many times.
template <class Cond>
bool reached_before_step_limit(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + lorq::test::step_limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A peer that writes more than the inbound budget allows to a session nobody reads: once the
// budget is spent the driver reads nothing more, so the peer's writes wait on the window, while
// the end under test still writes. Reading the session lets the rest through, in order.
TEST(ConnectionDriver, StopsReadingWhileItsInboundBudgetIsSpent) {
  Harness h;
  constexpr std::size_t window = 256 << 10;
  constexpr std::size_t size = 64 << 10;
  constexpr std::uint64_t cost = packet_header_size + size;
  constexpr int count = static_cast<int>(2 * InboundBudget::high_mark / size);
  auto pair = make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, window);
  auto* peer = pair.remote.get();
  auto to_local = pair.to_local;
  ConnectionHandle handle(std::move(pair.local));
  auto s1 = registered(h, handle, 1);
  ASSERT_TRUE(s1);
  std::atomic<int> written{0};
  auto flood = asio::co_spawn(
      h.pool,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          if (!co_await peer->write_packet(pkt(MessageType::ResultPush, 1, ByteVector(size, static_cast<std::uint8_t>(i)))))
            co_return;
          written.fetch_add(1);
        }
      },
      asio::use_future);
  const InboundBudget& budget = handle.inbound();
  ASSERT_TRUE(reached_before_step_limit([&] { return budget.spent() && to_local->unread() >= window; }));
  EXPECT_LT(written.load(), count);
  EXPECT_LE(budget.held(), InboundBudget::high_mark + cost);
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s1->write_packet(pkt(MessageType::FrameSubmit, 1, body(7))));
    EXPECT_EQ((co_await peer->read_packet())->body, body(7));
    for (int i = 0; i < count; ++i) {
      auto got = co_await s1->read_packet();
      if (!got || got->body.size() != size || got->body[0] != static_cast<std::uint8_t>(i)) {
        ADD_FAILURE() << "packet " << i << " did not come in order";
        co_return;
      }
    }
  });
  ASSERT_EQ(flood.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(written.load(), count);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_LE(budget.peak(), InboundBudget::high_mark + cost);
}

// The budget is the connection's: a session that is not read holds back the others once it has
// spent it, and gives it back when it goes, packets unread and all.
TEST(ConnectionDriver, AnUnreadSessionHoldsBackTheOthersUntilItGoes) {
  Harness h;
  constexpr std::size_t window = 256 << 10;
  constexpr std::size_t size = 64 << 10;
  constexpr std::uint64_t cost = packet_header_size + size;
  // Just enough for session 1 to spend the budget with its last packet.
  constexpr int spending = static_cast<int>(InboundBudget::high_mark / cost + 1);
  constexpr int others = 8;
  auto pair = make_in_process_pair(RuntimeTransportKind::Quic, 1 << 20, window);
  auto* peer = pair.remote.get();
  auto to_local = pair.to_local;
  ConnectionHandle handle(std::move(pair.local));
  auto s1 = registered(h, handle, 1);
  auto s2 = registered(h, handle, 2);
  ASSERT_TRUE(s1 && s2);
  auto flood = asio::co_spawn(
      h.pool,
      [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < spending; ++i)
          if (!co_await peer->write_packet(pkt(MessageType::ResultPush, 1, ByteVector(size)))) co_return false;
        for (int i = 0; i < others; ++i)
          if (!co_await peer->write_packet(pkt(MessageType::ResultPush, 2, ByteVector(size, 2)))) co_return false;
        co_return true;
      },
      asio::use_future);
  const InboundBudget& budget = handle.inbound();
  ASSERT_TRUE(reached_before_step_limit([&] { return budget.spent() && to_local->unread() >= window; }));
  EXPECT_EQ(budget.held(), spending * cost);
  EXPECT_FALSE(s2->try_read_packet()->has_value());
  s1.reset();
  h.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < others; ++i) EXPECT_EQ((co_await s2->read_packet())->body, ByteVector(size, 2));
  });
  ASSERT_EQ(flood.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(flood.get());
  EXPECT_EQ(budget.held(), 0u);
}

// Every queue counts a packet from its arrival until it is taken or dropped: the control queue,
// a pre-registration buffer (carried over to the session's queue at registration) and a
// session's queue, read or dropped with its transport.
TEST(ConnectionDriver, EveryQueueCountsItsPacketsUntilTheyAreTaken) {
  Harness h;
  auto pair = make_in_process_pair();
  auto* peer = pair.remote.get();
  ConnectionHandle handle(std::move(pair.local));
  const InboundBudget& budget = handle.inbound();
  auto s1 = registered(h, handle, 1);
  ASSERT_TRUE(s1);
  const Packet control = pkt(MessageType::TransportProbe, 0, body(1, 2, 3));
  const Packet ack = pkt(MessageType::SessionOpenAck, 5);
  const Packet early = pkt(MessageType::ResultPush, 5, ByteVector(100));
  const Packet unread = pkt(MessageType::ResultPush, 1, ByteVector(1000));
  const auto cost = [](const Packet& packet) { return InboundBudget::cost(packet); };
  EXPECT_EQ(cost(early), 140u);
  h.run([&]() -> asio::awaitable<void> {
    for (const Packet* packet : {&control, &ack, &early, &unread}) co_await peer->write_packet(*packet);
  });
  ASSERT_TRUE(eventually([&] { return budget.held() == cost(control) + cost(ack) + cost(early) + cost(unread); }));
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await handle.recv_control())->header.message_type, control.header.message_type);
    EXPECT_EQ((co_await handle.recv_control())->header.session_id, 5u);
    EXPECT_EQ(budget.held(), cost(early) + cost(unread));
    auto s5 = co_await handle.register_session(5);
    EXPECT_EQ(budget.held(), cost(early) + cost(unread));
    EXPECT_EQ(*co_await s5->read_packet(), early);
    EXPECT_EQ(budget.held(), cost(unread));
  });
  s1.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// The session transport against bare channels, to see exactly which commands it sends.
struct BareSession {
  sync::UnboundedReceiver<DriverCommand> commands;
  sync::UnboundedSender<DriverItem> queue;
  std::optional<SessionTransport> session;

  BareSession() {
    auto [command_tx, command_rx] = sync::make_unbounded_channel<DriverCommand>();
    auto [queue_tx, queue_rx] = sync::make_unbounded_channel<DriverItem>();
    commands = std::move(command_rx);
    queue = std::move(queue_tx);
    session.emplace(std::move(command_tx), std::move(queue_rx), 4, RuntimeTransportKind::Quic);
  }
  int unregistrations() {
    int n = 0;
    while (auto command = commands.try_recv()) {
      if (auto* u = std::get_if<DriverCommand::Unregister>(&command->value)) {
        EXPECT_EQ(u->session_id, 4u);
        ++n;
      } else {
        ADD_FAILURE() << "unexpected command";
      }
    }
    return n;
  }
};

TEST(SessionTransport, CloseAndDrop) {
  Harness h;
  BareSession bare;
  EXPECT_FALSE(bare.session->try_read_packet()->has_value());  // open and empty
  bare.queue.send(DriverItem(pkt(MessageType::ResultPush, 4, body(6))));
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await bare.session->close());
    EXPECT_TRUE(co_await bare.session->close());
    EXPECT_EQ(driver_error_text(co_await bare.session->write_packet(pkt(MessageType::FrameSubmit, 4))),
              closed_prefix + "session transport is closed");
    // Queued before the unregistration took effect: still readable.
    EXPECT_EQ((co_await bare.session->read_packet())->body, body(6));
  });
  EXPECT_EQ(bare.unregistrations(), 1);
  bare.queue.send(DriverItem(DriverError{"boom", RuntimeTransportKind::Ipc}));
  EXPECT_EQ(driver_error_text(bare.session->try_read_packet()), "runtime transport Ipc closed: boom");
  bare.queue.reset();
  EXPECT_EQ(driver_error_text(bare.session->try_read_packet()), closed_prefix + "session event channel closed");
  bare.session.reset();
  EXPECT_EQ(bare.unregistrations(), 0);

  BareSession dropped;
  dropped.session.reset();
  EXPECT_EQ(dropped.unregistrations(), 1);
}

TEST(SessionTransport, WriteAnswers) {
  Harness h;
  {
    BareSession bare;  // completion dropped unanswered
    auto answer = std::async(std::launch::async, [&] {
      for (;;) {
        auto command = bare.commands.try_recv();
        if (command) return std::holds_alternative<DriverCommand::Write>(command->value);
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_EQ(driver_error_text(h.run([&]() -> asio::awaitable<RuntimeStatus> {
                co_return co_await bare.session->write_packet(pkt(MessageType::FrameSubmit, 4));
              })),
              closed_prefix + "connection driver dropped write completion");
    EXPECT_TRUE(answer.get());
  }
  {
    BareSession bare;  // the driver is gone
    bare.commands.reset();
    EXPECT_EQ(driver_error_text(h.run([&]() -> asio::awaitable<RuntimeStatus> {
                co_return co_await bare.session->write_packet(pkt(MessageType::FrameSubmit, 4));
              })),
              "runtime transport Quic closed: connection driver command channel closed");
  }
}

}  // namespace
