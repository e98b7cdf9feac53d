/*
 * Builds a runtime event from a decoded inbound message and turns such an event back into bytes.
 * On the way in, the role's entry point rejects the kinds it must not get, then the header fields
 * are copied and the variable part is divided as the record type requires. On the way out, the
 * record is encoded again and the body parts are appended in their original order. Both directions
 * visit the message variant, so the record type held, not the header's message_type, decides the
 * treatment.
 */
#include "lorq-runtime/event.h"

#include "lorq-core/invariant.h"
#include "lorq-core/message_table.h"

namespace lorq {

namespace {

// The body shape of each kind: the table's, and none for the header-only kinds.
template <class Record>
constexpr BodyShape shape_of_kind() {
  // Empty is tested first so that shape_of_record is not instantiated for it.
  if constexpr (std::is_same_v<Record, RuntimeMessage::Empty>)
    return BodyShape::None;
  else
    return shape_of_record<Record>;
}

// The body part of a message's variable part, split for OBJECT_PATCH and OBJECT_DELTA at the
// record's metadata length.
EventBody make_body(const RuntimeMessage& message, ByteVector variable) {
  // The shape is a constant of the record type, so each instantiation keeps one branch. That is
  // why the last branch can name metadata_bytes, a field that records of other shapes need not
  // have.
  return std::visit(
      [&](const auto& record) -> EventBody {
        using Record = std::decay_t<decltype(record)>;
        constexpr BodyShape shape = shape_of_kind<Record>();
        if constexpr (shape == BodyShape::None) {
          return NoBody{};
        } else if constexpr (shape == BodyShape::Body) {
          return BodyBytes{std::move(variable)};
        } else if constexpr (shape == BodyShape::Diagnostic) {
          return DiagnosticBytes{std::move(variable)};
        } else {
          const std::size_t split = record.metadata_bytes;
          // Guards the iterator arithmetic below: a split past the end would be undefined
          // behaviour. A split equal to the size is fine and gives an empty payload.
          if (split > variable.size()) fatal("object delta body is shorter than its metadata");
          // The payload is copied out before the resize, which discards it from `variable`. With
          // 10 bytes and a split of 4, the payload gets bytes 4 to 9 and the metadata keeps 0 to
          // 3.
          ByteVector payload(variable.begin() + static_cast<std::ptrdiff_t>(split), variable.end());
          variable.resize(split);
          return TwoParts{std::move(variable), std::move(payload)};
        }
      },
      message.value());
}

std::size_t body_size(const EventBody& body) {
  if (auto b = std::get_if<BodyBytes>(&body)) return b->bytes.size();
  if (auto d = std::get_if<DiagnosticBytes>(&body)) return d->bytes.size();
  if (auto t = std::get_if<TwoParts>(&body)) return t->metadata.size() + t->payload.size();
  return 0;
}

WireEvent make_wire_event(InboundMessage inbound) {
  WireEvent event;
  event.header = EventHeader::from_packet(inbound.header);
  // make_body reads the message to choose the shape, so this must come before the message is moved
  // away.
  event.body = make_body(inbound.message, std::move(inbound.variable));
  event.message = std::move(inbound.message);
  return event;
}

}  // namespace

// The packet's meta_len and body_len are not kept; on the way out the sizes follow from the
// encoded record and the body.
EventHeader EventHeader::from_packet(const PacketHeader& header) {
  EventHeader out;
  out.trace_id = header.trace_id;
  out.flags = header.flags;
  out.session_id = header.session_id;
  out.frame_id = header.frame_id;
  out.header_aux = header.header_aux;
  out.version = header.version;
  out.wire_format = header.wire_format;
  out.message_type = header.message_type;
  return out;
}

RuntimeEvent packet_to_event_client(InboundMessage inbound) {
  if (inbound.message.is<FrameSubmit>() || inbound.message.is<SessionClose>())
    fatal("a client session received a server-bound message kind");
  return make_wire_event(std::move(inbound));
}

RuntimeEvent packet_to_event_server(InboundMessage inbound) {
  if (inbound.message.is<ResultPush>() || inbound.message.is<ResultHint>())
    fatal("a server session received a client-bound message kind");
  return make_wire_event(std::move(inbound));
}

namespace {

// What `use` makes of the encoded fixed record of the event's message (no bytes for a message
// without one).
template <class Use>
ProtocolResult<ByteVector> from_fixed_record(const WireEvent& event, Use use) {
  // `use` gets a view of an array local to the visitor, so it must copy whatever it returns. If
  // encoding fails, `use` is not called and the error is returned.
  return std::visit(
      [&](const auto& record) -> ProtocolResult<ByteVector> {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, RuntimeMessage::Empty>) {
          return use(Bytes{});
        } else {
          LORQ_TRY_ASSIGN(auto fixed, codec::encode<CodecOfRecord<Record>>(record));
          return use(Bytes(fixed.data(), fixed.size()));
        }
      },
      event.message.value());
}

}  // namespace

ProtocolResult<ByteVector> event_to_packet_metadata(const WireEvent& event) {
  return from_fixed_record(event, [](Bytes fixed) { return ByteVector(fixed.begin(), fixed.end()); });
}

// Adds to `out` without clearing it, which lets event_wire_bytes put the record there first. The
// variant holds one alternative, so at most one of these tests succeeds.
void append_event_body(const WireEvent& event, ByteVector& out) {
  auto append = [&out](const ByteVector& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  if (auto body = std::get_if<BodyBytes>(&event.body)) append(body->bytes);
  if (auto diagnostic = std::get_if<DiagnosticBytes>(&event.body)) append(diagnostic->bytes);
  if (auto parts = std::get_if<TwoParts>(&event.body)) {
    append(parts->metadata);
    append(parts->payload);
  }
}

ProtocolResult<ByteVector> event_wire_bytes(const WireEvent& event) {
  // Room for the record and the body at once.
  return from_fixed_record(event, [&event](Bytes fixed) {
    ByteVector out;
    // body_size has to count the same parts that append_event_body writes. A 24-byte record with 4
    // metadata and 6 payload bytes reserves 34.
    out.reserve(fixed.size() + body_size(event.body));
    out.assign(fixed.begin(), fixed.end());
    append_event_body(event, out);
    return out;
  });
}

// The body is copied into the result, so the event's arrays and the output exist together until
// the return.
ProtocolResult<ByteVector> event_into_wire_bytes(WireEvent event) {
  // `event` is a local: its arrays go when this returns, whether or not the encoder succeeds.
  return event_wire_bytes(event);
}

}  // namespace lorq
