/*
 * Keeps the server's session records and reserved ids under one mutex, along with the set of
 * detached sessions that may expire. Compound work goes through a Locked, which holds the mutex
 * for its lifetime and marks the table poisoned if an exception unwinds it; lock() refuses from
 * then on. A floor below which every id is taken shortens the search for a free one: adding ids
 * raises it and freeing them lowers it, so changes to the records or reservations must keep it in
 * step. Connections release or remove only records that carry their own number.
 */
#include "lorq-runtime/server/registry.h"

#include <atomic>
#include <chrono>
#include <exception>

namespace lorq {

// The count of exceptions in flight is kept so that the destructor reacts only to a new one: a
// Locked created during unwinding starts at 1, and leaving normally, still at 1, does not poison
// the table.
ServerSessionRegistry::Locked::Locked(ServerSessionRegistry& registry)
    : registry_(&registry), lock_(registry.mutex_), unwinding_at_entry_(std::uncaught_exceptions()) {}

// The source's lock owns nothing afterwards, so its destructor neither unlocks nor poisons.
ServerSessionRegistry::Locked::Locked(Locked&& other) noexcept
    : registry_(other.registry_), lock_(std::move(other.lock_)), unwinding_at_entry_(other.unwinding_at_entry_) {}

ServerSessionRegistry::Locked::~Locked() {
  // A holder that leaves by an exception may have left the table half changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_) registry_->poisoned_ = true;
}

// Looks at detached records only, so an attached session does not expire here. The comparison is
// strict: a record with expiry 1000 stays at 1000 and goes at 1001.
void ServerSessionRegistry::Locked::sweep(std::uint64_t now) {
  auto& records = registry_->records_;
  auto& detached = registry_->detached_;
  for (auto next = detached.begin(); next != detached.end();) {
    const std::uint32_t id = *next++;  // erase_record drops `id` from the set, never `next`
    auto it = records.find(id);
    if (it != records.end() && it->second.expiry < now) registry_->erase_record(it);
  }
}

void ServerSessionRegistry::Locked::reserve(std::uint32_t session_id) {
  registry_->reserved_.insert(session_id);
  registry_->raise_free_floor();
}

void ServerSessionRegistry::Locked::unreserve(std::uint32_t session_id) {
  // Must come before note_freed(), which ignores an id that is still reserved.
  registry_->reserved_.erase(session_id);
  registry_->note_freed(session_id);
}

bool ServerSessionRegistry::Locked::taken(std::uint32_t session_id) const {
  return registry_->records_.contains(session_id) || registry_->reserved_.contains(session_id);
}

// Example: with floor 3, `avoided` {3}, reserved {4} and a record for 5, the candidate moves over
// 3, 4 and 5 and the answer is 6. The id is not reserved by this call, so it stays free only while
// the caller keeps the lock.
std::optional<std::uint32_t> ServerSessionRegistry::Locked::first_free_id(const std::set<std::uint32_t>& avoided) const {
  // Walk the taken ids of the three sets in ascending order; the first gap is the answer.
  // Every id below the floor is taken.
  std::uint64_t candidate = registry_->free_floor_;
  // The floor is 64 bits wide and reaches 4294967296 when no id is left; the cast below would turn
  // that into 0.
  if (candidate > UINT32_MAX) return std::nullopt;
  const auto from = static_cast<std::uint32_t>(candidate);
  auto record = registry_->records_.lower_bound(from);
  auto reserved = registry_->reserved_.lower_bound(from);
  auto used = avoided.lower_bound(from);
  for (;;) {
    while (record != registry_->records_.end() && record->first < candidate) ++record;
    while (reserved != registry_->reserved_.end() && *reserved < candidate) ++reserved;
    while (used != avoided.end() && *used < candidate) ++used;
    // Each iterator now stands at its first id not below the candidate, so one comparison per set
    // decides.
    const bool hit = (record != registry_->records_.end() && record->first == candidate) ||
                     (reserved != registry_->reserved_.end() && *reserved == candidate) ||
                     (used != avoided.end() && *used == candidate);
    if (!hit) break;
    ++candidate;
  }
  if (candidate > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(candidate);
}

// Turns a reservation into a record, or replaces the record already under that id. The id stays
// taken throughout, so the floor is only raised, and the detached set is made to agree with the
// record's attached flag.
void ServerSessionRegistry::Locked::insert(ServerSessionRecord record) {
  // Copied because the record is moved from below.
  const std::uint32_t id = record.session_id;
  registry_->reserved_.erase(id);
  if (record.attached)
    registry_->detached_.erase(id);
  else
    registry_->detached_.insert(id);
  registry_->records_.insert_or_assign(id, std::move(record));
  registry_->raise_free_floor();
}

// A resumable record stays in the table, its id still taken, until it is replaced, removed or
// swept. Any other is erased, after which `it` is no longer valid.
void ServerSessionRegistry::detach(Map::iterator it) {
  it->second.attached = false;
  if (it->second.resumable)
    detached_.insert(it->first);
  else
    erase_record(it);
}

// The id is copied first because erasing invalidates the iterator, and note_freed() comes last
// because it tests whether the id is really gone.
void ServerSessionRegistry::erase_record(Map::iterator it) {
  const std::uint32_t id = it->first;
  records_.erase(it);
  detached_.erase(id);
  note_freed(id);
}

// Lowers the floor only to an id that nothing holds any more. With floor 9, freeing 4 makes it 4,
// while freeing 12 changes nothing because the upward search still finds it. Id 0 is never
// offered.
void ServerSessionRegistry::note_freed(std::uint32_t session_id) {
  if (session_id != 0 && session_id < free_floor_ && !records_.contains(session_id) &&
      !reserved_.contains(session_id))
    free_floor_ = session_id;
}

// With records 1, 2 and 4, a floor of 1 rises to 3. The range test precedes the casts, so the loop
// ends at 4294967296 instead of wrapping to 0.
void ServerSessionRegistry::raise_free_floor() {
  while (free_floor_ <= UINT32_MAX && (records_.contains(static_cast<std::uint32_t>(free_floor_)) ||
                                       reserved_.contains(static_cast<std::uint32_t>(free_floor_))))
    ++free_floor_;
}

RuntimeResult<ServerSessionRegistry::Locked> ServerSessionRegistry::lock() {
  Locked locked(*this);
  // Read after the mutex is taken, since the flag is written under it; on the error path the local
  // Locked releases the mutex.
  if (poisoned_) return unexpected(RuntimeError::internal(registry_lock_poisoned_text));
  return locked;
}

// Erases even a resumable record, which release_record() would keep. A missing record or one with
// another owner is left alone and counts as success.
RuntimeStatus ServerSessionRegistry::remove_record(std::uint32_t session_id, std::uint64_t owner) {
  auto locked = lock();
  if (!locked) return unexpected(std::move(locked).error());
  auto it = records_.find(session_id);
  if (it != records_.end() && it->second.owner == owner) erase_record(it);
  return {};
}

RuntimeStatus ServerSessionRegistry::release_record(std::uint32_t session_id, std::uint64_t owner) {
  auto locked = lock();
  if (!locked) return unexpected(std::move(locked).error());
  auto it = records_.find(session_id);
  if (it == records_.end() || it->second.owner != owner) return {};
  detach(it);
  return {};
}

// Takes the lock once for the whole set. Ids whose records are gone or have another owner are
// passed over, and a poisoned table ends the call silently.
void ServerSessionRegistry::release_connection_sessions(std::uint64_t owner,
                                                        const std::set<std::uint32_t>& session_ids) {
  auto locked = lock();
  if (!locked) return;
  for (std::uint32_t id : session_ids) {
    auto it = records_.find(id);
    if (it == records_.end() || it->second.owner != owner) continue;
    detach(it);
  }
}

RuntimeStatus ServerSessionRegistry::raise_high_water(std::uint32_t session_id, std::uint64_t operation_id) {
  auto locked = lock();
  if (!locked) return unexpected(std::move(locked).error());
  auto it = records_.find(session_id);
  // The mark only grows: at 9, operation 7 leaves it at 9.
  if (it != records_.end() && it->second.high_water < operation_id) it->second.high_water = operation_id;
  return {};
}

// Takes the mutex directly, so a reservation can be withdrawn from a poisoned table too.
void ServerSessionRegistry::withdraw_reservation(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  reserved_.erase(session_id);
  note_freed(session_id);
}

std::optional<ServerSessionRecord> ServerSessionRegistry::find(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(session_id);
  if (it == records_.end()) return std::nullopt;
  // A copy, which stays usable after the mutex is released but does not follow later changes.
  return it->second;
}

std::size_t ServerSessionRegistry::size() {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::uint64_t next_connection_number() {
  // Starts at 1, so no connection draws the 0 that an unset HandshakeContext holds. Relaxed order
  // is enough because only uniqueness matters.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Differences are gathered over the full length, so the position of the first unequal byte does
// not shorten the loop; 5 against 4 leaves a 1 that no later byte clears. Unequal lengths return
// at once.
bool constant_time_equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

}  // namespace lorq
