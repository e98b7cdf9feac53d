/*
 * Tests the operation table: registration, state changes, scheduling updates, expiry and
 * cancellation. Operations are brought into a state through the table's own transitions, so every
 * starting point is one the table can really reach. Refused calls are followed by a look at the
 * stored records, which must be as they were. The cancel tests share a fixture with eight
 * operations in two sessions, linked by parents and by one group that spans both sessions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lorq-core/operation.h"

namespace {

using namespace lorq;
using PE = ProtocolError;
using OS = OperationState;
using Ids = std::vector<std::uint64_t>;

// The position in this array is the index into the transition matrix and into the completes and
// aborts arrays below, so a change of order here has to be made there too.
constexpr OS all_states[] = {OS::Accepted, OS::Running,   OS::Partial, OS::WaitingTool,
                             OS::Superseded, OS::Cancelled, OS::Failed, OS::Completed};

// Takes the id first for readability at the call, while the struct starts with parent and group.
// All but the session are 64-bit values, so a mix-up in the return line would still compile.
OperationRequest request(std::uint64_t id, std::uint32_t session = 1,
                         std::optional<std::uint64_t> parent = std::nullopt,
                         std::optional<std::uint64_t> group = std::nullopt) {
  return {parent, group, id, session};
}

// Registers `id` and walks it to `state` through allowed transitions.
void put_in_state(OperationTable& table, std::uint64_t id, OS state) {
  ASSERT_TRUE(table.register_operation(request(id)).has_value());
  std::vector<OS> path;
  switch (state) {
    case OS::Accepted: break;
    case OS::Running: path = {OS::Running}; break;
    case OS::Partial: path = {OS::Running, OS::Partial}; break;
    case OS::WaitingTool: path = {OS::Running, OS::WaitingTool}; break;
    case OS::Completed: path = {OS::Running, OS::Completed}; break;
    // Superseded, Cancelled and Failed can be reached straight from Accepted. Completed has its
    // own case because transition refuses Accepted to Completed and needs Running in between.
    default: path = {state}; break;
  }
  // A fatal assertion leaves only this helper and not the calling test; the messages there name
  // the states involved.
  for (auto step : path) ASSERT_TRUE(table.transition(id, step).has_value());
  ASSERT_EQ(table.get(id)->state, state);
}

// The checks on the request alone come before those that need the table. Most cases break several
// rules at once: request(0, 1, 0, 0) has id 0, is its own parent and has group 0, and the id is
// reported.
TEST(OperationTable, RegistrationChecksInOrder) {
  OperationTable table;
  ASSERT_TRUE(table.register_operation(request(10, 1)).has_value());
  // Lives in session 2 so that it can serve as a known parent from the wrong session.
  ASSERT_TRUE(table.register_operation(request(20, 2)).has_value());

  struct Case {
    const char* name;
    OperationRequest request;
    ProtocolStatus expected;
  };
  const auto rel = [](std::string_view rule) { return unexpected(PE::invalid_relationship(rule)); };
  const Case cases[] = {
      {"session 0 first", request(0, 0, 0, 0), rel("operation session_id must be non-zero")},
      {"operation 0", request(0, 1, 0, 0), rel("operation_id must be non-zero")},
      {"own parent before unknown parent", request(5, 1, 5), rel("operation cannot be its own parent")},
      {"own parent before group 0", request(5, 1, 5, 0), rel("operation cannot be its own parent")},
      {"group 0 present", request(5, 1, std::nullopt, 0),
       rel("operation_group_id must be non-zero when present")},
      {"duplicate before unknown parent", request(10, 1, 99), unexpected(PE::operation_exists(10))},
      {"duplicate of the highest", request(20, 2), unexpected(PE::operation_exists(20))},
      {"unknown parent", request(5, 1, 99), unexpected(PE::operation_unknown(99))},
      {"parent in another session", request(5, 1, 20),
       rel("parent operation must belong to the same session")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.register_operation(c.request), c.expected) << c.name;
    // Still the two operations from the start, so a refused request has left no record behind.
    EXPECT_EQ(table.size(), 2u) << c.name;
  }

  // Parent 10 is in session 1 as well, which makes this the accepted counterpart of the cases
  // above.
  ASSERT_TRUE(table.register_operation(request(5, 1, 10, 7)).has_value());
  const auto record = table.get(5);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->parent_operation_id, std::optional<std::uint64_t>(10));
  EXPECT_EQ(record->operation_group_id, std::optional<std::uint64_t>(7));
  EXPECT_EQ(record->session_id, 1u);
  EXPECT_EQ(record->state, OS::Accepted);
  EXPECT_EQ(record->scheduling(), SchedulingState{});
  EXPECT_FALSE(table.get(6).has_value());

  // A finished operation keeps its id for the life of the table.
  ASSERT_TRUE(table.abort(5).has_value());
  EXPECT_EQ(table.register_operation(request(5)).error(), PE::operation_exists(5));
}

// Tries all 64 pairs. Partial may follow itself while Running may not, WaitingTool has to go
// through Running before it can complete, and the rows of the four final states are empty.
TEST(OperationTable, TransitionMatrix) {
  // Row: current state; column: target, in state order. 1 allowed, 0 refused.
  constexpr int allowed[8][8] = {
      // Acc Run Par Wai Sup Can Fai Com
      {0, 1, 0, 0, 1, 1, 1, 0},  // Accepted
      {0, 0, 1, 1, 1, 1, 1, 1},  // Running
      {0, 0, 1, 1, 1, 1, 1, 1},  // Partial
      {0, 1, 0, 0, 1, 1, 1, 0},  // WaitingTool
      {0, 0, 0, 0, 0, 0, 0, 0},  // Superseded
      {0, 0, 0, 0, 0, 0, 0, 0},  // Cancelled
      {0, 0, 0, 0, 0, 0, 0, 0},  // Failed
      {0, 0, 0, 0, 0, 0, 0, 0},  // Completed
  };
  for (int from = 0; from < 8; ++from) {
    for (int to = 0; to < 8; ++to) {
      // A new table for every pair, since an operation that has reached a final state cannot be
      // moved back.
      OperationTable table;
      put_in_state(table, 1, all_states[from]);
      const auto result = table.transition(1, all_states[to]);
      const auto where = std::string(operation_state_name(all_states[from])) + " -> " +
                         std::string(operation_state_name(all_states[to]));
      if (allowed[from][to]) {
        EXPECT_TRUE(result.has_value()) << where;
        EXPECT_EQ(table.get(1)->state, all_states[to]) << where;
      } else {
        ASSERT_FALSE(result.has_value()) << where;
        // The error names both ends of the refused step, and the stored state stays at the
        // starting one.
        EXPECT_EQ(result.error(), PE::invalid_transition(all_states[from], all_states[to])) << where;
        EXPECT_EQ(table.get(1)->state, all_states[from]) << where;
      }
    }
  }
  OperationTable empty;
  EXPECT_EQ(empty.transition(3, OS::Running).error(), PE::operation_unknown(3));
}

// complete and abort do not simply follow the matrix: complete accepts an operation that is still
// Accepted, which transition refuses. Both refuse a final state, including their own target, so a
// second complete is an error.
TEST(OperationTable, CompleteAndAbortHaveTheirOwnRules) {
  // Completed from Accepted, Running, Partial; Failed from every non-terminal state.
  constexpr bool completes[8] = {true, true, true, false, false, false, false, false};
  constexpr bool aborts[8] = {true, true, true, true, false, false, false, false};
  for (int i = 0; i < 8; ++i) {
    const OS state = all_states[i];
    const auto name = operation_state_name(state);
    OperationTable table;
    put_in_state(table, 1, state);
    // Two operations in the same state, because complete may change the first and abort needs an
    // untouched one.
    put_in_state(table, 2, state);

    const auto completed = table.complete(1);
    if (completes[i]) {
      EXPECT_TRUE(completed.has_value()) << name;
      EXPECT_EQ(table.get(1)->state, OS::Completed) << name;
    } else {
      EXPECT_EQ(completed.error(), PE::invalid_transition(state, OS::Completed)) << name;
      EXPECT_EQ(table.get(1)->state, state) << name;
    }

    const auto aborted = table.abort(2);
    if (aborts[i]) {
      EXPECT_TRUE(aborted.has_value()) << name;
      EXPECT_EQ(table.get(2)->state, OS::Failed) << name;
    } else {
      EXPECT_EQ(aborted.error(), PE::invalid_transition(state, OS::Failed)) << name;
      EXPECT_EQ(table.get(2)->state, state) << name;
    }
  }
  OperationTable empty;
  EXPECT_EQ(empty.complete(4).error(), PE::operation_unknown(4));
  EXPECT_EQ(empty.abort(4).error(), PE::operation_unknown(4));
}

SchedulingUpdate update(std::uint64_t id, std::uint64_t stamp, std::uint32_t priority,
                        std::uint64_t time, std::uint32_t flags) {
  return {id, stamp, priority, time, flags};
}

// An update carries a priority, a time and flags together, but the message type decides which of
// them are stored. The stamp is stored with all three types.
TEST(OperationTable, SchedulingUpdatesSetTheirFieldsOnly) {
  OperationTable table;
  ASSERT_TRUE(table.register_operation(request(1, 7)).has_value());
  ASSERT_TRUE(table.transition(1, OS::Running).has_value());

  // Priority 5 and stamp 11 are taken; the time 900 and the flags 3 in the same update are
  // ignored.
  auto s = table.apply_scheduling_update(7, MessageType::PriorityUpdate, update(1, 11, 5, 900, 3));
  ASSERT_TRUE(s.has_value());
  // The values are, in order, deadline, expiry time, stamp, expiry flags and priority.
  EXPECT_EQ(*s, (SchedulingState{0, 0, 11, 0, 5}));
  // Now 900 is stored as the deadline, and priority 6 is ignored in favour of the 5 from before.
  s = table.apply_scheduling_update(7, MessageType::Deadline, update(1, 12, 6, 900, 3));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (SchedulingState{900, 0, 12, 0, 5}));
  // The only type that stores the flags, here 1, along with its time of 1000. The deadline of 900
  // stays.
  s = table.apply_scheduling_update(7, MessageType::ExpireAt, update(1, 13, 6, 1000, 1));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (SchedulingState{900, 1000, 13, 1, 5}));
  // A later stamp of lower value still replaces it: the table keeps the last applied.
  s = table.apply_scheduling_update(7, MessageType::PriorityUpdate, update(1, 2, 0, 0, 0));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (SchedulingState{900, 1000, 2, 1, 0}));
  // The value returned is the full scheduling state after the update, the same as the stored one.
  EXPECT_EQ(table.get(1)->scheduling(), *s);
  EXPECT_EQ(table.get(1)->state, OS::Running);
}

// Covers the unknown operation, the wrong session, the finished operation and the wrong message
// type.
TEST(OperationTable, RefusedSchedulingUpdatesChangeNothing) {
  OperationTable table;
  ASSERT_TRUE(table.register_operation(request(1, 7)).has_value());
  ASSERT_TRUE(table.register_operation(request(2, 7)).has_value());
  // Brings operation 2 into a final state; operation 1 stays open as the target for the other
  // refusals.
  ASSERT_TRUE(table.cancel({2, 7, 0}).has_value());
  const auto before1 = table.get(1);
  const auto before2 = table.get(2);

  EXPECT_EQ(table.apply_scheduling_update(7, MessageType::PriorityUpdate, update(9, 1, 1, 1, 1)).error(),
            PE::operation_unknown(9));
  EXPECT_EQ(table.apply_scheduling_update(8, MessageType::PriorityUpdate, update(1, 1, 1, 1, 1)).error(),
            PE::invalid_relationship("scheduling update session_id must match the target operation"));
  // The session is checked before the state.
  EXPECT_EQ(table.apply_scheduling_update(8, MessageType::Deadline, update(2, 1, 1, 1, 1)).error(),
            PE::invalid_relationship("scheduling update session_id must match the target operation"));
  // The update has no target state of its own, so the error for a finished operation names its
  // current state on both sides.
  EXPECT_EQ(table.apply_scheduling_update(7, MessageType::PriorityUpdate, update(2, 1, 1, 1, 1)).error(),
            PE::invalid_transition(OS::Cancelled, OS::Cancelled));
  // Another message type is refused without touching the stamp.
  EXPECT_EQ(table.apply_scheduling_update(7, MessageType::Cancel, update(1, 99, 1, 1, 1)).error(),
            PE::invalid_combination("scheduling update requires PRIORITY_UPDATE, DEADLINE, or EXPIRE_AT"));
  // A stamp of 99 or 1 here would mean that a refused update had written before its checks were
  // done.
  EXPECT_EQ(table.get(1), before1);
  EXPECT_EQ(table.get(2), before2);
}

// An operation expires when bit 0 of its flags is set, its expiry time is not 0 and now has
// reached that time. Flags 1 and 3 arm it and 2 does not; at 1000 it fires for now 1000 but not
// for 999.
TEST(OperationTable, ExpiryFiresFromItsTimeOnwardOnlyWhenArmed) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t expire_at;
    std::uint32_t flags;
    std::uint64_t now;
    bool expires;
  };
  const Case cases[] = {
      {"at its time", 1000, 1, 1000, true},
      {"after its time", 1000, 3, 5000, true},
      {"one millisecond early", 1000, 1, 999, false},
      {"not armed", 1000, 2, max, false},
      {"time 0 never fires", 0, 1, max, false},
      {"time 1 at now 1", 1, 1, 1, true},
      {"time 1 at now 0", 1, 1, 0, false},
      {"largest time", max, 1, max, true},
  };
  for (const auto& c : cases) {
    OperationTable table;
    ASSERT_TRUE(table.register_operation(request(1)).has_value());
    ASSERT_TRUE(
        table.apply_scheduling_update(1, MessageType::ExpireAt, update(1, 4, 0, c.expire_at, c.flags)).has_value());
    // The result has two layers: the outer one fails for an unknown operation, the inner one is
    // empty when nothing expired.
    const auto result = table.expire_due(1, c.now);
    ASSERT_TRUE(result.has_value()) << c.name;
    if (c.expires) {
      // An expiry hands back the scheduling state that caused it, with stamp 4 and the flags as
      // they were set.
      EXPECT_EQ(*result, std::optional<SchedulingState>(SchedulingState{0, c.expire_at, 4, c.flags, 0})) << c.name;
      EXPECT_EQ(table.get(1)->state, OS::Superseded) << c.name;
      // Once superseded it does not expire again.
      EXPECT_EQ(*table.expire_due(1, c.now), std::nullopt) << c.name;
    } else {
      EXPECT_EQ(*result, std::nullopt) << c.name;
      EXPECT_EQ(table.get(1)->state, OS::Accepted) << c.name;
    }
  }

  OperationTable table;
  ASSERT_TRUE(table.register_operation(request(1)).has_value());
  ASSERT_TRUE(table.apply_scheduling_update(1, MessageType::ExpireAt, update(1, 4, 0, 10, 1)).has_value());
  // Finishes the operation while its expiry at 10 is still armed. At 20 the time has passed, yet a
  // finished operation keeps its state and the call reports nothing instead of an error.
  ASSERT_TRUE(table.complete(1).has_value());
  EXPECT_EQ(*table.expire_due(1, 20), std::nullopt);
  EXPECT_EQ(table.get(1)->state, OS::Completed);
  EXPECT_EQ(table.expire_due(2, 20).error(), PE::operation_unknown(2));
}

// Session 1: A(1) -> B(2) -> C(3), D(4) alone, E(5) child of A; group 70 holds B, D and F(6);
// session 2: G(7) in group 70 as well, H(8) child-free.
class CancelTree : public ::testing::Test {
 protected:
  // Parents have to stand before their children in this list, because registration refuses an
  // unknown parent. Operation 6 is a child of 4, which makes 4 the root of a second small tree.
  void SetUp() override {
    const OperationRequest requests[] = {
        request(1, 1),           request(2, 1, 1, 70), request(3, 1, 2), request(4, 1, std::nullopt, 70),
        request(5, 1, 1),        request(6, 1, 4, 70), request(7, 2, std::nullopt, 70),
        request(8, 2),
    };
    for (const auto& r : requests) ASSERT_TRUE(table.register_operation(r).has_value());
  }

  // Collects the states in the table's own order, so two results can be compared as long as no
  // operation was added between them.
  std::vector<OS> states() const {
    std::vector<OS> out;
    for (const auto& [id, record] : table) out.push_back(record.state);
    return out;
  }

  OperationTable table;
};

// The three numbers of a request are the target, its session and the scope: 1 takes the target and
// everything below it, 2 its group, 3 its session, and other values the target alone. The group
// scope also reaches operation 7 in session 2, although the request names session 1.
TEST_F(CancelTree, ScopesCollectTheirOperations) {
  struct Case {
    const char* name;
    CancelRequest request;
    Ids cancelled;
  };
  const Case cases[] = {
      {"alone", {2, 1, 0}, {2}},
      {"unknown scope acts alone", {2, 1, 9}, {2}},
      {"descendants from the root", {1, 1, 1}, {1, 2, 3, 5}},
      {"descendants from the middle", {2, 1, 1}, {2, 3}},
      {"descendants of a leaf", {3, 1, 1}, {3}},
      {"group crosses the tree", {4, 1, 2}, {2, 4, 6, 7}},
      {"session", {4, 1, 3}, {1, 2, 3, 4, 5, 6}},
      {"other session", {8, 2, 3}, {7, 8}},
  };
  for (const auto& c : cases) {
    // Cancelled is final, so every case starts over. The old table has to go first, or SetUp would
    // fail on ids that already exist.
    table = OperationTable{};
    CancelTree::SetUp();
    const auto result = table.cancel(c.request);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    // Compares the order as well as the members; the ids are expected in ascending order.
    EXPECT_EQ(*result, c.cancelled) << c.name;
    // Looks at the operations outside the scope too, which must still be Accepted.
    for (const auto& [id, record] : table) {
      const bool hit = std::find(c.cancelled.begin(), c.cancelled.end(), id) != c.cancelled.end();
      EXPECT_EQ(record.state, hit ? OS::Cancelled : OS::Accepted) << c.name << " id " << id;
    }
  }
}

// Operation 3 hangs below 2, which is already completed. The walk still goes through 2 to reach
// it, but the result lists only the operations that were actually cancelled: 1, 3 and 5.
TEST_F(CancelTree, WalkPassesThroughFinishedOperations) {
  ASSERT_TRUE(table.complete(2).has_value());
  auto result = table.cancel({1, 1, 1});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (Ids{1, 3, 5}));
  EXPECT_EQ(table.get(2)->state, OS::Completed);
  // Everything collected is already terminal now: an empty result, no failure.
  result = table.cancel({1, 1, 1});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, Ids{});
}

// Operation 1 is in session 1 and has no group, so naming session 2 or asking for the group scope
// is refused before anything is cancelled.
TEST_F(CancelTree, RefusedCancelsChangeNothing) {
  const auto before = states();
  EXPECT_EQ(table.cancel({99, 1, 0}).error(), PE::operation_unknown(99));
  EXPECT_EQ(table.cancel({1, 2, 1}).error(),
            PE::invalid_relationship("cancel request session_id must match the target operation"));
  EXPECT_EQ(table.cancel({1, 1, 2}).error(),
            PE::invalid_relationship("group cancel requires the target operation to have an operation_group_id"));
  EXPECT_EQ(states(), before);
}

// Collecting only looks ids up. A group or session that does not occur gives an empty list and not
// an error, and a group is gathered across sessions.
TEST_F(CancelTree, CollectGroupAndSession) {
  EXPECT_EQ(table.collect_group(70), (Ids{2, 4, 6, 7}));
  EXPECT_EQ(table.collect_group(71), Ids{});
  EXPECT_EQ(table.collect_session(2), (Ids{7, 8}));
  EXPECT_EQ(table.collect_session(3), Ids{});
}

}  // namespace
