/*
 * Keeps connections, listeners and security configurations in one map under a poisonable mutex,
 * and names each by a plain handle in place of a pointer. insert() fills a slot and returns its
 * kind, id, generation and tag; the lookups go through find_as() and find_entry(), which compare
 * all four and copy the answer out under the lock. Removal empties a slot but leaves it in the
 * map, and its id goes to a per-kind list from which insert() takes it again under the next
 * generation, so older handles stop matching. insert(), take_as() and retire_all() destroy removed
 * entries only after unlocking.
 */
#include "lorq-ffi/transport_store.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>

#include "lorq-core/invariant.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/transport_adapters.h"

namespace lorq::ffi {

namespace {

constexpr const char* store_poisoned = "transport store lock should not be poisoned";

// One splitmix64 step. Each operation in it is reversible, so two different seeds never mix to the
// same 64-bit value.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

lorq_transport_handle make_handle(std::uint32_t kind, std::uint64_t id, std::uint32_t generation,
                                  std::uint32_t tag) {
  lorq_transport_handle handle{};
  handle.kind = kind;
  handle.id = id;
  handle.generation = generation;
  handle.tag = tag;
  return handle;
}

template <class V>
bool holds(const TransportEntry& entry) {
  return std::holds_alternative<V>(entry);
}

lorq_status poisoned_status(std::uint32_t detail) {
  return make_status(LORQ_STATUS_INTERNAL, LORQ_CATEGORY_PROTOCOL, 0, detail);
}

// A cheap test made before locking. Ids and generations both start at 1, so a zero in either marks
// a handle that insert() never issued, such as a zero-initialised one.
bool plausible(const lorq_transport_handle& handle, std::uint32_t kind) {
  return handle.kind == kind && handle.id != 0 && handle.generation != 0;
}

}  // namespace

std::uint32_t process_transport_tag() {
  // The process id, where this library's code and data were loaded, the time of first use and
  // the system's randomness: another process or another load of the library gets another value.
  static const std::uint32_t tag = [] {
    static const int anchor = 0;
    std::uint64_t seed = mix64(static_cast<std::uint64_t>(::getpid()));
    seed = mix64(seed ^ reinterpret_cast<std::uintptr_t>(&anchor));
    seed = mix64(seed ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    try {
      std::random_device device;
      seed = mix64(seed ^ device());
    } catch (...) {
      // The other inputs suffice.
    }
    // Folds the high half into the low one, so all 64 bits affect the tag. A result of 0 becomes
    // 1, which keeps a zeroed handle from matching the process's tag.
    const auto folded = static_cast<std::uint32_t>(seed ^ (seed >> 32));
    return folded == 0 ? 1u : folded;
  }();
  return tag;
}

lorq_transport_handle TransportStore::insert(std::uint32_t kind, TransportEntry entry) {
  std::optional<TransportEntry> dropped;  // dropped after the lock is released
  auto guard = mutex_.lock();
  if (guard.poisoned()) fatal(store_poisoned);
  // A connection or listener lives on the runtime: once a shutdown has overtaken the export that
  // made it, its slot is retired at once, as that shutdown's retirement would have done had it
  // come after. The handle handed out is stale.
  const bool retired = kind != transport_security_config_kind && overtaken_by_shutdown();
  std::uint64_t id = 0;
  // The reference stays valid to the end, since std::map does not move its elements; the first
  // insert of a kind creates its empty list here.
  auto& reusable = reuse_[kind];
  Slot* slot = nullptr;
  if (!reusable.empty()) {
    id = reusable.back();
    reusable.pop_back();
    // Slots are never erased and an id is listed only after its slot was made, so a miss means the
    // store is corrupt.
    auto found = slots_.find({kind, id});
    if (found == slots_.end()) fatal("reusable transport slot must exist");
    // Raising the largest generation would wrap it to 0, which plausible() refuses, and later
    // reuse would repeat generations that old handles still carry. Each place that lists an id
    // checks this limit first.
    if (found->second.generation == max_generation) fatal("exhausted transport slots are not reusable");
    slot = &found->second;
    // If id 5 was closed at generation 1, its next object gets generation 2, and a handle still
    // saying 1 no longer matches.
    slot->generation += 1;
    slot->entry = std::move(entry);
    slot->retired = false;
  } else {
    // One counter serves every kind: a connection may get 1 and the next new listener 2. The key
    // is therefore always new, and the emplace below cannot meet an existing slot.
    id = next_id_++;
    slot = &slots_.emplace(Key{kind, id}, Slot{std::move(entry), 1, false}).first->second;
  }
  const lorq_transport_handle handle = make_handle(kind, id, slot->generation, tag_);
  if (retired) {
    slot->retired = true;
    // Moving from an optional leaves it engaged, so the reset that follows is what makes the slot
    // vacant. The move lets the entry outlive the guard, which was declared later and so is
    // destroyed first.
    dropped = std::move(slot->entry);
    slot->entry.reset();
    if (slot->generation < max_generation) reusable.push_back(id);
  }
  return handle;
}

// Uses the handle's own kind for both the key and the error. It separates a stale handle, which is
// an error, from a matching but vacant slot, which succeeds with nothing: closing twice gives
// nothing the second time, until reuse raises the generation or a shutdown retires the slot.
StatusResult<std::optional<TransportEntry>> TransportStore::Locked::take(const lorq_transport_handle& handle) {
  auto& store = *store_;
  if (handle.tag != store.tag_) return unexpected(invalid_handle_status(handle.kind));
  auto slot = store.slots_.find({handle.kind, handle.id});
  if (slot == store.slots_.end() || slot->second.generation != handle.generation || slot->second.retired)
    return unexpected(invalid_handle_status(handle.kind));
  if (!slot->second.entry) return std::optional<TransportEntry>{};
  std::optional<TransportEntry> taken = std::move(slot->second.entry);
  slot->second.entry.reset();
  // A slot at the last generation is not listed: it stays vacant in the map and its id is never
  // issued again.
  if (slot->second.generation < max_generation) store.reuse_[handle.kind].push_back(handle.id);
  return taken;
}

// Needs no test of `retired`, because a slot is emptied whenever it is retired. The pointer refers
// into the map, so it must not be used once the lock is released.
const TransportEntry* TransportStore::find_entry(const lorq_transport_handle& handle) {
  if (handle.tag != tag_) return nullptr;
  auto slot = slots_.find({handle.kind, handle.id});
  if (slot == slots_.end() || slot->second.generation != handle.generation || !slot->second.entry)
    return nullptr;
  return &*slot->second.entry;
}

template <class Answer, class Read>
StatusResult<Answer> TransportStore::find_as(const lorq_transport_handle& handle, std::uint32_t kind,
                                             std::uint32_t poisoned_detail, Read read) {
  // Checked before the lock, so a malformed handle gets the invalid-handle status even when the
  // store is poisoned.
  if (!plausible(handle, kind)) return unexpected(invalid_handle_status(kind));
  auto guard = mutex_.lock();
  if (guard.poisoned()) return unexpected(poisoned_status(poisoned_detail));
  const TransportEntry* entry = find_entry(handle);
  std::optional<Answer> answer;
  if (entry != nullptr) answer = read(*entry);
  if (!answer) return unexpected(invalid_handle_status(kind));
  return std::move(*answer);
}

StatusResult<std::shared_ptr<FfiConnection>> TransportStore::connection(const lorq_transport_handle& handle) {
  return find_as<std::shared_ptr<FfiConnection>>(
      handle, transport_connection_kind, check_poisoned_connection,
      [](const TransportEntry& entry) -> std::optional<std::shared_ptr<FfiConnection>> {
        // Copying the shared pointer under the lock keeps the connection alive for the caller even
        // if its handle is closed straight afterwards.
        if (const auto* connection = std::get_if<std::shared_ptr<FfiConnection>>(&entry)) return *connection;
        return std::nullopt;
      });
}

StatusResult<ListenerRef> TransportStore::listener(const lorq_transport_handle& handle) {
  return find_as<ListenerRef>(handle, transport_listener_kind, check_poisoned_listener,
                              [](const TransportEntry& entry) -> std::optional<ListenerRef> {
                                if (const auto* stored = std::get_if<StoredListener>(&entry))
                                  return ListenerRef{stored->listener, stored->max_packet_size};
                                return std::nullopt;
                              });
}

StatusResult<std::string> TransportStore::listener_endpoint_text(const lorq_transport_handle& handle) {
  return find_as<std::string>(handle, transport_listener_kind, check_poisoned_listener,
                              [](const TransportEntry& entry) -> std::optional<std::string> {
                                if (const auto* stored = std::get_if<StoredListener>(&entry)) return stored->endpoint_text;
                                return std::nullopt;
                              });
}

StatusResult<SecurityConfig> TransportStore::security_config(const lorq_transport_handle& handle) {
  return find_as<SecurityConfig>(handle, transport_security_config_kind, check_poisoned_security_config,
                                 [](const TransportEntry& entry) -> std::optional<SecurityConfig> {
                                   // Both kinds of configuration share one handle kind, so the
                                   // stored alternative decides which one is returned, as a full
                                   // copy.
                                   if (const auto* client = std::get_if<ClientSecurityConfig>(&entry))
                                     return SecurityConfig(*client);
                                   if (const auto* server = std::get_if<ServerSecurityConfig>(&entry))
                                     return SecurityConfig(*server);
                                   return std::nullopt;
                                 });
}

StatusResult<void> TransportStore::take_as(const lorq_transport_handle& handle, std::uint32_t kind,
                                           std::uint32_t poisoned_detail) {
  std::optional<TransportEntry> taken;  // dropped after the lock is released
  {
    auto locked = lock();
    if (locked.poisoned()) return unexpected(poisoned_status(poisoned_detail));
    auto result = locked.take(handle);
    if (!result) return unexpected(result.error());
    taken = std::move(*result);
  }
  // take() treats a vacant slot as success with nothing; here that becomes an error, since the
  // caller expected an object.
  if (!taken) return unexpected(invalid_handle_status(kind));
  const bool expected_variant = kind == transport_connection_kind ? holds<std::shared_ptr<FfiConnection>>(*taken)
                                                                 : holds<StoredListener>(*taken);
  if (!expected_variant) return unexpected(invalid_handle_status(kind));
  return {};
}

StatusResult<void> TransportStore::take_connection(const lorq_transport_handle& handle) {
  return take_as(handle, transport_connection_kind, check_poisoned_take_connection);
}

StatusResult<void> TransportStore::take_listener(const lorq_transport_handle& handle) {
  return take_as(handle, transport_listener_kind, check_poisoned_take_listener);
}

void TransportStore::retire_all() {
  std::vector<TransportEntry> dropped;  // dropped after the lock is released
  {
    auto guard = mutex_.lock();
    if (guard.poisoned()) fatal(store_poisoned);
    for (auto& [key, slot] : slots_) {
      // Set on vacant slots too, so that a handle closed before the shutdown now gets an error
      // from take() instead of nothing.
      slot.retired = true;
      // A vacant slot's id was listed when it was emptied, unless its generation was exhausted.
      // Listing it again would let two inserts share one slot.
      if (!slot.entry) continue;
      dropped.push_back(std::move(*slot.entry));
      slot.entry.reset();
      if (slot.generation < max_generation) reuse_[key.first].push_back(key.second);
    }
  }
}

TransportStore& transport_store() {
  // Leaving the store allocated lets code that runs during process exit still use it, whatever the
  // order of static destruction.
  static TransportStore* store = new TransportStore;  // never destroyed
  return *store;
}

}  // namespace lorq::ffi
