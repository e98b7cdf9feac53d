// Packets as the runtime exchanges them, and the reading of packets from a byte stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-core/header.h"
#include "lorq-runtime/runtime_error.h"

namespace lorq {

// A decoded header with the message's fixed record (metadata) and variable part (body).
// Packets made by packet_build and packet_check_declared_length declare exactly the lengths
// they hold.
struct Packet {
  PacketHeader header;
  ByteVector metadata;
  ByteVector body;

  bool operator==(const Packet&) const = default;
};

// For outgoing packets: sets the header's two length fields from the arrays.
ProtocolResult<Packet> packet_build(PacketHeader header, ByteVector metadata, ByteVector body);
// The packet of one encoded record: `header`, the record as the metadata and `body` after it.
// Fails with the record's encoding error, or with the length error of the packet.
template <class Encoded>
RuntimeResult<Packet> record_packet(PacketHeader header, ProtocolResult<Encoded> record, ByteVector body = {}) {
  LORQ_TRY_ASSIGN(const Encoded bytes, lift(std::move(record)));
  return lift(packet_build(header, ByteVector(bytes.begin(), bytes.end()), std::move(body)));
}

// For packets whose header came from the wire: the header must already declare the lengths.
ProtocolResult<Packet> packet_check_declared_length(PacketHeader header, ByteVector metadata,
                                                    ByteVector body);
// The wire form: the 40 header bytes, the metadata, the body.
ProtocolResult<ByteVector> packet_serialize(const Packet& packet);
// The wire form without the body: the 40 header bytes and the metadata. The body follows them.
ProtocolResult<ByteVector> packet_serialize_head(const Packet& packet);

// The bytes read ahead from one byte stream. Every stream read lands in the fixed 64 KiB
// scratch array and is appended to `buffered` before the reader suspends again, so a read
// that is abandoned part-way loses nothing.
//
// Between packets `buffered` keeps at most retained_capacity bytes of room: enough for a
// consumed prefix below 64 KiB, the start of a packet smaller than the scratch and one more
// read. The room a larger packet needed is released once that packet has been handed on, so an
// idle stream holds its scratch and no more than that room.
class PacketReadBuffer {
 public:
  static constexpr std::size_t scratch_size = 65536;
  static constexpr std::size_t retained_capacity = 4 * scratch_size;

  PacketReadBuffer() : scratch_(scratch_size, 0) {}

  std::optional<std::uint64_t> pending_total() const { return pending_total_; }
  const ByteVector& buffered() const { return buffered_; }
  std::uint64_t read_offset() const { return read_offset_; }
  std::uint64_t unconsumed() const { return buffered_.size() - read_offset_; }

  // The target of the next stream read, and the record of how much it produced.
  MutBytes scratch() { return MutBytes(scratch_); }
  void append_from_scratch(std::size_t count);

  // What a stream read can take without reading: once a whole header is buffered, its declared
  // total is checked against `max_packet_size` and kept; once that many bytes are buffered, the
  // packet is taken. Answers the packet, nothing when more bytes are needed, or the failure of
  // the buffered header. Failures leave the buffer as it was, so a repeated call fails the same
  // way.
  RuntimeResult<std::optional<Packet>> take_buffered(std::uint64_t max_packet_size);

 private:
  friend RuntimeResult<Packet> packet_read_from_buffer(PacketReadBuffer& buffer, std::uint64_t total);

  std::optional<std::uint64_t> pending_total_;
  ByteVector buffered_;
  ByteVector scratch_;
  std::uint64_t read_offset_ = 0;
};

// Takes the packet of `total` bytes at the read offset; the caller guarantees that at least
// that many unconsumed bytes are buffered.
RuntimeResult<Packet> packet_read_from_buffer(PacketReadBuffer& buffer, std::uint64_t total);

// The error of a stream that ended before a whole packet arrived.
RuntimeError stream_closed_error();
// The error an abandoned operation completes with; its caller has stopped listening and
// ignores it. read_abandoned_error() is the same value, named for reads.
RuntimeError operation_abandoned_error();
inline RuntimeError read_abandoned_error() { return operation_abandoned_error(); }

// An asynchronous byte reader for read_packet_from_stream:
//   asio::awaitable<Expected<std::size_t, IoError>> read_some(MutBytes into);
// waits while the stream has nothing, returns 0 once the peer has finished the stream, and
// when its caller's coroutine is cancelled completes promptly without taking any bytes.
template <class R>
concept AsyncByteReader = requires(R& reader, MutBytes into) {
  { reader.read_some(into) } -> std::same_as<asio::awaitable<Expected<std::size_t, IoError>>>;
};

// Reads the next whole packet from `reader`, continuing from the bytes `buffer` holds. A packet
// declaring more than `max_packet_size` bytes is refused from its header alone.
//
// `reader` and `buffer` belong to the stream connection that calls this from its own read
// operation, and must outlive the returned awaitable; co_await it at once. A cancelled read
// returns read_abandoned_error() once it would have to wait; whatever it already received stays
// in `buffer` for the next call.
template <AsyncByteReader R>
asio::awaitable<RuntimeResult<Packet>> read_packet_from_stream(R& reader, PacketReadBuffer& buffer,
                                                               std::uint64_t max_packet_size) {
  for (;;) {
    auto step = buffer.take_buffered(max_packet_size);
    if (!step) co_return unexpected(std::move(step).error());
    if (*step) co_return std::move(**step);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return unexpected(read_abandoned_error());
    auto count = co_await reader.read_some(buffer.scratch());
    if (!count) co_return unexpected(RuntimeError(RuntimeError::Io{std::move(count).error()}));
    if (*count == 0) co_return unexpected(stream_closed_error());
    buffer.append_from_scratch(*count);
  }
}

}  // namespace lorq
