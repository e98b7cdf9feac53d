/*
 * Fixes the order in which the session open and close messages and their acks are checked. The
 * decode tests begin with a record that has several faults and repair them step by step, so each
 * repair uncovers the next check until decoding succeeds. The encoders are looser: those for the
 * open messages check the flags, while those for the close messages write out even unknown enum
 * values. Byte positions are written by hand, so a layout change must be carried into these tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lorq-core/session_messages.h"
#include "support/outcome.h"

namespace {

using namespace lorq;
using PE = ProtocolError;

using test::raw;

TEST(SessionOpen, ChecksInOrder) {
  SessionOpen open;
  open.reserved0 = 1;
  open.flags = 0xFF;
  open.session_priority_class = 9;
  // raw writes the fields without the encoder's flag check, which would refuse 0xFF.
  auto bytes = raw<SessionOpenCodec>(open);
  bytes[22] = 1;  // the layout writes reserved fields as zero; put one back by hand
  EXPECT_EQ(decode_session_open(bytes).error(), PE::reserved_field("session_open.reserved0"));
  bytes[22] = 0;
  EXPECT_EQ(decode_session_open(bytes).error(), PE::reserved_bits(0xFF, 15));
  // Byte 7 holds the flags and byte 6 the priority class, so this repair satisfies the mask and
  // lets class 9 be seen.
  bytes[7] = 15;
  EXPECT_EQ(decode_session_open(bytes).error(), PE::unknown_enum_value("session_priority_class", 9));
  bytes[6] = 2;
  auto ok = decode_session_open(bytes);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->flags, 15);
}

TEST(SessionOpen, EncodeIntoChecksBufferFirstThenOnlyFlags) {
  SessionOpen open;
  open.flags = 0x10;
  open.session_priority_class = 7;  // not checked by the encoder
  std::vector<std::uint8_t> small(47);
  EXPECT_EQ(encode_session_open_into(open, small).error(), PE::destination_too_short(48, 47));
  std::vector<std::uint8_t> buffer(48);
  EXPECT_EQ(encode_session_open_into(open, buffer).error(), PE::reserved_bits(0x10, 15));
  open.flags = 1;
  open.reserved0 = 0xBEEF;
  // Four different bytes show the order: the low byte 0x04 must come first, at offset 0 for the
  // 32-bit id and at offset 40 for the 64-bit one.
  open.requested_session_id = 0x01020304;
  open.requested_session_id_u64 = 0x01020304;
  ASSERT_TRUE(encode_session_open_into(open, buffer).has_value());
  EXPECT_EQ(buffer[0], 0x04);
  EXPECT_EQ(buffer[6], 7);
  EXPECT_EQ(buffer[22], 0);
  EXPECT_EQ(buffer[23], 0);
  EXPECT_EQ(buffer[40], 0x04);
}

TEST(SessionOpenAck, ChecksInOrder) {
  SessionOpenAck ack;
  ack.flags = 32;
  ack.session_priority_class = 3;
  ack.session_status = 4;
  auto bytes = raw<SessionOpenAckCodec>(ack);
  // The mask is 31 here, one bit wider than the 15 of SessionOpen, so 32 is the lowest flag
  // refused.
  EXPECT_EQ(decode_session_open_ack(bytes).error(), PE::reserved_bits(32, 31));
  bytes[52] = 31;
  EXPECT_EQ(decode_session_open_ack(bytes).error(), PE::unknown_enum_value("session_priority_class", 3));
  bytes[6] = 2;
  EXPECT_EQ(decode_session_open_ack(bytes).error(), PE::unknown_enum_value("session_status", 4));
  bytes[7] = 3;
  EXPECT_EQ(decode_session_open_ack(bytes)->session_status, 3);
  ack.flags = 32;
  // ack still holds class 3 and status 4, yet the flags are what the encoder reports.
  EXPECT_EQ(encode_session_open_ack(ack).error(), PE::reserved_bits(32, 31));
}

TEST(SessionClose, ChecksInOrder) {
  SessionClose close;
  close.close_reason = 6;
  close.in_flight_policy = 2;
  auto bytes = raw<SessionCloseCodec>(close);
  bytes[3] = 1;
  EXPECT_EQ(decode_session_close(bytes).error(), PE::reserved_field("session_close.reserved0"));
  bytes[3] = 0;
  EXPECT_EQ(decode_session_close(bytes).error(), PE::unknown_enum_value("close_reason", 6));
  bytes[0] = 5;
  EXPECT_EQ(decode_session_close(bytes).error(), PE::unknown_enum_value("in_flight_policy", 2));
  bytes[2] = 1;
  EXPECT_TRUE(decode_session_close(bytes).has_value());
  // The encoder checks nothing.
  close.reserved0 = 7;
  auto written = encode_session_close(close);
  ASSERT_TRUE(written.has_value());
  // Reason 6, which decode refuses, goes out unchanged, while reserved0 becomes zero.
  EXPECT_EQ((*written)[0], 6);
  EXPECT_EQ((*written)[3], 0);
}

TEST(SessionCloseAck, ChecksInOrder) {
  std::vector<std::uint8_t> bytes(16);
  bytes[0] = 4;
  bytes[1] = 1;
  // reserved1 starts at byte 2; setting byte 3 alone shows that its high byte is checked too.
  bytes[3] = 1;
  EXPECT_EQ(decode_session_close_ack(bytes).error(), PE::reserved_field("session_close_ack.reserved0"));
  bytes[1] = 0;
  EXPECT_EQ(decode_session_close_ack(bytes).error(), PE::reserved_field("session_close_ack.reserved1"));
  bytes[3] = 0;
  EXPECT_EQ(decode_session_close_ack(bytes).error(), PE::unknown_enum_value("close_status", 4));
  bytes[0] = 3;
  EXPECT_TRUE(decode_session_close_ack(bytes).has_value());
  SessionCloseAck ack;
  // Decode takes 3 and refuses 4, but the encoder writes even 200 as given.
  ack.close_status = 200;
  ack.reserved1 = 5;
  auto written = encode_session_close_ack(ack);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[0], 200);
  EXPECT_EQ((*written)[2], 0);
}

}  // namespace
