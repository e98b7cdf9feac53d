/*
 * Checks the 40-byte packet header: its exact bytes, the order in which decoding rejects damage,
 * the set of valid message types, and the length arithmetic. Most decode tests take one valid
 * encoded header and change bytes in it. Decoding the header alone ignores the declared metadata
 * and body lengths, while decoding a whole packet requires them to match the input exactly.
 * Encoding is more lenient than decoding, since it checks the header length and flags but lets a
 * bad version or type through.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "lorq-core/header.h"

namespace {

using namespace lorq;
using PE = ProtocolError;

// Gives a header that passes the decoder's checks, in a vector so that tests can alter or shorten
// it. The flag value 5 lies within the permitted mask 63.
std::vector<std::uint8_t> valid_header_bytes() {
  PacketHeader h = PacketHeader::make(MessageType::FrameSubmit, 7, 9);
  h.flags = 5;
  h.header_aux = 0xAABBCCDD;
  h.trace_id = 0x0102030405060708;
  auto bytes = h.encode();
  return {bytes->begin(), bytes->end()};
}

TEST(PacketHeader, EncodesFieldsAtTheirOffsets) {
  PacketHeader h = PacketHeader::make(MessageType::ResultPush, 0x11223344, 0x55667788);
  h.flags = 0x21;
  h.meta_len = 64;
  h.body_len = 0x01020304;
  h.header_aux = 0xCAFEBABE;
  h.trace_id = 0x1122334455667788;
  auto bytes = h.encode();
  ASSERT_TRUE(bytes.has_value());
  // Four magic bytes are followed by single bytes for version, wire format, type and header
  // length. From offset 8 come flags, meta_len, body_len, the two ids passed to make, and
  // header_aux, four bytes each, then the eight-byte trace_id. The numbers are little-endian.
  const std::array<std::uint8_t, 40> expected = {
      'L', 'O', 'R', 'Q', 1, 0, 18, 40, 0x21, 0, 0, 0, 64, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
      0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xBE, 0xBA, 0xFE, 0xCA,
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(*bytes, expected);
  auto back = PacketHeader::decode(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
}

// The corrupt function gets the vector itself because the "short" case has to shrink it, not just
// change a byte. The text pins the message wording along with the error value.
struct HeaderFailure {
  const char* name;
  void (*corrupt)(std::vector<std::uint8_t>&);
  ProtocolError error;
  const char* text;
};

TEST(PacketHeader, DecodeFailuresInCheckOrder) {
  const HeaderFailure cases[] = {
      {"short", [](auto& b) { b.resize(39); }, PE::source_too_short(40, 39),
       "source is too short: expected at least 40 bytes, got 39"},
      {"magic", [](auto& b) { b[3] = 'X'; }, PE::invalid_magic(), "invalid packet magic"},
      {"everything wrong reports the magic",
       [](auto& b) {
         // Magic, version, wire format, type, header length and flags are all wrong here, and the
         // magic must still be the one reported.
         b[0] = 0;
         b[4] = 9;
         b[5] = 9;
         b[6] = 0;
         b[7] = 0;
         b[8] = 0xFF;
       },
       PE::invalid_magic(), "invalid packet magic"},
      {"version before wire format",
       [](auto& b) {
         b[4] = 2;
         b[5] = 1;
       },
       PE::unsupported_version(2), "unsupported version major: 2"},
      {"wire format before header length",
       [](auto& b) {
         b[5] = 1;
         b[7] = 41;
       },
       PE::unsupported_wire_format(1), "unsupported wire format: 1"},
      {"header length before flags",
       [](auto& b) {
         b[7] = 41;
         b[8] = 64;
       },
       PE::invalid_header_length(41), "invalid header length: 41"},
      {"flags before type",
       [](auto& b) {
         // 64 is the first bit above the mask 63, and 11 is the first code after the range 1 to
         // 10. The flags are reported although the type byte comes earlier in the header.
         b[8] = 64;
         b[6] = 11;
       },
       PE::reserved_bits(64, 63), "reserved bits are set: value 0x40, allowed mask 0x3f"},
      {"type 11", [](auto& b) { b[6] = 11; }, PE::unknown_message_type(11), "unknown message type: 0x0b"},
      {"type 74", [](auto& b) { b[6] = 74; }, PE::unknown_message_type(74), "unknown message type: 0x4a"},
      {"type 0", [](auto& b) { b[6] = 0; }, PE::unknown_message_type(0), "unknown message type: 0x00"},
  };
  for (const auto& c : cases) {
    auto bytes = valid_header_bytes();
    c.corrupt(bytes);
    auto result = PacketHeader::decode(bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(result.error().to_string(), c.text) << c.name;
  }
}

TEST(PacketHeader, MessageTypeCodes) {
  for (int code = 0; code < 256; ++code) {
    // The codes have gaps: 11 to 15, 29 to 31 and 34 to 47 are invalid, as are 0 and anything
    // above 73. A new message type must be added here as well.
    const bool valid = (code >= 1 && code <= 10) || (code >= 16 && code <= 28) || code == 32 ||
                       code == 33 || (code >= 48 && code <= 73);
    auto bytes = valid_header_bytes();
    bytes[6] = static_cast<std::uint8_t>(code);
    EXPECT_EQ(PacketHeader::decode(bytes).has_value(), valid) << code;
    // The direct conversion has to accept exactly the codes that the header decoder accepts.
    auto type = message_type_from_byte(static_cast<std::uint8_t>(code));
    EXPECT_EQ(type.has_value(), valid) << code;
    if (!valid) {
      EXPECT_EQ(type.error(), PE::unknown_message_type(static_cast<std::uint8_t>(code)));
    }
  }
  EXPECT_EQ(message_type_name(MessageType::ClientHello), "CLIENT_HELLO");
  EXPECT_EQ(message_type_name(MessageType::CapabilityNegotiation), "CAPABILITY_NEGOTIATION");
  EXPECT_EQ(message_type_name(MessageType::RetryAfter), "RETRY_AFTER");
  // 27 is a valid code, yet its name is empty. An empty name therefore does not mean that the type
  // is unknown.
  EXPECT_EQ(message_type_name(static_cast<MessageType>(27)), "");
  EXPECT_EQ(message_record_size(MessageType::FrameSubmit), 72u);
  // Zero and no value differ: FrameCancel has a record size of 0, while the valid code 3 has no
  // size at all.
  EXPECT_EQ(message_record_size(MessageType::FrameCancel), 0u);
  EXPECT_EQ(message_record_size(MessageType::CacheReference), 56u);
  EXPECT_EQ(message_record_size(static_cast<MessageType>(3)), std::nullopt);
}

TEST(PacketHeader, FlagsUpTo63AreCarried) {
  auto bytes = valid_header_bytes();
  bytes[8] = 63;
  auto h = PacketHeader::decode(bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->flags, 63u);
}

TEST(PacketHeader, DecodeIgnoresDeclaredLengthsButDecodePacketChecksThem) {
  PacketHeader h = PacketHeader::make(MessageType::FrameSubmit);
  h.meta_len = 72;
  h.body_len = 3;
  auto bytes = *h.encode();
  EXPECT_TRUE(PacketHeader::decode(bytes).has_value());
  auto whole = PacketHeader::decode_packet(bytes);
  ASSERT_FALSE(whole.has_value());
  // The declared total is 40 + 72 + 3 = 115 bytes, but the input is the bare 40-byte header.
  EXPECT_EQ(whole.error(), PE::packet_length_mismatch(115, 40));

  std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
  // Appends 72 metadata bytes and 3 body bytes holding 0 to 74. Metadata therefore starts with 0
  // and the body with 72, which shows where the split falls.
  for (int i = 0; i < 75; ++i) packet.push_back(static_cast<std::uint8_t>(i));
  auto ok = PacketHeader::decode_packet(packet);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->metadata.size(), 72u);
  EXPECT_EQ(ok->metadata[0], 0);
  ASSERT_EQ(ok->body.size(), 3u);
  EXPECT_EQ(ok->body[0], 72);
  // One surplus byte is an error too: a packet must be exactly as long as it declares.
  packet.push_back(0);
  EXPECT_EQ(PacketHeader::decode_packet(packet).error(), PE::packet_length_mismatch(115, 116));
}

TEST(PacketHeader, LengthOverflow) {
  PacketHeader h = PacketHeader::make(MessageType::FrameSubmit);
  // 0xFFFFFFFF + 1 no longer fits in 32 bits and is reported as overflow. With an empty body the
  // total is still valid although the 40 header bytes take it past 32 bits, so it needs a wider
  // type.
  h.meta_len = 0xFFFFFFFF;
  h.body_len = 1;
  EXPECT_EQ(h.total_length().error(), PE::length_overflow());
  auto bytes = *h.encode();
  EXPECT_EQ(PacketHeader::decode_packet(bytes).error(), PE::length_overflow());
  h.body_len = 0;
  EXPECT_EQ(*h.total_length(), 40ull + 0xFFFFFFFF);
}

TEST(PacketHeader, EncodeWritesVersionAndTypeUncheckedButChecksLengthAndFlags) {
  PacketHeader h;
  h.version = 2;
  h.message_type = 0;
  auto bytes = h.encode();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[4], 2);
  EXPECT_EQ((*bytes)[6], 0);
  h.header_length = 41;
  // Length and flags are now both wrong. The length is reported first, and the flags once it is
  // back at 40.
  h.flags = 64;
  EXPECT_EQ(h.encode().error(), PE::invalid_header_length(41));
  h.header_length = 40;
  EXPECT_EQ(h.encode().error(), PE::reserved_bits(64, 63));
}

}  // namespace
