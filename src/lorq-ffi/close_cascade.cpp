// The close cascades: removing a session, a connection or everything together with the entries
// that hang off them, in a fixed order, so that no handle outlives what it depends on. They run
// under the store lock and send nothing; what they remove is destroyed once the lock is released.
#include <algorithm>

#include "lorq-ffi/handle_store.h"

namespace lorq::ffi {

namespace {

constexpr std::uint32_t kConnection = kind_value(HandleKind::Connection);
constexpr std::uint32_t kSession = kind_value(HandleKind::Session);
constexpr std::uint32_t kOperation = kind_value(HandleKind::Operation);
constexpr std::uint32_t kCache = kind_value(HandleKind::Cache);
constexpr std::uint32_t kPendingAccept = kind_value(HandleKind::PendingAccept);

using Entries = std::map<HandleStore::Key, StoredEntry>;

bool contains(const std::vector<lorq_handle>& handles, const lorq_handle& handle) {
  return std::any_of(handles.begin(), handles.end(), [&](const lorq_handle& item) { return same_handle(item, handle); });
}

// The handles, built from key and generation, of the entries of one kind whose alternative
// satisfies `matches`, in key order.
template <class E, class Matches>
std::vector<lorq_handle> collect(const Entries& entries, std::uint32_t kind, Matches matches) {
  std::vector<lorq_handle> handles;
  for (auto it = entries.lower_bound({kind, 0}); it != entries.end() && it->first.first == kind; ++it) {
    const E* entry = std::get_if<E>(&it->second.entry);
    if (entry != nullptr && matches(*entry))
      handles.push_back(make_handle(static_cast<HandleKind>(kind), it->first.second, it->second.generation));
  }
  return handles;
}

std::vector<lorq_handle> operations_of(const Entries& entries, const std::vector<lorq_handle>& sessions) {
  return collect<OperationEntry>(entries, kOperation,
                                 [&](const OperationEntry& operation) { return contains(sessions, operation.session); });
}

}  // namespace

void HandleStore::release_pending_accept(const PendingAcceptEntry& pending) {
  discarded_.push_back(pending.accept.release());
}

lorq_status HandleStore::close_cascade(const lorq_handle& session) {
  if (!lookup_handle_entry(session, HandleKind::Session)) return invalid_handle_status(kSession);
  const std::vector<lorq_handle> operations = operations_of(entries_, {session});
  for (const auto& operation : operations) discard(entries_.find(Key{kOperation, operation.id}));
  std::erase_if(pending_pairs_, [&](const PendingPair& pair) { return same_handle(pair.session, session); });
  std::erase_if(pending_operations_, [&](const lorq_handle& item) { return contains(operations, item); });

  std::vector<lorq_handle> owners = operations;
  owners.push_back(session);
  for (const auto& cache :
       collect<CacheEntry>(entries_, kCache, [&](const CacheEntry& entry) { return contains(owners, entry.owner); }))
    discard(entries_.find(Key{kCache, cache.id}));

  discard(entries_.find(Key{kSession, session.id}));
  return kStatusOk;
}

lorq_status HandleStore::connection_teardown(const lorq_handle& connection) {
  if (!lookup_handle_entry(connection, HandleKind::Connection)) return invalid_handle_status(kConnection);
  const std::vector<lorq_handle> accepts = collect<PendingAcceptEntry>(
      entries_, kPendingAccept, [&](const PendingAcceptEntry& pending) { return same_handle(pending.server, connection); });
  const std::vector<lorq_handle> sessions = collect<SessionEntry>(
      entries_, kSession, [&](const SessionEntry& entry) { return same_handle(entry.connection, connection); });
  const std::vector<lorq_handle> operations = operations_of(entries_, sessions);

  for (const auto& operation : operations) discard(entries_.find(Key{kOperation, operation.id}));
  for (const auto& accept : accepts) {
    auto position = entries_.find(Key{kPendingAccept, accept.id});
    release_pending_accept(std::get<PendingAcceptEntry>(position->second.entry));
    discard(position);
  }
  for (const auto& session : sessions) discard(entries_.find(Key{kSession, session.id}));

  std::erase_if(pending_pairs_, [&](const PendingPair& pair) { return contains(sessions, pair.session); });
  std::erase_if(pending_operations_, [&](const lorq_handle& item) { return contains(operations, item); });

  std::vector<lorq_handle> owners = operations;
  owners.insert(owners.end(), sessions.begin(), sessions.end());
  owners.push_back(connection);
  for (const auto& cache :
       collect<CacheEntry>(entries_, kCache, [&](const CacheEntry& entry) { return contains(owners, entry.owner); }))
    discard(entries_.find(Key{kCache, cache.id}));

  discard(entries_.find(Key{kConnection, connection.id}));
  return kStatusOk;
}

void HandleStore::clear_handle_store() {
  for (const auto& [key, stored] : entries_)
    if (const auto* pending = std::get_if<PendingAcceptEntry>(&stored.entry)) release_pending_accept(*pending);
  for (auto& [key, stored] : entries_) discard(std::move(stored));
  entries_.clear();
  pending_pairs_.clear();
  pending_operations_.clear();
}

}  // namespace lorq::ffi
