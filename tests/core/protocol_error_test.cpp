/*
 * Pins the numeric kind code and exact display text of ProtocolError values, then checks how
 * errors compare and how the schema registry and transport types turn into text. The display test
 * runs one table through kind_code and to_string, so a row ties a factory call to its number and
 * wording. The unequal pairs in the comparison test differ in one respect at a time. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "lorq-core/protocol_error.h"

namespace {

using namespace lorq;
using PE = ProtocolError;

// One table row: the error under test with its expected code and text. Two rows may carry the same
// kind, since the code names the sort of error and not its payload.
struct DisplayCase {
  ProtocolError error;
  std::uint8_t kind;
  const char* text;
};

TEST(ProtocolError, EveryKindDisplaysItsText) {
  // Codes run from 0 to 25 without a gap; 6, 7 and 18 appear twice to vary the payload. Message
  // types are padded to two hex digits, so 5 gives 0x05, while enum values are not, so 7 gives
  // 0x7. The largest 32-bit and 64-bit ids would expose a narrowing or signed conversion.
  const DisplayCase cases[] = {
      {PE::unsupported_wire_format(3), 0, "unsupported wire format: 3"},
      {PE::source_too_short(40, 39), 1, "source is too short: expected at least 40 bytes, got 39"},
      {PE::destination_too_short(48, 47), 2, "destination is too short: expected at least 48 bytes, got 47"},
      {PE::invalid_magic(), 3, "invalid packet magic"},
      {PE::invalid_header_length(41), 4, "invalid header length: 41"},
      {PE::unsupported_version(2), 5, "unsupported version major: 2"},
      {PE::unknown_message_type(5), 6, "unknown message type: 0x05"},
      {PE::unknown_message_type(255), 6, "unknown message type: 0xff"},
      {PE::unknown_enum_value("scope_kind", 7), 7, "unknown scope_kind value: 0x7"},
      {PE::unknown_enum_value("close_reason", 0x1ab), 7, "unknown close_reason value: 0x1ab"},
      {PE::reserved_bits(16, 15), 8, "reserved bits are set: value 0x10, allowed mask 0xf"},
      {PE::invalid_combination("a rule"), 9, "invalid protocol combination: a rule"},
      {PE::connection_not_open(), 10, "connection is not open"},
      {PE::connection_closed(), 11, "connection is already closed"},
      {PE::session_exists(7), 12, "session already exists: 7"},
      {PE::session_unknown(4294967295u), 13, "session is unknown: 4294967295"},
      {PE::session_not_open(1), 14, "session is not open: 1"},
      {PE::operation_exists(18446744073709551615ull), 15, "operation already exists: 18446744073709551615"},
      {PE::operation_unknown(9), 16, "operation is unknown: 9"},
      {PE::invalid_relationship("parent"), 17, "invalid operation relationship: parent"},
      {PE::invalid_transition(OperationState::Accepted, OperationState::Completed), 18,
       "invalid operation transition from Accepted to Completed"},
      {PE::invalid_transition(OperationState::WaitingTool, OperationState::Superseded), 18,
       "invalid operation transition from WaitingTool to Superseded"},
      {PE::reserved_field("session_open.reserved0"), 19, "reserved field is non-zero: session_open.reserved0"},
      {PE::packet_length_mismatch(41, 40), 20,
       "declared packet length does not match actual length: declared 41, actual 40"},
      {PE::field_length_mismatch("progress.body_bytes", 4, 5), 21,
       "declared field length does not match actual length for progress.body_bytes: declared 4, actual 5"},
      {PE::length_overflow(), 22, "message length overflow"},
      {PE::invalid_capability_body("count"), 23, "invalid capability token body: count"},
      {PE::invalid_capability_token("bad token"), 24, "invalid capability token: bad token"},
      {PE::unknown_capability_token("x.y"), 25, "unknown capability token: x.y"},
  };
  for (const auto& c : cases) {
    // The text is streamed because a failed code comparison would otherwise not tell which row it
    // came from.
    EXPECT_EQ(c.error.kind_code(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(ProtocolError, ComparesByKindAndPayload) {
  EXPECT_EQ(PE::source_too_short(4, 1), PE::source_too_short(4, 1));
  EXPECT_NE(PE::source_too_short(4, 1), PE::source_too_short(4, 2));
  // Equal numbers under different kinds must still differ, so comparing the payload alone would
  // not be enough.
  EXPECT_NE(PE::source_too_short(4, 1), PE::destination_too_short(4, 1));
  EXPECT_NE(PE::invalid_capability_token("a"), PE::unknown_capability_token("a"));
  // Text from a std::string and text from a literal must compare by content, not by address.
  EXPECT_EQ(PE::reserved_field(std::string("a.b")), PE::reserved_field("a.b"));
}

TEST(ProtocolError, CompanionTypesDisplayByName) {
  EXPECT_EQ(to_string(SchemaRegistryError::Unknown), "Unknown");
  EXPECT_EQ(to_string(SchemaRegistryError::VersionUnknown), "VersionUnknown");
  EXPECT_EQ(to_string(SchemaRegistryError::HashConflict), "HashConflict");
  EXPECT_EQ(to_string(SchemaRegistryError::Incompatible), "Incompatible");
  EXPECT_EQ(to_string(SchemaRegistryError::UpdateRejected), "UpdateRejected");
  const char* kinds[] = {"Unspecified", "Quic", "Tcp", "Ipc", "WebSocket"};
  // The cast ties each name to its number, so reordering the enumerators breaks this loop: 2 must
  // stay Tcp and 4 WebSocket.
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(to_string(static_cast<TransportKind>(k)), kinds[k]);
  EXPECT_EQ(TransportSelectionError::invalid_evidence("stale").to_string(),
            "invalid transport selection evidence: stale");
  EXPECT_EQ(TransportSelectionError::forced_transport_unavailable(TransportKind::Tcp).to_string(),
            "forced transport is not available: Tcp");
  EXPECT_EQ(TransportSelectionError::no_viable_provider().to_string(),
            "no viable transport provider after applying policy and remote support");
}

}  // namespace
