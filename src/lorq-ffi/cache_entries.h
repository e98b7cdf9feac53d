// Cache entries: a record that a cache item is held for an owner (a connection, a session or an
// operation) for a time to live, measured against the caller's clock. The library never reads a
// clock for them and never sends anything for them.
#pragma once

#include <cstdint>

#include "lorq-ffi/handle_store.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// Entries created with a shorter time to live get this one; a refresh takes the caller's as is.
inline constexpr std::uint32_t cache_minimum_ttl = 30000;

// Whether an entry is live at `now`: before start_time + ttl, the sum saturating at 2^64 - 1.
bool cache_entry_live(const CacheEntry& entry, std::uint64_t now);

// ---- everything below runs with the store's lock held

// Finds the live unreleased entry of the request's owner and item, or creates one, and writes
// it into `result` with outcome 0. A found entry with a different non-zero value is reported
// with (4,2,0x30003,0), an expired one with outcome 2 and (4,2,0x30002,0); a non-zero ttl
// refreshes a found live entry. An owner of kind 0 writes outcome 1 and gives (4,2,0x30001,0),
// one above 3 outcome 1 and invalid_handle_status(kind); any other unusable owner leaves `result`
// unwritten.
lorq_status cache_lookup_or_insert(HandleStore& store, const lorq_cache_request& request, lorq_cache_result* result);

// cache_lookup_or_insert for each item in order with value 0; the first failure ends the call,
// leaving the earlier results written and the later ones untouched.
lorq_status cache_prefetch(HandleStore& store, const lorq_handle& owner, const lorq_cache_item* items,
                           std::uint64_t count, std::uint64_t now, std::uint32_t ttl, lorq_cache_result* results);

// Marks the entry released (again, if it was) and reports it with outcome 3. The entry stays
// until its owner is closed, but no query matches it any more.
lorq_status cache_release(HandleStore& store, const lorq_handle& cache, lorq_cache_result* out);

}  // namespace lorq::ffi
