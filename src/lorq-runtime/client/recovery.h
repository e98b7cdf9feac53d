// Session recovery: the state a resumable session keeps, the self-contained ticket that carries
// it to a new connection, and the resume rules every SESSION_OPEN_ACK is checked against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lorq-core/bytes.h"
#include "lorq-core/codec.h"
#include "lorq-core/session_messages.h"
#include "lorq-runtime/runtime_error.h"

namespace lorq {

// What a session whose SESSION_OPEN_ACK carried a resume token keeps. The token is a secret:
// it is never written into any error text.
struct RecoveryState {
  ByteVector resume_token;  // never empty
  std::uint32_t session_id = 0;
  std::uint32_t resume_window_ms = 0;
  // The operation-id high-water of the ticket this session was resumed from, if it had one.
  std::optional<std::uint64_t> carried_high_water;

  bool operator==(const RecoveryState&) const = default;
};

// The fixed 28 bytes of a recovery ticket; the resume token follows.
struct RecoveryTicketHead {
  std::array<std::uint8_t, 4> magic{};
  std::uint16_t version = 0;
  std::uint16_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t resume_token_bytes = 0;
  std::uint32_t resume_window_ms = 0;
  std::uint64_t high_water = 0;

  bool operator==(const RecoveryTicketHead&) const = default;
};

inline constexpr std::array<std::uint8_t, 4> recovery_ticket_magic = {'W', 'B', 'X', 'L'};
inline constexpr std::uint16_t recovery_ticket_version = 1;
inline constexpr std::uint16_t recovery_ticket_flag_high_water = 1;

// The ticket reader runs its own checks (each with its ticket sentence), so the codec checks
// nothing itself.
struct RecoveryTicketHeadCodec {
  using Record = RecoveryTicketHead;
  using R = RecoveryTicketHead;
  static constexpr auto layout = codec::layout<R, 28>(
      codec::field(0, &R::magic), codec::field(4, &R::version), codec::field(6, &R::flags),
      codec::field(8, &R::session_id), codec::field(12, &R::resume_token_bytes),
      codec::field(16, &R::resume_window_ms), codec::field(20, &R::high_water));
  static constexpr auto decode_checks = codec::checks();
  static constexpr auto encode_checks = codec::checks();
  static constexpr auto length = codec::length(&R::resume_token_bytes, "recovery_ticket.resume_token_bytes");
};

// A ticket as read back.
struct RecoveryTicket {
  std::uint32_t session_id = 0;
  ByteVector resume_token;
  std::uint32_t resume_window_ms = 0;
  std::optional<std::uint64_t> high_water;

  bool operator==(const RecoveryTicket&) const = default;
};

// The state to write into a ticket, with the high-water merged from the carried one and the
// session's highest submitted operation id.
RecoveryTicket recovery_snapshot(const RecoveryState& state, std::uint64_t highest_operation_id);

// Exactly 28 + token length bytes.
ByteVector recovery_ticket_encode(const RecoveryTicket& ticket);
// Total on any input: a ticket, or RuntimeError::InvalidRecoveryTicket.
RuntimeResult<RecoveryTicket> recovery_ticket_decode(Bytes bytes);

enum class ResumeAckOutcomeKind : std::uint32_t {
  NotResumable = 0,
  ResumeEnabled = 1,
  Resumed = 2,
  ResumeRejected = 3,
};

struct ResumeAckOutcome {
  ResumeAckOutcomeKind kind = ResumeAckOutcomeKind::NotResumable;
  // The ack's resume window, for ResumeEnabled and Resumed; 0 otherwise.
  std::uint32_t resume_window_ms = 0;

  bool operator==(const ResumeAckOutcome&) const = default;
};

// The resume rules of an acknowledgement, given the resume token length the request sent.
ProtocolResult<ResumeAckOutcome> check_resumed_session_open_ack(std::uint32_t request_resume_token_bytes,
                                                                const SessionOpenAck& ack);

}  // namespace lorq
