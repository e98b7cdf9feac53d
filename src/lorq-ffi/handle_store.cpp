/*
 * Maps the handles given to the host to their entries, and keeps two operation indexes and two
 * rendezvous lists in step with that map. A caller takes a Lock and works through it; whatever is
 * removed waits in discarded_ until the mutex is free. Insertions meet in emplace_entry and
 * removals by handle in discard(iterator), which is where the indexes are updated. Lookups go
 * through find_entry, so a stale generation reads as no entry. For a server operation, the send
 * side and the event side may report in either order, and the second report removes the entry.
 */
#include "lorq-ffi/handle_store.h"

#include <algorithm>

#include "lorq-core/invariant.h"
#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"

namespace lorq::ffi {

namespace {

// The handle the store builds for its own lists from a key and a generation.
lorq_handle key_handle(std::uint32_t kind, std::uint64_t id, std::uint32_t generation) {
  // make_handle sets reserved to 0, so handles built here compare equal under same_handle even
  // when the host's copy carried another reserved value.
  return make_handle(static_cast<HandleKind>(kind), id, generation);
}

// The kinds whose entries hold (or name) objects that live on the runtime: connections with their
// drivers, sessions, their operations, and background accepts.
bool holds_runtime_objects(HandleKind kind) {
  // emplace_entry refuses these kinds once a shutdown has overtaken the export. Buffers,
  // registries, caches and descriptors are still accepted then.
  return kind == HandleKind::Connection || kind == HandleKind::Session || kind == HandleKind::Operation ||
         kind == HandleKind::PendingAccept;
}

}  // namespace

bool is_stored_kind(std::uint32_t kind) {
  // Takes the raw number because a handle's kind may match no enumerator. emplace_entry relies on
  // this check before it calls id_counter, which indexes its array without a bounds check.
  return std::any_of(detail::entry_kinds.begin(), detail::entry_kinds.end(),
                     [kind](HandleKind stored) { return kind_value(stored) == kind; });
}

// Works only while entry_kinds lists the kinds in the order of the variant's alternatives: an
// OperationEntry has index 2, and entry_kinds[2] is Operation.
HandleKind kind_of(const HandleEntry& entry) { return detail::entry_kinds[entry.index()]; }

// ---- lock

HandleStore::Lock::Lock(HandleStore& store) : store_(&store), guard_(store.mutex_) {
  // An earlier holder that left by an exception may have stopped between updating an index and
  // updating entries_, so nothing here could rely on the two agreeing.
  if (guard_.poisoned()) fatal("FFI handle store lock should not be poisoned");
}

// What the operations under the lock removed leaves the store here, the store taking this
// lock's empty list in its place; guard_ then unlocks (and marks the lock poisoned when an
// exception is leaving), and only then are they destroyed.
HandleStore::Lock::~Lock() { std::swap(discarded_.items.items(), store_->discarded_); }

// A destructor here may take the lock again, with a list of its own.
HandleStore::Lock::Discarded::~Discarded() {
  // Overwriting a slot with an empty pointer destroys what it held, so the loop fixes the order as
  // front to back. A vector's own destructor promises no order for its elements.
  for (auto& removed : items.items()) removed.emplace<std::shared_ptr<void>>();
}

// ---- entries

void HandleStore::discard(StoredEntry stored) { discarded_.emplace_back(std::move(stored)); }

// The indexes are cleared first because their keys are computed from the entry, which the move
// then empties. The rendezvous lists are not touched here; remove_handle purges those. The
// iterator is invalid afterwards.
void HandleStore::discard(Entries::iterator position) {
  if (const auto* operation = std::get_if<OperationEntry>(&position->second.entry))
    unindex_operation(position->first.second, *operation);
  discard(std::move(position->second));
  entries_.erase(position);
}

// The operation's own id ends each key, so operations that share a number stay apart: ids 7 and 9
// with frame id 3 become (session, 3, 7) and (session, 3, 9). The generation is the mapped value,
// from which first_indexed rebuilds the full handle.
void HandleStore::index_operation(std::uint64_t id, std::uint32_t generation, const OperationEntry& operation) {
  operations_by_id_.insert(operation_key(operation.session, operation.operation_id, id), generation);
  operations_by_frame_.insert(operation_key(operation.session, operation.frame_id, id), generation);
}

// The keys are computed again from the entry, so a stored operation's session, operation_id and
// frame_id must not change; otherwise the old keys would stay behind in the indexes.
void HandleStore::unindex_operation(std::uint64_t id, const OperationEntry& operation) {
  operations_by_id_.erase(operation_key(operation.session, operation.operation_id, id));
  operations_by_frame_.erase(operation_key(operation.session, operation.frame_id, id));
}

std::optional<lorq_handle> HandleStore::first_indexed(const OperationIndex& index, const lorq_handle& session,
                                                      std::uint64_t number) const {
  // Stored ids are never 0, so this key sorts just before every operation of the session with that
  // number.
  const OperationKey from = operation_key(session, number, 0);
  auto first = index.lower_bound(from);
  if (first == index.end()) return std::nullopt;
  const OperationKey& key = first->first;
  // lower_bound may land on a later number or another session. Searching for 3 when only (session,
  // 5, 7) exists finds that key; rebuilt as (session, 3, 7) it differs, so there is no match.
  if (operation_key(session, number, key.id) != key) return std::nullopt;
  return make_handle(HandleKind::Operation, key.id, first->second);
}

std::optional<lorq_handle> HandleStore::operation_with_id(const lorq_handle& session,
                                                          std::uint64_t operation_id) const {
  return first_indexed(operations_by_id_, session, operation_id);
}

std::optional<lorq_handle> HandleStore::operation_with_frame(const lorq_handle& session,
                                                             std::uint32_t frame_id) const {
  return first_indexed(operations_by_frame_, session, frame_id);
}

lorq_status HandleStore::insert_handle(const lorq_handle& key, HandleEntry entry) {
  const auto inserted = emplace_entry(key, std::move(entry));
  return inserted ? status_ok : inserted.error();
}

StatusResult<HandleStore::Entries::iterator> HandleStore::emplace_entry(const lorq_handle& key, HandleEntry entry) {
  if (!is_stored_kind(key.kind) || key.id == 0 || key.generation == 0) {
    // Parked instead of being left in the by-value parameter, whose destructor could otherwise run
    // with the lock held. The generation 0 is a filler, since a parked entry is only ever
    // destroyed.
    discard(StoredEntry{std::move(entry), 0});
    return unexpected(invalid_handle_status(key.kind));
  }
  // A mismatch is an error of the library, not of the host, hence fatal instead of a status.
  // Stored anyway, the entry would be unreachable, since lookup refuses an alternative that is not
  // the kind's own.
  if (kind_value(kind_of(entry)) != key.kind) fatal("handle store entry must match its handle kind");
  const Key at{key.kind, key.id};
  // One search finds both a duplicate and the place of a new entry.
  const auto place = entries_.lower_bound(at);
  if (place != entries_.end() && place->first == at) {
    discard(StoredEntry{std::move(entry), 0});
    return unexpected(duplicate_key_status(key.kind));
  }
  // What holds objects of the runtime stays out once a shutdown has overtaken the export that
  // made it: that shutdown may have emptied the store already.
  if (holds_runtime_objects(kind_of(entry)) && overtaken_by_shutdown()) {
    // Released while entry still owns the accept; the next line moves it away.
    if (const auto* pending = std::get_if<PendingAcceptEntry>(&entry)) release_pending_accept(*pending);
    discard(StoredEntry{std::move(entry), 0});
    return unexpected(status_no_result);
  }
  // Comes after all the refusals, so an operation that was turned away never appears in the
  // indexes.
  if (const auto* operation = std::get_if<OperationEntry>(&entry)) index_operation(key.id, key.generation, *operation);
  IdCounter& ids = id_counter(key.kind);
  // Ids chosen by callers count here as well, which is what lets next_handle_id skip its search
  // above this mark.
  ids.highest = std::max(ids.highest, key.id);
  return entries_.emplace_hint(place, at, StoredEntry{std::move(entry), key.generation});
}

HandleStore::Entries::iterator HandleStore::find_entry(const lorq_handle& handle, HandleKind expected) {
  const std::uint32_t kind = kind_value(expected);
  if (handle.kind != kind || handle.id == 0 || handle.generation == 0) return entries_.end();
  auto found = entries_.find(Key{kind, handle.id});
  // The id exists but under another generation, so the handle is stale: id 7 with generation 1
  // does not reach an entry stored as id 7 with generation 2.
  if (found != entries_.end() && found->second.generation != handle.generation) return entries_.end();
  return found;
}

StatusResult<StoredEntry*> HandleStore::lookup_handle_entry(const lorq_handle& handle, HandleKind expected) {
  const auto found = find_entry(handle, expected);
  if (found == entries_.end()) return unexpected(invalid_handle_status(kind_value(expected)));
  // Points into a map node, so later insertions leave it valid, but removing the entry does not.
  // Use it only while the lock is held.
  return &found->second;
}

lorq_status HandleStore::remove_handle(const lorq_handle& handle, HandleKind expected) {
  const auto found = find_entry(handle, expected);
  if (found == entries_.end()) return invalid_handle_status(kind_value(expected));
  // Without the purge, a rendezvous list could go on naming an operation that is gone. The handle
  // is rebuilt with reserved 0, the form in which retire_operation_handle lists operations.
  if (expected == HandleKind::Operation) purge_operation(key_handle(operation_kind, handle.id, handle.generation));
  discard(found);
  return status_ok;
}

void HandleStore::purge_operation(const lorq_handle& operation) {
  std::erase_if(pending_pairs_, [&](const PendingPair& pair) { return same_handle(pair.operation, operation); });
  std::erase_if(pending_operations_, [&](const lorq_handle& listed) { return same_handle(listed, operation); });
}

// Gives out a number without reserving it in the map. With last at 4, highest at 6 and id 5
// stored, the call skips 5 and returns 6 after a search; the next returns 7 without one. Zero is
// skipped when the counter wraps, because a zero id is invalid.
std::uint64_t HandleStore::next_handle_id(HandleKind kind) {
  // Counters are indexed by the kind's number, not by its position in entry_kinds, so each number
  // must be below the array's size.
  static_assert(std::ranges::all_of(detail::entry_kinds,
                                    [](HandleKind stored) { return kind_value(stored) < id_counter_count; }));
  const std::uint32_t value = kind_value(kind);
  IdCounter& ids = id_counter(value);
  // No entry of the kind has an id above the highest ever stored: until the count wraps, a
  // fresh id needs no search.
  do {
    ++ids.last;  // wraps at 2^64
  } while (ids.last == 0 || (ids.last <= ids.highest && entries_.contains(Key{value, ids.last})));
  return ids.last;
}

StatusResult<std::pair<lorq_handle, lorq_bytes>> HandleStore::insert_buffer(ByteVector bytes) {
  const lorq_handle handle = make_handle(HandleKind::Buffer, next_handle_id(HandleKind::Buffer), 1);
  const auto inserted = emplace_entry(handle, BufferEntry{std::move(bytes)});
  if (!inserted) return unexpected(inserted.error());
  // The view is taken from the stored entry because the bytes parameter has been moved from. Map
  // nodes do not move, so later insertions leave the view intact.
  const auto& stored = std::get<BufferEntry>((*inserted)->second.entry);
  return std::pair{handle, to_c_bytes(stored.bytes)};
}

// ---- searches

bool HandleStore::find_operation_entry(const lorq_handle& session, std::uint64_t operation_id) const {
  return operation_with_id(session, operation_id).has_value();
}

bool HandleStore::find_pending_accept(const lorq_handle& server) const {
  // Walks the pending accepts one by one; only operations have an index.
  return find_first<PendingAcceptEntry>([&](const PendingAcceptEntry& pending) {
           return same_handle(pending.server, server);
         }).has_value();
}

StatusResult<bool> HandleStore::endpoint_is_server(const lorq_handle& connection) {
  auto entry = lookup<ConnectionEntry>(connection);
  if (!entry) return unexpected(entry.error());
  return (*entry)->is_server();
}

StatusResult<CacheEntry*> HandleStore::lookup_cache_entry(const lorq_handle& cache) { return lookup<CacheEntry>(cache); }

StatusResult<std::uint64_t> HandleStore::operation_id_of(const lorq_handle& operation) {
  auto entry = lookup<OperationEntry>(operation);
  if (!entry) return unexpected(entry.error());
  return (*entry)->operation_id;
}

// ---- typed lookups

namespace {

// The entry's object when it is an Object, else `refused`; `refused` also for a failed lookup.
template <class Object, class Entry>
StatusResult<std::shared_ptr<Object>> object_of(StatusResult<Entry*> entry, lorq_status refused) {
  if (!entry) return unexpected(refused);
  auto* object = std::get_if<std::shared_ptr<Object>>(&(*entry)->object);
  if (object == nullptr) return unexpected(refused);
  // Returns a new reference, so the caller can go on using the object after releasing the lock,
  // even if the entry is removed meanwhile.
  return *object;
}

}  // namespace

StatusResult<std::shared_ptr<ClientConnection>> HandleStore::client_connection(const lorq_handle& connection) {
  return object_of<ClientConnection>(lookup<ConnectionEntry>(connection), invalid_handle_status(connection_kind));
}

StatusResult<std::shared_ptr<ServerRuntime>> HandleStore::bound_server(const lorq_handle& server) {
  return object_of<ServerRuntime>(lookup<ConnectionEntry>(server), invalid_handle_status(connection_kind));
}

StatusResult<std::shared_ptr<ClientSession>> HandleStore::client_session(const lorq_handle& session) {
  return object_of<ClientSession>(lookup<SessionEntry>(session), invalid_handle_status(session_kind));
}

StatusResult<std::shared_ptr<ServerSession>> HandleStore::server_session(const lorq_handle& session) {
  return object_of<ServerSession>(lookup<SessionEntry>(session), invalid_handle_status(session_kind));
}

StatusResult<SessionEntry*> HandleStore::session_of_role(const lorq_handle& session, SessionRole role) {
  auto entry = lookup<SessionEntry>(session);
  if (!entry || (*entry)->role() != role) return unexpected(invalid_handle_status(session_kind));
  return *entry;
}

StatusResult<ConnectionEntry*> HandleStore::owning_connection(const SessionEntry& session) {
  // The session names its connection by handle, generation included, so a connection that has
  // since been removed is noticed here.
  auto connection = lookup<ConnectionEntry>(session.connection);
  if (!connection) return unexpected(invalid_handle_status(connection_kind));
  if ((*connection)->role() != session.role()) return unexpected(invalid_handle_status(session_kind));
  return *connection;
}

StatusResult<ServerOperationRefs> HandleStore::server_operation(const lorq_handle& operation) {
  auto found = lookup<OperationEntry>(operation);
  // An operation without a server event came from a client submit and has no result to send from
  // this side.
  if (!found || !(*found)->server_event) return unexpected(invalid_handle_status(operation_kind));
  const OperationEntry& entry = **found;
  auto session = session_of_role(entry.session, SessionRole::Server);
  if (!session) return unexpected(session.error());
  // The connection is checked but not returned; the result sends need only the event and the
  // session.
  if (auto connection = owning_connection(**session); !connection) return unexpected(connection.error());
  // session_of_role has established the server alternative, so this std::get cannot throw.
  return ServerOperationRefs{entry.server_event, std::get<std::shared_ptr<ServerSession>>((*session)->object),
                             entry.session};
}

// ---- retirement rendezvous of server operations

lorq_status HandleStore::retire_operation_handle(const lorq_handle& session, const lorq_handle& operation) {
  // Looked up before anything is listed, so a handle that names no operation leaves both lists
  // unchanged.
  auto found = lookup_handle_entry(operation, HandleKind::Operation);
  if (!found) return found.error();
  const lorq_handle listed = key_handle(operation_kind, operation.id, operation.generation);
  const bool ended = std::any_of(pending_pairs_.begin(), pending_pairs_.end(), [&](const PendingPair& pair) {
    return same_handle(pair.session, session) && same_handle(pair.operation, listed);
  });
  // The end was reported first, so this send completes the rendezvous. Removing the operation also
  // purges its pair.
  if (ended) return remove_handle(listed, HandleKind::Operation);
  const bool sent = std::any_of(pending_operations_.begin(), pending_operations_.end(),
                                [&](const lorq_handle& item) { return same_handle(item, listed); });
  // Listed at most once, however often the send side reports. The entry stays stored until
  // record_operation_end finds it here.
  if (!sent) pending_operations_.push_back(listed);
  return status_ok;
}

bool HandleStore::record_operation_end(const lorq_handle& session, const lorq_handle& operation) {
  const lorq_handle listed = key_handle(operation_kind, operation.id, operation.generation);
  const bool sent = std::any_of(pending_operations_.begin(), pending_operations_.end(),
                                [&](const lorq_handle& item) { return same_handle(item, listed); });
  // The result went out first, so this end completes the rendezvous. Only the operation is
  // compared, as pending_operations_ holds no session; a failed removal gives false.
  if (sent) return is_ok(remove_handle(listed, HandleKind::Operation));
  const bool paired = std::any_of(pending_pairs_.begin(), pending_pairs_.end(), [&](const PendingPair& pair) {
    return same_handle(pair.session, session) && same_handle(pair.operation, operation);
  });
  // The end came first: the pair waits for retire_operation_handle, which must be given the same
  // session handle to match it.
  if (!paired) pending_pairs_.push_back(PendingPair{session, operation});
  return false;
}

// ---- the process-wide store

HandleStore& handle_store() {
  // Only the pointer is static, so process exit runs no destructor on a store that other threads
  // may still be using. The language makes this first initialisation thread-safe.
  static HandleStore* store = new HandleStore();
  return *store;
}

// Each call builds a new Context over the same process-wide handle store, so separate exports see
// each other's entries.
Context process_context() { return Context{handle_store(), transport_store()}; }

}  // namespace lorq::ffi
