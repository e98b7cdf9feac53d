// The server-wide table of session ids: which ids are taken, the resumable sessions kept after
// their connection ended, and each session's operation high-water value across a resumption.
// Also the connection numbers and the time and comparison helpers the server shares.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "lorq-core/bytes.h"
#include "lorq-runtime/runtime_error.h"

namespace lorq {

struct ServerSessionRecord {
  ByteVector resume_token;  // empty when none was issued
  std::uint64_t expiry = 0;  // Unix milliseconds: admission time plus the resume window, saturating
  std::uint64_t high_water = 0;
  std::uint64_t owner = 0;  // connection number of the admitting connection
  std::uint32_t session_id = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint32_t token_length = 0;
  std::uint16_t profile = 0;
  bool resumable = false;
  bool attached = false;

  bool operator==(const ServerSessionRecord&) const = default;
};

// The text of every registry operation that finds its lock's earlier holder failed inside it.
inline constexpr const char* registry_lock_poisoned_text = "server session registry lock poisoned";

// Shared by every connection of one server. One blocking lock guards the whole table; it is
// held only for map work, never across a suspension, and no other lock is taken under it.
//
// Besides its records the table holds reservations: ids an admission has chosen and not yet
// recorded. A reserved id counts as taken and as attached, so two connections are never
// admitted under one id, nor resume one record, at the same time.
class ServerSessionRegistry {
 public:
  using Map = std::map<std::uint32_t, ServerSessionRecord>;

  // The table under its lock, for the admission's decision and its insertion.
  class Locked {
   public:
    const Map& records() const { return registry_->records_; }
    const std::set<std::uint32_t>& reserved() const { return registry_->reserved_; }

    // Removes every detached record whose expiry is strictly before `now`.
    void sweep(std::uint64_t now);
    // Whether the id has a record or a reservation.
    bool taken(std::uint32_t session_id) const;
    // The smallest id from 1 up that is neither recorded nor reserved nor in `avoided` (the ids
    // a connection has used before: its client keeps them for the connection's whole life).
    std::optional<std::uint32_t> first_free_id(const std::set<std::uint32_t>& avoided = {}) const;
    void reserve(std::uint32_t session_id);
    void unreserve(std::uint32_t session_id);
    // Inserts the record (replacing one of the same id) and withdraws the id's reservation.
    void insert(ServerSessionRecord record);

    ~Locked();
    Locked(Locked&& other) noexcept;
    Locked(const Locked&) = delete;

   private:
    friend class ServerSessionRegistry;
    explicit Locked(ServerSessionRegistry& registry);

    ServerSessionRegistry* registry_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
  };

  // Internal ("server session registry lock poisoned") when an earlier holder failed inside.
  RuntimeResult<Locked> lock();

  // Removes the record of `session_id` when `owner` owns it; otherwise nothing.
  RuntimeStatus remove_record(std::uint32_t session_id, std::uint64_t owner);
  // When `owner` owns the record: detaches it, and removes it unless it is resumable.
  RuntimeStatus release_record(std::uint32_t session_id, std::uint64_t owner);
  // release_record for each id in ascending order; a poisoned lock skips the work silently.
  void release_connection_sessions(std::uint64_t owner, const std::set<std::uint32_t>& session_ids);
  // Raises the record's high-water value to `operation_id`, whoever owns it.
  RuntimeStatus raise_high_water(std::uint32_t session_id, std::uint64_t operation_id);

  // Withdraws the reservation of an admission that ended before recording its session.
  void withdraw_reservation(std::uint32_t session_id);

  // A copy of the record, for inspection.
  std::optional<ServerSessionRecord> find(std::uint32_t session_id);
  std::size_t size();

 private:
  // Detaches the record `it` names, and erases it unless it is resumable.
  void detach(Map::iterator it);
  // Erases the record `it` names, keeping the indexes below.
  void erase_record(Map::iterator it);
  // Lowers `free_floor_` when `session_id` has become free.
  void note_freed(std::uint32_t session_id);
  // Raises `free_floor_` past the ids now taken.
  void raise_free_floor();

  std::mutex mutex_;
  bool poisoned_ = false;
  Map records_;
  std::set<std::uint32_t> reserved_;
  // The ids of the detached records, so that a sweep looks at those alone.
  std::set<std::uint32_t> detached_;
  // Every id from 1 up to below this one has a record or a reservation, so the search for a
  // free id starts here.
  std::uint64_t free_floor_ = 1;
};

// The next connection number of this process: 1 for the first connection, then 2, ...
std::uint64_t next_connection_number();

// False at once when the lengths differ; otherwise visits every byte before answering.
bool constant_time_equal(Bytes a, Bytes b);

// a + b, saturating at the u64 maximum.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace lorq
