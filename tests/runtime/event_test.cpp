#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorq-runtime/event.h"
#include "lorq-runtime/packet.h"
#include "support/patterned.h"
#include "support/record_headers.h"

namespace {

using namespace lorq;
using MT = MessageType;
using RM = RuntimeMessage;

enum Sides : unsigned { Client = 1, Server = 2, Both = 3 };
// EventBody alternatives.
enum Shape : std::size_t { None = 0, Body = 1, Diagnostic = 2, Parts = 3 };

struct Row {
  MessageType type;
  unsigned sides;
  std::size_t kind;   // RuntimeMessage index
  std::size_t shape;  // EventBody index
  ByteVector metadata;
  ByteVector body;
  RuntimeMessage (*decode)(Bytes);
};

template <class C>
RuntimeMessage decode_as(Bytes metadata) {
  auto record = codec::decode_fixed<C>(metadata);
  if (!record) ADD_FAILURE() << record.error().to_string();
  return record ? RuntimeMessage(*record) : RuntimeMessage();
}

RuntimeMessage decode_empty(Bytes) { return RM::Empty{}; }

ByteVector patterned_body(std::size_t size) {
  ByteVector out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0xA0 + 7 * i);
  return out;
}

// The shared valid sample of each record: Sample<Codec>::adjust.
template <class C>
struct Sample;
template <class R>
constexpr void (*as_adjust(void (*adjust)(R&) = nullptr))(R&) {
  return adjust;
}
#define LORQ_RECORD_SAMPLE(Codec, ...)                                              \
  template <>                                                                       \
  struct Sample<Codec> {                                                            \
    static constexpr auto adjust = as_adjust<typename Codec::Record>(__VA_ARGS__); \
  };
#include "support/record_samples.inc"
#undef LORQ_RECORD_SAMPLE

// The valid sample of codec C whose length field declares `body` bytes; for OBJECT_DELTA the
// first 8 of them are metadata.
template <class C>
Row row(MessageType type, unsigned sides, std::size_t kind, std::size_t shape, std::size_t body) {
  auto record = codec::load_unchecked<C>(test::patterned_record<C>(Sample<C>::adjust).data());
  if constexpr (std::is_same_v<C, ObjectDeltaCodec>) {
    record.metadata_bytes = 8;
    record.payload_bytes = static_cast<std::uint32_t>(body - 8);
  } else if constexpr (codec::VariableCodec<C>) {
    record.*(C::length.member) = static_cast<std::uint32_t>(body);
  }
  auto fixed = codec::encode<C>(record);
  if (!fixed) ADD_FAILURE() << fixed.error().to_string();
  return {type, sides, kind, shape, ByteVector(fixed->begin(), fixed->end()), patterned_body(body), &decode_as<C>};
}

Row empty_row(MessageType type, unsigned sides) { return {type, sides, 0, None, {}, {}, &decode_empty}; }

std::vector<Row> rows() {
  return {
      row<FrameSubmitCodec>(MT::FrameSubmit, Server, 1, Body, 13),
      row<FrameSubmitCodec>(MT::FrameSubmit, Server, 1, Body, 0),
      empty_row(MT::FrameCancel, Server),
      row<ResultPushCodec>(MT::ResultPush, Client, 2, Body, 9),
      empty_row(MT::ResultDrop, Client),
      row<ResultHintCodec>(MT::ResultHint, Client, 3, None, 0),
      row<ControlRequestCodec>(MT::Cancel, Both, 4, Diagnostic, 5),
      row<ControlRequestCodec>(MT::Abort, Both, 4, Diagnostic, 0),
      row<SchedulingUpdateCodec>(MT::PriorityUpdate, Both, 5, None, 0),
      row<SchedulingUpdateCodec>(MT::Deadline, Both, 5, None, 0),
      row<SchedulingUpdateCodec>(MT::ExpireAt, Both, 5, None, 0),
      row<SupersedeCodec>(MT::Supersede, Both, 6, Diagnostic, 4),
      row<BudgetUpdateCodec>(MT::BudgetUpdate, Both, 7, None, 0),
      row<ProgressCodec>(MT::Progress, Both, 8, Body, 6),
      row<PartialResultCodec>(MT::PartialResult, Both, 9, Body, 7),
      row<PressureCodec>(MT::Backpressure, Both, 10, None, 0),
      row<PressureCodec>(MT::CreditUpdate, Both, 10, None, 0),
      row<CapabilityCodec>(MT::CapabilityNegotiation, Both, 11, Body, 3),
      row<CapabilityCodec>(MT::DegradeProfile, Both, 11, Body, 2),
      row<RouteHintCodec>(MT::RouteHint, Both, 12, Body, 4),
      row<RouteHintCodec>(MT::ExecutionHint, Both, 12, Body, 1),
      row<TraceContextCodec>(MT::TraceContext, Both, 13, Body, 16),
      row<ResultDropReasonCodec>(MT::ResultDropReason, Both, 14, Diagnostic, 11),
      row<RecoverableErrorCodec>(MT::ErrorRecoverable, Both, 15, Diagnostic, 10),
      row<RetryAfterCodec>(MT::RetryAfter, Both, 16, Diagnostic, 3),
      row<FlowUpdateCodec>(MT::FlowUpdate, Both, 17, None, 0),
      row<ObjectDescriptorCodec>(MT::ObjectDeclare, Both, 18, Body, 5),
      row<ObjectReferenceCodec>(MT::ObjectRef, Both, 19, Body, 8),
      row<ObjectReleaseCodec>(MT::ObjectRelease, Both, 20, Diagnostic, 2),
      row<ObjectDeltaCodec>(MT::ObjectPatch, Both, 21, Parts, 8),
      row<ObjectDeltaCodec>(MT::ObjectDelta, Both, 21, Parts, 20),
      row<CacheReferenceCodec>(MT::CacheReference, Both, 22, Body, 6),
      row<CacheMissCodec>(MT::CacheMiss, Both, 23, Diagnostic, 9),
      row<CacheInvalidateCodec>(MT::CacheInvalidate, Both, 24, None, 0),
      row<SessionCloseCodec>(MT::SessionClose, Server, 25, None, 0),
  };
}

PacketHeader header_of(MessageType type) {
  PacketHeader header = PacketHeader::make(type, 0x01020304, 0x0A0B0C0D);
  header.trace_id = 0x1122334455667788;
  header.flags = 0x2A;
  header.header_aux = 0xCAFEF00D;
  return header;
}

WireEvent to_event(const Packet& packet, RuntimeMessage (*decode)(Bytes), unsigned side) {
  InboundMessage inbound{packet.header, decode(packet.metadata), packet.body};
  RuntimeEvent event = side == Client ? packet_to_event_client(std::move(inbound))
                                      : packet_to_event_server(std::move(inbound));
  if (!std::holds_alternative<WireEvent>(event)) {
    ADD_FAILURE() << "not a wire event";
    return {};
  }
  return std::get<WireEvent>(std::move(event));
}

// Every message kind on every side that receives it: packet to event to bytes gives the packet's
// metadata followed by its body.
TEST(RuntimeEvent, RoundTripEveryKind) {
  std::vector<bool> kinds_seen(RuntimeMessage::kind_count);
  for (const Row& r : rows()) {
    for (unsigned side : {Client, Server}) {
      if (!(r.sides & side)) continue;
      SCOPED_TRACE(std::string(message_type_name(r.type)) + (side == Client ? " on a client" : " on a server"));
      auto packet = packet_build(header_of(r.type), r.metadata, r.body);
      ASSERT_TRUE(packet.has_value());
      auto wire = packet_serialize(*packet);
      ASSERT_TRUE(wire.has_value());

      WireEvent event = to_event(*packet, r.decode, side);
      EXPECT_EQ(event.header, EventHeader::from_packet(packet->header));
      EXPECT_EQ(event.header.message_type, static_cast<std::uint8_t>(r.type));
      EXPECT_EQ(event.message.index(), r.kind);
      EXPECT_EQ(event.body.index(), r.shape);
      kinds_seen[r.kind] = true;

      auto metadata = event_to_packet_metadata(event);
      ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
      EXPECT_EQ(*metadata, r.metadata);
      const ByteVector expected(wire->begin() + packet_header_size, wire->end());
      auto bytes = event_wire_bytes(event);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
      EXPECT_EQ(*bytes, expected);
      auto consumed = event_into_wire_bytes(std::move(event));
      ASSERT_TRUE(consumed.has_value());
      EXPECT_EQ(*consumed, expected);
    }
  }
  for (std::size_t kind = 0; kind < kinds_seen.size(); ++kind) EXPECT_TRUE(kinds_seen[kind]) << kind;
}

TEST(RuntimeEvent, HeaderFieldsAreCopied) {
  PacketHeader header = header_of(MT::CreditUpdate);
  header.wire_format = 1;
  Pressure record;
  record.pressure_level = 2;
  auto fixed = encode_pressure(record);
  ASSERT_TRUE(fixed.has_value());
  auto packet = packet_build(header, ByteVector(fixed->begin(), fixed->end()), {});
  ASSERT_TRUE(packet.has_value());
  WireEvent event = to_event(*packet, &decode_as<PressureCodec>, Client);
  ASSERT_TRUE(event.message.is<RM::Pressure>());
  EXPECT_EQ(event.message.get<RM::Pressure>()->pressure_level, 2);
  EXPECT_EQ(event.header.trace_id, 0x1122334455667788u);
  EXPECT_EQ(event.header.flags, 0x2Au);
  EXPECT_EQ(event.header.session_id, 0x01020304u);
  EXPECT_EQ(event.header.frame_id, 0x0A0B0C0Du);
  EXPECT_EQ(event.header.header_aux, 0xCAFEF00Du);
  EXPECT_EQ(event.header.version, 1);
  EXPECT_EQ(event.header.wire_format, 1);
  EXPECT_EQ(event.header.message_type, 58);
}

TEST(RuntimeEvent, EmptyMessagesGiveEmptyBytes) {
  auto cancel = packet_build(PacketHeader::make(MT::FrameCancel, 4, 77), {}, {});
  ASSERT_TRUE(cancel.has_value());
  WireEvent event = to_event(*cancel, &decode_empty, Server);
  EXPECT_TRUE(event.message.is<RM::Empty>());
  EXPECT_EQ(event.header.frame_id, 77u);
  EXPECT_EQ(event_wire_bytes(event), ProtocolResult<ByteVector>(ByteVector{}));

  auto drop = packet_build(PacketHeader::make(MT::ResultDrop, 4, 78), {}, {});
  ASSERT_TRUE(drop.has_value());
  EXPECT_EQ(event_into_wire_bytes(to_event(*drop, &decode_empty, Client)), ProtocolResult<ByteVector>(ByteVector{}));
}

TEST(RuntimeEvent, ObjectDeltaSplitsAtTheMetadataLength) {
  ObjectDelta record;
  record.metadata_bytes = 8;
  record.payload_bytes = 12;
  record.delta_param0 = 0x55;
  const ByteVector body = patterned_body(20);
  auto fixed = encode_object_delta(record);
  ASSERT_TRUE(fixed.has_value());
  InboundMessage inbound{PacketHeader::make(MT::ObjectDelta, 1, 2), record, body};
  RuntimeEvent event = packet_to_event_server(std::move(inbound));
  const WireEvent& wire = std::get<WireEvent>(event);
  const TwoParts* parts = std::get_if<TwoParts>(&wire.body);
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(parts->metadata, ByteVector(body.begin(), body.begin() + 8));
  EXPECT_EQ(parts->payload, ByteVector(body.begin() + 8, body.end()));

  auto bytes = event_wire_bytes(wire);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 60u);
  EXPECT_EQ(ByteVector(bytes->begin(), bytes->begin() + 40), ByteVector(fixed->begin(), fixed->end()));
  EXPECT_EQ(ByteVector(bytes->begin() + 40, bytes->end()), body);
}

TEST(RuntimeEvent, RecoverableErrorBytesAreRecordThenDiagnostic) {
  RecoverableError record;
  record.frame_id = 9;
  record.diagnostic_bytes = 3;
  InboundMessage inbound{PacketHeader::make(MT::ErrorRecoverable, 1, 9), record, ByteVector{'b', 'a', 'd'}};
  RuntimeEvent event = packet_to_event_client(std::move(inbound));
  auto bytes = event_into_wire_bytes(std::get<WireEvent>(std::move(event)));
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 35u);
  EXPECT_EQ(load_le<std::uint32_t>(bytes->data() + 20), 9u);
  EXPECT_EQ(ByteVector(bytes->begin() + 32, bytes->end()), (ByteVector{'b', 'a', 'd'}));
}

TEST(RuntimeEvent, EncoderRefusalIsTheBytesError) {
  SchedulingUpdate record;
  record.scheduling_flags = 4;  // outside the record's flag mask
  auto expected = encode_scheduling_update(record);
  ASSERT_FALSE(expected.has_value());
  WireEvent event{EventHeader{}, record, NoBody{}};
  EXPECT_EQ(event_to_packet_metadata(event).error(), expected.error());
  EXPECT_EQ(event_wire_bytes(event).error(), expected.error());
  EXPECT_EQ(event_into_wire_bytes(std::move(event)).error(), expected.error());
}

TEST(RuntimeEventDeathTest, EachSideRefusesTheOtherSidesKinds) {
  auto inbound = [](RuntimeMessage message) {
    return InboundMessage{PacketHeader::make(MT::FrameSubmit, 1, 1), std::move(message), {}};
  };
  EXPECT_DEATH(packet_to_event_client(inbound(FrameSubmit{})), "server-bound");
  EXPECT_DEATH(packet_to_event_server(inbound(ResultPush{})), "client-bound");
}

}  // namespace
