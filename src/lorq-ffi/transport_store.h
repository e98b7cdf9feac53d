// The store of the transports the host creates, one per process (transport_store()) or one of a
// test's own: connections, listeners and security configurations, named by
// lorq_transport_handle. A handle carries an id, a generation
// and the process's check value; one that was closed, reused or issued before a runtime
// shutdown is refused instead of reaching another object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-ffi/poison_mutex.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/transport.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

class FfiConnection;

inline constexpr std::uint32_t transport_connection_kind = LORQ_TRANSPORT_HANDLE_CONNECTION;
inline constexpr std::uint32_t transport_listener_kind = LORQ_TRANSPORT_HANDLE_LISTENER;
inline constexpr std::uint32_t transport_security_config_kind = LORQ_TRANSPORT_HANDLE_SECURITY_CONFIG;

struct ClientSecurityConfig {
  std::uint32_t transport_kind = LORQ_TRANSPORT_QUIC;
  std::string server_name;
  ByteVector trusted_certificate_der;
};

struct ServerSecurityConfig {
  std::uint32_t transport_kind = LORQ_TRANSPORT_QUIC;
  ByteVector certificate_der;
  ByteVector private_key_pkcs8_der;
};

using SecurityConfig = std::variant<ClientSecurityConfig, ServerSecurityConfig>;

struct StoredListener {
  // "quic://" and the bound address.
  std::string endpoint_text;
  std::shared_ptr<TransportListener> listener;
  std::uint64_t max_packet_size = 0;
};

using TransportEntry =
    std::variant<ClientSecurityConfig, ServerSecurityConfig, std::shared_ptr<FfiConnection>, StoredListener>;

// The listener lookup's answer.
struct ListenerRef {
  std::shared_ptr<TransportListener> listener;
  std::uint64_t max_packet_size = 0;
};

// The check value of this process and load of the library: never 0.
std::uint32_t process_transport_tag();

class TransportStore {
 public:
  static constexpr std::uint32_t max_generation = 0xffffffffu;

  explicit TransportStore(std::uint32_t tag = process_transport_tag()) : tag_(tag) {}
  TransportStore(const TransportStore&) = delete;
  TransportStore& operator=(const TransportStore&) = delete;

  std::uint32_t tag() const { return tag_; }

  // Stores the entry under the kind (10, 11 or 12): the last freed id of the kind with a higher
  // generation, else the next id of the one counter.
  lorq_transport_handle insert(std::uint32_t kind, TransportEntry entry);

  // The store under its lock, for a caller that takes an entry itself (the transport close).
  class Locked {
   public:
    // An earlier holder failed while holding the lock.
    bool poisoned() const { return guard_.poisoned(); }
    // The entry taken out, nothing when the slot is vacant (closed before, not reused or
    // retired since), or invalid_handle_status(kind). The id becomes reusable unless its
    // generation is exhausted.
    StatusResult<std::optional<TransportEntry>> take(const lorq_transport_handle& handle);

   private:
    friend class TransportStore;
    explicit Locked(TransportStore& store) : store_(&store), guard_(store.mutex_) {}
    TransportStore* store_;
    PoisonMutex::Guard guard_;
  };
  Locked lock() { return Locked(*this); }

  // Lookups: a kind other than the one expected, id 0, generation 0, another check value, an
  // unknown id, another generation, another variant or a vacant slot give
  // invalid_handle_status(expected). A poisoned lock gives (65535,4,0,check_poisoned_connection),
  // (..,check_poisoned_listener) for both listener lookups, (..,check_poisoned_security_config).
  StatusResult<std::shared_ptr<FfiConnection>> connection(const lorq_transport_handle& handle);
  StatusResult<ListenerRef> listener(const lorq_transport_handle& handle);
  StatusResult<std::string> listener_endpoint_text(const lorq_transport_handle& handle);
  StatusResult<SecurityConfig> security_config(const lorq_transport_handle& handle);

  // Take the entry out for good, once an adapter holds the object: the handle goes stale. A vacant
  // slot or another variant gives invalid_handle_status(transport_connection_kind) /
  // invalid_handle_status(transport_listener_kind); a poisoned lock
  // (65535,4,0,check_poisoned_take_connection) / (65535,4,0,check_poisoned_take_listener).
  StatusResult<void> take_connection(const lorq_transport_handle& handle);
  StatusResult<void> take_listener(const lorq_transport_handle& handle);

  // Drops every entry and retires every slot; ids and reuse lists stay.
  void retire_all();

 private:
  struct Slot {
    std::optional<TransportEntry> entry;
    std::uint32_t generation = 1;
    bool retired = false;
  };
  using Key = std::pair<std::uint32_t, std::uint64_t>;

  // The occupied slot a lookup names, under the lock.
  const TransportEntry* find_entry(const lorq_transport_handle& handle);
  // The one body of the lookups: `read` gives the answer from the entry, nothing for another
  // variant.
  template <class Answer, class Read>
  StatusResult<Answer> find_as(const lorq_transport_handle& handle, std::uint32_t kind, std::uint32_t poisoned_detail,
                               Read read);
  StatusResult<void> take_as(const lorq_transport_handle& handle, std::uint32_t kind, std::uint32_t poisoned_detail);

  const std::uint32_t tag_;
  PoisonMutex mutex_;
  std::map<Key, Slot> slots_;
  std::map<std::uint32_t, std::vector<std::uint64_t>> reuse_;
  std::uint64_t next_id_ = 1;
};

// The store of the process, created empty on first use and never destroyed.
TransportStore& transport_store();

}  // namespace lorq::ffi
