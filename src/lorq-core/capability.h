// CAPABILITY_NEGOTIATION and DEGRADE_PROFILE (Capability), ROUTE_HINT and EXECUTION_HINT
// (RouteHint), TRACE_CONTEXT (TraceContext). The two members of each pair share one record.
#pragma once

#include <array>
#include <cstdint>

#include "lorq-core/capability_list.h"
#include "lorq-core/codec.h"

namespace lorq {

// The record in front of a capability list. Two fields describe that list, its token count and its
// size in bytes, and both must agree with the body for decode_capability_view to succeed.
struct Capability {
  std::uint16_t capability_param0 = 0;
  // Not compared with the list when encoding, so the caller must update it whenever tokens are
  // added or removed.
  std::uint16_t capability_count = 0;  // tokens in the body's capability list
  std::uint32_t capability_param1 = 0;
  std::array<std::uint8_t, 16> capability_data{};
  // Size of the body in bytes, not tokens; the encoder takes it as given.
  std::uint32_t body_bytes = 0;
  std::uint32_t capability_flags = 0;

  bool operator==(const Capability&) const = default;
};

// A hint tied to one operation, followed by a body whose content this codec does not interpret.
struct RouteHint {
  std::uint64_t operation_id = 0;  // the operation the hint concerns
  std::uint32_t route_param0 = 0;
  std::uint16_t route_param1 = 0;
  std::uint16_t route_param2 = 0;
  std::uint64_t route_param3 = 0;
  std::uint32_t body_bytes = 0;
  // Must satisfy mask 3 on encoding as well as on decoding.
  std::uint32_t route_flags = 0;

  bool operator==(const RouteHint&) const = default;
};

// Trace and span ids ahead of a body. Zero ids pass the codec, as only the flags are checked.
struct TraceContext {
  std::uint64_t trace_id = 0;  // the codec leaves zero and header agreement to the runtime
  std::uint64_t span_id = 0;
  std::uint64_t trace_param0 = 0;
  std::uint16_t trace_param1 = 0;
  // A 16-bit field here, while the flags of the other two records have 32 bits; the mask is 3 in
  // each.
  std::uint16_t trace_flags = 0;
  std::uint32_t body_bytes = 0;

  bool operator==(const TraceContext&) const = default;
};

struct CapabilityCodec {
  using Record = Capability;
  using R = Capability;
  // The offsets leave no gap: 2 + 2 + 4 bytes put the data at 8, its 16 bytes end at 24, and two
  // 4-byte fields complete the 32.
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::capability_param0), codec::field(2, &R::capability_count),
      codec::field(4, &R::capability_param1), codec::field(8, &R::capability_data),
      codec::field(24, &R::body_bytes), codec::field(28, &R::capability_flags));
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::capability_flags, 3));
  // Shared with decoding, so a check added above also starts to refuse records on the sending
  // side.
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::body_bytes, "capability.body_bytes");
};

struct RouteHintCodec {
  using Record = RouteHint;
  using R = RouteHint;
  // The two 16-bit fields at 12 and 14 fill the space up to 16, where the 64-bit field begins.
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::operation_id), codec::field(8, &R::route_param0),
      codec::field(12, &R::route_param1), codec::field(14, &R::route_param2),
      codec::field(16, &R::route_param3), codec::field(24, &R::body_bytes),
      codec::field(28, &R::route_flags));
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::route_flags, 3));
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::body_bytes, "route_hint.body_bytes");
};

struct TraceContextCodec {
  using Record = TraceContext;
  using R = TraceContext;
  // Three 64-bit fields take the first 24 bytes; the two 16-bit fields and the length fill the
  // last 8.
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::trace_id), codec::field(8, &R::span_id),
      codec::field(16, &R::trace_param0), codec::field(24, &R::trace_param1),
      codec::field(26, &R::trace_flags), codec::field(28, &R::body_bytes));
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::trace_flags, 3));
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::body_bytes, "trace_context.body_bytes");
};

// Does not look at the list: a record claiming 5 tokens over a body of 3 is accepted here and
// refused by decode_capability_view.
inline ProtocolResult<Capability> decode_capability(Bytes input) {
  return codec::decode_fixed<CapabilityCodec>(input);
}
// The record and its raw body; the body must also parse as a list of `capability_count`
// tokens. Unknown tokens pass here (see CapabilityList::parse_known).
ProtocolResult<codec::View<Capability>> decode_capability_view(Bytes input);
// Encodes the record only. The caller builds the list and sets capability_count and body_bytes to
// match it first.
inline ProtocolResult<codec::Encoded<CapabilityCodec>> encode_capability(const Capability& r) {
  return codec::encode<CapabilityCodec>(r);
}

inline ProtocolResult<RouteHint> decode_route_hint(Bytes input) {
  return codec::decode_fixed<RouteHintCodec>(input);
}
// Hands over the body as raw trailing bytes; unlike the capability view, it parses nothing inside
// them.
inline ProtocolResult<codec::View<RouteHint>> decode_route_hint_view(Bytes input) {
  return codec::decode_view<RouteHintCodec>(input);
}
inline ProtocolResult<codec::Encoded<RouteHintCodec>> encode_route_hint(const RouteHint& r) {
  return codec::encode<RouteHintCodec>(r);
}

inline ProtocolResult<TraceContext> decode_trace_context(Bytes input) {
  return codec::decode_fixed<TraceContextCodec>(input);
}
// A success says nothing about the ids, so the caller still has to test trace_id for zero.
inline ProtocolResult<codec::View<TraceContext>> decode_trace_context_view(Bytes input) {
  return codec::decode_view<TraceContextCodec>(input);
}
// Fails if trace_flags breaks the mask; a zero trace_id is encoded without complaint.
inline ProtocolResult<codec::Encoded<TraceContextCodec>> encode_trace_context(const TraceContext& r) {
  return codec::encode<TraceContextCodec>(r);
}

}  // namespace lorq
