/*
 * Pins which checks the cache record codecs run on decoding and encoding, and in what order. The
 * tables pair a mutation of a base record with the expected error, where an empty one means
 * success; a case that breaks two fields at once shows which check runs first. The encode tables
 * hold values that decoding refuses, to record which checks the encoders skip. The invalidate
 * scope rule is run in both directions by its own loop, and the last test covers views with
 * trailing bytes.
 */
#include "lorq-core/cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/record_cases.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using PE = ProtocolError;

// Decoding refuses kind 0, so the base record gets a kind in range; otherwise a case that changes
// just the flags could fail for the wrong reason.
CacheObject cache_object_of_kind(std::uint32_t kind) {
  CacheObject r;
  r.cache_object_kind = kind;
  return r;
}

// The accepted kinds are probed at both edges: 1 and 9 pass, 0 and 10 are refused with the field
// name and the raw value in the error.
TEST(CacheObject, DecodeChecksInOrder) {
  expect_decode_cases<CacheObjectCodec>(cache_object_of_kind(1),
                                        {
                                            {"kind 1", [](CacheObject&) {}, {}},
                                            {"kind 9 with both flags",
                                             [](CacheObject& r) {
                                               r.cache_object_kind = 9;
                                               r.cache_put_flags = 3;
                                             },
                                             {}},
                                            {"kind 0", [](CacheObject& r) { r.cache_object_kind = 0; },
                                             PE::unknown_enum_value("cache_object_kind", 0)},
                                            {"kind 10", [](CacheObject& r) { r.cache_object_kind = 10; },
                                             PE::unknown_enum_value("cache_object_kind", 10)},
                                            {"flags before kind",
                                             [](CacheObject& r) {
                                               // 4 is binary 100, outside mask 3, and kind 0 is bad
                                               // as well. The expected error names the flags, so
                                               // moving the kind check ahead of the mask check
                                               // would fail here.
                                               r.cache_put_flags = 4;
                                               r.cache_object_kind = 0;
                                             },
                                             PE::reserved_bits(4, 3)},
                                        });
}

// Kind 0 is encoded without complaint although decoding refuses it, so a caller that fills the
// record must choose a kind in 1 to 9 itself.
TEST(CacheObject, EncoderChecksOnlyTheFlags) {
  expect_encode_cases<CacheObjectCodec>(
      cache_object_of_kind(1),
      {
          {"kind not re-checked", [](CacheObject& r) { r.cache_object_kind = 0; }, {}},
          {"flags", [](CacheObject& r) { r.cache_put_flags = 8; }, PE::reserved_bits(8, 3)},
      });
}

// Status 2 is the last accepted value and 3 the first refused one.
TEST(CacheAck, DecodeChecksInOrderAndEncoderChecksNothing) {
  expect_decode_cases<CacheAckCodec>({}, {
                                             {"status 2", [](CacheAck& r) { r.cache_ack_status = 2; }, {}},
                                             {"reserved before status",
                                              [](CacheAck& r) {
                                                r.reserved = 1;
                                                r.cache_ack_status = 3;
                                              },
                                              PE::reserved_field("cache_ack.reserved")},
                                             {"status 3", [](CacheAck& r) { r.cache_ack_status = 3; },
                                              PE::unknown_enum_value("cache_ack_status", 3)},
                                         });
  expect_encode_cases<CacheAckCodec>({}, {
                                             {"anything goes",
                                              [](CacheAck& r) {
                                                // Status 3 and a non-zero reserved field both fail
                                                // on decoding, yet encoding reports no error for
                                                // either.
                                                r.cache_ack_status = 3;
                                                r.reserved = 9;
                                              },
                                              {}},
                                         });
}

// The scope rule runs on decode (after the reserved field and the scope range) and on encode.
TEST(CacheInvalidate, ScopeRule) {
  // The scope fixes which identity fields may be non-zero: none for scope 0, identity0 for scope
  // 1, identity0 and a 32-bit identity1 for scope 2, and all three at full width for scope 3.
  struct Case {
    std::uint32_t scope;
    std::uint32_t identity0;
    std::uint64_t identity1;
    std::uint64_t identity2;
    bool valid;
  };
  // The 64-bit fields are tried with values whose low half is zero. 1ull << 63 and
  // 0x0000000100000000 would both become 0 if the rule narrowed identity1 to 32 bits, and the bad
  // rows would then pass. For scope 2, 0xFFFFFFFF is the largest identity1 accepted and one more
  // is refused.
  const Case cases[] = {
      {0, 0, 0, 0, true},
      {0, 1, 0, 0, false},
      {0, 0, 1, 0, false},
      {0, 0, 0, 1, false},
      {1, 0xFFFFFFFF, 0, 0, true},
      {1, 5, 1ull << 63, 0, false},
      {1, 5, 0, 1, false},
      {2, 5, 0xFFFFFFFF, 0, true},
      {2, 5, 0x0000000100000000, 0, false},
      {2, 5, 0xFFFFFFFF, 1, false},
      {3, 0xFFFFFFFF, ~0ull, ~0ull, true},
  };
  for (const auto& c : cases) {
    CacheInvalidate record;
    record.cache_invalidate_scope = c.scope;
    record.identity0 = c.identity0;
    record.identity1 = c.identity1;
    record.identity2 = c.identity2;
    // A non-zero parameter takes no part in the rule: the scope 0 row passes with it set. It also
    // has to survive the round trip in the comparisons below.
    record.invalidate_param0 = 0xABCD;
    // These bytes do not come from encode_cache_invalidate, which refuses the invalid rows, so the
    // decoder can be given them too.
    const auto bytes = wire_bytes<CacheInvalidateCodec>(record);
    auto decoded = decode_cache_invalidate(bytes);
    auto encoded = encode_cache_invalidate(record);
    if (c.valid) {
      ASSERT_TRUE(decoded.has_value()) << "scope " << c.scope << ": " << decoded.error().to_string();
      EXPECT_EQ(*decoded, record);
      ASSERT_TRUE(encoded.has_value()) << "scope " << c.scope;
      EXPECT_EQ(std::vector<std::uint8_t>(encoded->begin(), encoded->end()), bytes);
    } else {
      const auto rule =
          PE::invalid_combination("cache invalidate identity fields must match invalidate_scope");
      EXPECT_EQ(error_of(decoded), rule) << "scope " << c.scope << " identity1 " << c.identity1;
      EXPECT_EQ(error_of(encoded), rule) << "scope " << c.scope << " identity1 " << c.identity1;
    }
  }
}

TEST(CacheInvalidate, ReservedAndScopeRangeComeFirst) {
  expect_decode_cases<CacheInvalidateCodec>({}, {
                                                    {"reserved first",
                                                     [](CacheInvalidate& r) {
                                                       // Three faults at once: reserved is set, scope 4
                                                       // lies past the last scope 3, and identity2 is
                                                       // non-zero. The reserved field is reported.
                                                       r.reserved = 1;
                                                       r.cache_invalidate_scope = 4;
                                                       r.identity2 = 1;
                                                     },
                                                     PE::reserved_field("cache_invalidate.reserved")},
                                                    {"scope range before the rule",
                                                     [](CacheInvalidate& r) {
                                                       r.cache_invalidate_scope = 4;
                                                       r.identity2 = 1;
                                                     },
                                                     PE::unknown_enum_value("cache_invalidate_scope", 4)},
                                                });
}

// The order is flags, reserved field, scope. Each failing case drops the fault reported by the one
// before it, so the next check in line becomes visible.
TEST(CacheReference, ChecksInOrder) {
  expect_decode_cases<CacheReferenceCodec>({},
                                           {
                                               {"tops",
                                                [](CacheReference& r) {
                                                  r.cache_reuse_scope = 5;
                                                  r.cache_reference_flags = 3;
                                                },
                                                {}},
                                               {"flags first",
                                                [](CacheReference& r) {
                                                  r.cache_reference_flags = 4;
                                                  r.reserved = 1;
                                                  r.cache_reuse_scope = 6;
                                                },
                                                PE::reserved_bits(4, 3)},
                                               {"reserved before scope",
                                                [](CacheReference& r) {
                                                  r.reserved = 1;
                                                  r.cache_reuse_scope = 6;
                                                },
                                                PE::reserved_field("cache_reference.reserved")},
                                               {"scope", [](CacheReference& r) { r.cache_reuse_scope = 6; },
                                                PE::unknown_enum_value("cache_reuse_scope", 6)},
                                           });
  expect_encode_cases<CacheReferenceCodec>(
      {}, {
              {"scope not re-checked",
               [](CacheReference& r) {
                 r.cache_reuse_scope = 6;
                 r.reserved = 1;
               },
               {}},
              {"flags", [](CacheReference& r) { r.cache_reference_flags = 4; }, PE::reserved_bits(4, 3)},
          });
}

TEST(CacheMiss, ChecksInOrder) {
  expect_decode_cases<CacheMissCodec>({}, {
                                              {"reason 7", [](CacheMiss& r) { r.cache_miss_reason = 7; }, {}},
                                              {"reserved first",
                                               [](CacheMiss& r) {
                                                 r.reserved = 1;
                                                 r.cache_miss_reason = 8;
                                               },
                                               PE::reserved_field("cache_miss.reserved")},
                                              {"reason", [](CacheMiss& r) { r.cache_miss_reason = 8; },
                                               PE::unknown_enum_value("cache_miss_reason", 8)},
                                          });
  expect_encode_cases<CacheMissCodec>({}, {
                                              {"nothing checked",
                                               [](CacheMiss& r) {
                                                 r.cache_miss_reason = 8;
                                                 r.reserved = 1;
                                               },
                                               {}},
                                          });
}

// A view covers the fixed record and the bytes after it. The declared length is compared with the
// number of trailing bytes after the record's own checks, and the error names the record's length
// field.
TEST(CacheRecords, ViewLengthCheckComesLastUnderTheRecordsName) {
  CacheReference reference;
  reference.metadata_bytes = 4;
  EXPECT_EQ(error_of(decode_cache_reference_view(with_trailing<CacheReferenceCodec>(reference, 3))),
            PE::field_length_mismatch("cache_reference.metadata_bytes", 4, 3));
  // The length is still 4 against 3, so getting the scope error proves that the scope is checked
  // before the length.
  reference.cache_reuse_scope = 6;
  EXPECT_EQ(error_of(decode_cache_reference_view(with_trailing<CacheReferenceCodec>(reference, 3))),
            PE::unknown_enum_value("cache_reuse_scope", 6));

  CacheMiss miss;
  // A declared length of 0 with one byte behind the record is also a mismatch: surplus bytes are
  // refused, not ignored.
  miss.diagnostic_bytes = 0;
  EXPECT_EQ(error_of(decode_cache_miss_view(with_trailing<CacheMissCodec>(miss, 1))),
            PE::field_length_mismatch("cache_miss.diagnostic_bytes", 0, 1));
  miss.reserved = 2;
  EXPECT_EQ(error_of(decode_cache_miss_view(with_trailing<CacheMissCodec>(miss, 1))),
            PE::reserved_field("cache_miss.reserved"));
}

}  // namespace
