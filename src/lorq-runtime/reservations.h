// Pre-submit reservations: a DEADLINE that names an operation before the FRAME_SUBMIT creating
// it is held here, keyed by its operation id and frame id, until that submit takes it over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "lorq-core/control.h"
#include "lorq-runtime/runtime_error.h"

namespace lorq {

// One held DEADLINE: its record (operation id, deadline in Unix milliseconds) and the frame id
// its packet header named.
struct PreSubmitReservation {
  SchedulingUpdate update;
  std::uint32_t frame_id = 0;

  bool operator==(const PreSubmitReservation&) const = default;
};

// The reservations of one session on one side. Used only under the session's lock; it has no
// lock of its own. Times are the caller's current time in Unix milliseconds; a reservation has
// expired once its deadline is at or before now.
//
// An expired reservation is never removed by a sweep, a reserve or a submit: until release()
// withdraws it, every reserve, submit and sweep on the table fails.
class PreSubmitReservations {
 public:
  // Holds at most max(1, limit) reservations at once.
  explicit PreSubmitReservations(std::uint16_t limit);

  std::uint64_t limit() const { return limit_; }
  std::size_t size() const { return reservations_.size(); }
  const PreSubmitReservation* find(std::uint64_t operation_id) const;

  // Holds `update` for the operation it names under `frame_id`. On failure the table is
  // unchanged.
  RuntimeStatus reserve(const SchedulingUpdate& update, std::uint32_t frame_id, std::uint64_t now);

  // Takes the reservation of the submitted operation, if it has one.
  RuntimeResult<std::optional<PreSubmitReservation>> take_for_submit(std::uint64_t operation_id,
                                                                     std::uint32_t frame_id,
                                                                     std::uint64_t now);

  // Fails at the first expired reservation, in ascending operation id; changes nothing.
  RuntimeStatus check_expired(std::uint64_t now) const;

  // Withdraws the reservation of `operation_id` when it names `frame_id`; otherwise nothing.
  void release(std::uint64_t operation_id, std::uint32_t frame_id);

 private:
  void erase(std::map<std::uint64_t, PreSubmitReservation>::iterator it);

  std::uint64_t limit_;
  std::map<std::uint64_t, PreSubmitReservation> reservations_;
  std::map<std::uint32_t, std::uint64_t> frame_index_;
};

}  // namespace lorq
