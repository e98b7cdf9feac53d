/*
 * Fixes the order in which the object record decoders reject bad fields and which of those checks
 * the encoders repeat. A case edits a record and names the expected error, or none if the record
 * is accepted. Order is shown by breaking two or more fields at once and expecting the error of
 * the earlier check. The view tests append bytes behind an encoded record and compare their number
 * with the length stored in it, a check that runs after those on the fields.
 */
#include "lorq-core/object.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/record_cases.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using PE = ProtocolError;

// Reserved is checked first, then the object kind, the first role and the second role; memory
// location comes before ownership. A change of this order changes the error a peer sees for a
// record with several faults.
TEST(ObjectDescriptor, DecodeChecksInOrder) {
  using C = ObjectDescriptorCodec;
  expect_decode_cases<C>(
      {}, {
              {"zero record", [](ObjectDescriptor&) {}, {}},
              {"every range at its top",
               [](ObjectDescriptor& r) {
                 // These are the highest accepted values. One more is refused in the cases below:
                 // 13 for the kind, 8 for a role, 7 for the memory location.
                 r.runtime_object_kind = 12;
                 r.runtime_role = 7;
                 r.second_runtime_role = 7;
                 r.memory_location_hint = 6;
                 r.ownership_hint = 6;
               },
               {}},
              {"reserved before the object kind",
               [](ObjectDescriptor& r) {
                 r.reserved = 1;
                 r.runtime_object_kind = 13;
               },
               PE::reserved_field("object_descriptor.reserved")},
              {"object kind before the roles",
               [](ObjectDescriptor& r) {
                 r.runtime_object_kind = 13;
                 r.runtime_role = 8;
               },
               PE::unknown_enum_value("runtime_object_kind", 13)},
              {"first role before the second",
               [](ObjectDescriptor& r) {
                 // The two roles get different bad values because both report under the name
                 // runtime_role; only the 9 in the error shows that the first one was meant.
                 r.runtime_role = 9;
                 r.second_runtime_role = 8;
               },
               PE::unknown_enum_value("runtime_role", 9)},
              {"second role reports as runtime_role", [](ObjectDescriptor& r) { r.second_runtime_role = 8; },
               PE::unknown_enum_value("runtime_role", 8)},
              {"memory location before ownership",
               [](ObjectDescriptor& r) {
                 // The same bad value serves for both fields here, since their names in the error
                 // tell them apart.
                 r.memory_location_hint = 7;
                 r.ownership_hint = 7;
               },
               PE::unknown_enum_value("memory_location_hint", 7)},
              {"ownership", [](ObjectDescriptor& r) { r.ownership_hint = 0xFFFF; },
               PE::unknown_enum_value("ownership_hint", 0xFFFF)},
          });
}

// Encoding accepts values that decoding refuses, so a caller who fills a descriptor has to keep
// the ranges itself or the receiver will reject the record.
TEST(ObjectDescriptor, EncoderChecksNothingAndZeroesReserved) {
  expect_encode_cases<ObjectDescriptorCodec>({}, {
                                                     {"out of range everywhere",
                                                      [](ObjectDescriptor& r) {
                                                        r.runtime_object_kind = 200;
                                                        r.runtime_role = 8;
                                                        r.second_runtime_role = 8;
                                                        r.memory_location_hint = 9;
                                                        r.ownership_hint = 9;
                                                        // Every bit is set, and still the encoder reports no
                                                        // error for the field.
                                                        r.reserved = ~0ull;
                                                      },
                                                      {}},
                                                 });
}

// Bits 0 to 2 are allowed, so 7 passes and 8 is the smallest value refused. The error carries the
// offending value and the mask.
TEST(ObjectReference, FlagMaskOnDecodeAndEncode) {
  // One list serves both directions, because the flag mask is enforced on encoding as well. The
  // array behind the list lives as long as this variable, so passing it twice is valid.
  const std::initializer_list<CheckCase<ObjectReferenceCodec>> cases = {
      {"mask 7", [](ObjectReference& r) { r.reference_flags = 7; }, {}},
      {"bit 3", [](ObjectReference& r) { r.reference_flags = 8; }, PE::reserved_bits(8, 7)},
  };
  expect_decode_cases<ObjectReferenceCodec>({}, cases);
  expect_encode_cases<ObjectReferenceCodec>({}, cases);
}

// The checks run in the order flags, reserved, reason, role; each case breaks a field together
// with at least one that is checked later, except the last.
TEST(ObjectRelease, DecodeChecksInOrder) {
  expect_decode_cases<ObjectReleaseCodec>({}, {
                                                  {"tops",
                                                   [](ObjectRelease& r) {
                                                     // 3 is the whole flag mask, and 7 is the highest
                                                     // value for both the reason and the role.
                                                     r.release_flags = 3;
                                                     r.object_release_reason = 7;
                                                     r.runtime_role = 7;
                                                   },
                                                   {}},
                                                  {"flags first",
                                                   [](ObjectRelease& r) {
                                                     // Three faults at once: 4 lies outside mask 3,
                                                     // reserved is set and the reason is too high. Only
                                                     // the flags are reported.
                                                     r.release_flags = 4;
                                                     r.reserved = 1;
                                                     r.object_release_reason = 8;
                                                   },
                                                   PE::reserved_bits(4, 3)},
                                                  {"reserved before the reason",
                                                   [](ObjectRelease& r) {
                                                     // The top bit alone shows that all 64 bits are
                                                     // examined; a check on a narrowed value would miss
                                                     // it.
                                                     r.reserved = 1ull << 63;
                                                     r.object_release_reason = 8;
                                                   },
                                                   PE::reserved_field("object_release.reserved")},
                                                  {"reason before the role",
                                                   [](ObjectRelease& r) {
                                                     r.object_release_reason = 8;
                                                     r.runtime_role = 8;
                                                   },
                                                   PE::unknown_enum_value("object_release_reason", 8)},
                                                  {"role", [](ObjectRelease& r) { r.runtime_role = 0xFF; },
                                                   PE::unknown_enum_value("runtime_role", 0xFF)},
                                              });
}

// The flag mask is the one rule of this record that holds in both directions. Reason, role and
// reserved are refused by the decoder but raise nothing here.
TEST(ObjectRelease, EncoderChecksOnlyTheFlags) {
  expect_encode_cases<ObjectReleaseCodec>(
      {}, {
              {"enumerations not re-checked",
               [](ObjectRelease& r) {
                 r.object_release_reason = 9;
                 r.runtime_role = 9;
                 r.reserved = 5;
               },
               {}},
              {"flags", [](ObjectRelease& r) { r.release_flags = 0x80; }, PE::reserved_bits(0x80, 3)},
          });
}

TEST(ObjectDelta, FlagMaskOnDecodeAndEncode) {
  const std::initializer_list<CheckCase<ObjectDeltaCodec>> cases = {
      {"mask 7", [](ObjectDelta& r) { r.delta_flags = 7; }, {}},
      {"bit 31", [](ObjectDelta& r) { r.delta_flags = 0x80000000u; }, PE::reserved_bits(0x80000000u, 7)},
  };
  expect_decode_cases<ObjectDeltaCodec>({}, cases);
  expect_encode_cases<ObjectDeltaCodec>({}, cases);
}

// The payload length is passed on as data and takes no part in the length check: 3 metadata bytes
// follow the record, and the announced 1000 payload bytes are neither required nor looked for.
TEST(ObjectDelta, ViewCoversMetadataOnlyWhateverThePayloadLengthSays) {
  ObjectDelta delta;
  delta.metadata_bytes = 3;
  delta.payload_bytes = 1000;
  auto bytes = wire_bytes<ObjectDeltaCodec>(delta);
  // Exactly as many bytes as metadata_bytes announces.
  bytes.insert(bytes.end(), {7, 8, 9});
  auto view = decode_object_delta_view(bytes);
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  EXPECT_EQ(view->record.payload_bytes, 1000u);
  EXPECT_EQ(std::vector<std::uint8_t>(view->trailing.begin(), view->trailing.end()),
            (std::vector<std::uint8_t>{7, 8, 9}));

  // Metadata and payload together are more than the view accepts.
  bytes.push_back(10);
  // The check asks for equality and not for a minimum: with a fourth byte the same record fails,
  // reporting 3 expected and 4 found.
  EXPECT_EQ(decode_object_delta_view(bytes).error(),
            PE::field_length_mismatch("object_delta.metadata_bytes", 3, 4));
}

// Shows for three records that the length must match exactly, too few bytes and too many alike,
// and that the error names the record and its length field.
TEST(ObjectRecords, ViewLengthCheckComesLastUnderTheRecordsName) {
  ObjectDescriptor descriptor;
  descriptor.metadata_bytes = 3;
  EXPECT_EQ(error_of(decode_object_descriptor_view(with_trailing<ObjectDescriptorCodec>(descriptor, 2))),
            PE::field_length_mismatch("object_descriptor.metadata_bytes", 3, 2));
  // The trailing bytes are still one short. Only this field changes, so the switch from a length
  // error to an enumeration error shows which check runs first.
  descriptor.ownership_hint = 7;
  EXPECT_EQ(error_of(decode_object_descriptor_view(with_trailing<ObjectDescriptorCodec>(descriptor, 2))),
            PE::unknown_enum_value("ownership_hint", 7));

  ObjectReference reference;
  reference.metadata_bytes = 1;
  EXPECT_EQ(error_of(decode_object_reference_view(with_trailing<ObjectReferenceCodec>(reference, 0))),
            PE::field_length_mismatch("object_reference.metadata_bytes", 1, 0));

  ObjectRelease release;
  release.diagnostic_bytes = 2;
  // Here there are more bytes than announced, 5 against 2, where the cases above have too few.
  EXPECT_EQ(error_of(decode_object_release_view(with_trailing<ObjectReleaseCodec>(release, 5))),
            PE::field_length_mismatch("object_release.diagnostic_bytes", 2, 5));
  // As with the descriptor, a fault in the record itself hides the wrong length.
  release.release_flags = 4;
  EXPECT_EQ(error_of(decode_object_release_view(with_trailing<ObjectReleaseCodec>(release, 5))),
            PE::reserved_bits(4, 3));
}

}  // namespace
