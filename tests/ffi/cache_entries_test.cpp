// Cache entries over owners of every kind: creation with the minimum time to live, refresh,
// expiry, value conflicts, release, and what a session close leaves behind. A C host has no
// connection to own an entry without a peer, so these run on a store of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "ffi/store_fixture.h"
#include "lorq-ffi/cache_entries.h"

namespace lorq::ffi::test {
namespace {

// Both statuses come with a filled-in result: the tests below read the stored entry's id, start
// time and ttl from it after an expiry and after a conflict.
constexpr lorq_status kExpired = make_status(4, 2, 0x30002, 0);
constexpr lorq_status kConflict = make_status(4, 2, 0x30003, 0);

// Each test starts with one owner of every class: a connection, a session on it and an operation
// on that session. Time is a number passed in the request, so expiry is tested by choosing `now`,
// without sleeping.
class CacheEntriesTest : public StoreFixture {
 protected:
  // The order matters, since the session is added with the connection's handle and the operation
  // with the session's. The three reference numbers 4, 106 and 0xABCDEF differ, so a result that
  // names the wrong owner shows up.
  void SetUp() override {
    connection = add_connection(4, 9, false);
    session = add_session(connection, 6, 9, SessionRole::Client);  // wire session id 106
    operation = add_operation(session, 0xABCDEF, false);
  }

  // Two requests with the same owner and object kind ask for the same item, because the key parts
  // are fixed. A test that needs another entry changes the kind here or a key part afterwards.
  static lorq_cache_request request(const lorq_handle& owner, std::uint64_t value, std::uint64_t now,
                                    std::uint32_t ttl, std::uint32_t object_kind = 2) {
    lorq_cache_request r{};
    r.owner = owner;
    r.item.key_word = 3;
    r.item.cache_object_kind = object_kind;
    r.item.key_part1 = 0x1111;
    r.item.key_part2 = 0x2222;
    r.value = value;
    r.now = now;
    r.ttl = ttl;
    return r;
  }

  // The lock is held for this one call and given back on return, so a test can lock the store
  // again to count its entries.
  lorq_status query(const lorq_cache_request& r, lorq_cache_result& out) {
    auto locked = store.lock();
    return cache_lookup_or_insert(*locked, r, &out);
  }

  lorq_status release(const lorq_handle& cache, lorq_cache_result& out) {
    auto locked = store.lock();
    return cache_release(*locked, cache, &out);
  }

  lorq_handle connection{};
  lorq_handle session{};
  lorq_handle operation{};
};

TEST_F(CacheEntriesTest, ACreatedEntryReportsItsOwnerAndTakesTheMinimumTtl) {
  struct Case {
    const char* owner_name;
    lorq_handle owner;
    std::uint32_t owner_class;
    std::uint64_t owner_ref;
  };
  // A session is reported by its wire id 106 and not by its store id 6, while a connection is
  // reported by its id 4.
  const Case cases[] = {
      {"connection", connection, 0, 4},
      {"session", session, 1, 106},
      {"operation", operation, 2, 0xABCDEF},
  };
  // Carried across the loop: starting from 0, it demands a first id above 0 and then a larger one
  // for the next entry, whatever the owner's class.
  std::uint64_t previous_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner_name);
    lorq_cache_result result{};
    ASSERT_EQ(describe(query(request(c.owner, 0, 1000, 10), result)), describe(status_ok));
    EXPECT_EQ(result.outcome, 0u);
    EXPECT_EQ(result.cache.kind, 7u);
    EXPECT_GT(result.cache.id, previous_id);
    EXPECT_EQ(result.cache.generation, 1u);
    EXPECT_EQ(result.cache.reserved, 0u);
    EXPECT_EQ(result.entry_id, result.cache.id);
    EXPECT_EQ(result.value, 1u);  // 0 asks for the default
    // The request asked for 10, and creation raises that to 30000.
    EXPECT_EQ(result.ttl, 30000u);
    EXPECT_EQ(result.start_time, 1000u);
    EXPECT_EQ(result.owner_class, c.owner_class);
    EXPECT_EQ(result.owner_ref, c.owner_ref);
    EXPECT_EQ(result.item.key_word, 3u);
    EXPECT_EQ(result.item.cache_object_kind, 2u);
    EXPECT_EQ(result.item.key_part1, 0x1111u);
    EXPECT_EQ(result.item.key_part2, 0x2222u);
    previous_id = result.cache.id;
  }
}

// The entry is created at 1000 with ttl 10, which becomes 30000, so it lives up to but not
// including 31000. The lookups at 30999 therefore hit the last moment at which it is alive.
TEST_F(CacheEntriesTest, ALiveEntryMatchesAnyValueOrItsOwnAndRefreshesOnANonZeroTtl) {
  lorq_cache_result created{}, result{};
  ASSERT_EQ(describe(query(request(session, 0, 1000, 10), created)), describe(status_ok));

  // Found with value 0 or the stored 1; ttl 0 leaves the entry as it is.
  for (std::uint64_t value : {0u, 1u}) {
    ASSERT_EQ(describe(query(request(session, value, 30999, 0), result)), describe(status_ok));
    EXPECT_EQ(result.cache.id, created.cache.id);
    EXPECT_EQ(result.start_time, 1000u);
    EXPECT_EQ(result.ttl, 30000u);
  }

  // Another value: reported with the stored entry, nothing changed.
  std::memset(&result, 0, sizeof result);
  // The request's time and ttl differ from the stored ones on purpose: had the conflict refreshed
  // the entry, the checks below would read 2000 and 50000 instead of 1000 and 30000.
  EXPECT_EQ(describe(query(request(session, 2, 2000, 50000), result)), describe(kConflict));
  // A creation reports outcome 0 as well, so a caller has to tell a conflict by the status.
  EXPECT_EQ(result.outcome, 0u);
  EXPECT_EQ(result.cache.id, created.cache.id);
  EXPECT_EQ(result.value, 1u);
  EXPECT_EQ(result.start_time, 1000u);
  EXPECT_EQ(result.ttl, 30000u);

  // A refresh takes the ttl as given, below the minimum too.
  ASSERT_EQ(describe(query(request(session, 1, 5000, 10), result)), describe(status_ok));
  EXPECT_EQ(result.cache.id, created.cache.id);
  EXPECT_EQ(result.start_time, 5000u);
  EXPECT_EQ(result.ttl, 10u);
  // The refreshed entry ends at 5000 + 10 = 5010: the lookup at 5009 still finds it, and the one
  // at 5010 is too late.
  ASSERT_EQ(describe(query(request(session, 0, 5009, 0), result)), describe(status_ok));
  EXPECT_EQ(describe(query(request(session, 0, 5010, 0), result)), describe(kExpired));
}

TEST_F(CacheEntriesTest, AnEntryExpiresAtStartPlusTtlAndKeepsAnsweringExpired) {
  lorq_cache_result created{}, result{};
  // A ttl equal to the minimum is stored as given, so the end is 1000 + 30000 = 31000.
  ASSERT_EQ(describe(query(request(operation, 9, 1000, 30000), created)), describe(status_ok));
  ASSERT_EQ(describe(query(request(operation, 9, 30999, 0), result)), describe(status_ok));
  // A ttl of 0 would leave a live entry alone and 40000 would refresh it; once the entry has
  // expired, both get the same answer and neither revives it.
  for (std::uint32_t ttl : {0u, 40000u}) {
    // The result is cleared first, so the values read below come from this call and not from the
    // lookup at 30999.
    std::memset(&result, 0, sizeof result);
    EXPECT_EQ(describe(query(request(operation, 9, 31000, ttl), result)), describe(kExpired));
    EXPECT_EQ(result.outcome, 2u);
    EXPECT_EQ(result.cache.id, created.cache.id);
    EXPECT_EQ(result.start_time, 1000u);  // not refreshed
    EXPECT_EQ(result.ttl, 30000u);
  }
  // Not replaced either: no second entry appeared.
  EXPECT_EQ(store.lock()->find_all<CacheEntry>([](const CacheEntry&) { return true; }).size(), 1u);
}

// Added with wrap-around, (max - 5) + 40000 would give 39994, and the entry would count as expired
// straight away. Held at max instead, the end leaves the entry alive at max - 1 and expired at
// max.
TEST_F(CacheEntriesTest, TheEndOfLifeSaturatesInsteadOfWrapping) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  lorq_cache_result result{};
  ASSERT_EQ(describe(query(request(connection, 0, max - 5, 40000), result)), describe(status_ok));
  EXPECT_EQ(describe(query(request(connection, 0, max - 1, 0), result)), describe(status_ok));
  EXPECT_EQ(describe(query(request(connection, 0, max, 0), result)), describe(kExpired));
}

TEST_F(CacheEntriesTest, EntriesAreKeptApartByOwnerHandleAndItem) {
  lorq_cache_result first{}, result{};
  // The base entry. Each request after it differs from this one in a single respect: one key part,
  // the object kind or the reserved word of the owner's handle.
  ASSERT_EQ(describe(query(request(session, 0, 0, 0), first)), describe(status_ok));
  lorq_cache_request other_item = request(session, 0, 0, 0);
  other_item.item.key_part2 = 0x2223;
  lorq_cache_request other_kind = request(session, 0, 0, 0, 3);
  lorq_cache_request other_reserved = request(session, 0, 0, 0);
  other_reserved.owner.reserved = 1;  // a lookup ignores it, the match does not
  for (const auto& r : {other_item, other_kind, other_reserved}) {
    ASSERT_EQ(describe(query(r, result)), describe(status_ok));
    // A different id means that a new entry was created, since a match would have returned the
    // first one.
    EXPECT_NE(result.cache.id, first.cache.id);
  }
}

TEST_F(CacheEntriesTest, AReleasedEntryIsNeverMatchedAgain) {
  lorq_cache_result created{}, released{}, again{};
  ASSERT_EQ(describe(query(request(session, 4, 100, 0), created)), describe(status_ok));
  lorq_handle passed = created.cache;
  passed.reserved = 77;  // reported as passed
  // The second round repeats the release with the same handle and expects the same answer, so a
  // released entry stays in the store and releasing it twice is no error.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(describe(release(passed, released)), describe(status_ok));
    EXPECT_EQ(released.outcome, 3u);
    EXPECT_EQ(released.cache.reserved, 77u);
    EXPECT_EQ(released.entry_id, created.cache.id);
    EXPECT_EQ(released.value, 4u);
    EXPECT_EQ(released.owner_ref, 106u);
    EXPECT_EQ(released.start_time, 100u);
  }
  // This is the request that made the first entry, at the same time and with the same value, yet
  // it gets a fresh entry with a higher id.
  ASSERT_EQ(describe(query(request(session, 4, 100, 0), again)), describe(status_ok));
  EXPECT_GT(again.cache.id, created.cache.id);

  // The first handle has the wrong generation, the second the wrong kind. Both are refused with
  // the status for kind 7, the kind that the call expects, and not with that of the kind passed.
  EXPECT_EQ(describe(release(raw_handle(7, created.cache.id, 2), released)), describe(invalid_handle_status(7)));
  EXPECT_EQ(describe(release(raw_handle(5, created.cache.id, 1), released)), describe(invalid_handle_status(7)));
}

TEST_F(CacheEntriesTest, AnOwnerThatIsNotThereWritesNothingAndStoresNothing) {
  // The four bad owners are a wrong generation, an operation's id under the session kind, an id of
  // 0 and a generation of 0.
  const lorq_handle stale_session = raw_handle(2, session.id, session.generation + 1);
  const lorq_handle operation_as_session = raw_handle(2, operation.id, operation.generation);
  for (const auto& owner : {stale_session, operation_as_session, raw_handle(1, 0, 9), raw_handle(3, operation.id, 0)}) {
    lorq_cache_result result;
    // Outcome 0 is a real answer, so a zeroed result could not show that nothing was written.
    // Filled with 0xAB bytes, an untouched 32-bit outcome reads 0xABABABAB.
    std::memset(&result, 0xAB, sizeof result);
    // Here the status carries the kind of the owner passed, unlike a release, which reports the
    // cache kind.
    EXPECT_EQ(describe(query(request(owner, 0, 0, 0), result)), describe(invalid_handle_status(owner.kind)));
    EXPECT_EQ(result.outcome, 0xABABABABu);
  }
  EXPECT_TRUE(store.lock()->find_all<CacheEntry>([](const CacheEntry&) { return true; }).empty());
}

// The middle item has object kind 10, which is refused, between two items that are acceptable by
// themselves.
TEST_F(CacheEntriesTest, PrefetchStopsAtTheFirstFailureWithTheEarlierEntriesCreated) {
  lorq_cache_item items[3]{};
  items[0].cache_object_kind = 1;
  items[1].cache_object_kind = 10;
  items[2].cache_object_kind = 2;
  lorq_cache_result results[3];
  std::memset(results, 0xAB, sizeof results);
  {
    // The block gives the lock back before the store is locked again for the count at the end.
    auto locked = store.lock();
    EXPECT_EQ(describe(cache_prefetch(*locked, session, items, 3, 50, 0, results)), describe(make_status(4, 2, 0, 0)));
  }
  EXPECT_EQ(results[0].outcome, 0u);
  EXPECT_EQ(results[0].ttl, 30000u);
  // Neither the failing item nor the one after it has its result written, so a caller can rely on
  // the results before the failure and no others.
  EXPECT_EQ(results[1].outcome, 0xABABABABu);
  EXPECT_EQ(results[2].outcome, 0xABABABABu);
  // The entry of the first item is kept: a failure does not undo what the same call created before
  // it.
  EXPECT_EQ(store.lock()->find_all<CacheEntry>([](const CacheEntry&) { return true; }).size(), 1u);
}

TEST_F(CacheEntriesTest, ClosingASessionRemovesTheEntriesOfItAndItsOperations) {
  lorq_cache_result of_session{}, of_operation{}, of_connection{};
  ASSERT_EQ(describe(query(request(session, 0, 0, 0), of_session)), describe(status_ok));
  ASSERT_EQ(describe(query(request(operation, 0, 0, 0), of_operation)), describe(status_ok));
  ASSERT_EQ(describe(query(request(connection, 0, 0, 0), of_connection)), describe(status_ok));
  ASSERT_EQ(describe(store.lock()->close_cascade(session)), describe(status_ok));
  // The operation's entry goes although its owner handle is the operation and not the session
  // being closed. The connection's entry stays, because its owner is still open.
  EXPECT_FALSE(exists(of_session.cache));
  EXPECT_FALSE(exists(of_operation.cache));
  EXPECT_TRUE(exists(of_connection.cache));
}

}  // namespace
}  // namespace lorq::ffi::test
