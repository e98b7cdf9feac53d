/*
 * Drives PreSubmitReservations through scripted sequences of reserve, take, sweep and release,
 * with the clock given as a plain number. A row lists steps that run in order on one fresh table,
 * so each step depends on what earlier ones left behind. After a step its status is compared with
 * the expected error, and after the row the ids still held are compared with the expected set. The
 * rows also fix which error wins when several apply.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lorq-runtime/reservations.h"

namespace {

using namespace lorq;

// These first five texts stand in the order in which reserve checks them, and the rows below prove
// each neighbouring pair. An expired reservation already in the table comes before any fault of
// the new one.
constexpr const char* kExpired = "pre-submit DEADLINE expired before FRAME_SUBMIT";
constexpr const char* kZeroIds = "pre-submit DEADLINE requires non-zero operation and frame ids";
constexpr const char* kAlreadyExpired = "pre-submit DEADLINE is already expired";
constexpr const char* kDuplicated = "pre-submit DEADLINE reservation is duplicated";
constexpr const char* kLimit = "pre-submit DEADLINE reservation limit exceeded";
// Given when the operation has a reservation under another frame. The operation text below is for
// the reverse: the frame is reserved, but by another operation.
constexpr const char* kFrameMismatch = "FRAME_SUBMIT does not match its pre-submit DEADLINE frame id";
constexpr const char* kOperationMismatch =
    "FRAME_SUBMIT does not match its pre-submit DEADLINE operation id";

enum class Op { Reserve, Take, Sweep, Release };

// One call on the table. For Reserve, `deadline` is the DEADLINE's; for Take, `taken` is whether
// a reservation comes back. `error` empty means success.
struct Step {
  Op op;
  std::uint64_t operation = 0;
  std::uint32_t frame = 0;
  std::uint64_t deadline = 0;
  // The usual time of a step. A deadline of 100 is then well ahead, 10 has already expired and 11
  // is the earliest accepted.
  std::uint64_t now = 10;
  std::string error;
  bool taken = false;
};

struct Case {
  const char* name;
  std::uint16_t limit;
  std::vector<Step> steps;
  // Ids must stay below 16, because the final search tries only 0 to 15.
  std::set<std::uint64_t> left;  // operation ids held at the end
};

Step reserve(std::uint64_t op, std::uint32_t frame, std::uint64_t deadline, std::string error = {},
             std::uint64_t now = 10) {
  return {Op::Reserve, op, frame, deadline, now, std::move(error), false};
}
// `taken` counts only when no error is expected. False without an error means that nothing was
// reserved for this submit, which is a success.
Step take(std::uint64_t op, std::uint32_t frame, bool taken, std::string error = {}, std::uint64_t now = 10) {
  return {Op::Take, op, frame, 0, now, std::move(error), taken};
}
Step sweep(std::uint64_t now, std::string error = {}) { return {Op::Sweep, 0, 0, 0, now, std::move(error), false}; }
Step release(std::uint64_t op, std::uint32_t frame) { return {Op::Release, op, frame, 0, 10, {}, false}; }

TEST(PreSubmitReservations, Table) {
  // In the expiry row operation 1 ends at 20: the sweep at 19 passes, the one at 20 fails, and so
  // does taking operation 2, whose deadline is 30. Only release(1, 1) clears this. A mismatched
  // submit drops the reservation it collided with: after take(7, 3) fails, take(7, 4) finds
  // nothing and frame 4 can be reserved again.
  const Case cases[] = {
      {"limit 0 holds one", 0, {reserve(1, 1, 100), reserve(2, 2, 100, kLimit)}, {1}},
      {"limit 2 holds two", 2, {reserve(1, 1, 100), reserve(2, 2, 100), reserve(3, 3, 100, kLimit)}, {1, 2}},
      {"deadline equal to now", 4, {reserve(1, 1, 10, kAlreadyExpired), reserve(1, 1, 11)}, {1}},
      {"zero ids before the deadline check", 4,
       {reserve(0, 1, 5, kZeroIds), reserve(1, 0, 5, kZeroIds), reserve(0, 0, 100, kZeroIds)}, {}},
      {"already expired before duplicate", 4, {reserve(7, 4, 100), reserve(7, 4, 5, kAlreadyExpired)}, {7}},
      {"duplicate operation or frame", 4,
       {reserve(7, 4, 100), reserve(7, 5, 100, kDuplicated), reserve(8, 4, 100, kDuplicated)}, {7}},
      {"duplicate before limit", 1, {reserve(7, 4, 100), reserve(7, 5, 100, kDuplicated)}, {7}},
      {"expired reservation fails everything until released", 4,
       {reserve(1, 1, 20), reserve(2, 2, 30), sweep(19), sweep(20, kExpired),
        reserve(3, 3, 100, kExpired, 20), reserve(0, 0, 100, kExpired, 20), take(2, 2, false, kExpired, 20),
        take(1, 1, false, kExpired, 20), take(9, 9, false, kExpired, 20), sweep(20, kExpired),
        sweep(1000, kExpired), release(1, 1), sweep(20), take(2, 2, true, {}, 20), sweep(1000)},
       {}},
      {"submit with another frame id", 4,
       {reserve(7, 4, 100), take(7, 3, false, kFrameMismatch), take(7, 4, false), reserve(8, 4, 100)}, {8}},
      {"submit on another operation's frame", 4,
       {reserve(7, 4, 100), reserve(9, 5, 100), take(8, 4, false, kOperationMismatch), take(7, 4, false),
        reserve(10, 4, 100)},
       {9, 10}},
      {"matching submit takes it", 4, {reserve(7, 4, 100), take(7, 4, true), take(7, 4, false), take(9, 9, false)}, {}},
      {"release needs the reserved frame", 4,
       {reserve(7, 4, 100), release(7, 5), release(8, 4), release(7, 4), reserve(8, 4, 100)}, {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreSubmitReservations table(c.limit);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // Starts as success, so a release, which reports nothing, passes the common check below.
      RuntimeStatus status;
      switch (s.op) {
        case Op::Reserve: {
          SchedulingUpdate update;
          update.operation_id = s.operation;
          update.deadline_unix_ms = s.deadline;
          // A marker that plays no part in the rules; finding it again after a take shows that the
          // stored update came back.
          update.update_stamp = 77;
          status = table.reserve(update, s.frame, s.now);
          break;
        }
        case Op::Take: {
          // Copied before the call, since a successful take removes the entry. With no entry the
          // default value is never compared.
          const auto before = table.find(s.operation) ? *table.find(s.operation) : PreSubmitReservation{};
          auto taken = table.take_for_submit(s.operation, s.frame, s.now);
          if (!taken) {
            status = unexpected(taken.error());
            break;
          }
          // Two layers: the outer result says whether the call failed, the inner optional whether
          // a reservation was found.
          EXPECT_EQ(taken->has_value(), s.taken);
          if (*taken) {
            EXPECT_EQ(**taken, before);
            EXPECT_EQ((*taken)->update.update_stamp, 77u);
            EXPECT_EQ((*taken)->frame_id, s.frame);
          }
          break;
        }
        case Op::Sweep: status = table.check_expired(s.now); break;
        case Op::Release: table.release(s.operation, s.frame); break;
      }
      if (s.error.empty()) {
        EXPECT_TRUE(status.has_value()) << status.error().to_string();
      } else {
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), RuntimeError::unexpected_message(s.error));
      }
    }
    std::set<std::uint64_t> left;
    for (std::uint64_t op = 0; op < 16; ++op)
      if (table.find(op)) left.insert(op);
    EXPECT_EQ(left, c.left);
    // The size would also reveal an entry whose id the search above does not try.
    EXPECT_EQ(table.size(), c.left.size());
  }
}

TEST(PreSubmitReservations, LimitIsAtLeastOne) {
  // A limit of 0 is raised to 1, so one reservation can still be made.
  EXPECT_EQ(PreSubmitReservations(0).limit(), 1u);
  EXPECT_EQ(PreSubmitReservations(1).limit(), 1u);
  EXPECT_EQ(PreSubmitReservations(65535).limit(), 65535u);
}

}  // namespace
