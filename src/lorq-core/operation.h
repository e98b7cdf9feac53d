// The per-session operation table: registration with parent and group links, the state machine,
// scheduling updates, expiry and the cancel scopes. A plain value without locking; every call
// validates before it changes anything, so a failing call leaves the table as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lorq-core/ascending_map.h"
#include "lorq-core/control.h"
#include "lorq-core/header.h"
#include "lorq-core/operation_state.h"
#include "lorq-core/protocol_error.h"

namespace lorq {

// Whether `transition` may move an operation from `from` to `to`. Accepted and WaitingTool may
// start running or end without a result; Running and Partial may go to any state from Partial
// up (so Partial to Partial is allowed, Running to Running is not); terminal states go nowhere.
constexpr bool transition_allowed(OperationState from, OperationState to) {
  using S = OperationState;
  switch (from) {
    case S::Accepted:
    case S::WaitingTool:
      return to == S::Running || to == S::Superseded || to == S::Cancelled || to == S::Failed;
    case S::Running:
    case S::Partial:
      return static_cast<std::uint8_t>(to) >= static_cast<std::uint8_t>(S::Partial) &&
             static_cast<std::uint8_t>(to) < operation_state_count;
    case S::Superseded:
    case S::Cancelled:
    case S::Failed:
    case S::Completed:
      return false;
  }
  return false;
}

// What registering an operation takes.
struct OperationRequest {
  std::optional<std::uint64_t> parent_operation_id;
  std::optional<std::uint64_t> operation_group_id;  // non-zero when present
  std::uint64_t operation_id = 0;
  std::uint32_t session_id = 0;

  bool operator==(const OperationRequest&) const = default;
};

// The scheduling fields of one operation, as updates and expiry report them.
struct SchedulingState {
  std::uint64_t deadline_unix_ms = 0;
  std::uint64_t expire_at_unix_ms = 0;
  std::uint64_t last_update_stamp = 0;
  std::uint32_t expire_flags = 0;
  std::uint32_t priority = 0;

  bool operator==(const SchedulingState&) const = default;
};

// Bit 0 of an operation's expire flags: expiry is armed. Bit 1: an operation that expires
// before its result reports that with a RESULT_DROP_REASON.
inline constexpr std::uint32_t expire_flag_armed = 1;
inline constexpr std::uint32_t expire_flag_report_drop = 2;

struct OperationRecord {
  std::optional<std::uint64_t> parent_operation_id;
  std::optional<std::uint64_t> operation_group_id;
  std::uint64_t operation_id = 0;
  std::uint32_t session_id = 0;

  std::uint64_t deadline_unix_ms = 0;   // 0 until a DEADLINE update
  std::uint64_t expire_at_unix_ms = 0;  // 0 never expires
  std::uint64_t last_update_stamp = 0;  // stamp of the last scheduling update applied
  std::uint32_t expire_flags = 0;       // scheduling flags of the last EXPIRE_AT
  std::uint32_t priority = 0;           // priority of the last PRIORITY_UPDATE

  OperationState state = OperationState::Accepted;

  SchedulingState scheduling() const {
    return {deadline_unix_ms, expire_at_unix_ms, last_update_stamp, expire_flags, priority};
  }

  bool operator==(const OperationRecord&) const = default;
};

// Scope 0 the target alone, 1 the target and its descendants, 2 the target's group, 3 the
// target's session; any other value acts as 0.
inline constexpr std::uint8_t cancel_scope_target = 0;
inline constexpr std::uint8_t cancel_scope_descendants = 1;
inline constexpr std::uint8_t cancel_scope_group = 2;
inline constexpr std::uint8_t cancel_scope_session = 3;

struct CancelRequest {
  std::uint64_t operation_id = 0;
  std::uint32_t session_id = 0;  // the session the request arrived on
  std::uint8_t scope = cancel_scope_target;
};

class OperationTable {
 public:
  using Map = AscendingMap<std::uint64_t, OperationRecord>;

  // Adds an Accepted operation with zero scheduling fields.
  ProtocolStatus register_operation(const OperationRequest& request);

  std::optional<OperationRecord> get(std::uint64_t operation_id) const;

  ProtocolStatus transition(std::uint64_t operation_id, OperationState to);
  // To Failed from any non-terminal state (WaitingTool included).
  ProtocolStatus abort(std::uint64_t operation_id);
  // To Completed from Accepted, Running or Partial.
  ProtocolStatus complete(std::uint64_t operation_id);

  // Supersedes the operation when its armed expiry time has been reached and returns its
  // scheduling state; nothing when it does not expire now.
  ProtocolResult<std::optional<SchedulingState>> expire_due(std::uint64_t operation_id,
                                                            std::uint64_t now_unix_ms);

  // PRIORITY_UPDATE, DEADLINE or EXPIRE_AT from a packet of `session_id`.
  ProtocolResult<SchedulingState> apply_scheduling_update(std::uint32_t session_id, MessageType type,
                                                          const SchedulingUpdate& update);

  // The ids this call moved to Cancelled, ascending.
  ProtocolResult<std::vector<std::uint64_t>> cancel(const CancelRequest& request);

  std::vector<std::uint64_t> collect_group(std::uint64_t group_id) const;
  std::vector<std::uint64_t> collect_session(std::uint32_t session_id) const;

  // Records in ascending operation id. Records are never removed.
  Map::const_iterator begin() const { return records_.begin(); }
  Map::const_iterator end() const { return records_.end(); }
  std::size_t size() const { return records_.size(); }

 private:
  ProtocolResult<OperationRecord*> find(std::uint64_t operation_id);
  std::vector<std::uint64_t> collect_descendants(std::uint64_t root) const;

  Map records_;
};

}  // namespace lorq
