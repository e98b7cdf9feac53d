// A handle store with helpers that add entries of every kind the cascades touch, and drop
// probes: shared references whose last release records its name and whether the store's lock
// was free at that moment.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/status.h"

namespace lorq::ffi {

class HandleStoreInspector {
 public:
  // Asked from another thread, so that the answer is defined whoever holds the lock.
  static bool lock_is_free(HandleStore& store) {
    bool free = false;
    std::thread([&] { free = store.mutex_.is_free(); }).join();
    return free;
  }
  // The id a kind's counter handed out last.
  static void set_last_id(HandleStore& store, HandleKind kind, std::uint64_t last) {
    store.id_counter(kind_value(kind)).last = last;
  }
};

}  // namespace lorq::ffi

namespace lorq::ffi::test {

// A handle store and a transport store of the test's own, and the context that hands them to the
// bodies of the exports (the runtime is the process's).
struct OwnStores {
  HandleStore handles;
  TransportStore transports;
  Context ctx{handles, transports};
};

// The largest packet of the suites that talk over QUIC on loopback.
inline constexpr std::uint64_t kMaxPacket = 4ull << 20;

// An argument refused by the check numbered `check`.
constexpr lorq_status invalid(std::uint32_t check) { return make_status(2, 5, 0, check); }

inline lorq_handle raw_handle(std::uint32_t kind, std::uint64_t id, std::uint32_t generation, std::uint32_t reserved = 0) {
  lorq_handle handle{};
  handle.kind = kind;
  handle.id = id;
  handle.generation = generation;
  handle.reserved = reserved;
  return handle;
}

// "(code,category,aux,detail)". Built by appending: g++ 12 at -O3 reports a false -Wrestrict
// for a chain that starts with "(" + std::string.
inline std::string describe(const lorq_status& s) {
  std::string text = "(";
  for (auto value : {std::uint64_t{s.code}, std::uint64_t{s.category}, std::uint64_t{s.aux}}) {
    text += std::to_string(value);
    text += ',';
  }
  text += std::to_string(s.detail);
  text += ')';
  return text;
}

// The view of an export on this thread that a runtime shutdown overtakes: the export has begun
// (`begun_first`) or begins while the shutdown is under way; the shutdown ends with the scope.
class OvertakenExport {
 public:
  explicit OvertakenExport(bool begun_first) {
    if (begun_first) scope_.emplace();
    shutdown_begins();
    if (!begun_first) scope_.emplace();
  }
  OvertakenExport(const OvertakenExport&) = delete;
  OvertakenExport& operator=(const OvertakenExport&) = delete;
  ~OvertakenExport() { shutdown_ends(); }

 private:
  std::optional<detail::ExportScope> scope_;
};

struct DropRecord {
  std::string name;
  bool lock_free;
};

class StoreFixture : public ::testing::Test {
 protected:
  struct Probe {
    Probe(StoreFixture* owner, std::string probe_name) : fixture(owner), name(std::move(probe_name)) {}
    Probe(const Probe&) = delete;
    StoreFixture* fixture;
    std::string name;
    ~Probe() { fixture->drops.push_back({name, HandleStoreInspector::lock_is_free(fixture->store)}); }
  };

  // A null shared reference of type T that owns a probe.
  template <class T>
  std::shared_ptr<T> probe(std::string name) {
    auto owner = std::make_shared<Probe>(this, std::move(name));
    return std::shared_ptr<T>(std::move(owner), static_cast<T*>(nullptr));
  }

  // A server event (a real one: server operations are told apart by holding one) that owns a
  // probe.
  std::shared_ptr<const RuntimeEvent> probed_event(std::string name) {
    struct Holder {
      Holder(StoreFixture* fixture, std::string probe_name) : probe(fixture, std::move(probe_name)) {}
      Probe probe;
      RuntimeEvent event;
    };
    auto holder = std::make_shared<Holder>(this, std::move(name));
    return std::shared_ptr<const RuntimeEvent>(holder, &holder->event);
  }

  lorq_handle add_connection(std::uint64_t id, std::uint32_t generation, bool server, std::string name = {}) {
    ConnectionEntry entry;
    entry.transport_kind = 1;
    if (server)
      entry.object = probe<ServerRuntime>(name);
    else
      entry.object = probe<ClientConnection>(name);
    const lorq_handle handle = make_handle(HandleKind::Connection, id, generation);
    EXPECT_EQ(describe(store.lock()->insert_handle(handle, std::move(entry))), describe(status_ok));
    return handle;
  }

  lorq_handle add_session(const lorq_handle& connection, std::uint64_t id, std::uint32_t generation, SessionRole role,
                          std::string name = {}) {
    SessionEntry entry;
    entry.session_id = static_cast<std::uint32_t>(id) + 100;
    entry.connection = connection;
    if (role == SessionRole::Server)
      entry.object = probe<ServerSession>(name);
    else
      entry.object = probe<ClientSession>(name);
    const lorq_handle handle = make_handle(HandleKind::Session, id, generation);
    EXPECT_EQ(describe(store.lock()->insert_handle(handle, std::move(entry))), describe(status_ok));
    return handle;
  }

  // An Operation of `session` with the next id; a server operation holds an event.
  lorq_handle add_operation(const lorq_handle& session, std::uint64_t operation_id, bool server,
                            std::string name = {}) {
    auto locked = store.lock();
    OperationEntry entry;
    entry.frame_id = static_cast<std::uint32_t>(operation_id);
    entry.session = session;
    entry.operation_id = operation_id;
    if (server) entry.server_event = probed_event(name);
    const lorq_handle handle =
        make_handle(HandleKind::Operation, locked->next_handle_id(HandleKind::Operation), session.generation);
    EXPECT_EQ(describe(locked->insert_handle(handle, std::move(entry))), describe(status_ok));
    return handle;
  }

  lorq_handle add_cache(const lorq_handle& owner) {
    auto locked = store.lock();
    CacheEntry entry;
    entry.owner = owner;
    entry.id = locked->next_handle_id(HandleKind::Cache);
    const lorq_handle handle = make_handle(HandleKind::Cache, entry.id, 1);
    EXPECT_EQ(describe(locked->insert_handle(handle, std::move(entry))), describe(status_ok));
    return handle;
  }

  // A PendingAccept without a task; `waiting` puts a session into its slot.
  std::shared_ptr<PendingAcceptSlot> add_pending_accept(const lorq_handle& server, std::uint64_t id,
                                                        std::string name = {}, std::string waiting = {}) {
    PendingAcceptEntry entry;
    entry.server = server;
    entry.accept.slot = std::make_shared<PendingAcceptSlot>();
    entry.accept.task = probe<sync::TaskSet>(name);
    if (!waiting.empty()) {
      EXPECT_TRUE(entry.accept.slot->report(probe<ServerSession>(waiting)));
    }
    auto slot = entry.accept.slot;
    EXPECT_EQ(describe(store.lock()->insert_handle(make_handle(HandleKind::PendingAccept, id, 1), std::move(entry))),
              describe(status_ok));
    return slot;
  }

  bool exists(const lorq_handle& handle) {
    auto locked = store.lock();
    auto found = locked->entries().find({handle.kind, handle.id});
    return found != locked->entries().end() && found->second.generation == handle.generation;
  }

  std::vector<std::string> drop_names() const {
    std::vector<std::string> names;
    for (const auto& drop : drops) names.push_back(drop.name);
    return names;
  }

  void expect_no_drop_under_lock() const {
    for (const auto& drop : drops) EXPECT_TRUE(drop.lock_free) << drop.name << " was dropped under the store lock";
  }

  // Whatever a test left in the store goes while the fixture's probes can still record it.
  void TearDown() override { store.lock()->clear_handle_store(); }

  std::vector<DropRecord> drops;
  HandleStore store;
};

}  // namespace lorq::ffi::test
