/*
 * Keeps cache entries in the handle store, each tied to an owner handle and an item, and reports
 * them as C results. cache_lookup_or_insert is the centre: it checks the request, resolves the
 * owner, searches the unreleased entries, then reports, refreshes or creates one. cache_prefetch
 * repeats that for an array, and cache_release sets the flag that hides an entry from later
 * searches. Time comes from the request's now, so expiry shows when a query meets the entry. The
 * caller holds the store's lock throughout.
 */
#include "lorq-ffi/cache_entries.h"
#include "lorq-ffi/check_numbers.h"

#include <limits>

namespace lorq::ffi {

namespace {

constexpr lorq_status cache_outcome_status(std::uint32_t aux) {
  return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_CACHE, aux, 0);
}
constexpr lorq_status owner_kind_zero = cache_outcome_status(0x30001);
constexpr lorq_status entry_expired = cache_outcome_status(0x30002);
constexpr lorq_status value_conflict = cache_outcome_status(0x30003);

// Stored when a request with value 0 creates an entry, because 0 in a request means that no
// particular value is asked for.
constexpr std::uint64_t default_cache_value = 1;

CacheItem to_cache_item(const lorq_cache_item& item) {
  return CacheItem{item.key_part1, item.key_part2, item.key_word, item.cache_object_kind};
}

lorq_cache_item to_c_cache_item(const CacheItem& item) {
  lorq_cache_item out{};
  out.key_word = item.key_word;
  out.cache_object_kind = item.cache_object_kind;
  out.key_part1 = item.key_part1;
  out.key_part2 = item.key_part2;
  return out;
}

// The result as an entry fills it, under the cache handle given.
lorq_cache_result result_from_entry(const CacheEntry& entry, std::uint32_t outcome, const lorq_handle& cache) {
  lorq_cache_result result{};
  result.outcome = outcome;
  result.cache = cache;
  result.item = to_c_cache_item(entry.item);
  result.value = entry.value;
  result.entry_id = entry.id;
  result.owner_class = entry.owner_class;
  result.ttl = entry.ttl;
  result.owner_ref = entry.owner_ref;
  result.start_time = entry.start_time;
  return result;
}

// An owner the cache cannot use: a zero cache handle, the request's item, zeros after it.
lorq_cache_result unusable_owner_result(const lorq_cache_request& request) {
  lorq_cache_result result{};
  result.outcome = LORQ_CACHE_OUTCOME_UNUSABLE_OWNER;
  result.item = request.item;
  return result;
}

struct Owner {
  std::uint8_t owner_class;
  std::uint64_t owner_ref;
};

// The owner's class and identity: a Connection's id, a Session's wire session id, an
// Operation's operation id; invalid_handle_status(kind) when the handle names no such entry.
StatusResult<Owner> resolve_owner(HandleStore& store, const lorq_handle& owner) {
  switch (owner.kind) {
    case connection_kind: {
      auto entry = store.lookup<ConnectionEntry>(owner);
      if (!entry) return unexpected(entry.error());
      return Owner{LORQ_CACHE_OWNER_CONNECTION, owner.id};
    }
    case session_kind: {
      auto entry = store.lookup<SessionEntry>(owner);
      if (!entry) return unexpected(entry.error());
      return Owner{LORQ_CACHE_OWNER_SESSION, (*entry)->session_id};
    }
    case operation_kind: {
      auto entry = store.lookup<OperationEntry>(owner);
      if (!entry) return unexpected(entry.error());
      return Owner{LORQ_CACHE_OWNER_OPERATION, (*entry)->operation_id};
    }
    default:
      return unexpected(invalid_handle_status(owner.kind));
  }
}

}  // namespace

bool cache_entry_live(const CacheEntry& entry, std::uint64_t now) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The comparison avoids an addition that would wrap. With start_time 2^64 - 10 and ttl 30000 the
  // end becomes 2^64 - 1; a wrapped sum would be 29990 and the entry would look expired at once.
  const std::uint64_t end = entry.start_time > max - entry.ttl ? max : entry.start_time + entry.ttl;
  return now < end;
}

lorq_status cache_lookup_or_insert(HandleStore& store, const lorq_cache_request& request, lorq_cache_result* result) {
  if (result == nullptr) return argument_status(check_cache_result_null);
  const std::uint32_t object_kind = request.item.cache_object_kind;
  if (object_kind < 1 || object_kind > 9)
    return status_from_core_error(ProtocolError::unknown_enum_value("cache_object_kind", object_kind));
  if (request.owner.kind == 0) {
    *result = unusable_owner_result(request);
    return owner_kind_zero;
  }
  if (request.owner.kind > operation_kind) {
    *result = unusable_owner_result(request);
    return invalid_handle_status(request.owner.kind);
  }
  // The owner is resolved before the search, so a handle that no longer names an entry fails here
  // even if a cache entry was made for it earlier.
  auto owner = resolve_owner(store, request.owner);
  if (!owner) return owner.error();

  const CacheItem item = to_cache_item(request.item);
  // Expired entries match too: one keeps its owner and item occupied, and queries report it as
  // expired, until cache_release marks it.
  const auto match = store.find_first<CacheEntry>([&](const CacheEntry& entry) {
    return !entry.released && same_handle(entry.owner, request.owner) && entry.item == item;
  });
  if (match) {
    // The handle comes from the search just above, under the same lock, so the lookup is used
    // without a check.
    CacheEntry& entry = **store.lookup<CacheEntry>(*match);
    if (!cache_entry_live(entry, request.now)) {
      *result = result_from_entry(entry, LORQ_CACHE_OUTCOME_EXPIRED, *match);
      return entry_expired;
    }
    // The conflict returns before the refresh, so a request with the wrong value cannot extend the
    // entry. A request value of 0 goes with any stored value.
    if (request.value != 0 && request.value != entry.value) {
      *result = result_from_entry(entry, LORQ_CACHE_OUTCOME_FOUND, *match);
      return value_conflict;
    }
    // The minimum does not apply here. An entry made at 1000 with ttl 5000 gets 30000 and ends at
    // 31000, but a refresh at 10000 with ttl 5000 ends it at 15000.
    if (request.ttl != 0) {
      entry.start_time = request.now;
      entry.ttl = request.ttl;
    }
    *result = result_from_entry(entry, LORQ_CACHE_OUTCOME_FOUND, *match);
    return status_ok;
  }

  CacheEntry entry;
  entry.owner = request.owner;
  entry.value = request.value != 0 ? request.value : default_cache_value;
  entry.id = store.next_handle_id(HandleKind::Cache);
  entry.owner_ref = owner->owner_ref;
  entry.start_time = request.now;
  entry.item = item;
  entry.ttl = request.ttl < cache_minimum_ttl ? cache_minimum_ttl : request.ttl;
  entry.owner_class = owner->owner_class;
  // Built before the entry is moved into the store, and given to the caller only once the
  // insertion has succeeded.
  const lorq_cache_result created =
      result_from_entry(entry, LORQ_CACHE_OUTCOME_FOUND, make_handle(HandleKind::Cache, entry.id, 1));
  const lorq_status inserted = store.insert_handle(created.cache, std::move(entry));
  if (!is_ok(inserted)) return inserted;
  *result = created;
  return status_ok;
}

lorq_status cache_prefetch(HandleStore& store, const lorq_handle& owner, const lorq_cache_item* items,
                           std::uint64_t count, std::uint64_t now, std::uint32_t ttl, lorq_cache_result* results) {
  if (count == 0) return status_ok;
  if (items == nullptr || results == nullptr) return argument_status(check_prefetch_arrays);
  for (std::uint64_t i = 0; i < count; ++i) {
    lorq_cache_request request{};
    request.owner = owner;
    request.item = items[i];
    request.value = 0;
    request.now = now;
    request.ttl = ttl;
    // Entries made for earlier items stay when a later one fails. An item repeated in the array
    // finds the entry of its first occurrence.
    const lorq_status status = cache_lookup_or_insert(store, request, &results[i]);
    if (!is_ok(status)) return status;
  }
  return status_ok;
}

lorq_status cache_release(HandleStore& store, const lorq_handle& cache, lorq_cache_result* out) {
  if (out == nullptr) return argument_status(check_release_out_null);
  // Expiry is not checked, so an expired entry can be released, which lets the next query create a
  // new one.
  auto entry = store.lookup<CacheEntry>(cache);
  if (!entry) return entry.error();
  (*entry)->released = true;
  *out = result_from_entry(**entry, LORQ_CACHE_OUTCOME_RELEASED, cache);
  return status_ok;
}

}  // namespace lorq::ffi
