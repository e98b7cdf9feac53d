/*
 * Encodes outbound records and pins both the bytes produced and the error given when a record is
 * refused. The first test passes a record and its variable part separately to
 * encode_outbound_record and compares results as text, so success and failure share one table. The
 * second passes encoded bytes to check_outbound_frame, which picks the record rules from the
 * message type and needs no session.
 */
#include <gtest/gtest.h>

#include <string>

#include "lorq-runtime/outbound_encode.h"

// Named, so its helpers keep to themselves inside a unity batch.
namespace outbound_encode_test {

using namespace lorq;
using MT = MessageType;

// Success becomes plain text too, so a row that should have been refused fails its comparison with
// "success" instead of reading an error that is not there.
std::string shown_error(const ProtocolResult<ByteVector>& result) {
  return result ? "success" : result.error().to_string();
}

// body_bytes is only the declared length. It is set apart from the bytes a case passes, so the two
// can be made to disagree.
PartialResult partial_result(std::uint64_t operation, std::uint32_t body_bytes) {
  PartialResult record;
  record.operation_id = operation;
  record.body_bytes = body_bytes;
  return record;
}

ResultDropReason drop_reason(std::uint64_t operation, std::uint8_t role, std::uint32_t diagnostic_bytes) {
  ResultDropReason record;
  record.operation_id = operation;
  record.drop_reason_code = 3;
  record.runtime_role = role;
  record.diagnostic_bytes = diagnostic_bytes;
  return record;
}

// A record given apart from its variable part: its rules first, then its length against the
// bytes given, then its encoding.
TEST(OutboundEncode, RecordRulesComeBeforeTheDeclaredLength) {
  struct Case {
    const char* name;
    MT type;
    RuntimeMessage record;
    ByteVector variable;
    std::string expected;
  };
  // Rows with two faults prove the order of the checks. Operation 0 with 2 bytes declared and 1
  // given reports the operation, and role 8 with 1 declared and 2 given reports the role, not the
  // length.
  const Case cases[] = {
      {"partial result, one byte short", MT::PartialResult, partial_result(7, 2), {1},
       ProtocolError::field_length_mismatch("partial_result.body_bytes", 2, 1).to_string()},
      {"partial result without operation, one byte short", MT::PartialResult, partial_result(0, 2), {1},
       ProtocolError::invalid_combination("PARTIAL_RESULT requires a non-zero operation_id").to_string()},
      {"partial result flags", MT::PartialResult,
       [] {
         PartialResult r = partial_result(7, 1);
         // 4 lies outside the permitted mask 3. The declared length of 1 matches the single byte
         // given, so the flags are the only fault.
         r.partial_flags = 4;
         return r;
       }(),
       {1}, ProtocolError::reserved_bits(4, 3).to_string()},
      {"drop reason, a byte too many", MT::ResultDropReason, drop_reason(7, 2, 1), {1, 2},
       ProtocolError::field_length_mismatch("result_drop_reason.diagnostic_bytes", 1, 2).to_string()},
      {"drop reason role 8, a byte too many", MT::ResultDropReason, drop_reason(7, 8, 1), {1, 2},
       ProtocolError::unknown_enum_value("runtime_role", 8).to_string()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown_error(encode_outbound_record(c.type, c.record, c.variable)), c.expected) << c.name;

  auto encoded = encode_outbound_record(MT::PartialResult, partial_result(7, 2), ByteVector{5, 6});
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  // The record takes 40 bytes and the variable part follows directly: 40 + 2 = 42. Offset 0 holds
  // the low byte of the operation id, offset 32 that of body_bytes.
  ASSERT_EQ(encoded->size(), 42u);
  EXPECT_EQ(encoded->at(0), 7);
  EXPECT_EQ(encoded->at(32), 2);
  EXPECT_EQ(encoded->at(40), 5);
  EXPECT_EQ(encoded->at(41), 6);
}

// Before a session is known a frame is divided and its record rules run; the rules that need
// the session are the send's.
TEST(OutboundEncode, FrameCheckRunsTheRecordRulesButNotTheSessionRules) {
  Pressure idle;  // BACKPRESSURE needs a level; CREDIT_UPDATE does not
  auto pressure = codec::encode<PressureCodec>(idle);
  ASSERT_TRUE(pressure);
  const ByteVector pressure_bytes(pressure->begin(), pressure->end());
  // The same bytes are refused here and accepted below as a CREDIT_UPDATE, so the message type
  // alone selects the rule.
  auto refused = check_outbound_frame(static_cast<std::uint8_t>(MT::Backpressure), pressure_bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RuntimeError::protocol(ProtocolError::invalid_combination(
                                 "BACKPRESSURE requires non-zero pressure_level")));
  EXPECT_TRUE(check_outbound_frame(static_cast<std::uint8_t>(MT::CreditUpdate), pressure_bytes));

  FlowUpdate connection_scope_with_session_value;
  connection_scope_with_session_value.session_scope_value = 1;
  auto flow = codec::encode<FlowUpdateCodec>(connection_scope_with_session_value);
  ASSERT_TRUE(flow);
  auto divided = check_outbound_frame(static_cast<std::uint8_t>(MT::FlowUpdate), ByteVector(flow->begin(), flow->end()));
  ASSERT_TRUE(divided) << divided.error().to_string();
  EXPECT_EQ(divided->type, MT::FlowUpdate);
  EXPECT_TRUE(divided->record.is<FlowUpdate>());
}

}  // namespace outbound_encode_test
