// The store of every object the C interface hands to the host (apart from the transports), one
// per process (handle_store()) or one of a test's own: entries keyed by (kind, id) with a
// generation, the id counters of the kinds whose ids the library chooses, and the two lists of
// the retirement rendezvous of server operations.
//
// One blocking lock guards it all; only export threads take it, never a runtime task, and
// never across a wait. Entries are never destroyed under that lock: whatever an operation
// removes is parked in the store and destroyed by the lock guard after it has unlocked, so a
// destructor may block, take other locks or even take the store lock again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorq-core/ascending_map.h"
#include "lorq-core/bytes.h"
#include "lorq-core/schema.h"
#include "lorq-ffi/poison_mutex.h"
#include "lorq-ffi/runtime.h"
#include "lorq-ffi/status.h"
#include "lorq-ffi/thread_spare.h"
#include "lorq-runtime/client/client_connection.h"
#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/server/accept.h"
#include "lorq-runtime/server/runtime.h"
#include "lorq-runtime/server/session.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

enum class HandleKind : std::uint32_t {
  Connection = LORQ_HANDLE_CONNECTION,
  Session = LORQ_HANDLE_SESSION,
  Operation = LORQ_HANDLE_OPERATION,
  Buffer = LORQ_HANDLE_BUFFER,
  SchemaRegistry = LORQ_HANDLE_SCHEMA_REGISTRY,
  Cache = LORQ_HANDLE_CACHE,
  ObjectDescriptor = LORQ_HANDLE_OBJECT_DESCRIPTOR,
  CacheReferenceDescriptor = LORQ_HANDLE_CACHE_REFERENCE_DESCRIPTOR,
  PendingAccept = LORQ_HANDLE_PENDING_ACCEPT,
};

constexpr std::uint32_t kind_value(HandleKind kind) { return static_cast<std::uint32_t>(kind); }

// The kind numbers as handles carry them.
inline constexpr std::uint32_t connection_kind = kind_value(HandleKind::Connection);
inline constexpr std::uint32_t session_kind = kind_value(HandleKind::Session);
inline constexpr std::uint32_t operation_kind = kind_value(HandleKind::Operation);
inline constexpr std::uint32_t cache_kind = kind_value(HandleKind::Cache);
inline constexpr std::uint32_t pending_accept_kind = kind_value(HandleKind::PendingAccept);

// Whether the store keeps entries of this kind value.
bool is_stored_kind(std::uint32_t kind);

// A handle as the library hands it out: reserved 0, alignment gap zero.
constexpr lorq_handle make_handle(HandleKind kind, std::uint64_t id, std::uint32_t generation) {
  lorq_handle handle{};
  handle.kind = kind_value(kind);
  handle.id = id;
  handle.generation = generation;
  handle.reserved = 0;
  return handle;
}

// Equality on all four fields, `reserved` included (the alignment gap is never read).
constexpr bool same_handle(const lorq_handle& a, const lorq_handle& b) {
  return a.kind == b.kind && a.id == b.id && a.generation == b.generation && a.reserved == b.reserved;
}

enum class SessionRole : std::uint8_t { Client = 0, Server = 1 };

// A client connection or a bound server; the object says which.
struct ConnectionEntry {
  std::uint32_t transport_kind = 0;  // TransportKind value of its transport
  std::variant<std::shared_ptr<ClientConnection>, std::shared_ptr<ServerRuntime>> object;

  SessionRole role() const { return object.index() == 0 ? SessionRole::Client : SessionRole::Server; }
  bool is_server() const { return role() == SessionRole::Server; }
};

struct SessionEntry {
  std::uint16_t profile = 0;
  std::uint32_t session_id = 0;  // the wire session id
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  lorq_handle connection{};  // the owning Connection handle, as the caller passed it
  std::variant<std::shared_ptr<ClientSession>, std::shared_ptr<ServerSession>> object;

  SessionRole role() const { return object.index() == 0 ? SessionRole::Client : SessionRole::Server; }
};

struct OperationEntry {
  std::uint32_t frame_id = 0;
  lorq_handle session{};  // the owning Session handle, as passed
  std::uint64_t operation_id = 0;
  std::uint64_t byte_length = 0;  // of the bytes the operation came with
  // The FRAME_SUBMIT event of an operation a server received; none for a client submit.
  std::shared_ptr<const RuntimeEvent> server_event;
};

struct BufferEntry {
  ByteVector bytes;
};

struct SchemaRegistryEntry {
  SchemaRegistry registry;
};

struct CacheItem {
  std::uint64_t key_part1 = 0;
  std::uint64_t key_part2 = 0;
  std::uint32_t key_word = 0;
  std::uint32_t cache_object_kind = 0;

  bool operator==(const CacheItem&) const = default;
};

struct CacheEntry {
  bool released = false;
  lorq_handle owner{};  // a Connection, Session or Operation handle, all four fields
  std::uint64_t value = 0;
  std::uint64_t id = 0;
  std::uint64_t owner_ref = 0;
  std::uint64_t start_time = 0;
  CacheItem item;
  std::uint32_t ttl = 0;
  std::uint8_t owner_class = 0;  // 0 Connection, 1 Session, 2 Operation
};

struct ObjectDescriptorEntry {
  std::array<std::uint8_t, 40> record{};
  ByteVector metadata;
};

struct CacheReferenceDescriptorEntry {
  std::array<std::uint8_t, 52> record{};
  ByteVector metadata;
};

struct PendingAcceptEntry {
  // The runtime the accept runs on, which the session it claims is tied to; destroyed after the
  // accept, whose slot may still hold a session when the entry goes.
  std::optional<FfiRuntime::Handle> runtime;
  lorq_handle server{};  // the bound server's Connection handle, as passed
  PendingAccept accept;
};

// One alternative per stored kind, in the order of the kind values.
using HandleEntry =
    std::variant<ConnectionEntry, SessionEntry, OperationEntry, BufferEntry, SchemaRegistryEntry, CacheEntry,
                 ObjectDescriptorEntry, CacheReferenceDescriptorEntry, PendingAcceptEntry>;

// The kind whose entries hold this alternative.
HandleKind kind_of(const HandleEntry& entry);
template <class E>
constexpr HandleKind entry_kind();

struct StoredEntry {
  HandleEntry entry;
  std::uint32_t generation = 0;
};

// A server operation that was reported ended before its terminal result was sent.
struct PendingPair {
  lorq_handle session{};
  lorq_handle operation{};
};

// New references to a server operation's event and its session, for the result sends.
struct ServerOperationRefs {
  std::shared_ptr<const RuntimeEvent> event;
  std::shared_ptr<ServerSession> session;
  lorq_handle session_handle{};
};

class HandleStore {
 public:
  using Key = std::pair<std::uint32_t, std::uint64_t>;  // (kind, id), ordered by kind then id
  using Entries = std::map<Key, StoredEntry>;
  // What an operation under the lock removed: an entry, or an object that a released pending
  // accept held.
  using Parked = std::variant<StoredEntry, std::shared_ptr<void>>;

  // Holds the store's lock; on release it unlocks first and then destroys what the operations
  // under it removed.
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

    HandleStore* operator->() const { return store_; }
    HandleStore& operator*() const { return *store_; }

   private:
    friend class HandleStore;
    explicit Lock(HandleStore& store);

    // Destroys its items in the order they were removed, in a list the thread keeps (a lock
    // that removed more than 64 lets that room go).
    struct Discarded {
      ~Discarded();
      ThreadSpareList<Parked, 64> items;
    };

    HandleStore* store_;
    Discarded discarded_;      // destroyed after guard_ has unlocked
    PoisonMutex::Guard guard_;
  };

  HandleStore() = default;
  HandleStore(const HandleStore&) = delete;
  HandleStore& operator=(const HandleStore&) = delete;

  // Takes the lock. A lock whose holder left it by an exception ends the process.
  Lock lock() { return Lock(*this); }

  // ---- everything below runs with the lock held

  // Stores `entry` under the key's kind, id and generation: invalid_handle_status(kind) for a kind
  // the store does not keep or a zero id or generation, duplicate_key_status(kind) for a (kind, id)
  // already present whatever its generation. A refused entry is dropped.
  lorq_status insert_handle(const lorq_handle& key, HandleEntry entry);
  // Removes the entry the handle names: its kind must be `expected`, id and generation non-zero
  // and equal to a stored entry's, else invalid_handle_status(expected). An Operation is also
  // purged from both rendezvous lists. `reserved` and the variant are not compared.
  lorq_status remove_handle(const lorq_handle& handle, HandleKind expected);
  // The entry the handle names, under the same rules as removal.
  StatusResult<StoredEntry*> lookup_handle_entry(const lorq_handle& handle, HandleKind expected);
  // The entry of kind E's own alternative; a failed lookup or another alternative gives
  // invalid_handle_status(kind of E).
  template <class E>
  StatusResult<E*> lookup(const lorq_handle& handle);

  // The next id of a store-chosen kind: the counter advanced past 0 and past ids in use.
  std::uint64_t next_handle_id(HandleKind kind);
  // A new Buffer {5, next id, 1, 0} owning `bytes`, and a view of the stored bytes (valid until
  // the Buffer is removed).
  StatusResult<std::pair<lorq_handle, lorq_bytes>> insert_buffer(ByteVector bytes);

  // Whether an Operation of that Session handle (all four fields) has that operation id.
  bool find_operation_entry(const lorq_handle& session, std::uint64_t operation_id) const;
  // The first Operation, in key order, of that Session handle (all four fields) with that
  // operation id, or with that frame id.
  std::optional<lorq_handle> operation_with_id(const lorq_handle& session, std::uint64_t operation_id) const;
  std::optional<lorq_handle> operation_with_frame(const lorq_handle& session, std::uint32_t frame_id) const;
  // Whether a PendingAccept of that server handle (all four fields) exists.
  bool find_pending_accept(const lorq_handle& server) const;
  // Whether the Connection is a bound server; invalid_handle_status(connection_kind) when the
  // handle names none.
  StatusResult<bool> endpoint_is_server(const lorq_handle& connection);
  StatusResult<CacheEntry*> lookup_cache_entry(const lorq_handle& cache);
  // invalid_handle_status(operation_kind) when the handle names no Operation.
  StatusResult<std::uint64_t> operation_id_of(const lorq_handle& operation);

  // Typed lookups: the object of a Connection or Session entry of the role asked for. A missing
  // entry or one of the other role gives invalid_handle_status(connection_kind) for the two
  // connection lookups, invalid_handle_status(session_kind) for the two session lookups.
  // Every operation on a client session takes the session's own asynchronous mutex for its whole
  // run, so the C interface's operations on one session run one after the other in the order
  // they asked for it.
  StatusResult<std::shared_ptr<ClientConnection>> client_connection(const lorq_handle& connection);
  StatusResult<std::shared_ptr<ServerRuntime>> bound_server(const lorq_handle& server);
  StatusResult<std::shared_ptr<ClientSession>> client_session(const lorq_handle& session);
  StatusResult<std::shared_ptr<ServerSession>> server_session(const lorq_handle& session);
  // The Session entry of that role, else invalid_handle_status(session_kind).
  StatusResult<SessionEntry*> session_of_role(const lorq_handle& session, SessionRole role);
  // The Connection that owns the session, which must be of the session's role:
  // invalid_handle_status(connection_kind) when it is missing, invalid_handle_status(session_kind)
  // when its role is not the session's.
  StatusResult<ConnectionEntry*> owning_connection(const SessionEntry& session);
  // A server operation: invalid_handle_status(operation_kind) without an Operation entry holding a
  // server event, invalid_handle_status(session_kind) when its Session is not a server session,
  // invalid_handle_status(connection_kind) when that session's Connection is missing,
  // invalid_handle_status(session_kind) when that Connection is not a bound server.
  StatusResult<ServerOperationRefs> server_operation(const lorq_handle& operation);

  // The send side of the rendezvous: after the operation's terminal result was sent. Removes the
  // Operation when its end was reported already, else lists it.
  // invalid_handle_status(operation_kind) for a handle that names no Operation.
  lorq_status retire_operation_handle(const lorq_handle& session, const lorq_handle& operation);
  // The event side: after an await delivered the operation's local end; only for Operations
  // that hold a server event. Removes the Operation when its result was sent already (true),
  // else lists the pair (false).
  bool record_operation_end(const lorq_handle& session, const lorq_handle& operation);

  // Releasing a pending accept: invalid_handle_status(pending_accept_kind) unless the handle names
  // a PendingAccept; removes it and releases its slot (waiters woken, task aborted, a session that
  // waited in it dropped).
  lorq_status remove_pending_accept(const lorq_handle& pending_accept);

  // Closing a session: its operations, its and their cache entries, then the session itself;
  // invalid_handle_status(session_kind) for a handle that names no Session.
  lorq_status close_cascade(const lorq_handle& session);
  // Closing a connection or bound server: its pending accepts (released), sessions, their
  // operations, the cache entries of all of them, then the connection;
  // invalid_handle_status(connection_kind) for a handle that names no Connection.
  lorq_status connection_teardown(const lorq_handle& connection);
  // Drops every entry (pending accepts released first) and both lists; the id counters stay.
  void clear_handle_store();

  // The handles {kind, id, generation, 0} of the entries of E's kind that satisfy `matches`,
  // in key order; the first of them.
  template <class E, class Matches>
  std::vector<lorq_handle> find_all(Matches matches) const;
  template <class E, class Matches>
  std::optional<lorq_handle> find_first(Matches matches) const;

  // Read-only: entries leave the store only through its operations, which park them for
  // destruction after the lock.
  const Entries& entries() const { return entries_; }
  const std::vector<PendingPair>& pending_pairs() const { return pending_pairs_; }
  const std::vector<lorq_handle>& pending_operations() const { return pending_operations_; }

 private:
  friend class HandleStoreInspector;  // tests

  // insert_handle, giving the new entry's place.
  StatusResult<Entries::iterator> emplace_entry(const lorq_handle& key, HandleEntry entry);
  // The entry `handle` names, of kind `expected` and the handle's generation; end() when none.
  Entries::iterator find_entry(const lorq_handle& handle, HandleKind expected);
  // Parks a removed entry until the lock is released.
  void discard(StoredEntry stored);
  void discard(Entries::iterator position);
  // Releases a pending accept's slot and aborts its task; a session that waited in the slot is
  // parked like a removed entry.
  void release_pending_accept(const PendingAcceptEntry& pending);
  void purge_operation(const lorq_handle& operation);

  // An Operation under its Session handle and one of its numbers, then its own id: the searches
  // by operation id and by frame id take the first of a session's number at once, where a
  // walk over every Operation would cost each submit and each event the count of them all.
  struct OperationKey {
    std::uint64_t session_id = 0;
    std::uint32_t session_kind = 0;
    std::uint32_t session_generation = 0;
    std::uint32_t session_reserved = 0;
    std::uint64_t number = 0;
    std::uint64_t id = 0;
    auto operator<=>(const OperationKey&) const = default;
  };
  static OperationKey operation_key(const lorq_handle& session, std::uint64_t number, std::uint64_t id) {
    return {session.id, session.kind, session.generation, session.reserved, number, id};
  }
  // Each Operation's key and generation, kept with entries_.
  using OperationIndex = AscendingMap<OperationKey, std::uint32_t, 16>;
  void index_operation(std::uint64_t id, std::uint32_t generation, const OperationEntry& operation);
  void unindex_operation(std::uint64_t id, const OperationEntry& operation);
  std::optional<lorq_handle> first_indexed(const OperationIndex& index, const lorq_handle& session,
                                           std::uint64_t number) const;

  std::vector<PendingPair> pending_pairs_;
  std::vector<lorq_handle> pending_operations_;
  Entries entries_;
  OperationIndex operations_by_id_;
  OperationIndex operations_by_frame_;
  // Per kind, by its number: the last id handed out and the highest id ever stored.
  struct IdCounter {
    std::uint64_t last = 0;
    std::uint64_t highest = 0;
  };
  static constexpr std::size_t id_counter_count = 14;
  IdCounter& id_counter(std::uint32_t kind) { return id_counters_[kind]; }
  std::array<IdCounter, id_counter_count> id_counters_{};

  PoisonMutex mutex_;
  // What the operations under the current lock removed, in removal order, destroyed in that
  // order after the lock is released.
  std::vector<Parked> discarded_;
};

namespace detail {

template <class E, class Variant>
struct AlternativeIndex;
template <class E, class... Ts>
struct AlternativeIndex<E, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<E, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    return sizeof...(Ts);
  }();
};

inline constexpr std::array<HandleKind, std::variant_size_v<HandleEntry>> entry_kinds{
    HandleKind::Connection,     HandleKind::Session, HandleKind::Operation,
    HandleKind::Buffer,         HandleKind::SchemaRegistry,
    HandleKind::Cache,          HandleKind::ObjectDescriptor,
    HandleKind::CacheReferenceDescriptor, HandleKind::PendingAccept};

}  // namespace detail

template <class E>
constexpr HandleKind entry_kind() {
  constexpr std::size_t index = detail::AlternativeIndex<E, HandleEntry>::value;
  static_assert(index < detail::entry_kinds.size(), "not a handle store entry");
  return detail::entry_kinds[index];
}

template <class E, class Matches>
std::vector<lorq_handle> HandleStore::find_all(Matches matches) const {
  constexpr HandleKind kind = entry_kind<E>();
  std::vector<lorq_handle> handles;
  for (auto it = entries_.lower_bound(Key{kind_value(kind), 0}); it != entries_.end() && it->first.first == kind_value(kind);
       ++it) {
    const E* entry = std::get_if<E>(&it->second.entry);
    if (entry != nullptr && matches(*entry)) handles.push_back(make_handle(kind, it->first.second, it->second.generation));
  }
  return handles;
}

template <class E, class Matches>
std::optional<lorq_handle> HandleStore::find_first(Matches matches) const {
  constexpr HandleKind kind = entry_kind<E>();
  for (auto it = entries_.lower_bound(Key{kind_value(kind), 0}); it != entries_.end() && it->first.first == kind_value(kind);
       ++it) {
    const E* entry = std::get_if<E>(&it->second.entry);
    if (entry != nullptr && matches(*entry)) return make_handle(kind, it->first.second, it->second.generation);
  }
  return std::nullopt;
}

template <class E>
StatusResult<E*> HandleStore::lookup(const lorq_handle& handle) {
  constexpr HandleKind kind = entry_kind<E>();
  auto found = lookup_handle_entry(handle, kind);
  if (!found) return unexpected(found.error());
  E* entry = std::get_if<E>(&(*found)->entry);
  if (entry == nullptr) return unexpected(invalid_handle_status(kind_value(kind)));
  return entry;
}

// The process-wide store, created on first use and never destroyed.
HandleStore& handle_store();

}  // namespace lorq::ffi
