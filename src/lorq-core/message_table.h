// The message types in one table, built at compile time: a row per named type with its codec,
// its record size, the shape of its variable part, the session scope each receiving role
// accepts, the roles that send it as a runtime frame, the class of event a host sees, the texts
// its inbound checks report, the record rules that hold in both roles, and whether the server's
// event pump holds it. Everything that asks "what is this type" reads this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "lorq-core/cache.h"
#include "lorq-core/capability.h"
#include "lorq-core/codec.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/frame.h"
#include "lorq-core/header.h"
#include "lorq-core/hello.h"
#include "lorq-core/object.h"
#include "lorq-core/record_rules.h"
#include "lorq-core/session_messages.h"

namespace lorq {

enum class PeerRole : std::uint8_t { Client, Server };

// How the bytes after a message's fixed record are held: none, one body, one diagnostic, or
// (OBJECT_PATCH, OBJECT_DELTA) the delta's metadata followed by its payload.
enum class BodyShape : std::uint8_t { None, Body, Diagnostic, TwoParts };

// The header session ids a receiving role accepts for a type: its own, its own or 0, any; or
// the role does not receive the type on a session.
enum class SessionScope : std::uint8_t { NotReceived, Own, OwnOrZero, Any };

// Which roles may send the type as a runtime frame.
enum class FrameSenders : std::uint8_t { None, Server, Both };

// The class of event a host sees for a received message.
enum class EventClass : std::uint8_t {
  RuntimeMessage,
  Control,
  SessionClose,
  FrameSubmit,
  ResultPush,
  ResultEnd,
  FlowUpdate,
  ResultHint,
  PartialResult,
};

// The record of a header-only message (FRAME_CANCEL, RESULT_DROP).
struct NoRecord {};

// What a receiving role reports, after "<role> received ", for a message of another session,
// for metadata (or a body) the type does not allow, and for a variable part whose length is not
// the one the record declares. A role's own wording, where it differs, overrides the shared one.
struct InboundTexts {
  std::string_view another_session;
  std::string_view malformed;
  std::string_view mismatch;
  std::string_view client_malformed = {};
  std::string_view client_mismatch = {};
};

struct MessageRow {
  MessageType type{};
  std::string_view name;
  std::uint16_t record_size = 0;
  BodyShape shape = BodyShape::None;
  // The record declares the length of its variable part (for TwoParts, two lengths).
  bool declares_length = false;
  SessionScope at_client = SessionScope::NotReceived;
  SessionScope at_server = SessionScope::NotReceived;
  FrameSenders senders = FrameSenders::None;
  EventClass event = EventClass::RuntimeMessage;
  // A header-only type whose non-zero lengths break a protocol rule rather than the role's
  // expectations: the malformed text is then the rule's sentence.
  bool header_only_rule = false;
  // The server's event pump keeps the packet in its pending input instead of handling it.
  bool held_by_server_pump = false;
  InboundTexts texts;

  constexpr bool runtime_frame() const { return senders != FrameSenders::None; }
  constexpr bool sent_by(PeerRole role) const {
    return senders == FrameSenders::Both || (senders == FrameSenders::Server && role == PeerRole::Server);
  }
  constexpr SessionScope scope_at(PeerRole role) const { return role == PeerRole::Client ? at_client : at_server; }
  constexpr std::string_view malformed_at(PeerRole role) const {
    return role == PeerRole::Client && !texts.client_malformed.empty() ? texts.client_malformed : texts.malformed;
  }
  constexpr std::string_view mismatch_at(PeerRole role) const {
    return role == PeerRole::Client && !texts.client_mismatch.empty() ? texts.client_mismatch : texts.mismatch;
  }
};

namespace message_table_detail {

template <class C>
struct RecordOf {
  using type = typename C::Record;
};
template <>
struct RecordOf<NoRecord> {
  using type = NoRecord;
};

}  // namespace message_table_detail

// The record a row's codec reads (NoRecord for the header-only types).
template <class C>
using RecordOfCodec = typename message_table_detail::RecordOf<C>::type;

// The rules of a record alone, given the type it is sent or received as.
template <class R>
using RecordRule = ProtocolStatus (*)(MessageType, const R&);
// The rules of a record sent on a session: the session's id and the frame's variable part.
template <class R>
using SendRule = ProtocolStatus (*)(const R&, std::uint32_t, Bytes);

// A row with its codec as a type, and the record rules of the type: none where null.
template <class C>
struct MessageRowOf : MessageRow {
  using Codec = C;
  using Record = RecordOfCodec<C>;
  RecordRule<Record> rules = nullptr;
  SendRule<Record> send_rules = nullptr;
};

namespace message_table_detail {

template <class C>
constexpr std::uint16_t size_of() {
  if constexpr (std::is_same_v<C, NoRecord>)
    return 0;
  else
    return static_cast<std::uint16_t>(codec::record_size<C>);
}

template <class C>
constexpr MessageRowOf<C> row(MessageType type, std::string_view name, BodyShape shape, SessionScope at_client,
                              SessionScope at_server, FrameSenders senders, EventClass event,
                              InboundTexts texts = {}) {
  MessageRowOf<C> out;
  out.type = type;
  out.name = name;
  out.record_size = size_of<C>();
  out.shape = shape;
  if constexpr (!std::is_same_v<C, NoRecord>) out.declares_length = codec::VariableCodec<C>;
  out.at_client = at_client;
  out.at_server = at_server;
  out.senders = senders;
  out.event = event;
  out.texts = texts;
  return out;
}

// A row whose malformed text is a protocol rule.
template <class C>
constexpr MessageRowOf<C> as_rule(MessageRowOf<C> r) {
  r.header_only_rule = true;
  return r;
}

// A row with the rules of its record.
template <class C>
constexpr MessageRowOf<C> ruled(MessageRowOf<C> r, RecordRule<RecordOfCodec<C>> rules) {
  r.rules = rules;
  return r;
}

// A row with the rules of its record as sent on a session.
template <class C>
constexpr MessageRowOf<C> send_ruled(MessageRowOf<C> r, SendRule<RecordOfCodec<C>> rules) {
  r.send_rules = rules;
  return r;
}

// A row the server's event pump holds.
template <class C>
constexpr MessageRowOf<C> held(MessageRowOf<C> r) {
  r.held_by_server_pump = true;
  return r;
}

using MT = MessageType;
using BS = BodyShape;
using FS = FrameSenders;
using EC = EventClass;
inline constexpr SessionScope no = SessionScope::NotReceived;
inline constexpr SessionScope own = SessionScope::Own;
inline constexpr SessionScope own_or_0 = SessionScope::OwnOrZero;
inline constexpr SessionScope any = SessionScope::Any;

// clang-format off
inline constexpr auto rows = std::tuple{
  row<ClientHelloCodec>(MT::ClientHello, "CLIENT_HELLO", BS::None, no, no, FS::None, EC::RuntimeMessage),
  row<ServerHelloAckCodec>(MT::ServerHelloAck, "SERVER_HELLO_ACK", BS::None, no, no, FS::None, EC::RuntimeMessage),
  row<SessionOpenCodec>(MT::SessionOpen, "SESSION_OPEN", BS::None, no, no, FS::None, EC::RuntimeMessage),
  row<SessionOpenAckCodec>(MT::SessionOpenAck, "SESSION_OPEN_ACK", BS::None, no, no, FS::None, EC::RuntimeMessage),
  row<SessionCloseCodec>(MT::SessionClose, "SESSION_CLOSE", BS::None, no, own, FS::None, EC::SessionClose,
      {"close for another session", "", ""}),
  row<SessionCloseAckCodec>(MT::SessionCloseAck, "SESSION_CLOSE_ACK", BS::None, no, no, FS::None, EC::RuntimeMessage),
  row<FrameSubmitCodec>(MT::FrameSubmit, "FRAME_SUBMIT", BS::Body, no, own, FS::None, EC::FrameSubmit,
      {"submit for another session", "malformed FRAME_SUBMIT metadata length", ""}),
  row<NoRecord>(MT::FrameCancel, "FRAME_CANCEL", BS::None, no, own, FS::None, EC::Control,
      {"cancel for another session", "malformed FRAME_CANCEL lengths", ""}),
  row<ResultPushCodec>(MT::ResultPush, "RESULT_PUSH", BS::Body, own, no, FS::None, EC::ResultPush,
      {"result for another session", "malformed RESULT_PUSH metadata length", ""}),
  as_rule(row<NoRecord>(MT::ResultDrop, "RESULT_DROP", BS::None, own, no, FS::None, EC::ResultEnd,
      {"drop for another session", "RESULT_DROP is header-only and requires meta_len=0 and body_len=0", ""})),
  held(row<CacheObjectCodec>(MT::CachePut, "CACHE_PUT", BS::None, no, no, FS::None, EC::RuntimeMessage)),
  held(row<CacheAckCodec>(MT::CacheAck, "CACHE_ACK", BS::None, no, no, FS::None, EC::RuntimeMessage)),
  row<CacheInvalidateCodec>(MT::CacheInvalidate, "CACHE_INVALIDATE", BS::None, own, own, FS::Both, EC::RuntimeMessage,
      {"cache invalidate for another session", "malformed CACHE_INVALIDATE lengths", ""}),
  send_ruled(row<FlowUpdateCodec>(MT::FlowUpdate, "FLOW_UPDATE", BS::None, any, any, FS::Both, EC::FlowUpdate,
      {"", "malformed FLOW_UPDATE lengths", ""}), &check_flow_update_send_rules),
  row<ResultHintCodec>(MT::ResultHint, "RESULT_HINT", BS::None, own, no, FS::Server, EC::ResultHint,
      {"result hint for another session", "malformed RESULT_HINT payload", ""}),
  row<TransportProbeCodec>(MT::TransportProbe, "TRANSPORT_PROBE", BS::None, no, no, FS::None, EC::RuntimeMessage),
  row<TransportProbeAckCodec>(MT::TransportProbeAck, "TRANSPORT_PROBE_ACK", BS::None, no, no, FS::None, EC::RuntimeMessage),
  ruled(row<ControlRequestCodec>(MT::Cancel, "CANCEL", BS::Diagnostic, own, own_or_0, FS::Both, EC::Control,
      {"control for another session", "malformed runtime control lengths", "runtime control diagnostic body length mismatch",
       "malformed runtime control metadata length"}), &check_control_request_rules),
  ruled(row<ControlRequestCodec>(MT::Abort, "ABORT", BS::Diagnostic, own, own_or_0, FS::Both, EC::Control,
      {"control for another session", "malformed runtime control lengths", "runtime control diagnostic body length mismatch",
       "malformed runtime control metadata length"}), &check_control_request_rules),
  ruled(row<SchedulingUpdateCodec>(MT::PriorityUpdate, "PRIORITY_UPDATE", BS::None, own, own, FS::Both, EC::Control,
      {"scheduling update for another session", "malformed scheduling metadata length", ""}), &check_scheduling_update_rules),
  ruled(row<SchedulingUpdateCodec>(MT::Deadline, "DEADLINE", BS::None, own, own, FS::Both, EC::Control,
      {"scheduling update for another session", "malformed scheduling metadata length", ""}), &check_scheduling_update_rules),
  ruled(row<SchedulingUpdateCodec>(MT::ExpireAt, "EXPIRE_AT", BS::None, own, own, FS::Both, EC::Control,
      {"scheduling update for another session", "malformed scheduling metadata length", ""}), &check_scheduling_update_rules),
  row<SupersedeCodec>(MT::Supersede, "SUPERSEDE", BS::Diagnostic, own, own, FS::Both, EC::Control,
      {"supersede for another session", "malformed SUPERSEDE metadata length", "SUPERSEDE diagnostic body length mismatch"}),
  row<BudgetUpdateCodec>(MT::BudgetUpdate, "BUDGET_UPDATE", BS::None, own, own, FS::Both, EC::Control,
      {"budget update for another session", "malformed BUDGET_UPDATE lengths", ""}),
  ruled(row<ProgressCodec>(MT::Progress, "PROGRESS", BS::Body, own, own, FS::Both, EC::Control,
      {"progress for another session", "malformed PROGRESS metadata length", "PROGRESS body length mismatch"}), &check_progress_rules),
  ruled(row<PartialResultCodec>(MT::PartialResult, "PARTIAL_RESULT", BS::Body, own, own, FS::Both, EC::PartialResult,
      {"partial result for another session", "malformed PARTIAL_RESULT metadata length",
       "PARTIAL_RESULT body length mismatch"}), &check_partial_result_rules),
  ruled(row<PressureCodec>(MT::Backpressure, "BACKPRESSURE", BS::None, own_or_0, own_or_0, FS::Both, EC::Control,
      {"pressure update for another session", "malformed pressure metadata length", ""}), &check_pressure_rules),
  ruled(row<PressureCodec>(MT::CreditUpdate, "CREDIT_UPDATE", BS::None, own_or_0, own_or_0, FS::Both, EC::Control,
      {"pressure update for another session", "malformed pressure metadata length", ""}), &check_pressure_rules),
  send_ruled(row<CapabilityCodec>(MT::CapabilityNegotiation, "CAPABILITY_NEGOTIATION", BS::Body, own_or_0, own_or_0, FS::Both,
      EC::Control, {"capability update for another session", "malformed capability metadata length",
                    "capability body length mismatch"}), &check_capability_send_rules),
  send_ruled(row<CapabilityCodec>(MT::DegradeProfile, "DEGRADE_PROFILE", BS::Body, own_or_0, own_or_0, FS::Both, EC::Control,
      {"capability update for another session", "malformed capability metadata length",
       "capability body length mismatch"}), &check_capability_send_rules),
  row<RouteHintCodec>(MT::RouteHint, "ROUTE_HINT", BS::Body, own_or_0, own_or_0, FS::Both, EC::Control,
      {"route hint for another session", "malformed route hint metadata length", "route hint body length mismatch"}),
  row<RouteHintCodec>(MT::ExecutionHint, "EXECUTION_HINT", BS::Body, own_or_0, own_or_0, FS::Both, EC::Control,
      {"route hint for another session", "malformed route hint metadata length", "route hint body length mismatch"}),
  ruled(row<TraceContextCodec>(MT::TraceContext, "TRACE_CONTEXT", BS::Body, own_or_0, own_or_0, FS::Both, EC::Control,
      {"trace context for another session", "malformed TRACE_CONTEXT metadata length",
       "TRACE_CONTEXT body length mismatch"}), &check_trace_context_rules),
  ruled(row<ResultDropReasonCodec>(MT::ResultDropReason, "RESULT_DROP_REASON", BS::Diagnostic, own, own, FS::Both,
      EC::ResultEnd, {"drop reason for another session", "malformed RESULT_DROP_REASON metadata length",
                      "RESULT_DROP_REASON body length mismatch"}), &check_result_drop_reason_rules),
  row<ObjectDescriptorCodec>(MT::ObjectDeclare, "OBJECT_DECLARE", BS::Body, own, own, FS::Both, EC::RuntimeMessage,
      {"object declaration for another session", "malformed OBJECT_DECLARE metadata length",
       "OBJECT_DECLARE body length mismatch"}),
  row<ObjectReferenceCodec>(MT::ObjectRef, "OBJECT_REF", BS::Body, own, own, FS::Both, EC::RuntimeMessage,
      {"object reference for another session", "malformed OBJECT_REF metadata length",
       "OBJECT_REF body length mismatch"}),
  row<ObjectReleaseCodec>(MT::ObjectRelease, "OBJECT_RELEASE", BS::Diagnostic, own, own, FS::Both, EC::RuntimeMessage,
      {"object release for another session", "malformed OBJECT_RELEASE metadata length",
       "OBJECT_RELEASE body length mismatch"}),
  row<ObjectDeltaCodec>(MT::ObjectPatch, "OBJECT_PATCH", BS::TwoParts, own, own, FS::Both, EC::RuntimeMessage,
      {"object delta for another session", "malformed object delta metadata length",
       "object delta body length mismatch"}),
  row<ObjectDeltaCodec>(MT::ObjectDelta, "OBJECT_DELTA", BS::TwoParts, own, own, FS::Both, EC::RuntimeMessage,
      {"object delta for another session", "malformed object delta metadata length",
       "object delta body length mismatch"}),
  row<CacheReferenceCodec>(MT::CacheReference, "CACHE_REFERENCE", BS::Body, own, own, FS::Both, EC::RuntimeMessage,
      {"cache reference for another session", "malformed CACHE_REFERENCE metadata length",
       "CACHE_REFERENCE body length mismatch"}),
  row<CacheMissCodec>(MT::CacheMiss, "CACHE_MISS", BS::Diagnostic, own, own, FS::Both, EC::RuntimeMessage,
      {"cache miss for another session", "malformed CACHE_MISS metadata length",
       "CACHE_MISS diagnostic body length mismatch", "", "CACHE_MISS body length mismatch"}),
  row<RecoverableErrorCodec>(MT::ErrorRecoverable, "ERROR_RECOVERABLE", BS::Diagnostic, own_or_0, own_or_0, FS::Both,
      EC::Control, {"recoverable error for another session", "malformed ERROR_RECOVERABLE metadata length",
                    "ERROR_RECOVERABLE diagnostic body length mismatch"}),
  row<RetryAfterCodec>(MT::RetryAfter, "RETRY_AFTER", BS::Diagnostic, own_or_0, own_or_0, FS::Both, EC::Control,
      {"retry-after for another session", "malformed RETRY_AFTER metadata length",
       "RETRY_AFTER diagnostic body length mismatch"}),
};
// clang-format on

inline constexpr std::size_t row_count = std::tuple_size_v<std::remove_cvref_t<decltype(rows)>>;

inline constexpr auto plain_rows = std::apply(
    [](const auto&... r) { return std::array<MessageRow, sizeof...(r)>{static_cast<const MessageRow&>(r)...}; }, rows);

// The row index of every type code, or -1.
inline constexpr auto index_of_code = [] {
  std::array<std::int16_t, 256> out{};
  out.fill(-1);
  for (std::size_t i = 0; i < plain_rows.size(); ++i)
    out[static_cast<std::uint8_t>(plain_rows[i].type)] = static_cast<std::int16_t>(i);
  return out;
}();

// The index of the first row whose codec reads `Record`.
template <class Record>
constexpr std::size_t row_of_record() {
  return std::apply(
      [](const auto&... row) {
        constexpr bool match[] = {
            std::is_same_v<typename RecordOf<typename std::remove_cvref_t<decltype(row)>::Codec>::type, Record>...};
        std::size_t index = 0;
        while (index < sizeof...(row) && !match[index]) ++index;
        return index;
      },
      rows);
}

}  // namespace message_table_detail

// The codec and the body shape of a record type, from the first row that reads it (the rows
// that share a record share its codec and shape).
template <class Record>
using CodecOfRecord =
    typename std::tuple_element_t<message_table_detail::row_of_record<Record>(),
                                  std::remove_cvref_t<decltype(message_table_detail::rows)>>::Codec;
template <class Record>
inline constexpr BodyShape shape_of_record =
    std::get<message_table_detail::row_of_record<Record>()>(message_table_detail::rows).shape;

// True for the records that declare the length of their variable part: a length field, or for
// OBJECT_PATCH and OBJECT_DELTA two.
template <class Record>
constexpr bool declares_variable_length() {
  if constexpr (std::is_same_v<Record, ObjectDelta>)
    return true;
  else if constexpr (message_table_detail::row_of_record<Record>() < message_table_detail::row_count)
    return codec::VariableCodec<CodecOfRecord<Record>>;
  else
    return false;
}

// The length of the variable part a record declares: its length field, or for the object deltas
// the sum of their two; nothing for the records that declare none.
template <class Record>
constexpr std::optional<std::uint64_t> declared_variable_length(const Record& record) {
  if constexpr (std::is_same_v<Record, ObjectDelta>)
    return object_delta_declared_length(record);
  else if constexpr (declares_variable_length<Record>())
    return std::uint64_t{record.*(CodecOfRecord<Record>::length.member)};
  else
    return std::nullopt;
}

// The row of a type code, or nullptr for a code without one.
constexpr const MessageRow* find_message_row(std::uint8_t code) {
  const std::int16_t index = message_table_detail::index_of_code[code];
  return index < 0 ? nullptr : &message_table_detail::plain_rows[static_cast<std::size_t>(index)];
}
constexpr const MessageRow* find_message_row(MessageType type) {
  return find_message_row(static_cast<std::uint8_t>(type));
}

namespace message_table_detail {

// The valid codes without a row that the server's event pump holds all the same.
inline constexpr std::array<std::uint8_t, 4> held_codes_without_row{3, 27, 32, 33};

}  // namespace message_table_detail

// True for the packets the server's event pump keeps in its pending input instead of handling:
// the rows that say so, and some of the valid codes that have no row.
constexpr bool held_by_server_pump(std::uint8_t code) {
  if (const MessageRow* row = find_message_row(code)) return row->held_by_server_pump;
  for (std::uint8_t held : message_table_detail::held_codes_without_row)
    if (held == code) return true;
  return false;
}

// True for the types that have a runtime frame layout.
constexpr bool is_runtime_frame_type(std::uint8_t code) {
  const MessageRow* row = find_message_row(code);
  return row && row->runtime_frame();
}

// Calls `f` with the typed row (a MessageRowOf<Codec>) of `code`; false when the code has none.
template <class F>
constexpr bool with_message_row(std::uint8_t code, F&& f) {
  return std::apply(
      [&](const auto&... row) { return ((static_cast<std::uint8_t>(row.type) == code && (f(row), true)) || ...); },
      message_table_detail::rows);
}

}  // namespace lorq
