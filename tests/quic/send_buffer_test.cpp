// The stream send buffer: queueing, handing over in pieces, acknowledgement and reclaim.
#include <gtest/gtest.h>

#include <vector>

#include "lorq-transport-quic/send_buffer.h"

namespace {

using lorq::ByteVector;
using lorq::quic::SendBuffer;

struct Piece {
  std::uint8_t* base = nullptr;
  std::size_t len = 0;
};

ByteVector bytes(std::size_t n, std::uint8_t first) {
  ByteVector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The unsent bytes as gather() describes them.
ByteVector unsent_bytes(SendBuffer& buffer, std::size_t max = 32) {
  std::vector<Piece> pieces(max);
  bool all = false;
  const std::size_t n = buffer.gather(pieces.data(), max, all);
  ByteVector out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), pieces[i].base, pieces[i].base + pieces[i].len);
  return out;
}

TEST(SendBuffer, SmallWritesJoinAnUnsentChunkAndNeverASentOne) {
  SendBuffer buffer;
  ByteVector a = bytes(10, 0), b = bytes(5, 10);
  buffer.queue(a);
  buffer.queue(b);
  std::vector<Piece> pieces(4);
  bool all = false;
  EXPECT_EQ(buffer.gather(pieces.data(), 4, all), 1u) << "the two small writes are one chunk";
  EXPECT_TRUE(all);
  buffer.advance(3);
  ByteVector c = bytes(4, 15);
  buffer.queue(c);
  // The first chunk was partly handed over: the new bytes start a chunk of their own, and the
  // bytes ngtcp2 already points at stay where they are.
  EXPECT_EQ(buffer.gather(pieces.data(), 4, all), 2u);
  EXPECT_EQ(unsent_bytes(buffer), bytes(16, 3));
  EXPECT_EQ(buffer.end(), 19u);
  EXPECT_EQ(buffer.unsent(), 16u);
}

TEST(SendBuffer, AdvanceAcrossChunksAndGatherAtMostMaxPieces) {
  SendBuffer buffer;
  for (int i = 0; i < 5; ++i) {
    ByteVector big = bytes(SendBuffer::coalesce_limit, static_cast<std::uint8_t>(i));
    buffer.queue(big);
  }
  buffer.advance(SendBuffer::coalesce_limit + 100);
  std::vector<Piece> pieces(2);
  bool all = true;
  EXPECT_EQ(buffer.gather(pieces.data(), 2, all), 2u);
  EXPECT_FALSE(all);
  EXPECT_EQ(pieces[0].len, SendBuffer::coalesce_limit - 100);
  EXPECT_EQ(pieces[0].base[0], static_cast<std::uint8_t>(1 + 100));
  buffer.advance(1ull << 30);  // more than is queued: everything, no further
  EXPECT_EQ(buffer.unsent(), 0u);
  EXPECT_EQ(buffer.gather(pieces.data(), 2, all), 0u);
  EXPECT_TRUE(all);
}

TEST(SendBuffer, ReclaimFreesOnlyWhollyAcknowledgedChunksAndKeepsTheCursor) {
  SendBuffer buffer;
  const std::size_t size = SendBuffer::coalesce_limit;
  for (int i = 0; i < 3; ++i) {
    ByteVector big = bytes(size, static_cast<std::uint8_t>(i * 50));
    buffer.queue(big);
  }
  buffer.advance(2 * size + 10);
  buffer.ack_to(size + 5);  // the first chunk and part of the second
  buffer.reclaim();
  EXPECT_EQ(buffer.held(), 2 * size);
  const ByteVector third = bytes(size, 100);
  EXPECT_EQ(unsent_bytes(buffer), ByteVector(third.begin() + 10, third.end()));
  buffer.ack_to(3);  // an older acknowledgement changes nothing
  EXPECT_EQ(buffer.acked(), size + 5);
  buffer.ack_to(2 * size + 10);
  buffer.reclaim();
  EXPECT_EQ(buffer.held(), size);
  EXPECT_EQ(unsent_bytes(buffer).size(), size - 10);
  buffer.discard();
  EXPECT_EQ(buffer.held(), 0u);
  EXPECT_EQ(buffer.unsent(), 0u);
}

}  // namespace
