/*
 * Tests the opening handshake: the client's hello, the server's ack, and the check of one against
 * the other. The hello offers a version window and bitmaps of what it supports, and its rules must
 * hold on encoding and decoding alike. The ack is decoded without knowing the hello, so decoding
 * covers its reserved field and flags. Whether the server chose something the client offered is
 * decided by check_server_hello_ack, which needs both records.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lorq-core/hello.h"

namespace {

using namespace lorq;
using PE = ProtocolError;

// The bitmaps leave gaps on purpose for the ack tests: profile bit 2, the low four codec bits and
// compression bit 2 are not offered. Filling one of them would make a failing ack case pass.
ClientHello valid_hello() {
  ClientHello h;
  h.min_version = 1;
  h.max_version = 1;
  h.supported_wire_format_bitmap = 1;
  h.supported_profile_bitmap = 0b1011;
  h.supported_payload_kind_bitmap = 0x7F;
  h.supported_codec_bitmap = 0xF0;
  h.supported_compression_bitmap = 3;
  h.supported_dtype_bitmap = 0xFFFF;
  h.supported_layout_bitmap = 1;
  h.supported_cache_digest_bitmap = 0x8001;
  h.supported_cache_object_bitmap = 0x01FF;
  return h;
}

TEST(ClientHello, ValidationInOrderOnDecodeAndEncode) {
  struct Case {
    const char* name;
    void (*edit)(ClientHello&);
    const char* rule;  // nullptr: valid
  };
  // The window must be ordered and contain version 1, so 0..1 passes and 0..0 does not. Wire
  // format, profile and payload kind follow, and each must offer something usable.
  const Case cases[] = {
      {"window 0..1", [](ClientHello& h) { h.min_version = 0; }, nullptr},
      {"window 2..2",
       [](ClientHello& h) {
         // 2..2 is ordered, so it passes the first test and fails because it leaves out version 1.
         h.min_version = 2;
         h.max_version = 2;
       },
       "CLIENT_HELLO version window must include LORQ/1"},
      {"window 0..0", [](ClientHello& h) { h.min_version = h.max_version = 0; },
       "CLIENT_HELLO version window must include LORQ/1"},
      {"window 1..0 is unordered first",
       [](ClientHello& h) {
         // With min_version at 1 this window runs backwards. The empty profile bitmap is a second
         // fault, which must not be reported first.
         h.max_version = 0;
         h.supported_profile_bitmap = 0;
       },
       "CLIENT_HELLO version window must be ordered"},
      {"wire format bit 0 missing", [](ClientHello& h) { h.supported_wire_format_bitmap = 2; },
       "CLIENT_HELLO supported_wire_format_bitmap must include wire_format 0"},
      {"no profile", [](ClientHello& h) { h.supported_profile_bitmap = 0; },
       "CLIENT_HELLO supported_profile_bitmap"},
      {"no payload kind", [](ClientHello& h) { h.supported_payload_kind_bitmap = 0; },
       "CLIENT_HELLO supported_payload_kind_bitmap"},
  };
  for (const auto& c : cases) {
    ClientHello hello = valid_hello();
    c.edit(hello);
    auto encoded = encode_client_hello(hello);
    std::vector<std::uint8_t> raw(64);
    // Stores the fields through the layout directly. encode_client_hello refuses an invalid hello,
    // so its output could not carry one to the decoder.
    ClientHelloCodec::layout.store(hello, raw.data());
    auto decoded = decode_client_hello(raw);
    if (c.rule == nullptr) {
      EXPECT_TRUE(encoded.has_value()) << c.name;
      ASSERT_TRUE(decoded.has_value()) << c.name;
      EXPECT_EQ(*decoded, hello);
    } else {
      ASSERT_FALSE(encoded.has_value()) << c.name;
      // The same rule must be named on both sides, so neither direction may drop or reorder a
      // check.
      EXPECT_EQ(encoded.error(), PE::invalid_combination(c.rule)) << c.name;
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error(), PE::invalid_combination(c.rule)) << c.name;
    }
  }
}

TEST(ClientHello, DecodesFromTheFirst64Bytes) {
  auto bytes = *encode_client_hello(valid_hello());
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  // A byte beyond the 64 of the record is ignored, unlike in PacketHeader::decode_packet, where
  // surplus bytes are an error.
  longer.push_back(0xFF);
  auto decoded = decode_client_hello(longer);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, valid_hello());
  EXPECT_EQ(bytes[30], 0xFF);  // supported_cache_object_bitmap at offset 30
  EXPECT_EQ(bytes[31], 0x01);
}

// An ack that fits valid_hello: version 1 is in the window, and the accepted bits are among those
// offered, for example 0b0001 within 0b1011 and 0x0100 within 0x01FF.
ServerHelloAck matching_ack() {
  ServerHelloAck a;
  a.selected_version = 1;
  a.accepted_profile_bitmap = 0b0001;
  a.accepted_payload_kind_bitmap = 0x01;
  a.cache_object_bitmap = 0x0100;
  return a;
}

TEST(ServerHelloAck, DecodeChecksReservedThenFlags) {
  ServerHelloAck ack = matching_ack();
  // Bit 0 is the one permitted flag, and byte 76 is where it lands.
  ack.flags = 1;
  auto bytes = *encode_server_hello_ack(ack);
  EXPECT_EQ(bytes[76], 1);
  EXPECT_TRUE(decode_server_hello_ack(bytes).has_value());
  bytes[76] = 2;
  EXPECT_EQ(decode_server_hello_ack(bytes).error(), PE::reserved_bits(2, 1));
  // Byte 76 still holds the bad flag value 2, so the changed error shows that the reserved field
  // is checked before the flags.
  bytes[3] = 1;
  EXPECT_EQ(decode_server_hello_ack(bytes).error(), PE::reserved_field("server_hello_ack.reserved0"));

  ack.flags = 2;
  EXPECT_EQ(encode_server_hello_ack(ack).error(), PE::reserved_bits(2, 1));
  ack.flags = 0;
  // A nonzero reserved field is no error when encoding. It is replaced by zero, so the output
  // passes the decoder's reserved check.
  ack.reserved0 = 9;
  auto written = encode_server_hello_ack(ack);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[3], 0);
}

TEST(ServerHelloAck, CheckAgainstTheHello) {
  struct Case {
    const char* name;
    void (*edit)(ServerHelloAck&);
    const char* rule;
  };
  // An accepted bitmap passes when it has no bit that the hello lacks, so empty ones pass, while
  // codec 1 fails against 0xF0 and compression 4 against 3. The wire format is a bit number, not a
  // mask: 1 asks for bit 1, which the hello does not offer. Values such as 200 must be bounded
  // before any shift, because C++ leaves a shift by the operand's width or more undefined.
  const Case cases[] = {
      {"matching", [](ServerHelloAck&) {}, nullptr},
      {"empty accepted bitmaps pass", [](ServerHelloAck& a) { a = ServerHelloAck{}; a.selected_version = 1; },
       nullptr},
      {"version below window", [](ServerHelloAck& a) { a.selected_version = 0; },
       "SERVER_HELLO_ACK selected version must be inside client window"},
      {"version above window", [](ServerHelloAck& a) { a.selected_version = 2; },
       "SERVER_HELLO_ACK selected version must be inside client window"},
      {"wire format not supported", [](ServerHelloAck& a) { a.selected_wire_format = 1; },
       "SERVER_HELLO_ACK selected wire format must be client-supported"},
      {"wire format 16", [](ServerHelloAck& a) { a.selected_wire_format = 16; },
       "SERVER_HELLO_ACK selected wire format must be client-supported"},
      {"wire format 200", [](ServerHelloAck& a) { a.selected_wire_format = 200; },
       "SERVER_HELLO_ACK selected wire format must be client-supported"},
      {"profile", [](ServerHelloAck& a) { a.accepted_profile_bitmap = 0b0100; },
       "SERVER_HELLO_ACK accepted_profile_bitmap"},
      {"payload kind", [](ServerHelloAck& a) { a.accepted_payload_kind_bitmap = 0x80; },
       "SERVER_HELLO_ACK accepted_payload_kind_bitmap"},
      {"codec", [](ServerHelloAck& a) { a.accepted_codec_bitmap = 1; },
       "SERVER_HELLO_ACK accepted_codec_bitmap"},
      {"compression", [](ServerHelloAck& a) { a.accepted_compression_bitmap = 4; },
       "SERVER_HELLO_ACK accepted_compression_bitmap"},
      {"dtype", [](ServerHelloAck& a) { a.accepted_dtype_bitmap = 0x10000; },
       "SERVER_HELLO_ACK accepted_dtype_bitmap"},
      {"layout", [](ServerHelloAck& a) { a.accepted_layout_bitmap = 2; },
       "SERVER_HELLO_ACK accepted_layout_bitmap"},
      {"cache digest", [](ServerHelloAck& a) { a.cache_digest_bitmap = 0x10000; },
       "SERVER_HELLO_ACK cache_digest_bitmap"},
      {"cache object above 16 bits", [](ServerHelloAck& a) { a.cache_object_bitmap = 0x10000; },
       "SERVER_HELLO_ACK cache_object_bitmap"},
      {"profile is checked before codec",
       [](ServerHelloAck& a) {
         // Neither bit is offered by the hello. The profile must be named, which fixes the order
         // between the two checks.
         a.accepted_codec_bitmap = 1;
         a.accepted_profile_bitmap = 0x100;
       },
       "SERVER_HELLO_ACK accepted_profile_bitmap"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh matching ack each time, so an edit cannot leak into the next case.
    ServerHelloAck ack = matching_ack();
    c.edit(ack);
    auto result = check_server_hello_ack(ack, valid_hello());
    if (c.rule == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), PE::invalid_combination(c.rule)) << c.name;
    }
  }
}

TEST(ServerHelloAck, CacheObjectAbove16BitsFailsAgainstAnyHello) {
  ClientHello hello = valid_hello();
  // Offers the sixteen low bits, and the ack's 0x10000 is bit 16, just above them. The ack value
  // must be compared at full width: cut to 16 bits it would become 0 and pass as empty.
  hello.supported_cache_object_bitmap = 0xFFFF;
  ServerHelloAck ack = matching_ack();
  ack.cache_object_bitmap = 0x10000;
  EXPECT_FALSE(check_server_hello_ack(ack, hello).has_value());
}

}  // namespace
