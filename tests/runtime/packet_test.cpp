/*
 * Builds packets, serializes them and reads them back from a stream that delivers bytes in
 * scripted pieces. make_packet and wire produce the bytes, a test cuts them into chunks for
 * ScriptedReader, and read_one runs the real reader over them. The PacketReadBuffer belongs to the
 * test and lives across calls, because bytes read past one packet are the start of the next. The
 * tests therefore check the buffer's offset, contents and capacity as well as the packets. A
 * packet on the wire is a 40-byte header, then metadata, then body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "lorq-runtime/packet.h"
#include "support/bulk_size.h"
#include "support/run_coro.h"

namespace {

using namespace lorq;

// Hands out a scripted list of chunks, one per read, then the end of the stream.
struct ScriptedReader {
  std::deque<ByteVector> chunks;
  // Counts calls, including one that only finds the end of the stream, so a test can tell that no
  // needless read was made.
  int reads = 0;

  // A chunk is handed over whole or the process stops. Splitting it would break the rule that one
  // chunk is one read, on which the read counts rest. Zero bytes stand for the end of the stream.
  asio::awaitable<Expected<std::size_t, IoError>> read_some(MutBytes into) {
    ++reads;
    if (chunks.empty()) co_return std::size_t{0};
    ByteVector chunk = std::move(chunks.front());
    chunks.pop_front();
    if (chunk.size() > into.size()) lorq::fatal("scripted chunk larger than the read");
    std::copy(chunk.begin(), chunk.end(), into.begin());
    co_return chunk.size();
  }
};

// The metadata pattern starts from the session number and the body pattern from 1, both wrapping
// at 256, so misplaced or swapped bytes show up in a comparison. The build result is dereferenced
// unchecked, so callers must pass sizes that build.
Packet make_packet(std::uint32_t session, std::size_t meta, std::size_t body) {
  ByteVector m(meta), b(body);
  for (std::size_t i = 0; i < meta; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + session);
  for (std::size_t i = 0; i < body; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return *packet_build(PacketHeader::make(MessageType::FrameSubmit, session, 3), std::move(m), std::move(b));
}

ByteVector wire(const Packet& p) { return *packet_serialize(p); }

ByteVector concat(std::initializer_list<ByteVector> parts) {
  ByteVector out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The default maximum is 1 MiB, so a larger packet needs its own limit. Reusing one buffer over
// several calls is what lets leftover bytes reach the next packet.
RuntimeResult<Packet> read_one(ScriptedReader& reader, PacketReadBuffer& buffer,
                               std::uint64_t max = 1 << 20) {
  return test::run_coro(read_packet_from_stream(reader, buffer, max));
}

TEST(Packet, BuildSetsLengthsAndSerializesInOrder) {
  auto header = PacketHeader::make(MessageType::ResultPush, 9, 4);
  header.meta_len = 999;  // overwritten by the builder
  auto p = packet_build(header, {1, 2, 3}, {4, 5});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.meta_len, 3u);
  EXPECT_EQ(p->header.body_len, 2u);
  auto bytes = packet_serialize(*p);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 45u);
  EXPECT_EQ(ByteVector(bytes->begin() + 40, bytes->end()), (ByteVector{1, 2, 3, 4, 5}));
  EXPECT_EQ(PacketHeader::decode(*bytes)->session_id, 9u);
  // The head form stops before the body; the body completes the same bytes.
  EXPECT_EQ(concat({*packet_serialize_head(*p), p->body}), *bytes);

  auto empty = packet_build(PacketHeader::make(MessageType::FrameCancel, 1), {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->header.total_length(), 40u);
  EXPECT_EQ(packet_serialize(*empty)->size(), 40u);
}

TEST(Packet, DeclaredLengthChecks) {
  auto header = PacketHeader::make(MessageType::ResultPush, 1);
  header.meta_len = 2;
  header.body_len = 4;
  // The declared total is 40 + 2 + 4 = 46, while the parts given make 40 + 2 + 3 = 45.
  auto mismatch = packet_check_declared_length(header, {1, 2}, {1, 2, 3});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), ProtocolError::packet_length_mismatch(46, 45));

  header.body_len = 3;
  EXPECT_TRUE(packet_check_declared_length(header, {1, 2}, {1, 2, 3}));

  // Each length fits 32 bits but their sum does not.
  header.meta_len = std::numeric_limits<std::uint32_t>::max();
  header.body_len = 1;
  // Both parts are empty, so the lengths disagree as well; the overflow is what gets reported.
  EXPECT_EQ(packet_check_declared_length(header, {}, {}).error(), ProtocolError::length_overflow());

  auto bad_flags = *packet_build(PacketHeader::make(MessageType::ResultPush, 1), {}, {});
  // Set after the build, so it is packet_serialize that has to refuse the flag.
  bad_flags.header.flags = 64;
  EXPECT_EQ(packet_serialize(bad_flags).error().kind(), ProtocolErrorKind::ReservedBits);
}

TEST(PacketStream, TwoPacketsInOneReadNeedOneStreamRead) {
  const Packet a = make_packet(1, 8, 3), b = make_packet(2, 0, 17);
  ScriptedReader reader{{concat({wire(a), wire(b)})}};
  PacketReadBuffer buffer;
  EXPECT_EQ(*read_one(reader, buffer), a);
  EXPECT_EQ(*read_one(reader, buffer), b);
  // The second packet came out of the buffer alone. Once everything is consumed the offset returns
  // to 0.
  EXPECT_EQ(reader.reads, 1);
  EXPECT_EQ(buffer.buffered().size(), 0u);
  EXPECT_EQ(buffer.read_offset(), 0u);
}

TEST(PacketStream, PacketSplitOverManyReads) {
  const Packet a = make_packet(5, 16, 100);
  const ByteVector bytes = wire(a);
  ScriptedReader reader;
  // Chunk sizes run 1, 2, up to 7 and start again at 1. The step must add the old n before
  // changing it, or bytes would be skipped. The 156 bytes give 41 chunks, the last cut short by
  // the min.
  for (std::size_t i = 0, n = 1; i < bytes.size(); i += n, n = n % 7 + 1)
    reader.chunks.emplace_back(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + n));
  const auto chunks = reader.chunks.size();
  PacketReadBuffer buffer;
  EXPECT_EQ(*read_one(reader, buffer), a);
  // One read more would mean the reader asked the stream again after the packet was complete.
  EXPECT_EQ(static_cast<std::size_t>(reader.reads), chunks);
}

TEST(PacketStream, EndOfStreamWithOrWithoutPartialPacket) {
  const ByteVector bytes = wire(make_packet(1, 4, 4));
  // The packet has 48 bytes: 0 ends before it starts, 20 ends inside the header, and 43 ends after
  // the header with 3 of 8 payload bytes. The three give the same error.
  for (std::size_t keep : {std::size_t{0}, std::size_t{20}, std::size_t{43}}) {
    ScriptedReader reader;
    if (keep) reader.chunks.emplace_back(bytes.begin(), bytes.begin() + keep);
    PacketReadBuffer buffer;
    auto result = read_one(reader, buffer);
    ASSERT_FALSE(result) << keep;
    EXPECT_EQ(result.error().to_string(), "transport I/O failed: stream closed before a complete LORQ packet");
    EXPECT_EQ(result.error().get<RuntimeError::Io>()->error.kind, IoErrorKind::UnexpectedEof);
  }
}

TEST(PacketStream, OversizedHeaderRefusedBeforeItsBody) {
  const Packet a = make_packet(1, 10, 50);  // 100 bytes in all
  const ByteVector bytes = wire(a);
  {
    // Only the header is supplied. A reader that waited for the body would meet the end of the
    // stream and report that instead.
    ScriptedReader reader{{ByteVector(bytes.begin(), bytes.begin() + 40)}};
    PacketReadBuffer buffer;
    auto result = read_one(reader, buffer, 99);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "runtime frame too large: declared 100 bytes exceeds max 99 bytes");
    EXPECT_EQ(reader.reads, 1);
  }
  ScriptedReader reader{{bytes}};
  PacketReadBuffer buffer;
  // The limit is inclusive: 100 bytes pass with a maximum of 100.
  EXPECT_EQ(*read_one(reader, buffer, 100), a);
}

TEST(PacketStream, BadMagicFailsTheSameWayAgain) {
  ByteVector bytes = wire(make_packet(1, 0, 0));
  bytes[0] = 'X';
  ScriptedReader reader{{bytes}};
  PacketReadBuffer buffer;
  // The second round must fail from the buffered bytes alone. The bad header is not consumed, so
  // the offset stays 0, the 40 bytes remain and no packet length is remembered.
  for (int i = 0; i < 2; ++i) {
    auto result = read_one(reader, buffer);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<RuntimeError::Protocol>());
    EXPECT_EQ(result.error().get<RuntimeError::Protocol>()->error.kind(), ProtocolErrorKind::InvalidMagic);
    EXPECT_EQ(buffer.read_offset(), 0u);
    EXPECT_EQ(buffer.unconsumed(), 40u);
    EXPECT_FALSE(buffer.pending_total());
  }
  EXPECT_EQ(reader.reads, 1);
}

TEST(PacketStream, CompactsOnceSixtyFourKiBAreConsumed) {
  // Two packets of exactly 32768 bytes each, then the first 10 bytes of a third.
  const Packet a = make_packet(1, 0, 32768 - 40), b = make_packet(2, 8, 32768 - 48);
  const ByteVector third = wire(make_packet(3, 4, 4));
  ByteVector all = concat({wire(a), wire(b), ByteVector(third.begin(), third.begin() + 10)});
  ScriptedReader reader;
  // The first chunk holds the whole first packet and 7232 bytes of the second, so taking the first
  // leaves the offset at 32768 with data behind it.
  reader.chunks.emplace_back(all.begin(), all.begin() + 40000);
  reader.chunks.emplace_back(all.begin() + 40000, all.end());
  PacketReadBuffer buffer;
  EXPECT_EQ(*read_one(reader, buffer), a);
  EXPECT_EQ(buffer.read_offset(), 32768u);  // no move below 64 KiB
  EXPECT_EQ(*read_one(reader, buffer), b);
  // The second packet brings the consumed bytes to 65536, which is 64 KiB, so the 10 bytes left
  // over move to the front.
  EXPECT_EQ(buffer.read_offset(), 0u);
  EXPECT_EQ(buffer.buffered(), ByteVector(third.begin(), third.begin() + 10));
}

TEST(PacketStream, LargePacketReleasesItsRoomOnceHandedOn) {
  // A 60 MiB packet (6 MiB under the sanitizers) arrives in scratch-sized reads, alone or with the start of the next packet
  // behind it in its last read. Once it is handed on, the buffer is back to its ordinary room,
  // and what followed it is kept.
  // Its wire form ends 44 bytes short of a read boundary, so the next packet's start shares
  // its last read.
  const Packet large = make_packet(1, 16, (lorq::test::bulk_size(60u, 6u) << 20) - 100);
  const Packet next = make_packet(2, 4, 4);
  // Both tails fit in the 44 bytes left before the read boundary, so they add no further read. The
  // rest of the 48-byte packet comes as a chunk of its own.
  for (const std::size_t tail : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE(tail);
    const ByteVector next_wire = wire(next);
    ByteVector all = concat({wire(large), ByteVector(next_wire.begin(), next_wire.begin() + tail)});
    ScriptedReader reader;
    // ScriptedReader stops the process on a chunk larger than the span it has to fill, so pieces
    // are cut at scratch_size.
    for (std::size_t at = 0; at < all.size(); at += PacketReadBuffer::scratch_size) {
      const std::size_t end = std::min(all.size(), at + PacketReadBuffer::scratch_size);
      reader.chunks.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                 all.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Frees the joined copy before the read, since the chunks already hold these bytes.
    all = ByteVector();
    reader.chunks.emplace_back(next_wire.begin() + static_cast<std::ptrdiff_t>(tail), next_wire.end());
    PacketReadBuffer buffer;
    auto got = read_one(reader, buffer, 64u << 20);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == large);
    // Overwriting the result with an error frees the large packet before the test goes on.
    got = RuntimeResult<Packet>(unexpected(stream_closed_error()));
    EXPECT_LE(buffer.buffered().capacity(), PacketReadBuffer::retained_capacity);
    EXPECT_EQ(buffer.buffered(), ByteVector(next_wire.begin(), next_wire.begin() + static_cast<std::ptrdiff_t>(tail)));
    EXPECT_EQ(buffer.read_offset(), 0u);
    EXPECT_EQ(*read_one(reader, buffer), next);
  }

  // Ordinary packets keep the room they use: an emptied buffer is not reallocated.
  ScriptedReader reader{{wire(next), wire(next)}};
  PacketReadBuffer buffer;
  EXPECT_EQ(*read_one(reader, buffer), next);
  const std::size_t room = buffer.buffered().capacity();
  EXPECT_GT(room, 0u);
  EXPECT_EQ(*read_one(reader, buffer), next);
  // Equal capacity after a second packet of the same size shows that the room was kept.
  EXPECT_EQ(buffer.buffered().capacity(), room);
}

TEST(PacketStream, WrongLengthInWholePacketIsProtocolError) {
  // A whole buffered packet taken with a total other than its declared one.
  ScriptedReader reader{{wire(make_packet(1, 2, 2))}};
  PacketReadBuffer buffer;
  // The chunk goes into the buffer by hand, because the stream reader would work out the total
  // itself and a wrong one could not be passed.
  auto chunk = reader.chunks.front();
  std::copy(chunk.begin(), chunk.end(), buffer.scratch().begin());
  buffer.append_from_scratch(chunk.size());
  auto result = packet_read_from_buffer(buffer, 43);
  ASSERT_FALSE(result);
  // The header declares 40 + 2 + 2 = 44 against the 43 passed. Failure consumes nothing, so the
  // offset stays 0.
  EXPECT_EQ(result.error().get<RuntimeError::Protocol>()->error, ProtocolError::packet_length_mismatch(44, 43));
  EXPECT_EQ(buffer.read_offset(), 0u);
}

}  // namespace
