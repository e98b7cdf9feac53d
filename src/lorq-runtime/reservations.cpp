/*
 * Keeps two maps in step: one from operation id to the held reservation, one from frame id back to
 * the operation id. reserve() fills both and erase() empties both, so take_for_submit() and
 * release() remove entries through erase(). reserve() and take_for_submit() run check_expired()
 * first, so a single expired entry fails them before they change the table.
 */
#include "lorq-runtime/reservations.h"

#include <algorithm>

namespace lorq {

namespace {

RuntimeError refuse(const char* sentence) { return RuntimeError::unexpected_message(sentence); }

}  // namespace

PreSubmitReservations::PreSubmitReservations(std::uint16_t limit)
    : limit_(std::max<std::uint64_t>(1, limit)) {}

const PreSubmitReservation* PreSubmitReservations::find(std::uint64_t operation_id) const {
  auto it = reservations_.find(operation_id);
  return it == reservations_.end() ? nullptr : &it->second;
}

RuntimeStatus PreSubmitReservations::check_expired(std::uint64_t now) const {
  for (const auto& [operation_id, reservation] : reservations_) {
    if (reservation.update.deadline_unix_ms <= now)
      return unexpected(refuse("pre-submit DEADLINE expired before FRAME_SUBMIT"));
  }
  return {};
}

RuntimeStatus PreSubmitReservations::reserve(const SchedulingUpdate& update, std::uint32_t frame_id,
                                             std::uint64_t now) {
  LORQ_TRY(check_expired(now));
  if (frame_id == 0 || update.operation_id == 0)
    return unexpected(refuse("pre-submit DEADLINE requires non-zero operation and frame ids"));
  if (update.deadline_unix_ms <= now)
    return unexpected(refuse("pre-submit DEADLINE is already expired"));
  // Both ids must be free: with operation 5 held under frame 7, operation 6 under frame 7 is
  // refused too, since the index maps a frame to one operation.
  if (reservations_.contains(update.operation_id) || frame_index_.contains(frame_id))
    return unexpected(refuse("pre-submit DEADLINE reservation is duplicated"));
  if (reservations_.size() >= limit_)
    return unexpected(refuse("pre-submit DEADLINE reservation limit exceeded"));
  reservations_.emplace(update.operation_id, PreSubmitReservation{update, frame_id});
  frame_index_.emplace(frame_id, update.operation_id);
  return {};
}

RuntimeResult<std::optional<PreSubmitReservation>> PreSubmitReservations::take_for_submit(
    std::uint64_t operation_id, std::uint32_t frame_id, std::uint64_t now) {
  LORQ_TRY(check_expired(now));
  if (auto it = reservations_.find(operation_id); it != reservations_.end()) {
    PreSubmitReservation reservation = it->second;
    // Erased before the frame ids are compared, so a mismatching submit uses up the reservation as
    // well.
    erase(it);
    if (reservation.frame_id != frame_id)
      return unexpected(refuse("FRAME_SUBMIT does not match its pre-submit DEADLINE frame id"));
    return std::optional<PreSubmitReservation>(reservation);
  }
  // Nothing is held for this operation, but its frame id may belong to another one; that other
  // reservation is dropped and the submit refused.
  if (auto frame = frame_index_.find(frame_id); frame != frame_index_.end()) {
    erase(reservations_.find(frame->second));
    return unexpected(refuse("FRAME_SUBMIT does not match its pre-submit DEADLINE operation id"));
  }
  return std::optional<PreSubmitReservation>();
}

void PreSubmitReservations::release(std::uint64_t operation_id, std::uint32_t frame_id) {
  auto it = reservations_.find(operation_id);
  if (it != reservations_.end() && it->second.frame_id == frame_id) erase(it);
}

void PreSubmitReservations::erase(std::map<std::uint64_t, PreSubmitReservation>::iterator it) {
  if (it == reservations_.end()) fatal("pre-submit reservation maps disagree");
  // The frame id is read through the iterator, so the index entry has to go before the map node.
  frame_index_.erase(it->second.frame_id);
  reservations_.erase(it);
}

}  // namespace lorq
