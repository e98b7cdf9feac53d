/*
 * Copies metadata and body into vectors the packet owns, so the caller's bytes need not outlive
 * the call.
 */
#include "lorq-runtime/server/wire.h"

namespace lorq {

RuntimeResult<Packet> server_packet(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                                    Bytes metadata, Bytes body) {
  auto packet = packet_build(PacketHeader::make(type, session_id, frame_id), ByteVector(metadata.begin(), metadata.end()),
                             ByteVector(body.begin(), body.end()));
  // Callers see a failed build as a protocol RuntimeError.
  if (!packet) return unexpected(RuntimeError::protocol(std::move(packet).error()));
  return std::move(*packet);
}

}  // namespace lorq
