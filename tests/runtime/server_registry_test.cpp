/*
 * Exercises the session registry, a locked table of records and reserved ids, together with its
 * small helpers for numbering, time and token comparison. Compound steps such as insert, reserve
 * and sweep go through the guard that lock() returns, while find, release and remove are called on
 * the registry itself. A record passes from attached to detached to swept or removed, and the
 * tests follow how each step affects ownership and the next free id.
 */
#include <gtest/gtest.h>

#include "lorq-runtime/server/registry.h"

namespace {

using namespace lorq;

ServerSessionRecord record(std::uint32_t id, std::uint64_t owner, bool resumable, bool attached,
                           std::uint64_t expiry = 1000) {
  ServerSessionRecord r;
  r.session_id = id;
  r.owner = owner;
  r.resumable = resumable;
  r.attached = attached;
  r.expiry = expiry;
  return r;
}

// The guard is a temporary that dies at the end of the statement, so a test can call the
// registry's own methods right afterwards.
void insert(ServerSessionRegistry& registry, ServerSessionRecord r) { (*registry.lock()).insert(std::move(r)); }

// Sweeping removes a detached record only when its expiry lies strictly before the given time: at
// 1000, expiry 999 goes and 1000 stays.
TEST(ServerSessionRegistry, SweepKeepsRecordsExpiringNowAndAttachedOnes) {
  ServerSessionRegistry registry;
  insert(registry, record(1, 1, true, false, 1000));  // expires exactly now
  insert(registry, record(2, 1, true, false, 999));   // one millisecond before now
  insert(registry, record(3, 1, true, true, 0));      // attached: never swept
  (*registry.lock()).sweep(1000);
  EXPECT_TRUE(registry.find(1));
  EXPECT_FALSE(registry.find(2));
  EXPECT_TRUE(registry.find(3));
}

TEST(ServerSessionRegistry, ReleaseAndRemoveActOnlyForTheOwner) {
  ServerSessionRegistry registry;
  insert(registry, record(1, 7, true, true));
  insert(registry, record(2, 7, false, true));
  insert(registry, record(3, 8, false, true));
  insert(registry, record(4, 7, true, true));

  // The list names record 3 although connection 8 owns it, so being listed is not enough to have a
  // record released.
  registry.release_connection_sessions(7, {1, 2, 3});
  ASSERT_TRUE(registry.find(1));
  EXPECT_FALSE(registry.find(1)->attached);  // resumable: detached, kept
  EXPECT_FALSE(registry.find(2));            // not resumable: removed
  EXPECT_TRUE(registry.find(3)->attached);   // another connection's record

  // True reports that the call did not fail, not that a record went away; the lookup after it
  // tells the difference.
  EXPECT_TRUE(registry.remove_record(4, 8));  // not the owner: nothing
  EXPECT_TRUE(registry.find(4));
  EXPECT_TRUE(registry.remove_record(4, 7));  // resumable or not, the owner removes it
  EXPECT_FALSE(registry.find(4));

  EXPECT_TRUE(registry.release_record(3, 8));
  EXPECT_FALSE(registry.find(3));
  EXPECT_TRUE(registry.release_record(99, 1));  // unknown id: nothing
}

// Raising to 12 after 40 leaves 40, so a late or repeated lower id cannot pull the mark back.
TEST(ServerSessionRegistry, HighWaterOnlyRisesWhoeverOwnsTheRecord) {
  ServerSessionRegistry registry;
  insert(registry, record(1, 7, true, true));
  EXPECT_TRUE(registry.raise_high_water(1, 40));
  EXPECT_TRUE(registry.raise_high_water(1, 12));
  EXPECT_EQ(registry.find(1)->high_water, 40u);
  EXPECT_TRUE(registry.raise_high_water(2, 5));  // no record: nothing
  EXPECT_EQ(registry.size(), 1u);
}

TEST(ServerSessionRegistry, FreeIdSkipsRecordsReservationsAndAvoidedIds) {
  ServerSessionRegistry registry;
  // One guard is held for the whole test, so every step goes through it and sees the same table.
  auto locked = *registry.lock();
  EXPECT_EQ(locked.first_free_id(), 1u);
  locked.insert(record(1, 1, false, true));
  locked.reserve(2);
  locked.insert(record(4, 1, true, false));
  // 1 and 4 are records and 2 is reserved, so the gap at 3 is found before anything past 4.
  EXPECT_EQ(locked.first_free_id(), 3u);
  EXPECT_TRUE(locked.taken(2));
  locked.insert(record(3, 1, false, true));
  EXPECT_EQ(locked.first_free_id(), 5u);
  // 1 to 4 are taken and 5 and 6 avoided, which gives 7. Avoiding 2, already taken, or 8, never
  // reached, makes no difference.
  EXPECT_EQ(locked.first_free_id({2, 5, 6, 8}), 7u);
  locked.insert(record(2, 1, false, true));  // inserting withdraws the reservation
  EXPECT_TRUE(locked.reserved().empty());
}

// Every way an id becomes free makes it the next free id again, below ids taken since; a record
// attached again is no longer swept.
TEST(ServerSessionRegistry, FreedIdsComeBackAndReattachedRecordsStay) {
  ServerSessionRegistry registry;
  auto first_free = [&] { return (*registry.lock()).first_free_id(); };
  // Even ids are resumable and odd ones are not, and all expire at 500. They are attached, so the
  // sweep at 1000 leaves them until one is detached.
  for (std::uint32_t id = 1; id <= 6; ++id) insert(registry, record(id, 7, id % 2 == 0, true, 500));
  (*registry.lock()).reserve(7);
  EXPECT_EQ(first_free(), 8u);

  EXPECT_TRUE(registry.remove_record(5, 7));
  EXPECT_EQ(first_free(), 5u);
  insert(registry, record(5, 7, false, true, 500));
  EXPECT_TRUE(registry.release_record(3, 7));  // not resumable: removed
  EXPECT_EQ(first_free(), 3u);
  insert(registry, record(3, 7, false, true, 500));
  EXPECT_TRUE(registry.release_record(4, 7));  // resumable: kept until it expires
  // The detached record 4 still holds its id, so the search passes 1 to 7 and gives 8; only the
  // sweep below frees 4.
  EXPECT_EQ(first_free(), 8u);
  (*registry.lock()).sweep(1000);
  EXPECT_EQ(first_free(), 4u);

  insert(registry, record(4, 7, true, false, 500));
  // Replaces the detached record under the same id. The sweep must go by this state and not by the
  // expiry noted for the earlier one.
  insert(registry, record(4, 7, true, true, 500));  // attached again
  (*registry.lock()).sweep(1000);
  EXPECT_TRUE(registry.find(4));
  (*registry.lock()).unreserve(7);
  EXPECT_EQ(first_free(), 7u);
  (*registry.lock()).reserve(7);
  registry.withdraw_reservation(7);
  EXPECT_EQ(first_free(), 7u);
  // 1 to 6 are records and 7 and 8 are avoided, leaving 9.
  EXPECT_EQ((*registry.lock()).first_free_id({7, 8}), 9u);
}

// The second pair differs only in its last byte and the third is a prefix, so neither an early
// match nor a shorter input may pass as equal.
TEST(ServerSessionRegistry, ConstantTimeEqualComparesLengthThenEveryByte) {
  const ByteVector a{1, 2, 3}, b{1, 2, 4}, c{1, 2};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
}

TEST(ServerSessionRegistry, ConnectionNumbersAndClocks) {
  const auto first = next_connection_number();
  EXPECT_GE(first, 1u);
  // Compares with the number just drawn and not with a fixed one, as other tests in the process
  // may have drawn some already.
  EXPECT_EQ(next_connection_number(), first + 1);
  const WallClock& clock = *system_wall_clock();
  // Milliseconds are read first, so that the later microsecond reading, divided by 1000, cannot
  // fall below them as time moves on.
  const auto ms = clock.unix_ms();
  const auto us = clock.unix_us();
  EXPECT_GT(ms, 1'600'000'000'000u);
  EXPECT_GE(us / 1000, ms);
  // A plain sum would wrap around to 3.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
}

}  // namespace
