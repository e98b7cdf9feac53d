/*
 * Pins the byte layout and the order of checks for the flow update, result hint, transport probe,
 * session migrate and migration recovery records. The decoder tables damage a zero-filled buffer
 * or store an invalid record, then compare the one error that comes back. Cases that break two
 * fields at once show which check runs first. The encoder tests go the other way: they set struct
 * fields, encode, and read single bytes to show which values are refused, written as they are, or
 * replaced by zero.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "lorq-core/flow.h"
#include "support/outcome.h"

namespace {

using namespace lorq;
using lorq::test::error_of;
using lorq::test::raw;
using PE = ProtocolError;
using Raw = std::vector<std::uint8_t>;

// Shared by the flow update and result hint tables. The poke edits a zeroed buffer in place, and
// an empty error means the decoder must accept the result.
struct PokeCase {
  const char* name;
  void (*poke)(Raw&);
  std::optional<PE> error;
};

TEST(FlowUpdate, DecodeChecksInOrder) {
  const PokeCase cases[] = {
      {"valid", [](Raw&) {}, std::nullopt},
      {"reserved0 first",
       [](Raw& b) {
         // Byte 3 belongs to reserved0 and byte 10 to reserved1. Both are nonzero, so the expected
         // name proves which one is looked at first.
         b[3] = 1;
         b[10] = 1;
       },
       PE::reserved_field("flow_update.reserved0")},
      {"reserved1 before scope_kind",
       [](Raw& b) {
         b[11] = 1;
         b[0] = 7;
       },
       PE::reserved_field("flow_update.reserved1")},
      {"flags before scope_kind",
       [](Raw& b) {
         // 16 is the lowest bit outside the mask 15, and the error carries both numbers. The bad
         // scope_kind in byte 0 must stay unreported.
         b[28] = 16;
         b[0] = 7;
       },
       PE::reserved_bits(16, 15)},
      {"scope_kind before update_reason",
       [](Raw& b) {
         b[0] = 3;
         b[1] = 5;
       },
       PE::unknown_enum_value("scope_kind", 3)},
      {"update_reason before backpressure_level",
       [](Raw& b) {
         b[1] = 5;
         b[2] = 4;
       },
       PE::unknown_enum_value("update_reason", 5)},
      {"backpressure_level 4", [](Raw& b) { b[2] = 4; }, PE::unknown_enum_value("backpressure_level", 4)},
      {"highest values",
       [](Raw& b) {
         // These are the upper limits: one more in byte 0, 1 or 2 gives the 3, 5 and 4 refused
         // above, and 15 sets the four permitted flag bits.
         b[0] = 2;
         b[1] = 4;
         b[2] = 3;
         b[28] = 15;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // 32 zero bytes already form a valid record, as the first case shows, so any error comes from
    // the poke alone.
    Raw bytes(32);
    c.poke(bytes);
    EXPECT_EQ(error_of(decode_flow_update(bytes)), c.error) << c.name;
  }
}

TEST(FlowUpdate, EncodeChecksOnlyTheFlags) {
  FlowUpdate update;
  update.flow_flags = 16;
  EXPECT_EQ(error_of(encode_flow_update(update)), PE::reserved_bits(16, 15));
  update.flow_flags = flow_update_flag_retry_after_valid;
  // The decoder refuses a scope_kind of 3, but the encoder writes 7 unchanged. A successful encode
  // is therefore no proof that the record decodes.
  update.scope_kind = 7;
  update.reserved0 = 1;
  update.reserved1 = 0xFFFF;
  update.operation_id = 0x0102030405060708;
  auto written = encode_flow_update(update);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[0], 7);
  EXPECT_EQ((*written)[3], 0);
  EXPECT_EQ((*written)[10], 0);
  EXPECT_EQ((*written)[11], 0);
  // The id is little-endian from offset 12, so its lowest byte, 0x08, comes first.
  EXPECT_EQ((*written)[12], 0x08);
  EXPECT_EQ((*written)[28], 2);
}

TEST(ResultHint, EnumerationsInOrderAndUncheckedOnEncode) {
  // The three enumerations are 32-bit little-endian values at offsets 0, 4 and 8. In the "reason"
  // case a 1 in byte 11 is the top byte of the third one, which reads as 0x01000000.
  const PokeCase cases[] = {
      {"budget policy before congestion state",
       [](Raw& b) {
         b[0] = 5;
         b[4] = 4;
       },
       PE::unknown_enum_value("result_hint_budget_policy", 5)},
      {"congestion state after the budget policy passed",
       [](Raw& b) {
         // 4 is the highest accepted budget policy, so decoding moves on and stops at the
         // congestion state. The bad reason in byte 8 is never reported.
         b[0] = 4;
         b[4] = 4;
         b[8] = 5;
       },
       PE::unknown_enum_value("result_hint_congestion_state", 4)},
      {"reason", [](Raw& b) { b[11] = 1; }, PE::unknown_enum_value("result_hint_reason", 0x01000000)},
      {"highest values",
       [](Raw& b) {
         b[0] = 4;
         b[4] = 3;
         b[8] = 4;
         // Byte 12 lies past the three enumerations, and the decoder accepts a nonzero value
         // there.
         b[12] = 0xFF;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    Raw bytes(16);
    c.poke(bytes);
    EXPECT_EQ(error_of(decode_result_hint(bytes)), c.error) << c.name;
  }
  ResultHint hint;
  hint.result_hint_budget_policy = 0xFFFFFFFF;
  hint.result_hint_reason = 9;
  auto written = encode_result_hint(hint);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[3], 0xFF);
  EXPECT_EQ((*written)[8], 9);
}

TEST(TransportProbe, ProbeTakesAnyValueAndTheAckItsReservedField) {
  const Raw ones(16, 0xFF);
  auto probe = decode_transport_probe(ones);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->probe_payload_bytes, 0xFFFFFFFFu);
  EXPECT_EQ(probe->sent_unix_us, ~0ull);

  Raw ack(16);
  // Bytes 4 to 7 are the reserved field of the ack, so one nonzero byte there fails the decode.
  ack[4] = 1;
  EXPECT_EQ(error_of(decode_transport_probe_ack(ack)), PE::reserved_field("transport_probe_ack.reserved0"));
  ack[4] = 0;
  EXPECT_TRUE(decode_transport_probe_ack(ack).has_value());
  TransportProbeAck answer;
  answer.probe_id = 77;
  answer.reserved0 = 0xFFFFFFFF;
  answer.received_unix_us = 1;
  auto written = encode_transport_probe_ack(answer);
  ASSERT_TRUE(written.has_value());
  // The id fills bytes 0 to 3 and the time bytes 8 to 15. The reserved value 0xFFFFFFFF set above
  // comes out as four zero bytes between them.
  EXPECT_EQ(Raw(written->begin(), written->end()), (Raw{77, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SessionMigrate, RangesBeforeZeroRules) {
  struct Case {
    std::uint32_t old_transport;
    std::uint32_t new_transport;
    std::optional<PE> error;
  };
  // Both ids are range-checked before either is tested for zero: 0 -> 9 reports the unknown 9, not
  // the zero old id. With both zero, the old id is named first.
  const Case cases[] = {
      {5, 0, PE::unknown_enum_value("transport_id", 5)},
      {0, 9, PE::unknown_enum_value("transport_id", 9)},
      {0xFFFFFFFF, 1, PE::unknown_enum_value("transport_id", 0xFFFFFFFF)},
      {0, 0, PE::invalid_combination("session_migrate.old_transport_id")},
      {1, 0, PE::invalid_combination("session_migrate.new_transport_id")},
      {1, 4, std::nullopt},
      {4, 4, std::nullopt},  // the same transport on both sides is the C API's rule
  };
  for (const auto& c : cases) {
    SessionMigrate record;
    record.old_transport_id = c.old_transport;
    record.new_transport_id = c.new_transport;
    EXPECT_EQ(error_of(decode_session_migrate(raw<SessionMigrateCodec>(record))), c.error)
        << c.old_transport << " -> " << c.new_transport;
  }
}

TEST(MigrationRecovery, ReadsTheUnalignedCursor) {
  Raw bytes(24);
  // Each byte holds its offset plus one, so an expected value shows directly which bytes were
  // read.
  for (std::size_t i = 0; i < 24; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(error_of(decode_migration_recovery(Raw(bytes.begin(), bytes.begin() + 23))),
            PE::source_too_short(24, 23));
  auto record = decode_migration_recovery(bytes);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->recovery_param0, 0x04030201u);
  // The cursor starts at offset 4, which is not a multiple of 8. Bytes 05 to 0C read little-endian
  // give 0x0C0B0A0908070605.
  EXPECT_EQ(record->resume_cursor, 0x0C0B0A0908070605ull);
  EXPECT_EQ(record->recovery_param1, 0x100F0E0Du);
  EXPECT_EQ(record->recovery_param2, 0x1817161514131211ull);
}

}  // namespace
