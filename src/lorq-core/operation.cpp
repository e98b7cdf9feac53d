/*
 * Keeps the operations of all sessions in one ascending map and changes their states on request.
 * Registration comes first, because the other changing calls look the record up by id and fail
 * with operation_unknown when there is none. They then test session or state, and write to the
 * record last. Cancelling first gathers ids by following parent links, or by matching group or
 * session, and then marks those still unfinished. Ended operations stay in the map, so they keep
 * their ids and are still found as parents.
 */
#include "lorq-core/operation.h"

#include <algorithm>
#include <set>


namespace lorq {

namespace {

Unexpected<ProtocolError> relationship(std::string_view rule) {
  return unexpected(ProtocolError::invalid_relationship(rule));
}

}  // namespace

// Gives the mutating methods a pointer to the stored record, so that what they write lands in the
// table, and turns a missing id into an error they can pass on.
ProtocolResult<OperationRecord*> OperationTable::find(std::uint64_t operation_id) {
  auto* record = records_.find(operation_id);
  if (record == nullptr) return unexpected(ProtocolError::operation_unknown(operation_id));
  return record;
}

ProtocolStatus OperationTable::register_operation(const OperationRequest& request) {
  if (request.session_id == 0) return relationship("operation session_id must be non-zero");
  if (request.operation_id == 0) return relationship("operation_id must be non-zero");
  // An absent parent compares unequal to any id, so an operation without a parent passes this
  // test.
  if (request.parent_operation_id == request.operation_id)
    return relationship("operation cannot be its own parent");
  // Only a group that is present and zero is refused; an empty optional does not equal 0.
  if (request.operation_group_id == std::uint64_t{0})
    return relationship("operation_group_id must be non-zero when present");
  // Ended operations count as well, so an id cannot be used a second time.
  if (records_.contains(request.operation_id))
    return unexpected(ProtocolError::operation_exists(request.operation_id));
  // A parent has to be registered before its child and links are not changed afterwards, so parent
  // chains cannot form a loop. A parent id of 0 ends up as unknown, since 0 is never registered.
  if (request.parent_operation_id) {
    const auto* parent = records_.find(*request.parent_operation_id);
    if (parent == nullptr) return unexpected(ProtocolError::operation_unknown(*request.parent_operation_id));
    // Applied at each link, this keeps a whole tree in one session, so a descendants cancel does
    // not reach into another.
    if (parent->session_id != request.session_id)
      return relationship("parent operation must belong to the same session");
  }

  OperationRecord record;
  record.parent_operation_id = request.parent_operation_id;
  record.operation_group_id = request.operation_group_id;
  record.operation_id = request.operation_id;
  record.session_id = request.session_id;
  records_.insert(request.operation_id, record);
  return {};
}

// Hands out a copy; later changes in the table do not show in it.
std::optional<OperationRecord> OperationTable::get(std::uint64_t operation_id) const {
  if (const auto* record = records_.find(operation_id)) return *record;
  return std::nullopt;
}

ProtocolStatus OperationTable::transition(std::uint64_t operation_id, OperationState to) {
  LORQ_TRY_ASSIGN(auto* record, find(operation_id));
  if (!transition_allowed(record->state, to))
    return unexpected(ProtocolError::invalid_transition(record->state, to));
  record->state = to;
  return {};
}

ProtocolStatus OperationTable::abort(std::uint64_t operation_id) {
  LORQ_TRY_ASSIGN(auto* record, find(operation_id));
  if (is_terminal(record->state))
    return unexpected(ProtocolError::invalid_transition(record->state, OperationState::Failed));
  record->state = OperationState::Failed;
  return {};
}

ProtocolStatus OperationTable::complete(std::uint64_t operation_id) {
  LORQ_TRY_ASSIGN(auto* record, find(operation_id));
  // Accepted may complete directly here, although transition refuses that step. WaitingTool has to
  // return to Running first.
  if (record->state == OperationState::WaitingTool || is_terminal(record->state))
    return unexpected(ProtocolError::invalid_transition(record->state, OperationState::Completed));
  record->state = OperationState::Completed;
  return {};
}

// With an armed expiry of 1000 the test is 999 < now, so it fires at 1000 and not at 999.
ProtocolResult<std::optional<SchedulingState>> OperationTable::expire_due(std::uint64_t operation_id,
                                                                          std::uint64_t now_unix_ms) {
  LORQ_TRY_ASSIGN(auto* record, find(operation_id));
  // In unsigned arithmetic an expiry time of 0 wraps to the largest value and never fires.
  const bool due = !is_terminal(record->state) && (record->expire_flags & expire_flag_armed) != 0 &&
                   record->expire_at_unix_ms - 1 < now_unix_ms;
  // An empty optional means success with nothing to do, which callers can tell apart from an
  // unknown id.
  if (!due) return std::optional<SchedulingState>{};
  // The state is now terminal, so a second call reports nothing and each expiry is returned once.
  record->state = OperationState::Superseded;
  return std::optional<SchedulingState>{record->scheduling()};
}

ProtocolResult<SchedulingState> OperationTable::apply_scheduling_update(std::uint32_t session_id,
                                                                        MessageType type,
                                                                        const SchedulingUpdate& update) {
  LORQ_TRY_ASSIGN(auto* record, find(update.operation_id));
  if (record->session_id != session_id)
    return relationship("scheduling update session_id must match the target operation");
  // There is no requested target state, so the current one fills both places of the error.
  if (is_terminal(record->state))
    return unexpected(ProtocolError::invalid_transition(record->state, record->state));
  // The type is checked before the stamp is written, so a refused update changes nothing.
  if (type != MessageType::PriorityUpdate && type != MessageType::Deadline &&
      type != MessageType::ExpireAt)
    return unexpected(ProtocolError::invalid_combination(
        "scheduling update requires PRIORITY_UPDATE, DEADLINE, or EXPIRE_AT"));

  record->last_update_stamp = update.update_stamp;
  switch (type) {
    case MessageType::PriorityUpdate: record->priority = update.priority; break;
    case MessageType::Deadline: record->deadline_unix_ms = update.deadline_unix_ms; break;
    default:
      // EXPIRE_AT carries its time in the update's deadline field; the record's own deadline stays
      // as it is.
      record->expire_at_unix_ms = update.deadline_unix_ms;
      // The flags are replaced as a whole, so an EXPIRE_AT without bit 0 disarms an earlier
      // expiry.
      record->expire_flags = update.scheduling_flags;
      break;
  }
  return record->scheduling();
}

// Walks down from the root with a stack, scanning the whole table for children of each id taken
// off. If 1 has children 2 and 3, and 2 has child 4, the result is 1, 2, 3, 4: the root is
// included and the set puts the ids in order.
std::vector<std::uint64_t> OperationTable::collect_descendants(std::uint64_t root) const {
  std::set<std::uint64_t> visited;
  std::vector<std::uint64_t> stack{root};
  while (!stack.empty()) {
    const auto id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    for (const auto& [child_id, record] : records_)
      if (record.parent_operation_id == id) stack.push_back(child_id);
  }
  return {visited.begin(), visited.end()};
}

std::vector<std::uint64_t> OperationTable::collect_group(std::uint64_t group_id) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : records_)
    if (record.operation_group_id == group_id) ids.push_back(id);
  return ids;
}

std::vector<std::uint64_t> OperationTable::collect_session(std::uint32_t session_id) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : records_)
    if (record.session_id == session_id) ids.push_back(id);
  return ids;
}

ProtocolResult<std::vector<std::uint64_t>> OperationTable::cancel(const CancelRequest& request) {
  LORQ_TRY_ASSIGN(const auto* target, find(request.operation_id));
  if (target->session_id != request.session_id)
    return relationship("cancel request session_id must match the target operation");

  std::vector<std::uint64_t> ids;
  switch (request.scope) {
    case cancel_scope_descendants: ids = collect_descendants(target->operation_id); break;
    case cancel_scope_group:
      // Without this test there would be no group id to dereference below.
      if (!target->operation_group_id)
        return relationship("group cancel requires the target operation to have an operation_group_id");
      ids = collect_group(*target->operation_group_id);
      break;
    case cancel_scope_session: ids = collect_session(target->session_id); break;
    default: ids = {target->operation_id}; break;
  }
  std::sort(ids.begin(), ids.end());

  std::vector<std::uint64_t> cancelled;
  for (const auto id : ids) {
    auto* record = records_.find(id);
    // The ids were just read from this table and records are not removed, so a miss means the
    // table itself is broken.
    if (record == nullptr) fatal("collected operation id is missing from the operation table");
    // Ended operations are passed over without an error, so cancelling a completed target alone
    // succeeds with an empty list.
    if (is_terminal(record->state)) continue;
    record->state = OperationState::Cancelled;
    cancelled.push_back(id);
  }
  return cancelled;
}

}  // namespace lorq
