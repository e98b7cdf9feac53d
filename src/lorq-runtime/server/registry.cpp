#include "lorq-runtime/server/registry.h"

#include <atomic>
#include <chrono>
#include <exception>

namespace lorq {

ServerSessionRegistry::Locked::Locked(ServerSessionRegistry& registry)
    : registry_(&registry), lock_(registry.mutex_), unwinding_at_entry_(std::uncaught_exceptions()) {}

ServerSessionRegistry::Locked::Locked(Locked&& other) noexcept
    : registry_(other.registry_), lock_(std::move(other.lock_)), unwinding_at_entry_(other.unwinding_at_entry_) {}

ServerSessionRegistry::Locked::~Locked() {
  // A holder that leaves by an exception may have left the table half changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_) registry_->poisoned_ = true;
}

void ServerSessionRegistry::Locked::sweep(std::uint64_t now) {
  auto& records = registry_->records_;
  for (auto it = records.begin(); it != records.end();) {
    if (!it->second.attached && it->second.expiry < now)
      it = records.erase(it);
    else
      ++it;
  }
}

bool ServerSessionRegistry::Locked::taken(std::uint32_t session_id) const {
  return registry_->records_.contains(session_id) || registry_->reserved_.contains(session_id);
}

std::optional<std::uint32_t> ServerSessionRegistry::Locked::first_free_id(const std::set<std::uint32_t>& avoided) const {
  // Walk the taken ids of the three sets in ascending order; the first gap is the answer.
  auto record = registry_->records_.begin();
  auto reserved = registry_->reserved_.begin();
  auto used = avoided.begin();
  std::uint64_t candidate = 1;
  for (;;) {
    while (record != registry_->records_.end() && record->first < candidate) ++record;
    while (reserved != registry_->reserved_.end() && *reserved < candidate) ++reserved;
    while (used != avoided.end() && *used < candidate) ++used;
    const bool hit = (record != registry_->records_.end() && record->first == candidate) ||
                     (reserved != registry_->reserved_.end() && *reserved == candidate) ||
                     (used != avoided.end() && *used == candidate);
    if (!hit) break;
    ++candidate;
  }
  if (candidate > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(candidate);
}

void ServerSessionRegistry::Locked::insert(ServerSessionRecord record) {
  const std::uint32_t id = record.session_id;
  registry_->reserved_.erase(id);
  registry_->records_.insert_or_assign(id, std::move(record));
}

RuntimeResult<ServerSessionRegistry::Locked> ServerSessionRegistry::lock() {
  Locked locked(*this);
  if (poisoned_) return unexpected(RuntimeError::internal(registry_lock_poisoned_text));
  return locked;
}

RuntimeStatus ServerSessionRegistry::remove_record(std::uint32_t session_id, std::uint64_t owner) {
  auto locked = lock();
  if (!locked) return unexpected(std::move(locked).error());
  auto it = records_.find(session_id);
  if (it != records_.end() && it->second.owner == owner) records_.erase(it);
  return {};
}

RuntimeStatus ServerSessionRegistry::release_record(std::uint32_t session_id, std::uint64_t owner) {
  auto locked = lock();
  if (!locked) return unexpected(std::move(locked).error());
  auto it = records_.find(session_id);
  if (it == records_.end() || it->second.owner != owner) return {};
  it->second.attached = false;
  if (!it->second.resumable) records_.erase(it);
  return {};
}

void ServerSessionRegistry::release_connection_sessions(std::uint64_t owner,
                                                        const std::set<std::uint32_t>& session_ids) {
  auto locked = lock();
  if (!locked) return;
  for (std::uint32_t id : session_ids) {
    auto it = records_.find(id);
    if (it == records_.end() || it->second.owner != owner) continue;
    it->second.attached = false;
    if (!it->second.resumable) records_.erase(it);
  }
}

RuntimeStatus ServerSessionRegistry::raise_high_water(std::uint32_t session_id, std::uint64_t operation_id) {
  auto locked = lock();
  if (!locked) return unexpected(std::move(locked).error());
  auto it = records_.find(session_id);
  if (it != records_.end() && it->second.high_water < operation_id) it->second.high_water = operation_id;
  return {};
}

void ServerSessionRegistry::withdraw_reservation(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  reserved_.erase(session_id);
}

std::optional<ServerSessionRecord> ServerSessionRegistry::find(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(session_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::size_t ServerSessionRegistry::size() {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::uint64_t next_connection_number() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

bool constant_time_equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

}  // namespace lorq
