/*
 * Tests the FRAME_SUBMIT and RESULT_PUSH records through their check, decode and two encode
 * functions. For each record one table damages encoded bytes to fix the decoder's order of checks,
 * and a second runs the rules between fields through all four functions, which must agree. A last
 * test stacks several faults in one record and removes them step by step, so that each call
 * reveals the next check of the encoder. Small builder functions supply records that already pass,
 * which leaves a case to introduce just the fault it is about.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "lorq-core/frame.h"
#include "support/outcome.h"

namespace {

using namespace lorq;
using lorq::test::error_of;
using lorq::test::raw;
using lorq::test::with;
using PE = ProtocolError;
using Raw = std::vector<std::uint8_t>;

// ---- FRAME_SUBMIT

FrameSubmit tensor_submit() {
  // A tensor record that passes the checks: the tensor flag permits the nonzero tile fields, and
  // the operation id is not zero. The order table starts from its bytes.
  FrameSubmit s;
  s.operation_id = 42;
  s.frame_flags = frame_flag_tensor;
  s.tile_param0 = 4;
  s.tile_param8 = 0x10000;
  s.input_profile = 1;
  s.tile_index_mode = 2;
  s.loss_tolerance_policy = 3;
  return s;
}

// The smallest valid non-tensor record. The operation id has to be set because zero is refused,
// while the untouched tile fields satisfy the rule that they be clear.
FrameSubmit plain_submit() {
  FrameSubmit s;
  s.operation_id = 42;
  return s;
}

TEST(FrameSubmit, DecodeChecksInOrder) {
  struct Case {
    const char* name;
    void (*poke)(Raw&);
    std::optional<PE> error;
  };
  const Case cases[] = {
      {"valid", [](Raw&) {}, std::nullopt},
      {"reserved2 before reserved4",
       [](Raw& b) {
         // Two reserved fields are broken at once, in bytes 48 and 70. The one at the lower offset
         // must be named.
         b[48] = 1;
         b[70] = 1;
       },
       PE::reserved_field("frame_submit.reserved2")},
      {"reserved0 before the flags",
       [](Raw& b) {
         // Byte 15 is reserved0 and byte 53 is submit_flags, where 0xFF also has bits outside the
         // mask 15. Reserved fields win over flags.
         b[15] = 1;
         b[53] = 0xFF;
       },
       PE::reserved_field("frame_submit.reserved0")},
      {"reserved1", [](Raw& b) { b[39] = 0x80; }, PE::reserved_field("frame_submit.reserved1")},
      {"reserved3", [](Raw& b) { b[55] = 1; }, PE::reserved_field("frame_submit.reserved3")},
      {"reserved4", [](Raw& b) { b[71] = 1; }, PE::reserved_field("frame_submit.reserved4")},
      {"submit_flags before frame_flags",
       [](Raw& b) {
         // 16 is the first bit above the mask 15 in submit_flags. The 0x80 in frame_flags is
         // invalid too but is looked at later.
         b[53] = 16;
         b[64] = 0x80;
       },
       PE::reserved_bits(16, 15)},
      {"frame_flags before the enumerations",
       [](Raw& b) {
         // 0x81 keeps the valid tensor bit and adds bit 7, which the mask 127 leaves out. The
         // error reports the whole value 0x81, not just the offending bit.
         b[64] = 0x81;
         b[13] = 3;
       },
       PE::reserved_bits(0x81, 127)},
      {"input_profile before tile_index_mode",
       [](Raw& b) {
         // From here the cases form a chain, each pairing one bad enumeration with the next:
         // input_profile, tile_index_mode, submit_mode, loss_tolerance_policy. Moving one of these
         // checks changes an expected error.
         b[13] = 3;
         b[14] = 4;
       },
       PE::unknown_enum_value("input_profile", 3)},
      {"tile_index_mode before submit_mode",
       [](Raw& b) {
         b[14] = 4;
         b[52] = 3;
       },
       PE::unknown_enum_value("tile_index_mode", 4)},
      {"submit_mode before loss_tolerance_policy",
       [](Raw& b) {
         b[52] = 3;
         b[54] = 4;
       },
       PE::unknown_enum_value("submit_mode", 3)},
      {"loss_tolerance_policy 4", [](Raw& b) { b[54] = 4; }, PE::unknown_enum_value("loss_tolerance_policy", 4)},
      {"loss_tolerance_policy 254", [](Raw& b) { b[54] = 254; },
       PE::unknown_enum_value("loss_tolerance_policy", 254)},
      {"loss_tolerance_policy 255", [](Raw& b) { b[54] = 255; }, std::nullopt},
      {"enumerations before the field rules",
       [](Raw& b) {
         // The accepted loss tolerance values are not one run: 255 decodes, while 4, 7 and 254 are
         // unknown, so a plain upper limit would not do.
         b[54] = 7;
         // Bytes 40 to 47 hold operation_id, so clearing them breaks the rule against a zero id.
         // The unknown enumeration must still be the reported error.
         for (int i = 40; i < 48; ++i) b[i] = 0;
       },
       PE::unknown_enum_value("loss_tolerance_policy", 7)},
  };
  for (const auto& c : cases) {
    auto bytes = raw<FrameSubmitCodec>(tensor_submit());
    c.poke(bytes);
    EXPECT_EQ(error_of(decode_frame_submit(bytes)), c.error) << c.name;
  }
  // One byte less than the 72-byte record. The error gives the needed size first and the actual
  // size second.
  const Raw short_input(71);
  EXPECT_EQ(error_of(decode_frame_submit(short_input)), PE::source_too_short(72, 71));
}

// The rules between fields, run alike by check_frame_submit, the decoder and both encoders.
TEST(FrameSubmit, FieldRules) {
  constexpr const char* op_rule = "FRAME_SUBMIT operation_id must not be zero";
  constexpr const char* tile_rule = "non-tensor FRAME_SUBMIT must clear tensor tile fields";
  struct Case {
    const char* name;
    FrameSubmit submit;
    const char* rule;  // nullptr: valid
  };
  // The tile rule looks at the tensor bit alone. 126 sets the other six permitted frame flags, yet
  // a nonzero tile_param6 is still refused. Any nonzero value counts, as 0x8000 in tile_param5
  // shows. When the operation id is zero as well, that error comes first.
  const Case cases[] = {
      {"tensor with tile fields", tensor_submit(), nullptr},
      {"non-tensor, tile fields clear, other fields set",
       with(plain_submit(),
            [](auto& s) {
              // These four fields are outside the tile rule, so a non-tensor record may fill them,
              // tile_index_mode included despite its name.
              s.tile_index_mode = 3;
              s.submit_param3 = 0xDEADBEEF;
              s.submit_param0 = 9;
              s.submit_mode = 2;
            }),
       nullptr},
      {"non-tensor with input_profile", with(plain_submit(), [](auto& s) { s.input_profile = 1; }), tile_rule},
      {"non-tensor with tile_param0", with(plain_submit(), [](auto& s) { s.tile_param0 = 1; }), tile_rule},
      {"non-tensor with tile_param5", with(plain_submit(), [](auto& s) { s.tile_param5 = 0x8000; }), tile_rule},
      {"non-tensor with tile_param8", with(plain_submit(), [](auto& s) { s.tile_param8 = 1; }), tile_rule},
      {"non-tensor, other frame flags do not make a tensor",
       with(plain_submit(), [](auto& s) { s.frame_flags = 126; s.tile_param6 = 1; }), tile_rule},
      {"zero operation id is reported before the tile rule",
       with(plain_submit(), [](auto& s) { s.operation_id = 0; s.tile_param3 = 1; }), op_rule},
  };
  for (const auto& c : cases) {
    const FrameSubmit& s = c.submit;
    const std::optional<PE> expected =
        c.rule ? std::optional<PE>(PE::invalid_combination(c.rule)) : std::nullopt;
    EXPECT_EQ(error_of(check_frame_submit(s)), expected) << c.name;
    // raw has to give bytes even for a record that breaks a rule. The checked encoder would refuse
    // it, and the decoder would never see the bad case.
    EXPECT_EQ(error_of(decode_frame_submit(raw<FrameSubmitCodec>(s))), expected) << c.name;
    EXPECT_EQ(error_of(encode_frame_submit(s)), expected) << c.name;
    // 72 bytes is the exact record size, so a size error cannot hide the rule being tested.
    Raw buffer(72);
    EXPECT_EQ(error_of(encode_frame_submit_into(s, buffer)), expected) << c.name;
  }
}

TEST(FrameSubmit, EncodeOrderAndWrittenBytes) {
  auto s = tensor_submit();
  // The record now has two faults, flags and a zero id, and the buffer below adds a third. Each
  // call must report the earliest remaining one: size, submit_flags, frame_flags, then the field
  // rule.
  s.submit_flags = 16;
  s.operation_id = 0;
  Raw small(71);
  EXPECT_EQ(error_of(encode_frame_submit_into(s, small)), PE::destination_too_short(72, 71));
  // Eight bytes more than the record needs, filled with 0xEE so that a write past offset 71 would
  // show.
  Raw buffer(80, 0xEE);
  EXPECT_EQ(error_of(encode_frame_submit_into(s, buffer)), PE::reserved_bits(16, 15));
  s.submit_flags = 15;
  s.frame_flags = 0x81;
  EXPECT_EQ(error_of(encode_frame_submit_into(s, buffer)), PE::reserved_bits(0x81, 127));
  // Flag value 1 is the tensor bit, so the tile fields stay legal and the zero operation id is the
  // one fault left.
  s.frame_flags = 1;
  EXPECT_EQ(error_of(encode_frame_submit_into(s, buffer)),
            PE::invalid_combination("FRAME_SUBMIT operation_id must not be zero"));

  // Enumerations are written unchecked; reserved fields as zero; bytes past the record untouched.
  s.operation_id = 0x0102030405060708;
  s.input_profile = 9;
  s.loss_tolerance_policy = 100;
  s.reserved0 = 1;
  s.reserved2 = 0xFFFFFFFF;
  s.reserved4 = 0xFFFF;
  ASSERT_TRUE(encode_frame_submit_into(s, buffer).has_value());
  EXPECT_EQ(buffer[13], 9);
  EXPECT_EQ(buffer[54], 100);
  EXPECT_EQ(buffer[15], 0);
  EXPECT_EQ(buffer[48], 0);
  EXPECT_EQ(buffer[71], 0);
  // Little-endian order puts the low byte 0x08 at offset 40 and the high byte 0x01 at offset 47.
  EXPECT_EQ(buffer[40], 0x08);
  EXPECT_EQ(buffer[47], 0x01);
  EXPECT_EQ(buffer[72], 0xEE);
  // Both encoders must give the same 72 bytes, so a change to the layout or to the zeroing of
  // reserved fields has to reach both.
  auto array = encode_frame_submit(s);
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(Raw(array->begin(), array->end()), Raw(buffer.begin(), buffer.begin() + 72));
}

// ---- RESULT_PUSH

ResultPush tensor_push(std::uint16_t tile_count, std::uint16_t covered, std::uint16_t dropped) {
  // Takes the three counts as given, without checking that they add up, so the tables can build
  // valid and broken coverage alike.
  ResultPush p;
  p.frame_flags = frame_flag_tensor;
  p.tile_count = tile_count;
  p.covered_tiles = covered;
  p.dropped_tiles = dropped;
  return p;
}

TEST(ResultPush, DecodeChecksInOrder) {
  struct Case {
    const char* name;
    void (*poke)(Raw&);
    std::optional<PE> error;
  };
  const Case cases[] = {
      {"valid", [](Raw&) {}, std::nullopt},
      {"reserved0 first",
       [](Raw& b) {
         // Three faults at once: reserved0 in byte 10, reserved5 in byte 62 and result_flags in
         // byte 2. The flags sit at the lowest offset, yet reserved0 is reported, so the order of
         // checks is not the order of bytes.
         b[10] = 1;
         b[62] = 1;
         b[2] = 0xFF;
       },
       PE::reserved_field("result_push.reserved0")},
      {"reserved1", [](Raw& b) { b[19] = 1; }, PE::reserved_field("result_push.reserved1")},
      {"reserved2", [](Raw& b) { b[35] = 1; }, PE::reserved_field("result_push.reserved2")},
      {"reserved3", [](Raw& b) { b[36] = 1; }, PE::reserved_field("result_push.reserved3")},
      {"reserved4", [](Raw& b) { b[46] = 1; }, PE::reserved_field("result_push.reserved4")},
      {"reserved5", [](Raw& b) { b[63] = 1; }, PE::reserved_field("result_push.reserved5")},
      {"result_flags before push_flags",
       [](Raw& b) {
         // 8 is the first bit above the mask 7 of result_flags, and 16 the first above the mask 15
         // of push_flags. The two masks differ and must not be swapped.
         b[2] = 8;
         b[45] = 16;
       },
       PE::reserved_bits(8, 7)},
      {"push_flags before frame_flags",
       [](Raw& b) {
         b[45] = 16;
         b[56] = 0x80;
       },
       PE::reserved_bits(16, 15)},
      {"frame_flags before result_class",
       [](Raw& b) {
         // The bad frame flag in byte 56 is reported before the bad result_class in byte 44, again
         // against byte order.
         b[56] = 0x80;
         b[44] = 4;
       },
       PE::reserved_bits(0x80, 127)},
      {"result_class before the field rules",
       [](Raw& b) {
         b[44] = 4;
         b[48] = 7;
       },
       PE::unknown_enum_value("result_class", 4)},
  };
  for (const auto& c : cases) {
    // 10 covered and 0 dropped out of 10 tiles satisfies the coverage rule, so an untouched record
    // decodes and any error stems from the poke.
    auto bytes = raw<ResultPushCodec>(tensor_push(10, 10, 0));
    c.poke(bytes);
    EXPECT_EQ(error_of(decode_result_push(bytes)), c.error) << c.name;
  }
  const Raw short_input(63);
  EXPECT_EQ(error_of(decode_result_push(short_input)), PE::source_too_short(64, 63));
}

TEST(ResultPush, FieldRules) {
  constexpr const char* stale_rule = "RESULT_PUSH stale semantics and reused_frame_id must agree";
  constexpr const char* clear_rule = "non-tensor RESULT_PUSH must clear tensor coverage fields";
  constexpr const char* dropped_rule = "partial RESULT_PUSH must report dropped tiles";
  constexpr const char* coverage_rule = "RESULT_PUSH coverage must equal tile_count";
  struct Case {
    const char* name;
    ResultPush push;
    const char* rule;  // nullptr: valid
  };
  // Staleness, given by the class or by the flag, goes with a nonzero reused_frame_id, and this is
  // checked before coverage. Without the tensor flag the coverage fields must be zero. With it, a
  // partial result needs dropped tiles, and covered plus dropped must equal tile_count: 8 + 2 = 10
  // passes, while 3 + 3 = 6 and 8 + 3 = 11 fail. The same sum at the 16-bit limit, 0xFFFE + 1 =
  // 0xFFFF, is valid.
  const Case cases[] = {
      {"plain result", ResultPush{}, nullptr},
      {"stale class without reused frame", with(ResultPush{}, [](auto& p) { p.result_class = result_class_stale; }),
       stale_rule},
      {"stale flag with reused frame",
       with(ResultPush{}, [](auto& p) { p.result_flags = result_flag_stale; p.reused_frame_id = 7; }), nullptr},
      {"stale class with reused frame",
       with(ResultPush{}, [](auto& p) { p.result_class = result_class_stale; p.reused_frame_id = 1; }), nullptr},
      {"reused frame without staleness",
       with(ResultPush{},
            [](auto& p) {
              p.reused_frame_id = 7;
              p.result_flags = 2;  // bit 1 carries no rule
            }),
       stale_rule},
      {"stale rule before the coverage rules", with(tensor_push(10, 3, 3), [](auto& p) { p.reused_frame_id = 7; }),
       stale_rule},
      {"non-tensor with tile_count", with(ResultPush{}, [](auto& p) { p.tile_count = 1; }), clear_rule},
      {"non-tensor with coverage_param0", with(ResultPush{}, [](auto& p) { p.coverage_param0 = 1; }), clear_rule},
      {"non-tensor with coverage_param1", with(ResultPush{}, [](auto& p) { p.coverage_param1 = 1ull << 63; }),
       clear_rule},
      {"non-tensor with dropped tiles", with(ResultPush{}, [](auto& p) { p.dropped_tiles = 1; }), clear_rule},
      {"non-tensor partial needs no dropped tiles",
       with(ResultPush{}, [](auto& p) { p.result_class = result_class_partial; p.result_flags = result_flag_partial; }),
       nullptr},
      {"tensor complete coverage", tensor_push(10, 10, 0), nullptr},
      {"tensor empty", tensor_push(0, 0, 0), nullptr},
      {"tensor partial class without dropped tiles",
       with(tensor_push(10, 10, 0), [](auto& p) { p.result_class = result_class_partial; }), dropped_rule},
      {"tensor partial flag without dropped tiles",
       with(tensor_push(10, 10, 0), [](auto& p) { p.result_flags = result_flag_partial; }), dropped_rule},
      {"tensor partial with dropped tiles",
       with(tensor_push(10, 8, 2), [](auto& p) { p.result_class = result_class_partial; }), nullptr},
      {"covered above tile_count", tensor_push(10, 11, 0), coverage_rule},
      {"covered and dropped short of tile_count", tensor_push(10, 3, 3), coverage_rule},
      {"covered and dropped above tile_count", tensor_push(10, 8, 3), coverage_rule},
      {"the sum does not wrap at 16 bits", tensor_push(0xFFFF, 0xFFFF, 1), coverage_rule},
      {"largest coverage", tensor_push(0xFFFF, 0xFFFE, 1), nullptr},
  };
  for (const auto& c : cases) {
    const ResultPush& p = c.push;
    const std::optional<PE> expected =
        c.rule ? std::optional<PE>(PE::invalid_combination(c.rule)) : std::nullopt;
    // The standalone check, the decoder and both encoders must give the same answer for a record,
    // so a rule changed in one path alone fails here.
    EXPECT_EQ(error_of(check_result_push(p)), expected) << c.name;
    EXPECT_EQ(error_of(decode_result_push(raw<ResultPushCodec>(p))), expected) << c.name;
    EXPECT_EQ(error_of(encode_result_push(p)), expected) << c.name;
    Raw buffer(64);
    EXPECT_EQ(error_of(encode_result_push_into(p, buffer)), expected) << c.name;
  }
}

TEST(ResultPush, EncodeOrderAndWrittenBytes) {
  auto p = tensor_push(10, 3, 3);  // breaks the coverage rule
  // Adds a flag fault on top of the broken coverage. The calls below then meet the size check,
  // result_flags, push_flags, frame_flags and the coverage rule in that order.
  p.result_flags = 8;
  Raw small(63);
  EXPECT_EQ(error_of(encode_result_push_into(p, small)), PE::destination_too_short(64, 63));
  Raw buffer(64);
  EXPECT_EQ(error_of(encode_result_push_into(p, buffer)), PE::reserved_bits(8, 7));
  p.result_flags = 0;
  p.push_flags = 16;
  // Both remaining flag fields are now invalid. push_flags is reported until it is set to 15, the
  // highest value its mask permits.
  p.frame_flags = 0x81;
  EXPECT_EQ(error_of(encode_result_push_into(p, buffer)), PE::reserved_bits(16, 15));
  p.push_flags = 15;
  EXPECT_EQ(error_of(encode_result_push_into(p, buffer)), PE::reserved_bits(0x81, 127));
  // The tensor bit must stay set here. With it, 3 covered and 3 dropped fail to reach 10 and the
  // coverage rule is the one that fires.
  p.frame_flags = 1;
  EXPECT_EQ(error_of(encode_result_push_into(p, buffer)),
            PE::invalid_combination("RESULT_PUSH coverage must equal tile_count"));

  // 7 covered plus 3 dropped makes 10, which removes the last fault and lets the encode succeed.
  p.covered_tiles = 7;
  p.result_class = 9;  // not re-checked
  p.reserved3 = ~0ull;
  p.reserved5 = 1;
  ASSERT_TRUE(encode_result_push_into(p, buffer).has_value());
  EXPECT_EQ(buffer[44], 9);
  // reserved3 spans bytes 36 to 43. It was filled with ones, so zeros at both ends show that the
  // encoder does not copy it.
  EXPECT_EQ(buffer[36], 0);
  EXPECT_EQ(buffer[43], 0);
  EXPECT_EQ(buffer[62], 0);
  EXPECT_EQ(buffer[52], 7);
  EXPECT_EQ(buffer[6], 10);
}

}  // namespace
