/*
 * Builds and serializes packets, and cuts whole packets out of bytes read ahead from a stream.
 * Reads are appended to one array; take_buffered learns the next packet's total from its header,
 * waits until that many bytes are there, then has packet_read_from_buffer copy the packet out.
 * Taking a packet advances an offset, and the consumed prefix is dropped only when the array is
 * used up or the prefix has grown large.
 */
#include "lorq-runtime/packet.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace lorq {

namespace {

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

ProtocolResult<Packet> packet_build(PacketHeader header, ByteVector metadata, ByteVector body) {
  // Checked before the cast, which would turn a size of 4294967296 into 0.
  if (metadata.size() > u32_max) return unexpected(ProtocolError::length_overflow());
  header.meta_len = static_cast<std::uint32_t>(metadata.size());
  if (body.size() > u32_max) return unexpected(ProtocolError::length_overflow());
  header.body_len = static_cast<std::uint32_t>(body.size());
  auto total = header.total_length();
  if (!total) return unexpected(std::move(total).error());
  return Packet{header, std::move(metadata), std::move(body)};
}

ProtocolResult<Packet> packet_check_declared_length(PacketHeader header, ByteVector metadata,
                                                    ByteVector body) {
  auto total = header.total_length();
  if (!total) return unexpected(std::move(total).error());
  // The sum is made in 64 bits and compared with the header's own total, so a packet holding more
  // or fewer bytes than declared is refused.
  const std::uint64_t actual = packet_header_size + std::uint64_t{metadata.size()} + body.size();
  if (*total != actual) return unexpected(ProtocolError::packet_length_mismatch(*total, actual));
  return Packet{header, std::move(metadata), std::move(body)};
}

namespace {

ProtocolResult<ByteVector> serialize(const Packet& packet, bool with_body) {
  // The total is worked out even when the body is left out, so a header with an invalid length
  // fails in both forms.
  auto total = packet.header.total_length();
  if (!total) return unexpected(std::move(total).error());
  ByteVector out;
  out.reserve(with_body ? *total : packet_header_size + packet.metadata.size());
  auto header = packet.header.encode();
  if (!header) return unexpected(std::move(header).error());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), packet.metadata.begin(), packet.metadata.end());
  if (with_body) out.insert(out.end(), packet.body.begin(), packet.body.end());
  return out;
}

}  // namespace

ProtocolResult<ByteVector> packet_serialize(const Packet& packet) { return serialize(packet, true); }

ProtocolResult<ByteVector> packet_serialize_head(const Packet& packet) { return serialize(packet, false); }

void PacketReadBuffer::append_from_scratch(std::size_t count) {
  // A larger count would copy from beyond the end of the scratch array.
  if (count > scratch_.size()) fatal("stream read larger than the scratch buffer");
  buffered_.insert(buffered_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(count));
}

RuntimeResult<std::optional<Packet>> PacketReadBuffer::take_buffered(std::uint64_t max_packet_size) {
  // Runs at most twice: the first pass may set the pending total, and the second compares it with
  // what is buffered.
  for (;;) {
    // A total kept from an earlier call is used as it stands, so the header is not decoded again
    // and the limit of this call is not applied to it. With 100 pending and 60 buffered, the
    // answer is an empty optional.
    if (pending_total_) {
      if (unconsumed() < *pending_total_) return std::optional<Packet>{};
      auto packet = packet_read_from_buffer(*this, *pending_total_);
      if (!packet) return unexpected(std::move(packet).error());
      return std::optional<Packet>(std::move(*packet));
    }
    if (unconsumed() < packet_header_size) return std::optional<Packet>{};
    auto header = lift(PacketHeader::decode(Bytes(buffered_).subspan(read_offset_, packet_header_size)));
    if (!header) return unexpected(std::move(header).error());
    auto total = lift(header->total_length());
    if (!total) return unexpected(std::move(total).error());
    // Refusing before the total is stored leaves nothing pending, so the next call decodes the
    // same header and fails again.
    if (*total > max_packet_size)
      return unexpected(RuntimeError(RuntimeError::FrameTooLarge{*total, max_packet_size}));
    pending_total_ = *total;
  }
}

RuntimeResult<Packet> packet_read_from_buffer(PacketReadBuffer& buffer, std::uint64_t total) {
  if (buffer.unconsumed() < total) fatal("packet read from a buffer holding too few bytes");
  auto decoded = lift(PacketHeader::decode_packet(Bytes(buffer.buffered_).subspan(buffer.read_offset_, total)));
  if (!decoded) return unexpected(std::move(decoded).error());
  // The parts are copied into arrays of their own because the buffered bytes may be cleared or
  // moved below.
  auto packet = lift(packet_check_declared_length(decoded->header,
                                                  ByteVector(decoded->metadata.begin(), decoded->metadata.end()),
                                                  ByteVector(decoded->body.begin(), decoded->body.end())));
  if (!packet) return unexpected(std::move(packet).error());

  // The buffer changes only from here on, after every failure has returned, so a bad packet stays
  // at the read offset.
  buffer.read_offset_ += total;
  buffer.pending_total_.reset();
  ByteVector& buffered = buffer.buffered_;
  const bool release = buffered.capacity() > PacketReadBuffer::retained_capacity;
  // With everything consumed the array is simply emptied. Otherwise the tail moves to the front
  // once the offset reaches 65536: at offset 70000 of 100000 bytes, 30000 move. At offset 40000
  // nothing moves, which spares a copy for each small packet.
  if (buffer.read_offset_ == buffered.size()) {
    if (release) {
      // Swapping with an empty array gives the memory back, whereas clear() keeps the capacity for
      // the next reads.
      ByteVector().swap(buffered);
    } else {
      buffered.clear();
    }
    buffer.read_offset_ = 0;
  } else if (buffer.read_offset_ >= PacketReadBuffer::scratch_size) {
    const auto rest = buffered.begin() + static_cast<std::ptrdiff_t>(buffer.read_offset_);
    if (release) {
      // The unconsumed tail moves into an array of its own size.
      ByteVector(rest, buffered.end()).swap(buffered);
    } else {
      buffered.erase(buffered.begin(), rest);
    }
    // The tail now starts at index 0, so the offset must follow or unread bytes would be skipped.
    buffer.read_offset_ = 0;
  }
  return std::move(*packet);
}

// A reader also gets this when the stream ends between two packets, since read_packet_from_stream
// does not look at how much is buffered.
RuntimeError stream_closed_error() {
  return RuntimeError::io(IoErrorKind::UnexpectedEof, "stream closed before a complete LORQ packet");
}

RuntimeError operation_abandoned_error() {
  return RuntimeError::io(IoErrorKind::Interrupted, "operation abandoned by its caller");
}

}  // namespace lorq
