/*
 * Keeps two mirrored maps between live operations and their frames, and a compact set of ids that
 * outlives them. Binding writes both maps and adds the id to the set; retiring clears both maps
 * and the states kept for the operation, but leaves the set alone. Lookups hand back copies, so no
 * caller holds a pointer into a map that a later bind or retire changes.
 */
#include "lorq-runtime/operation_book.h"

#include <algorithm>
#include <iterator>

#include "lorq-core/invariant.h"

namespace lorq {

namespace {

template <class Key, class V>
std::optional<V> book_value(const AscendingMap<Key, V>& map, const Key& key) {
  if (const auto* value = map.find(key)) return *value;
  return std::nullopt;
}

template <class V, class Key>
std::optional<V> book_value(const std::map<Key, V>& map, const Key& key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Only the last range starting at or below the id can hold it. With 1-3 and 7-9, id 5 lands on 1-3
// and fails because 3 < 5, while 8 lands on 7-9.
bool OperationIdSet::contains(std::uint64_t id) const {
  auto after = ranges_.upper_bound(id);
  if (after == ranges_.begin()) return false;
  return std::prev(after)->second >= id;
}

void OperationIdSet::insert(std::uint64_t id) {
  // The usual case, an id one above the highest: the last range grows, without a search.
  if (!ranges_.empty()) {
    auto& last = ranges_.rbegin()->second;
    // At the maximum, last + 1 would wrap to 0 and id 0 would wrongly replace the end of the
    // range.
    if (last != UINT64_MAX && last + 1 == id) {
      last = id;
      return;
    }
  }
  auto after = ranges_.upper_bound(id);
  // The next range starts above id, so its first is at least 1 and the subtraction cannot wrap.
  const bool joins_next = after != ranges_.end() && after->first - 1 == id;
  if (after != ranges_.begin()) {
    auto before = std::prev(after);
    // A duplicate changes nothing. Past this line the earlier range ends below id, so adding 1 to
    // its end cannot wrap.
    if (before->second >= id) return;
    if (before->second + 1 == id) {
      // Filling a gap of one merges both neighbours: 1-3 and 5-9 with 4 become 1-9. The end is
      // copied before the later range is erased.
      before->second = joins_next ? after->second : id;
      if (joins_next) ranges_.erase(after);
      return;
    }
  }
  if (joins_next) {
    // A map key cannot be changed in place, so the node is taken out and given the lower start:
    // 5-9 with 4 becomes 4-9.
    auto node = ranges_.extract(after);
    node.key() = id;
    ranges_.insert(std::move(node));
    return;
  }
  ranges_.emplace(id, id);
}

void OperationBook::bind(std::uint64_t operation_id, std::uint32_t frame_id) {
  const bool fresh_operation = frames_.insert(operation_id, frame_id);
  const bool fresh_frame = operations_.insert(frame_id, operation_id);
  // Both inserts have run by now, so a clash on either side is caught.
  if (!fresh_operation || !fresh_frame) fatal("operation book binds a frame or an operation twice");
  submitted_.insert(operation_id);
  // Ids may arrive out of order: binding 5 and then 3 leaves 5.
  highest_operation_id_ = std::max(highest_operation_id_, operation_id);
}

void OperationBook::retire(std::uint64_t operation_id) {
  const auto* frame = frames_.find(operation_id);
  if (frame == nullptr) return;
  // The frame pointer refers to an entry of frames_, so it must be used before that entry is
  // erased.
  operations_.erase(*frame);
  frames_.erase(operation_id);
  recorded_.erase(operation_id);
  requested_.erase(operation_id);
}

std::optional<std::uint32_t> OperationBook::frame_of(std::uint64_t operation_id) const {
  return book_value(frames_, operation_id);
}

std::optional<std::uint64_t> OperationBook::operation_of(std::uint32_t frame_id) const {
  return book_value(operations_, frame_id);
}

std::optional<OperationState> OperationBook::recorded_state(std::uint64_t operation_id) const {
  return book_value(recorded_, operation_id);
}

bool OperationBook::recorded_terminal(std::uint64_t operation_id) const {
  // An operation with no recorded state counts as not terminal, even if a terminal state has been
  // requested for it.
  auto state = recorded_state(operation_id);
  return state && is_terminal(*state);
}

std::optional<OperationState> OperationBook::requested_state(std::uint64_t operation_id) const {
  return book_value(requested_, operation_id);
}

}  // namespace lorq
