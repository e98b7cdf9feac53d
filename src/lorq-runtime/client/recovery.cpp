/*
 * Carries a resumable session across connections and judges the acknowledgement that comes back. A
 * snapshot of the live state becomes a ticket, which is encoded as a fixed head followed by the
 * raw token bytes; decoding reverses this and refuses a ticket at the first rule it breaks. The
 * acknowledgement check stands apart from the ticket: it needs only the length of the token that
 * was sent. Nothing here keeps state between calls.
 */
#include "lorq-runtime/client/recovery.h"

#include <algorithm>
#include <string_view>

#include "lorq-core/invariant.h"
#include "lorq-core/lifecycle.h"

namespace lorq {

RecoveryTicket recovery_snapshot(const RecoveryState& state, std::uint64_t highest_operation_id) {
  RecoveryTicket ticket;
  ticket.session_id = state.session_id;
  ticket.resume_token = state.resume_token;
  ticket.resume_window_ms = state.resume_window_ms;
  // The mark never falls below the carried one: carried 40 and highest 7 give 40. Without a
  // carried mark, 0 counts as no operation yet and the ticket gets no mark.
  if (state.carried_high_water) {
    ticket.high_water = std::max(*state.carried_high_water, highest_operation_id);
  } else if (highest_operation_id != 0) {
    ticket.high_water = highest_operation_id;
  }
  return ticket;
}

ByteVector recovery_ticket_encode(const RecoveryTicket& ticket) {
  RecoveryTicketHead head;
  head.magic = recovery_ticket_magic;
  head.version = recovery_ticket_version;
  // The flag tells an absent mark from a present mark of 0, since both are stored as 0.
  head.flags = ticket.high_water ? recovery_ticket_flag_high_water : 0;
  head.session_id = ticket.session_id;
  head.resume_token_bytes = static_cast<std::uint32_t>(ticket.resume_token.size());
  head.resume_window_ms = ticket.resume_window_ms;
  head.high_water = ticket.high_water.value_or(0);
  auto bytes = codec::encode_with<RecoveryTicketHeadCodec>(head, ticket.resume_token);
  if (!bytes) fatal("recovery ticket token does not fit its length field");
  return std::move(*bytes);
}

RuntimeResult<RecoveryTicket> recovery_ticket_decode(Bytes bytes) {
  auto invalid = [](std::string_view sentence) {
    return unexpected(RuntimeError(RuntimeError::InvalidRecoveryTicket{std::string(sentence)}));
  };
  constexpr std::size_t head_size = codec::record_size<RecoveryTicketHeadCodec>;
  // Must come first: the head is loaded without checks, and the token length below is an unsigned
  // subtraction that would wrap on shorter input.
  if (bytes.size() < head_size) return invalid("ticket is truncated");
  const RecoveryTicketHead head = codec::load_unchecked<RecoveryTicketHeadCodec>(bytes.data());

  struct Check {
    bool failed;
    std::string_view sentence;
  };
  // All conditions are computed, then the first failing row gives the error, so row order decides
  // the message. A 40-byte ticket leaves 12 token bytes after the 28-byte head; a head that claims
  // 16 is refused.
  const Check checks[] = {
      {head.magic != recovery_ticket_magic, "magic does not match WBXL"},
      {head.version != recovery_ticket_version, "version is unsupported"},
      {head.flags > recovery_ticket_flag_high_water, "reserved flags are non-zero"},
      {head.session_id == 0, "session id is zero"},
      {head.resume_token_bytes == 0, "resume token is empty"},
      {bytes.size() - head_size != head.resume_token_bytes, "ticket has truncated or trailing token bytes"},
  };
  for (const Check& check : checks)
    if (check.failed) return invalid(check.sentence);

  RecoveryTicket ticket;
  ticket.session_id = head.session_id;
  ticket.resume_token.assign(bytes.begin() + head_size, bytes.end());
  ticket.resume_window_ms = head.resume_window_ms;
  if (head.flags & recovery_ticket_flag_high_water) ticket.high_water = head.high_water;
  return ticket;
}

ProtocolResult<ResumeAckOutcome> check_resumed_session_open_ack(std::uint32_t request_resume_token_bytes,
                                                                const SessionOpenAck& ack) {
  const bool enabled = (ack.flags & session_open_ack_flag_resume_enabled) != 0;
  // Runs before the status is looked at, so even a rejected ack fails here if it sets the flag
  // without a window and token.
  if (enabled && (ack.resume_window_ms == 0 || ack.resume_token_bytes == 0))
    return invalid_combination("resume_enabled ack requires non-zero resume window and token bytes");
  using K = ResumeAckOutcomeKind;
  switch (ack.session_status) {
    case session_status_opened:
      if (enabled) return ResumeAckOutcome{K::ResumeEnabled, ack.resume_window_ms};
      return ResumeAckOutcome{};
    case session_status_rejected:
      if (ack.session_error_code == session_error_resume_rejected) return ResumeAckOutcome{K::ResumeRejected, 0};
      return ResumeAckOutcome{};
    case session_status_resumed:
      if (request_resume_token_bytes == 0)
        return invalid_combination("resumed ack requires a resume token in the request");
      if (ack.session_error_code != 0) return invalid_combination("resumed ack must not carry a session error");
      // With the flag set, the first check has already ensured that the window returned below is
      // non-zero.
      if (!enabled) return invalid_combination("resumed ack must keep resume_enabled set");
      return ResumeAckOutcome{K::Resumed, ack.resume_window_ms};
    default:
      return ResumeAckOutcome{};
  }
}

}  // namespace lorq
