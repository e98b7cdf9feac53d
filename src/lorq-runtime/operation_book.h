// The operations of one session as either end keeps them: the frame each live operation was
// submitted under and back, the state this end recorded for an operation itself, the state a
// control it sent asks for, and every operation id ever submitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "lorq-core/ascending_map.h"
#include "lorq-core/operation_state.h"

namespace lorq {

// A set of operation ids kept as disjoint ranges that never touch: ids submitted in ascending
// order, as hosts number them, take one entry however many there are.
class OperationIdSet {
 public:
  bool contains(std::uint64_t id) const;
  void insert(std::uint64_t id);
  // The number of ranges.
  std::size_t range_count() const { return ranges_.size(); }

  bool operator==(const OperationIdSet&) const = default;

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // first -> last, both included
};

// A plain value without locking; its session serialises every use. The two directions of the
// binding always hold the same pairs.
class OperationBook {
 public:
  // Live operations and their frames; a server's never end, so its own grow with every submit.
  using Frames = AscendingMap<std::uint64_t, std::uint32_t>;
  using Operations = AscendingMap<std::uint32_t, std::uint64_t>;

  // ---- frames and operations

  // Records a submitted operation as live under its frame. Neither may be bound already.
  void bind(std::uint64_t operation_id, std::uint32_t frame_id);
  // Unbinds a live operation and forgets what was recorded or requested for it; its id stays
  // among the submitted ones. Nothing for an operation that is not live.
  void retire(std::uint64_t operation_id);

  bool is_live(std::uint64_t operation_id) const { return frames_.contains(operation_id); }
  bool is_bound(std::uint32_t frame_id) const { return operations_.contains(frame_id); }
  std::optional<std::uint32_t> frame_of(std::uint64_t operation_id) const;
  std::optional<std::uint64_t> operation_of(std::uint32_t frame_id) const;
  std::size_t live_count() const { return frames_.size(); }
  // Every live operation and its frame, ascending.
  const Frames& live_operations() const { return frames_; }

  // ---- states this end recorded for an operation itself

  std::optional<OperationState> recorded_state(std::uint64_t operation_id) const;
  void record_state(std::uint64_t operation_id, OperationState state) { recorded_[operation_id] = state; }
  // A terminal state is recorded for the operation.
  bool recorded_terminal(std::uint64_t operation_id) const;
  std::size_t recorded_count() const { return recorded_.size(); }
  const std::map<std::uint64_t, OperationState>& recorded_states() const { return recorded_; }

  // ---- terminal controls sent whose result has not been seen: the state each asks for

  std::optional<OperationState> requested_state(std::uint64_t operation_id) const;
  void request_state(std::uint64_t operation_id, OperationState state) { requested_[operation_id] = state; }
  std::size_t requested_count() const { return requested_.size(); }

  // ---- every operation id ever bound

  bool was_submitted(std::uint64_t operation_id) const { return submitted_.contains(operation_id); }
  const OperationIdSet& submitted_ids() const { return submitted_; }
  // 0 before the first binding.
  std::uint64_t highest_operation_id() const { return highest_operation_id_; }

  bool operator==(const OperationBook&) const = default;

 private:
  Frames frames_;          // operation -> frame
  Operations operations_;  // frame -> operation
  std::map<std::uint64_t, OperationState> recorded_;
  std::map<std::uint64_t, OperationState> requested_;
  OperationIdSet submitted_;
  std::uint64_t highest_operation_id_ = 0;
};

}  // namespace lorq
