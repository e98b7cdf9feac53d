// The sending framer both roles share, the mirror of decode_inbound: one runtime frame read
// against its row of the message table, divided once into the message variant, then handed to
// the role's effects, which name the packet's frame id and say what the write changes.
//
// The order of the steps is the same for every type: the role sends the type, the frame bytes
// divide into the record and its variable part, the role's checks that come before the record
// rules (admit), the record's rules and its rules as sent on this session (both from the
// table), the role's further checks, the variable part's declared length, the role's plan
// (operation lookups, limits, and any state it takes before the write), the packet built and
// written, and last the role's finish with the outcome of the write. A failure ends the send
// at its step; up to the plan nothing has changed, and a role whose plan takes state gives it
// back in finish when the write fails.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorq-core/message_table.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/frame_rules.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/transport.h"

namespace lorq {

// The checks a frame passes whoever sends it, before any session is known: it divides into its
// record and variable part, and the record's rules hold. The rules that need the session (the
// FLOW_UPDATE scope, the capability list) are left to the send.
RuntimeResult<RuntimeFrame> check_outbound_frame(std::uint8_t message_type, Bytes frame);

// A record given apart from its variable part, checked as a send checks it before anything is
// looked up: the record's rules, then the record encoded with its variable part, whose length
// must be the one the record declares (FieldLengthMismatch). The result is the record's bytes
// followed by the variable part. For the types whose record declares one length field (the
// partial result and the drop reason among them); any other is UnknownMessageType.
ProtocolResult<ByteVector> encode_outbound_record(MessageType type, const RuntimeMessage& record, Bytes variable);

namespace outbound {

// The role sends the type: "client runtime frame direction is unsupported" or the server's.
RuntimeResult<const MessageRow*> check_direction(PeerRole role, std::uint8_t message_type);

// The declared length differs from the variable part: the object deltas report with the role's
// sentence, every other record as its decoder would.
template <class Record>
RuntimeError length_mismatch(PeerRole role, const Record& record, std::uint64_t declared, std::uint64_t actual) {
  if constexpr (std::is_same_v<Record, ObjectDelta>) {
    return check_object_delta_length(record, actual, role).error();
  } else {
    using C = CodecOfRecord<Record>;
    return RuntimeError::protocol(ProtocolError::field_length_mismatch(C::length.name, declared, actual));
  }
}

}  // namespace outbound

// What a role's plan gives the packet, and what the write changes once it has succeeded.
template <class Change>
struct OutboundPlan {
  std::uint32_t frame_id = 0;
  Change change{};
};

// The packet of a planned send (or why it could not be built) and the plan, which finish is
// given whatever becomes of the packet.
template <class Plan>
struct PlannedPacket {
  RuntimeResult<Packet> packet;
  Plan plan;
};

// A role's effects act on the records they name; every other record passes and goes out with
// frame id 0. A role's class derives from this and says
// `using OutboundEffects::admit; using OutboundEffects::check; using OutboundEffects::plan;`.
template <class Change>
struct OutboundEffects {
  using Plan = OutboundPlan<Change>;

  // Checks that come before the record's rules.
  template <class Record>
  RuntimeStatus admit(const Record&) {
    return {};
  }
  // Checks that come after the record's rules, before its declared length.
  template <class Record>
  RuntimeStatus check(const Record&) {
    return {};
  }
  template <class Record>
  RuntimeResult<Plan> plan(const Record&) {
    return Plan{};
  }
  // ERROR_RECOVERABLE names its frame itself, whatever operation it concerns.
  RuntimeResult<Plan> plan(const RecoverableError& error) { return Plan{error.frame_id, {}}; }
  // What a declared length that differs from the variable part reports.
  template <class Record>
  RuntimeError length_mismatch(PeerRole role, const Record& record, std::uint64_t declared, std::uint64_t actual) {
    return outbound::length_mismatch(role, record, declared, actual);
  }
  // The outcome of building and writing the packet; what the send returns.
  RuntimeStatus finish(const Plan&, RuntimeStatus written) { return written; }
};

namespace outbound {

// The header fields that follow from the record whatever the role: a connection-scope
// FLOW_UPDATE goes out with session id 0, and a TRACE_CONTEXT carries its record's trace id.
template <class Record>
PacketHeader header_for(MessageType type, const Record& record, std::uint32_t own_session, std::uint32_t frame_id) {
  std::uint32_t session_id = own_session;
  std::uint64_t trace_id = 0;
  if constexpr (std::is_same_v<Record, FlowUpdate>) {
    if (record.scope_kind == flow_scope_connection) session_id = 0;
  } else if constexpr (std::is_same_v<Record, TraceContext>) {
    trace_id = record.trace_id;
  }
  return runtime_frame_header(type, session_id, frame_id, trace_id);
}

// The rules a record sent on session `own_session` must satisfy, from its row.
template <class Record>
ProtocolStatus check_send_rules(MessageType type, const Record& record, std::uint32_t own_session, Bytes variable) {
  ProtocolStatus out;
  with_message_row(static_cast<std::uint8_t>(type), [&](const auto& row) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(row)>::Record, Record>) {
      if (row.rules) out = row.rules(type, record);
      if (out && row.send_rules) out = row.send_rules(record, own_session, variable);
    }
  });
  return out;
}

}  // namespace outbound

// Every step up to the write, for a frame already divided: the checks, the role's plan and the
// packet. A failure before the plan is returned as such; once planned, a packet that cannot be
// built is handed on with the plan.
template <class Effects>
RuntimeResult<PlannedPacket<typename Effects::Plan>> encode_outbound(PeerRole role, std::uint32_t own_session,
                                                                     RuntimeFrame frame, Effects& effects) {
  using Plan = typename Effects::Plan;
  return std::visit(
      [&](const auto& record) -> RuntimeResult<PlannedPacket<Plan>> {
        using Record = std::decay_t<decltype(record)>;
        LORQ_TRY(effects.admit(record));
        LORQ_TRY(lift(outbound::check_send_rules(frame.type, record, own_session, frame.variable)));
        LORQ_TRY(effects.check(record));
        if constexpr (declares_variable_length<Record>()) {
          const std::uint64_t declared = *declared_variable_length(record);
          if (declared != frame.variable.size())
            return unexpected(effects.length_mismatch(role, record, declared, frame.variable.size()));
        }
        LORQ_TRY_ASSIGN(Plan plan, effects.plan(record));
        const PacketHeader header = outbound::header_for(frame.type, record, own_session, plan.frame_id);
        return PlannedPacket<Plan>{runtime_frame_packet(header, frame.record, std::move(frame.variable)),
                                   std::move(plan)};
      },
      frame.record.value());
}

// Sends a frame already divided through `transport` and waits for the write. `transport` and
// `effects` must outlive the wait.
template <class Effects>
asio::awaitable<RuntimeStatus> send_outbound_frame(PeerRole role, std::uint32_t own_session,
                                                   TransportConnection& transport, RuntimeFrame frame,
                                                   Effects& effects) {
  auto planned = encode_outbound(role, own_session, std::move(frame), effects);
  if (!planned) co_return unexpected(std::move(planned).error());
  RuntimeStatus written;
  if (planned->packet)
    written = co_await transport.write_packet(std::move(*planned->packet));
  else
    written = unexpected(std::move(planned->packet).error());
  co_return effects.finish(planned->plan, std::move(written));
}

// Sends message type `message_type` given as its record followed by its variable part: the
// direction, the division, then the steps of send_outbound_frame.
template <class Effects>
asio::awaitable<RuntimeStatus> send_outbound(PeerRole role, std::uint32_t own_session, TransportConnection& transport,
                                             std::uint8_t message_type, Bytes frame, Effects& effects) {
  if (auto direction = outbound::check_direction(role, message_type); !direction)
    co_return unexpected(std::move(direction).error());
  auto divided = divide_runtime_frame(message_type, frame);
  if (!divided) co_return unexpected(std::move(divided).error());
  co_return co_await send_outbound_frame(role, own_session, transport, std::move(*divided), effects);
}

}  // namespace lorq
