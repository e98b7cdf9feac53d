/*
 * Checks how the capability, route hint and trace context records are decoded and encoded, and
 * where their fields sit in the 32 bytes. Inputs are stored straight through a codec's layout, so
 * records with bad flags or a wrong length can reach the decoders. The fixed decoders check the
 * flags, while the views go on to compare the declared body length with the trailing bytes; for a
 * capability record the view parses the token list as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "lorq-core/capability.h"

namespace {

using namespace lorq;
using PE = ProtocolError;
using Bytes8 = std::vector<std::uint8_t>;

// Writes the fields as they stand, without the encoder's checks, and puts the body right behind
// the fixed part.
template <class C>
Bytes8 raw_record(const typename C::Record& record, const Bytes8& body = {}) {
  Bytes8 bytes(codec::record_size<C> + body.size());
  C::layout.store(record, bytes.data());
  std::copy(body.begin(), body.end(), bytes.begin() + codec::record_size<C>);
  return bytes;
}

Capability capability(std::uint16_t count, std::uint32_t body_bytes, std::uint32_t flags = 0) {
  Capability c;
  c.capability_count = count;
  c.body_bytes = body_bytes;
  c.capability_flags = flags;
  return c;
}

TEST(Capability, ViewChecksInOrder) {
  // Two length bytes and the 11 of object.cost make 13, the body_bytes used with this list below.
  const Bytes8 list = {11, 0, 'o', 'b', 'j', 'e', 'c', 't', '.', 'c', 'o', 's', 't'};
  const Bytes8 unknown = {3, 0, 'x', '-', 'y'};
  struct Case {
    const char* name;
    Bytes8 input;
    std::optional<PE> error;
  };
  // The order shown is flags, body length, token list. capability(1, 9, 4) with one body byte has
  // both bad flags and 9 against 1, and the flags are reported. With 2 declared and one present,
  // the length is reported, although a single byte is no valid list either.
  const Case cases[] = {
      {"count 0, empty body", raw_record<CapabilityCodec>(capability(0, 0)), std::nullopt},
      {"count 1, empty body", raw_record<CapabilityCodec>(capability(1, 0)),
       PE::invalid_capability_body("non-zero capability count requires a non-empty body")},
      {"flags before the body", raw_record<CapabilityCodec>(capability(1, 9, 4), {0}), PE::reserved_bits(4, 3)},
      {"length before the list", raw_record<CapabilityCodec>(capability(1, 2), {0}),
       PE::field_length_mismatch("capability.body_bytes", 2, 1)},
      {"list error unchanged", raw_record<CapabilityCodec>(capability(2, 13, 3), list),
       PE::field_length_mismatch("capability_count", 2, 1)},
      {"valid list", raw_record<CapabilityCodec>(capability(1, 13, 3), list), std::nullopt},
      {"unknown token passes the view", raw_record<CapabilityCodec>(capability(1, 5), unknown), std::nullopt},
      {"short", Bytes8(31), PE::source_too_short(32, 31)},
  };
  for (const auto& c : cases) {
    const auto view = decode_capability_view(c.input);
    if (c.error) {
      ASSERT_FALSE(view.has_value()) << c.name;
      EXPECT_EQ(view.error(), *c.error) << c.name << ": " << view.error().to_string();
    } else {
      ASSERT_TRUE(view.has_value()) << c.name << ": " << view.error().to_string();
      EXPECT_EQ(Bytes8(view->trailing.begin(), view->trailing.end()), Bytes8(c.input.begin() + 32, c.input.end()))
          << c.name;
    }
  }
  // The fixed part reads neither the body nor its length.
  EXPECT_TRUE(decode_capability(raw_record<CapabilityCodec>(capability(5, 100))).has_value());
}

// The flag masks of the three records, on decoding and encoding.
TEST(HintAndTraceRecords, FlagMasks) {
  // 0x8000 is the top bit of a u16, so it still fits trace_flags and the cast below loses nothing.
  for (std::uint32_t flags : {0u, 3u, 4u, 0x8000u}) {
    const bool ok = flags <= 3;
    Capability cap = capability(0, 0, flags);
    RouteHint hint;
    hint.route_flags = flags;
    TraceContext trace;
    trace.trace_flags = static_cast<std::uint16_t>(flags);

    EXPECT_EQ(decode_capability(raw_record<CapabilityCodec>(cap)).has_value(), ok) << flags;
    EXPECT_EQ(encode_capability(cap).has_value(), ok) << flags;
    EXPECT_EQ(decode_route_hint(raw_record<RouteHintCodec>(hint)).has_value(), ok) << flags;
    EXPECT_EQ(encode_route_hint(hint).has_value(), ok) << flags;
    EXPECT_EQ(decode_trace_context(raw_record<TraceContextCodec>(trace)).has_value(), ok) << flags;
    EXPECT_EQ(encode_trace_context(trace).has_value(), ok) << flags;
    if (!ok) {
      EXPECT_EQ(decode_route_hint(raw_record<RouteHintCodec>(hint)).error(), PE::reserved_bits(flags, 3));
      EXPECT_EQ(encode_capability(cap).error(), PE::reserved_bits(flags, 3));
      EXPECT_EQ(encode_trace_context(trace).error(), PE::reserved_bits(flags, 3));
    }
  }
}

TEST(HintAndTraceRecords, ViewsCheckTheirBodyLength) {
  RouteHint hint;
  hint.operation_id = 42;
  hint.body_bytes = 3;
  auto view = decode_route_hint_view(raw_record<RouteHintCodec>(hint, {1, 2, 3}));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->record.operation_id, 42u);
  EXPECT_EQ(view->trailing.size(), 3u);
  EXPECT_EQ(decode_route_hint_view(raw_record<RouteHintCodec>(hint, {1, 2})).error(),
            PE::field_length_mismatch("route_hint.body_bytes", 3, 2));
  // The body is still one byte short of the declared 3, so this shows that the flags come before
  // the length.
  hint.route_flags = 4;
  EXPECT_EQ(decode_route_hint_view(raw_record<RouteHintCodec>(hint, {1, 2})).error(), PE::reserved_bits(4, 3));

  // trace_id 0 is the runtime's concern, not the codec's.
  TraceContext trace;
  trace.span_id = 7;
  trace.body_bytes = 0;
  auto t = decode_trace_context_view(raw_record<TraceContextCodec>(trace));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->record.trace_id, 0u);
  // One byte after a declared length of 0 is refused.
  EXPECT_EQ(decode_trace_context_view(raw_record<TraceContextCodec>(trace, {9})).error(),
            PE::field_length_mismatch("trace_context.body_bytes", 0, 1));
}

TEST(HintAndTraceRecords, FieldOffsets) {
  Bytes8 bytes(32);
  // Each byte holds its own offset, so a decoded value tells where it was read and in which byte
  // order: 0x0302 came from offsets 2 and 3, low byte first.
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // Capability and route hint keep their flags in bytes 28 to 31. The pattern 0x1F1E1D1C would be
  // refused by the mask, so they are set to 3.
  bytes[28] = 3;
  bytes[29] = bytes[30] = bytes[31] = 0;
  const auto cap = decode_capability(bytes);
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->capability_count, 0x0302u);
  EXPECT_EQ(cap->capability_param1, 0x07060504u);
  EXPECT_EQ(cap->capability_data[0], 8);
  EXPECT_EQ(cap->capability_data[15], 23);
  EXPECT_EQ(cap->body_bytes, 0x1B1A1918u);
  const auto hint = decode_route_hint(bytes);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->route_param1, 0x0D0Cu);
  EXPECT_EQ(hint->route_param2, 0x0F0Eu);
  EXPECT_EQ(hint->route_param3, 0x1716151413121110u);

  // The trace context has its two flag bytes at 26 and reads bytes 28 to 31 as body_bytes. That
  // gives 3 with no body behind it, which decode_trace_context accepts because it leaves the
  // length to the view.
  bytes[26] = 3;
  bytes[27] = 0;
  const auto trace = decode_trace_context(bytes);
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(trace->span_id, 0x0F0E0D0C0B0A0908u);
  EXPECT_EQ(trace->trace_param1, 0x1918u);
  EXPECT_EQ(trace->trace_flags, 3u);
  EXPECT_EQ(trace->body_bytes, 3u);
}

}  // namespace
