/*
 * Drives a client session's submit and cancel calls against an in-process bench and checks three
 * things after each: the error text, the session's own bookkeeping, and what reached the peer.
 * Each test builds its own bench, so ids and counters start fresh, and runs its steps in order
 * inside one coroutine. Order matters, because the accepted ids of earlier calls decide how later
 * ones are judged. The probe's packet count shows whether a refusal came before anything was
 * written.
 */
#include <gtest/gtest.h>

#include "support/client_bench.h"
#include "support/run_coro.h"
#include "support/test_clock.h"

namespace {

using namespace lorq;
using test::ClientBench;
using test::error_text;
using test::make_test_clock;
using test::run_coro;
using test::submit_request;

const std::string frame_rule = "unexpected runtime message: client frame id must not be zero, reused, or moved backward";
const std::string operation_rule = "unexpected runtime message: client operation id must not be zero or reused";

TEST(ClientSubmit, FrameAndOperationIdRules) {
  ClientBench b;
  run_coro([&]() -> asio::awaitable<void> {
    EXPECT_EQ(b.session.next_frame_id(), 1u);
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(0, 1))), frame_rule);
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(1, 7))), "success");
    // Frame 1 is taken, so the call fails on the frame rule alone. Operation 8 is not used up by
    // the refusal: the next submit carries it and succeeds.
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(1, 8))), frame_rule);
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(5, 8))), "success");  // gaps are allowed
    // Frame 3 was never sent, but it lies below the accepted 5, so a skipped id cannot be filled
    // in later.
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(3, 9))), frame_rule);
    // Frame 6 is valid here, which leaves the operation id as the sole reason to refuse.
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(6, 0))), operation_rule);
    // Operation 7 finished, and its id stays used.
    EXPECT_TRUE(b.session.retire_by_frame(1));
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(6, 7))), operation_rule);
    const int written = b.probe->packets_written;
    // The largest 32-bit id has no successor, since adding 1 would wrap to 0. The refusal comes
    // before the write and records nothing: the highest operation stays 8, not 10, and the next
    // frame stays 6.
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(0xFFFFFFFFu, 10))), "frame id overflowed");
    EXPECT_EQ(b.probe->packets_written.load(), written);
    EXPECT_EQ(b.session.book().highest_operation_id(), 8u);
    EXPECT_EQ(b.session.next_frame_id(), 6u);

    Packet sent = co_await b.peer.expect(MessageType::FrameSubmit);
    EXPECT_EQ(sent.header.session_id, ClientBench::sid);
    EXPECT_EQ(sent.header.frame_id, 1u);
  }());
}

TEST(ClientSubmit, HeaderFieldsComeFromTheRequest) {
  ClientBench b;
  run_coro([&]() -> asio::awaitable<void> {
    SubmitRequest request = submit_request(2, 4, ByteVector(3, 0xEE));
    request.header_flags = 5;
    // This request field arrives in the packet header as header_aux.
    request.header_word_28 = 0xABCD;
    request.trace_id = 99;
    co_await b.session.submit(request);
    Packet sent = co_await b.peer.expect(MessageType::FrameSubmit);
    EXPECT_EQ(sent.header.flags, 5u);
    EXPECT_EQ(sent.header.header_aux, 0xABCDu);
    EXPECT_EQ(sent.header.trace_id, 99u);
    EXPECT_EQ(sent.metadata.size(), 72u);
    EXPECT_EQ(sent.body, ByteVector(3, 0xEE));
  }());
}

TEST(ClientSubmit, FailedWriteLeavesTheBookkeepingUnchanged) {
  ClientBench b;
  run_coro([&]() -> asio::awaitable<void> {
    b.probe->fail_writes = true;
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(1, 3))),
              "transport I/O failed: in-process write refused");
    EXPECT_EQ(b.session.next_frame_id(), 1u);
    EXPECT_EQ(b.session.book().live_count(), 0u);
    EXPECT_FALSE(b.session.book().was_submitted(3));
    EXPECT_EQ(b.session.book().highest_operation_id(), 0u);
    b.probe->fail_writes = false;
    // The same frame and operation ids are accepted on retry, because the failed write used up
    // neither.
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(1, 3))), "success");
  }());
}

TEST(ClientSubmit, AnExpiredReservationAnywhereRefusesEverySubmit) {
  ClientBench b;
  auto clock = make_test_clock(1000);
  b.session.set_clock(clock);
  SchedulingUpdate deadline;
  deadline.operation_id = 50;
  deadline.deadline_unix_ms = 1500;
  // Accepted because the deadline of 1500 is still ahead of the clock's 1000; moving the clock to
  // 2000 then expires it.
  ASSERT_TRUE(b.session.reservations().reserve(deadline, 9, clock->unix_ms()));
  clock->set_ms(2000);
  run_coro([&]() -> asio::awaitable<void> {
    // Frame 1 and operation 3 have nothing to do with the reservation for operation 50 and frame
    // 9, yet it blocks them.
    auto refused = co_await b.session.submit(submit_request(1, 3));
    EXPECT_FALSE(refused);
    auto expected = b.session.reservations().check_expired(clock->unix_ms());
    EXPECT_FALSE(expected);
    // EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because it expands
    // to a plain return. The guard keeps error() from being called on a success.
    if (!refused && !expected) {
      EXPECT_EQ(refused.error(), expected.error());
    }
    EXPECT_EQ(b.probe->packets_written.load(), 0);
  }());
}

TEST(ClientSubmit, AReservationMustMatchItsSubmitAndIsConsumedEitherWay) {
  ClientBench b;
  SchedulingUpdate deadline;
  deadline.operation_id = 4;
  const std::uint64_t now = system_wall_clock()->unix_ms();
  // Ten minutes ahead of the real clock, so the reservation cannot expire during the test and only
  // the frame mismatch can refuse the submit.
  deadline.deadline_unix_ms = now + 600000;
  ASSERT_TRUE(b.session.reservations().reserve(deadline, 2, now));
  run_coro([&]() -> asio::awaitable<void> {
    const std::string refused = error_text(co_await b.session.submit(submit_request(3, 4)));
    EXPECT_NE(refused.find("FRAME_SUBMIT does not match its pre-submit DEADLINE frame id"), std::string::npos)
        << refused;
    EXPECT_EQ(b.session.reservations().size(), 0u);
    // The reservation for frame 2 is gone, so frame 3 with operation 4 now passes; the mismatch
    // used up neither id.
    EXPECT_EQ(error_text(co_await b.session.submit(submit_request(3, 4))), "success");
  }());
}

TEST(ClientCancel, CancelRules) {
  ClientBench b;
  run_coro([&]() -> asio::awaitable<void> {
    EXPECT_EQ(error_text(co_await b.session.cancel(1)),
              "unexpected runtime message: client frame cancel references an unknown frame");
    EXPECT_EQ(b.probe->packets_written.load(), 0);
    co_await b.session.submit(submit_request(1, 7));
    // Takes the submit off the peer's side before the cancels are read.
    co_await b.peer.expect(MessageType::FrameSubmit);

    EXPECT_EQ(error_text(co_await b.session.cancel(1)), "success");
    EXPECT_EQ(error_text(co_await b.session.cancel(1)),
              "protocol validation failed: invalid operation transition from Cancelled to Cancelled");
    // Two packets arrive although the second cancel reported an error: a repeated cancel is still
    // sent, but it queues no second local event.
    for (int i = 0; i < 2; ++i) {
      Packet cancel = co_await b.peer.expect(MessageType::FrameCancel);
      EXPECT_EQ(cancel.header.frame_id, 1u);
      EXPECT_EQ(cancel.header.session_id, ClientBench::sid);
      EXPECT_TRUE(cancel.metadata.empty() && cancel.body.empty());
    }
    EXPECT_EQ(b.session.local_event_count(), 1u);
    EXPECT_TRUE(b.session.book().is_live(7));  // still live until its result

    auto event = co_await b.session.next_event();
    // The cancel named frame 1, while the event carries its operation, 7.
    EXPECT_EQ(std::get<LocalLifecycleEvent>(*event), (LocalLifecycleEvent{7, 5}));
  }());
}

TEST(ClientCancel, LocalEventQueueLimit) {
  ClientBench b;
  b.live(7, 1);
  b.live(8, 2);
  // With 1023 events queued, the first cancel's event brings the count to the limit of 1024,
  // leaving no room for the second.
  test::ClientSessionPeer::fill_local_events(b.session, 1023);
  run_coro([&]() -> asio::awaitable<void> {
    EXPECT_EQ(error_text(co_await b.session.cancel(1)), "success");
    EXPECT_EQ(b.session.local_event_count(), 1024u);
    const int written = b.probe->packets_written;
    EXPECT_EQ(error_text(co_await b.session.cancel(2)),
              "unexpected runtime message: client local lifecycle event queue exceeded its limit");
    // A full queue stops the cancel before its packet is written, unlike a repeated cancel.
    EXPECT_EQ(b.probe->packets_written.load(), written);
  }());
}

}  // namespace
