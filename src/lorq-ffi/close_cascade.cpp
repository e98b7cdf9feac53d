// The close cascades: removing a session, a connection or everything together with the entries
// that hang off them, in a fixed order, so that no handle outlives what it depends on. They run
// under the store lock and send nothing; what they remove is destroyed once the lock is released.
#include <algorithm>

#include "lorq-ffi/handle_store.h"

namespace lorq::ffi {

namespace {

// The scan is linear and compares through same_handle, so an empty list matches nothing and the
// cascades pay for the length of the list once per entry they test.
bool contains(const std::vector<lorq_handle>& handles, const lorq_handle& handle) {
  return std::any_of(handles.begin(), handles.end(), [&](const lorq_handle& item) { return same_handle(item, handle); });
}

// Gives back handles, not entries, so the result stays usable after the operations themselves have
// been discarded. With no sessions it is empty.
std::vector<lorq_handle> operations_of(const HandleStore& store, const std::vector<lorq_handle>& sessions) {
  return store.find_all<OperationEntry>([&](const OperationEntry& operation) { return contains(sessions, operation.session); });
}

// The owners may mix operation, session and connection handles, because a cache entry names its
// owner by handle alone.
std::vector<lorq_handle> cache_entries_of(const HandleStore& store, const std::vector<lorq_handle>& owners) {
  return store.find_all<CacheEntry>([&](const CacheEntry& entry) { return contains(owners, entry.owner); });
}

}  // namespace

// Moves what the entry holds out of it and into discarded_ as a type-erased shared_ptr, so it
// outlives the entry's removal. Callers must do this while the entry is still in the map.
void HandleStore::release_pending_accept(const PendingAcceptEntry& pending) {
  discarded_.emplace_back(std::in_place_type<std::shared_ptr<void>>, pending.accept.release());
}

lorq_status HandleStore::remove_pending_accept(const lorq_handle& pending_accept) {
  auto entry = lookup<PendingAcceptEntry>(pending_accept);
  if (!entry) return entry.error();
  release_pending_accept(**entry);
  discard(entries_.find(Key{pending_accept_kind, pending_accept.id}));
  return status_ok;
}

// For a session S with operations A and B and a cache entry owned by A, this drops A and B, then
// the pending items naming S, A or B, then the cache entry, and S last. A handle that fails the
// lookup changes nothing.
lorq_status HandleStore::close_cascade(const lorq_handle& session) {
  if (!lookup_handle_entry(session, HandleKind::Session)) return invalid_handle_status(session_kind);
  const std::vector<lorq_handle> operations = operations_of(*this, {session});
  for (const auto& operation : operations) discard(entries_.find(Key{operation_kind, operation.id}));
  std::erase_if(pending_pairs_, [&](const PendingPair& pair) { return same_handle(pair.session, session); });
  std::erase_if(pending_operations_, [&](const lorq_handle& item) { return contains(operations, item); });

  // The list of operation handles is still needed here, after the entries are gone, to find the
  // cache entries they owned.
  std::vector<lorq_handle> owners = operations;
  owners.push_back(session);
  for (const auto& cache : cache_entries_of(*this, owners)) discard(entries_.find(Key{cache_kind, cache.id}));

  discard(entries_.find(Key{session_kind, session.id}));
  return status_ok;
}

lorq_status HandleStore::connection_teardown(const lorq_handle& connection) {
  if (!lookup_handle_entry(connection, HandleKind::Connection)) return invalid_handle_status(connection_kind);
  // All three lists are gathered before anything is removed: the operations are found through the
  // sessions, and the sessions through the connection.
  const std::vector<lorq_handle> accepts = find_all<PendingAcceptEntry>(
      [&](const PendingAcceptEntry& pending) { return same_handle(pending.server, connection); });
  const std::vector<lorq_handle> sessions =
      find_all<SessionEntry>([&](const SessionEntry& entry) { return same_handle(entry.connection, connection); });
  const std::vector<lorq_handle> operations = operations_of(*this, sessions);

  for (const auto& operation : operations) discard(entries_.find(Key{operation_kind, operation.id}));
  for (const auto& accept : accepts) {
    // The iterator is used without a check because the handle came from find_all in this same call
    // and each accept is discarded once.
    auto position = entries_.find(Key{pending_accept_kind, accept.id});
    release_pending_accept(std::get<PendingAcceptEntry>(position->second.entry));
    discard(position);
  }
  for (const auto& session : sessions) discard(entries_.find(Key{session_kind, session.id}));

  std::erase_if(pending_pairs_, [&](const PendingPair& pair) { return contains(sessions, pair.session); });
  std::erase_if(pending_operations_, [&](const lorq_handle& item) { return contains(operations, item); });

  // Unlike in a session's cascade, the connection itself counts as an owner too.
  std::vector<lorq_handle> owners = operations;
  owners.insert(owners.end(), sessions.begin(), sessions.end());
  owners.push_back(connection);
  for (const auto& cache : cache_entries_of(*this, owners)) discard(entries_.find(Key{cache_kind, cache.id}));

  discard(entries_.find(Key{connection_kind, connection.id}));
  return status_ok;
}

void HandleStore::clear_handle_store() {
  // This pass must come first: the next one moves the stored entries away, and their accepts could
  // no longer be reached.
  for (const auto& [key, stored] : entries_)
    if (const auto* pending = std::get_if<PendingAcceptEntry>(&stored.entry)) release_pending_accept(*pending);
  for (auto& [key, stored] : entries_) discard(std::move(stored));
  entries_.clear();
  operations_by_id_ = {};
  operations_by_frame_ = {};
  pending_pairs_.clear();
  pending_operations_.clear();
}

}  // namespace lorq::ffi
