/*
 * Tests the control records from both ends: which bytes a decoder refuses, in which order, and
 * what the encoders check or write. Raw buffers with single bytes set show where a field lies, and
 * two faults at once show which check runs first. Decoding a view checks the record and then the
 * declared length; the encoders that take a body compare the length first and the flags after it.
 * Records that share a layout are decoded from the same buffer to compare their error names or
 * fields.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "lorq-core/control.h"
#include "support/outcome.h"

namespace {

using namespace lorq;
using lorq::test::error_of;
using lorq::test::raw;
using PE = ProtocolError;
using Raw = std::vector<std::uint8_t>;

// A default record with its length field set to `declared`, followed by `actual` bytes.
template <class C>
Raw declared_with_trailing(std::uint32_t declared, std::size_t actual) {
  typename C::Record record{};
  // C::length.member is a pointer to member, so one helper can set the length field whatever it is
  // called in the record, for example body_bytes or diagnostic_bytes.
  record.*(C::length.member) = declared;
  auto bytes = raw<C>(record);
  for (std::size_t i = 0; i < actual; ++i) bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return bytes;
}

// Every record with a variable part names its own length field, also where two records share
// one layout.
template <class C>
void expect_view_length_rule(std::string_view name) {
  // Seven records go through the same lines; the trace tells which one a failure belongs to.
  SCOPED_TRACE(name);
  const auto mismatch = declared_with_trailing<C>(4, 5);
  EXPECT_EQ(error_of(codec::decode_view<C>(mismatch)), PE::field_length_mismatch(name, 4, 5));
  // The fixed part alone does not compare the length.
  EXPECT_TRUE(codec::decode_fixed<C>(mismatch).has_value());
  const auto exact = declared_with_trailing<C>(5, 5);
  auto view = codec::decode_view<C>(exact);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(Raw(view->trailing.begin(), view->trailing.end()), (Raw{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
  // Equal addresses show that trailing is a view into the input just behind the fixed part, so the
  // input must outlive the view.
  EXPECT_EQ(view->trailing.data(), exact.data() + codec::record_size<C>);
}

TEST(ControlRecords, ViewLengthFieldNames) {
  expect_view_length_rule<ControlRequestCodec>("control_request.diagnostic_bytes");
  expect_view_length_rule<ResultDropReasonCodec>("result_drop_reason.diagnostic_bytes");
  expect_view_length_rule<SupersedeCodec>("supersede.diagnostic_bytes");
  expect_view_length_rule<PartialResultCodec>("partial_result.body_bytes");
  expect_view_length_rule<ProgressCodec>("progress.body_bytes");
  expect_view_length_rule<RecoverableErrorCodec>("recoverable_error.diagnostic_bytes");
  expect_view_length_rule<RetryAfterCodec>("retry_after.diagnostic_bytes");
}

TEST(ControlRecords, ViewChecksTheRecordBeforeTheLength) {
  // The length is wrong too, 4 against 5; the percent error has to win.
  auto bytes = declared_with_trailing<ProgressCodec>(4, 5);
  bytes[18] = 0x11;  // percent_x100 0x2711 = 10001
  bytes[19] = 0x27;
  EXPECT_EQ(error_of(decode_progress_view(bytes)),
            PE::invalid_combination("progress.percent_x100 must be 0..10000 or 0xffff"));
  const Raw short_input(31);
  EXPECT_EQ(error_of(decode_progress_view(short_input)), PE::source_too_short(32, 31));
}

// CANCEL, ABORT and RESULT_DROP_REASON share one layout; each reports its own names.
TEST(ControlRecords, ControlRequestAndDropReasonChecks) {
  Raw bytes(32);
  // Byte 19 holds the flags and byte 31 is the last byte of the reserved field. Both are bad for
  // both records, and the flags are reported.
  bytes[19] = 4;
  bytes[31] = 1;
  EXPECT_EQ(error_of(decode_control_request(bytes)), PE::reserved_bits(4, 3));
  EXPECT_EQ(error_of(decode_result_drop_reason(bytes)), PE::reserved_bits(4, 3));
  bytes[19] = 3;
  EXPECT_EQ(error_of(decode_control_request(bytes)), PE::reserved_field("control_request.reserved"));
  EXPECT_EQ(error_of(decode_result_drop_reason(bytes)), PE::reserved_field("result_drop_reason.reserved"));
  bytes[31] = 0;
  EXPECT_EQ(decode_control_request(bytes)->control_flags, 3);
  EXPECT_EQ(decode_result_drop_reason(bytes)->drop_flags, 3);

  ControlRequest request;
  request.control_flags = 4;
  EXPECT_EQ(error_of(encode_control_request(request)), PE::reserved_bits(4, 3));
  request.control_flags = 1;
  // The encoder does not refuse a reserved value; it writes zeros instead, as bytes 24 and 31, the
  // ends of that field, show below.
  request.reserved = ~0ull;
  request.control_data = {1, 2, 3, 4, 5, 6, 7, 8};
  auto written = encode_control_request(request);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[8], 1);
  EXPECT_EQ((*written)[15], 8);
  EXPECT_EQ((*written)[24], 0);
  EXPECT_EQ((*written)[31], 0);
}

TEST(ControlRecords, EncodersWithAVariablePartCompareTheLengthFirst) {
  const Raw body(10, 0x5A);

  PartialResult partial;
  // The body has 10 bytes and flags 4 are outside the mask, so the record has two faults. Encoding
  // reports the length first, the reverse of decoding a view.
  partial.body_bytes = 9;
  partial.partial_flags = 4;
  EXPECT_EQ(error_of(encode_partial_result_with_body(partial, body)),
            PE::field_length_mismatch("partial_result.body_bytes", 9, 10));
  partial.body_bytes = 10;
  EXPECT_EQ(error_of(encode_partial_result_with_body(partial, body)), PE::reserved_bits(4, 3));
  partial.partial_flags = partial_result_flag_object_ref;
  partial.object_id = 0x1122334455667788;
  auto out = encode_partial_result_with_body(partial, body);
  ASSERT_TRUE(out.has_value());
  // 40 fixed bytes and 10 of body. The id's low byte 0x88 stands at offset 16 and the length at
  // 32, both little-endian.
  ASSERT_EQ(out->size(), 50u);
  EXPECT_EQ((*out)[16], 0x88);
  EXPECT_EQ((*out)[32], 10);
  EXPECT_EQ(Raw(out->begin() + 40, out->end()), body);
  auto back = decode_partial_result_view(*out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->record, partial);

  ResultDropReason drop;
  drop.diagnostic_bytes = 3;
  drop.drop_flags = 9;
  const Raw text{'b', 'y', 'e', '!'};
  EXPECT_EQ(error_of(encode_result_drop_reason_with_diagnostic(drop, text)),
            PE::field_length_mismatch("result_drop_reason.diagnostic_bytes", 3, 4));
  drop.diagnostic_bytes = 4;
  // The error carries the whole value 9, not just the offending bit 8 left after mask 3.
  EXPECT_EQ(error_of(encode_result_drop_reason_with_diagnostic(drop, text)), PE::reserved_bits(9, 3));
  drop.drop_flags = 2;
  drop.drop_reason_code = 17;
  drop.reserved = 5;
  auto dropped = encode_result_drop_reason_with_diagnostic(drop, text);
  ASSERT_TRUE(dropped.has_value());
  ASSERT_EQ(dropped->size(), 36u);
  EXPECT_EQ((*dropped)[16], 17);
  EXPECT_EQ((*dropped)[24], 0);
  EXPECT_EQ(Raw(dropped->begin() + 32, dropped->end()), text);
}

TEST(ControlRecords, ProgressPercent) {
  constexpr const char* rule = "progress.percent_x100 must be 0..10000 or 0xffff";
  struct Case {
    std::uint16_t percent;
    bool valid;
  };
  // Neighbours of each limit are tried: 10000 passes and 10001 fails, 0xFFFF passes as a separate
  // value and 0xFFFE fails.
  const Case cases[] = {{0, true}, {10000, true}, {0xFFFF, true}, {10001, false}, {0xFFFE, false}};
  for (const auto& c : cases) {
    Progress progress;
    progress.percent_x100 = c.percent;
    const std::optional<PE> expected =
        c.valid ? std::nullopt : std::optional<PE>(PE::invalid_combination(rule));
    EXPECT_EQ(error_of(decode_progress(raw<ProgressCodec>(progress))), expected) << c.percent;
    EXPECT_EQ(error_of(encode_progress(progress)), expected) << c.percent;
  }
}

TEST(ControlRecords, BudgetUpdateAndPartialResultShareTheirBytes) {
  Raw bytes(40);
  // The values run from 1 to 106 without a repeat, so fields read from different offsets cannot
  // match by accident. The loop stops before bytes 36 to 39, because they hold the flags and the
  // pattern would break the mask.
  for (std::size_t i = 0; i < 36; ++i) bytes[i] = static_cast<std::uint8_t>(3 * i + 1);
  bytes[36] = 3;
  auto budget = decode_budget_update(bytes);
  auto partial = decode_partial_result(bytes);
  ASSERT_TRUE(budget.has_value());
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(budget->operation_id, partial->operation_id);
  EXPECT_EQ(budget->budget_param0, partial->body_bytes);
  EXPECT_EQ(budget->budget_flags, partial->partial_flags);
  EXPECT_EQ(Raw(budget->budget_data.begin(), budget->budget_data.end()), Raw(bytes.begin() + 8, bytes.begin() + 32));
  auto budget_out = encode_budget_update(*budget);
  auto partial_out = encode_partial_result(*partial);
  ASSERT_TRUE(budget_out.has_value());
  ASSERT_TRUE(partial_out.has_value());
  EXPECT_EQ(*budget_out, *partial_out);

  bytes[36] = 4;
  EXPECT_EQ(error_of(decode_budget_update(bytes)), PE::reserved_bits(4, 3));
  EXPECT_EQ(error_of(decode_partial_result(bytes)), PE::reserved_bits(4, 3));
  budget->budget_flags = 4;
  EXPECT_EQ(error_of(encode_budget_update(*budget)), PE::reserved_bits(4, 3));
}

TEST(ControlRecords, FlagAndReservedChecksInOrder) {
  // Supersede: a one-bit mask on a u16.
  Raw supersede(32);
  // Mask 1 leaves bit 2 reserved, unlike the two-bit masks of the other records here.
  supersede[26] = 2;
  EXPECT_EQ(error_of(decode_supersede(supersede)), PE::reserved_bits(2, 1));
  supersede[26] = 1;
  EXPECT_TRUE(decode_supersede(supersede).has_value());

  // Pressure: flags before reserved.
  Raw pressure(32);
  // Flags at 24 and reserved at 28 are both bad; clearing the first fault lets the second appear.
  pressure[24] = 4;
  pressure[28] = 1;
  EXPECT_EQ(error_of(decode_pressure(pressure)), PE::reserved_bits(4, 3));
  pressure[24] = 3;
  EXPECT_EQ(error_of(decode_pressure(pressure)), PE::reserved_field("pressure.reserved"));
  Pressure p;
  p.pressure_flags = 4;
  EXPECT_EQ(error_of(encode_pressure(p)), PE::reserved_bits(4, 3));

  // RetryAfter.
  Raw retry(32);
  // The error value is 0x80 and not 0x8000 or more, so the flags are a single byte at offset 27.
  retry[27] = 0x80;
  EXPECT_EQ(error_of(decode_retry_after(retry)), PE::reserved_bits(0x80, 3));
  RetryAfter r;
  r.retry_flags = 4;
  EXPECT_EQ(error_of(encode_retry_after(r)), PE::reserved_bits(4, 3));
}

TEST(ControlRecords, RecoverableErrorScope) {
  Raw bytes(32);
  // Byte 11 is the flags and byte 4 the scope, so the order of the checks does not follow the
  // order of the bytes.
  bytes[11] = 4;
  bytes[4] = 3;
  EXPECT_EQ(error_of(decode_recoverable_error(bytes)), PE::reserved_bits(4, 3));
  bytes[11] = 3;
  EXPECT_EQ(error_of(decode_recoverable_error(bytes)), PE::unknown_enum_value("error_scope", 3));
  bytes[4] = 2;
  EXPECT_TRUE(decode_recoverable_error(bytes).has_value());

  // The encoder writes the scope as it stands and checks only the flags.
  RecoverableError error;
  error.error_scope = 3;
  error.frame_id = 0x01020304;
  auto written = encode_recoverable_error(error);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[4], 3);
  EXPECT_EQ((*written)[20], 0x04);
  // The scope is still 3, and the error is about the flags alone.
  error.recoverable_flags = 4;
  EXPECT_EQ(error_of(encode_recoverable_error(error)), PE::reserved_bits(4, 3));
}

}  // namespace
