/*
 * Divides the frame bytes an application sends into record and variable part, and builds and
 * writes the packets that carry them. The record is encoded again from its decoded form rather
 * than copied from the frame, using the same encoder as wire events. runtime_frame_packet does
 * that encoding itself, while write_frame_packet expects metadata that is already encoded.
 */
#include "lorq-runtime/frame_rules.h"

#include <string_view>
#include <type_traits>

namespace lorq {

RuntimeResult<RuntimeFrame> divide_runtime_frame(std::uint8_t message_type, Bytes frame) {
  // This error stands unless a branch below replaces it, so it also covers a type whose record
  // RuntimeMessage does not hold.
  RuntimeResult<RuntimeFrame> out =
      unexpected(RuntimeError::protocol(ProtocolError::unknown_message_type(message_type)));
  if (!is_runtime_frame_type(message_type)) return out;
  with_message_row(message_type, [&](const auto& row) {
    using Codec = typename std::remove_cvref_t<decltype(row)>::Codec;
    if constexpr (RuntimeMessage::holds<RecordOfCodec<Codec>>) {
      RuntimeFrame divided;
      divided.type = row.type;
      // ObjectDeltaCodec is kept away from the view decoder, so a wrong declared length is not
      // reported here; check_object_delta_length makes that comparison.
      if constexpr (codec::VariableCodec<Codec> && !std::is_same_v<Codec, ObjectDeltaCodec>) {
        auto view = lift(codec::decode_view<Codec>(frame));
        if (!view) {
          // The return leaves only the lambda; the error reaches the caller through `out`.
          out = unexpected(std::move(view).error());
          return;
        }
        divided.record = view->record;
        divided.variable.assign(view->trailing.begin(), view->trailing.end());
      } else {
        auto record = lift(codec::decode_fixed<Codec>(frame));
        if (!record) {
          out = unexpected(std::move(record).error());
          return;
        }
        divided.record = *record;
        // The offset is valid only when the frame holds a whole record, so this must stay after
        // the decode check.
        if constexpr (std::is_same_v<Codec, ObjectDeltaCodec>)
          divided.variable.assign(frame.begin() + codec::record_size<Codec>, frame.end());
      }
      out = std::move(divided);
    }
  });
  return out;
}

RuntimeStatus check_object_delta_length(const ObjectDelta& delta, std::uint64_t variable_bytes, FrameRole role) {
  // The match is exact: with 12 bytes declared, both 10 and 14 fail.
  if (object_delta_declared_length(delta) != variable_bytes)
    return unexpected(RuntimeError::unexpected_message(role == FrameRole::Client
                                                           ? "client object delta body length mismatch"
                                                           : "server object delta body length mismatch"));
  return {};
}

PacketHeader runtime_frame_header(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                                  std::uint64_t trace_id) {
  PacketHeader header = PacketHeader::make(type, session_id, frame_id);
  header.trace_id = trace_id;
  return header;
}

RuntimeResult<ByteVector> encode_runtime_frame_record(const RuntimeMessage& record) {
  WireEvent event;
  // Only the message is filled in, because the encoder reads neither the event's header nor its
  // body.
  event.message = record;
  return lift(event_to_packet_metadata(event));
}

RuntimeResult<Packet> runtime_frame_packet(PacketHeader header, const RuntimeMessage& record, ByteVector variable) {
  LORQ_TRY_ASSIGN(ByteVector metadata, encode_runtime_frame_record(record));
  return lift(packet_build(header, std::move(metadata), std::move(variable)));
}

// The header and arrays are taken by value so that they live in the coroutine frame, which an asio
// awaitable starts running only once it is awaited or spawned.
asio::awaitable<RuntimeStatus> write_frame_packet(TransportConnection& transport, PacketHeader header,
                                                  ByteVector metadata, ByteVector body) {
  auto packet = lift(packet_build(header, std::move(metadata), std::move(body)));
  // A packet that cannot be built returns here, before the transport is touched.
  if (!packet) co_return unexpected(std::move(packet).error());
  co_return co_await transport.write_packet(std::move(*packet));
}

}  // namespace lorq
