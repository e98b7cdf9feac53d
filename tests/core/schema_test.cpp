/*
 * Checks the byte layout and validation order of the schema and typed payload descriptors, then
 * the rules by which SchemaRegistry installs, finds, removes and binds schemas. The codec tests
 * put several faults into one record and read the check order from the error that comes back. The
 * registry tests build on SchemaRegistry::standard(), which already holds the token delta schema
 * under id 0x1001, version 3. The expected results in the tables depend on that entry, so changing
 * it means revisiting them.
 */
#include "lorq-core/schema.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/record_cases.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using PE = ProtocolError;
using Outcome = SchemaRegistryOutcome;
using Error = SchemaRegistryError;

TEST(SchemaDescriptor, TokenDeltaSchemaOnTheWire) {
  // The 0xEE fill makes a skipped byte visible: the zeros expected below must really be written by
  // the encoder.
  std::vector<std::uint8_t> bytes(32, 0xEE);
  ASSERT_TRUE(encode_schema_descriptor_into(token_delta_schema(), bytes).has_value());
  // clang-format off
  const std::vector<std::uint8_t> expected = {
      0x01, 0x10, 0, 0,  3, 0, 0, 0,           // id 0x1001, version 3
      2, 0,  0, 0,  1,  1,  0, 0,               // compatibility 2, flags 0, 1, 1, reserved0
      0, 0, 0, 0,  0, 0,  2, 0,                 // 0, 0, 2
      '3', 'k', 'o', 't', 'q', 'r', 'o', 'l'};  // "lorqtok3", least significant byte first
  // clang-format on
  EXPECT_EQ(bytes, expected);
  // As a number the identity reads from 0x6c for 'l' down to 0x33 for '3', and little-endian order
  // puts the 0x33 first on the wire.
  EXPECT_EQ(token_delta_schema_identity, 0x6c6f7271746f6b33u);
  auto decoded = decode_schema_descriptor(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, token_delta_schema());
}

// Decode looks at reserved0 before the flags and accepts a compatibility of 9. An empty last field
// in a row means that decoding must succeed.
TEST(SchemaDescriptor, DecodeChecksInOrder) {
  expect_decode_cases<SchemaDescriptorCodec>(
      token_delta_schema(),
      {
          {"compatibility is not the codec's business", [](SchemaDescriptor& r) { r.compatibility = 9; }, {}},
          {"flags 15", [](SchemaDescriptor& r) { r.schema_flags = 15; }, {}},
          {"reserved before flags",
           [](SchemaDescriptor& r) {
             // Both fields are bad here, so the reported reserved_field error proves which check
             // runs first.
             r.reserved0 = 1;
             r.schema_flags = 16;
           },
           PE::reserved_field("schema_descriptor.reserved0")},
          {"flags 16", [](SchemaDescriptor& r) { r.schema_flags = 16; }, PE::reserved_bits(16, 15)},
      });
}

// Encoding checks the buffer size, then the flags. A non-zero reserved0 is an error for the
// decoder but not for the encoder, which writes it as zero.
TEST(SchemaDescriptor, EncodeIntoChecksTheBufferFirst) {
  auto descriptor = token_delta_schema();
  // The flags stay wrong through both size checks, so a flag check moved ahead of them would show
  // up as reserved_bits(16, 15).
  descriptor.schema_flags = 16;
  descriptor.reserved0 = 0xFFFF;
  std::vector<std::uint8_t> small(16);
  EXPECT_EQ(error_of(encode_schema_descriptor_into(descriptor, small)), PE::destination_too_short(32, 16));
  EXPECT_EQ(error_of(encode_schema_descriptor_into(descriptor, MutBytes{})),
            PE::destination_too_short(32, 0));
  std::vector<std::uint8_t> buffer(32);
  EXPECT_EQ(error_of(encode_schema_descriptor_into(descriptor, buffer)), PE::reserved_bits(16, 15));
  descriptor.schema_flags = 15;
  ASSERT_TRUE(encode_schema_descriptor_into(descriptor, buffer).has_value());
  // Bytes 14 and 15 are the place of reserved0, which was set to 0xFFFF above.
  EXPECT_EQ(buffer[14], 0);
  EXPECT_EQ(buffer[15], 0);
}

// Runs through the 256 byte values and accepts the seven powers of two from 1 to 64. Zero, mixed
// bits such as 3 (1 | 2) and the top bit 128 must fail, with the offending byte in the error.
TEST(PayloadKind, OnlySingleBitsZeroToSixExist) {
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop would
  // not end.
  for (unsigned byte = 0; byte < 256; ++byte) {
    const bool single_low_bit =
        byte == 1 || byte == 2 || byte == 4 || byte == 8 || byte == 16 || byte == 32 || byte == 64;
    auto kind = PayloadKind::from_byte(static_cast<std::uint8_t>(byte));
    if (single_low_bit) {
      ASSERT_TRUE(kind.has_value()) << byte;
      EXPECT_EQ(kind->value(), byte);
    } else {
      EXPECT_EQ(error_of(kind), PE::unknown_enum_value("payload_kind", byte)) << byte;
    }
  }
  // A default PayloadKind is bit 0, a valid kind, and not a zero that from_byte would refuse.
  EXPECT_EQ(PayloadKind().value(), 1);
  EXPECT_EQ(PayloadKind::of_bit<6>().value(), 0x40);
}

// The order is reserved0, payload_kind, payload_flags. The rows that test it leave the later
// fields wrong as well, so swapping two checks changes the reported error.
TEST(TypedPayloadDescriptor, DecodeChecksInOrder) {
  TypedPayloadDescriptorWire valid;
  valid.compatibility = 2;
  valid.schema_id = 0x1001;
  valid.schema_version = 3;
  expect_decode_cases<TypedPayloadDescriptorCodec>(
      valid, {
                 {"kind 0x40 and flags 15",
                  [](TypedPayloadDescriptorWire& r) {
                    r.payload_kind = 0x40;
                    r.payload_flags = 15;
                  },
                  {}},
                 {"reserved first",
                  [](TypedPayloadDescriptorWire& r) {
                    r.reserved0 = 1;
                    r.payload_kind = 0;
                    r.payload_flags = 16;
                  },
                  PE::reserved_field("typed_payload_descriptor.reserved0")},
                 {"kind 0x03 before flags",
                  [](TypedPayloadDescriptorWire& r) {
                    // 0x03 sets bits 0 and 1 together; each is a kind alone, but the combination
                    // is not.
                    r.payload_kind = 0x03;
                    r.payload_flags = 16;
                  },
                  PE::unknown_enum_value("payload_kind", 0x03)},
                 {"kind 0x80", [](TypedPayloadDescriptorWire& r) { r.payload_kind = 0x80; },
                  PE::unknown_enum_value("payload_kind", 0x80)},
                 {"flags 16", [](TypedPayloadDescriptorWire& r) { r.payload_flags = 16; },
                  PE::reserved_bits(16, 15)},
             });
}

// Follows one descriptor through failing and passing encodes and back through decode. The record
// takes 24 bytes. The flags start at 16 so that first the size error and then the flag error
// appear, before 9 (8 | 1) fits the mask 15.
TEST(TypedPayloadDescriptor, EncodeIntoAndBack) {
  TypedPayloadDescriptor d;
  d.compatibility = 1;
  d.payload_kind = PayloadKind::of_bit<5>();
  d.payload_flags = 16;
  d.schema_id = 0x01020304;
  d.schema_version = 7;
  d.payload_param0 = 0xBEEF;
  d.reserved0 = 0x5555;
  d.payload_param1 = 0x1122334455667788;

  std::vector<std::uint8_t> small(23);
  EXPECT_EQ(error_of(encode_typed_payload_descriptor_into(d, small)), PE::destination_too_short(24, 23));
  std::vector<std::uint8_t> buffer(30, 0xEE);
  EXPECT_EQ(error_of(encode_typed_payload_descriptor_into(d, buffer)), PE::reserved_bits(16, 15));

  d.payload_flags = 9;
  ASSERT_TRUE(encode_typed_payload_descriptor_into(d, buffer).has_value());
  EXPECT_EQ(buffer[2], 0x20);
  EXPECT_EQ(buffer[14], 0);
  EXPECT_EQ(buffer[15], 0);
  EXPECT_EQ(buffer[24], 0xEE);  // nothing past the record
  // The whole 30-byte buffer is passed, so decode must accept trailing bytes after the 24 it
  // needs.
  auto decoded = decode_typed_payload_descriptor(buffer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  // The encoder wrote zero instead of 0x5555, so the input has to be cleared before the two can
  // match.
  d.reserved0 = 0;
  EXPECT_EQ(*decoded, d);

  EXPECT_EQ(error_of(decode_typed_payload_descriptor(Bytes(buffer.data(), 23))),
            PE::source_too_short(24, 23));
  buffer[2] = 0x30;
  EXPECT_EQ(error_of(decode_typed_payload_descriptor(buffer)), PE::unknown_enum_value("payload_kind", 0x30));
}

// Builds a descriptor for the registry tests. The default identity 0x1234 differs from that of the
// token delta schema, so using it on the held key 0x1001, version 3 would conflict.
SchemaDescriptor schema(std::uint32_t id, std::uint32_t version, std::uint16_t compatibility = 2,
                        std::uint64_t identity = 0x1234) {
  SchemaDescriptor d;
  d.schema_id = id;
  d.schema_version = version;
  d.compatibility = compatibility;
  d.identity = identity;
  return d;
}

// Lets a case differ from the held entry in a chosen field. The plain function pointer accepts
// lambdas only without captures.
SchemaDescriptor token_delta_with(void (*edit)(SchemaDescriptor&)) {
  auto d = token_delta_schema();
  edit(d);
  return d;
}

// The key is id plus version. Compatibility 3 is refused before the key is compared. On a held
// key, identity and compatibility must match or the result is HashConflict; a different
// schema_param2 still gives Unchanged. A new key is Upgraded when a lower version of the same id
// is held, otherwise Installed. With versions 1 and 3 held, 2 is Upgraded; with 3 alone, it is
// Installed.
TEST(SchemaRegistry, InstallOutcomes) {
  struct Case {
    const char* name;
    std::vector<SchemaDescriptor> before;  // installed first, each must succeed
    SchemaDescriptor descriptor;
    SchemaResult<Outcome> expected;
  };
  const Case cases[] = {
      {"the token delta schema again", {}, token_delta_schema(), Outcome::Unchanged},
      {"same key, other fields differ",
       {},
       token_delta_with([](SchemaDescriptor& d) { d.schema_param2 = 9; }),
       Outcome::Unchanged},
      {"same key, other identity",
       {},
       token_delta_with([](SchemaDescriptor& d) { d.identity ^= 1; }),
       unexpected(Error::HashConflict)},
      {"same key and identity, other compatibility",
       {},
       token_delta_with([](SchemaDescriptor& d) { d.compatibility = 1; }),
       unexpected(Error::HashConflict)},
      {"compatibility 3 on a held key",
       {},
       token_delta_with([](SchemaDescriptor& d) { d.compatibility = 3; }),
       unexpected(Error::UpdateRejected)},
      {"compatibility 3 on a new key", {}, schema(9, 1, 3), unexpected(Error::UpdateRejected)},
      {"a higher version", {}, schema(0x1001, 4), Outcome::Upgraded},
      {"a lower version", {}, schema(0x1001, 2), Outcome::Installed},
      {"between two held versions", {schema(0x1001, 1)}, schema(0x1001, 2), Outcome::Upgraded},
      {"a new id just above a held one", {}, schema(0x1002, 1), Outcome::Installed},
      {"a new id just below a held one", {}, schema(0x1000, 9), Outcome::Installed},
      {"compatibility 0", {}, schema(5, 5, 0), Outcome::Installed},
  };
  for (const auto& c : cases) {
    // A fresh registry per case keeps one case's installs from changing the outcome of the next.
    auto registry = SchemaRegistry::standard();
    for (const auto& d : c.before) ASSERT_TRUE(registry.install(d).has_value()) << c.name;
    // Taken before the install. It is empty for a new key, so a new key that is refused must still
    // be absent afterwards.
    const auto held = registry.lookup(c.descriptor.schema_id, c.descriptor.schema_version);
    EXPECT_EQ(registry.install(c.descriptor), c.expected) << c.name;
    const auto after = registry.lookup(c.descriptor.schema_id, c.descriptor.schema_version);
    // Installed and Upgraded must store the descriptor as given. Unchanged is grouped with the
    // errors: the edited schema_param2 of 9 must not reach the registry.
    if (c.expected.has_value() && *c.expected != Outcome::Unchanged) {
      EXPECT_EQ(after, c.descriptor) << c.name;
    } else {
      EXPECT_EQ(after, held) << c.name << ": a held key is never replaced";
    }
  }
}

// Compatibility 0 means unbound and needs id and version both 0. Compatibility 3 is refused before
// any lookup, so even the empty registry answers UpdateRejected. Otherwise a missing id gives
// Unknown, a held id without that version VersionUnknown, and a held key with another
// compatibility Incompatible. Binding 1, 0x1001, 3 is thus Incompatible on the standard registry
// but Unknown on the empty one.
TEST(SchemaRegistry, BindingValidation) {
  struct Case {
    const char* name;
    std::uint16_t compatibility;
    std::uint32_t schema_id;
    std::uint32_t schema_version;
    SchemaResult<void> on_standard;
    SchemaResult<void> on_empty;
  };
  const SchemaResult<void> ok;
  const Case cases[] = {
      {"unbound", 0, 0, 0, ok, ok},
      {"unbound naming a schema", 0, 0x1001, 3, unexpected(Error::Incompatible),
       unexpected(Error::Incompatible)},
      {"unbound naming a version", 0, 0, 1, unexpected(Error::Incompatible), unexpected(Error::Incompatible)},
      {"compatibility 3 first", 3, 0x1001, 3, unexpected(Error::UpdateRejected),
       unexpected(Error::UpdateRejected)},
      {"bound to the token delta schema", 2, 0x1001, 3, ok, unexpected(Error::Unknown)},
      {"other compatibility", 1, 0x1001, 3, unexpected(Error::Incompatible), unexpected(Error::Unknown)},
      {"version not held", 2, 0x1001, 2, unexpected(Error::VersionUnknown), unexpected(Error::Unknown)},
      {"schema 0", 1, 0, 3, unexpected(Error::Unknown), unexpected(Error::Unknown)},
      {"schema not held", 2, 7, 3, unexpected(Error::Unknown), unexpected(Error::Unknown)},
      {"neighbouring id", 2, 0x1002, 3, unexpected(Error::Unknown), unexpected(Error::Unknown)},
  };
  // validate_binding can be called on a const registry, so the cases can share these two.
  const auto standard = SchemaRegistry::standard();
  const SchemaRegistry empty;
  for (const auto& c : cases) {
    TypedPayloadDescriptor payload;
    payload.compatibility = c.compatibility;
    payload.schema_id = c.schema_id;
    payload.schema_version = c.schema_version;
    EXPECT_EQ(standard.validate_binding(payload), c.on_standard) << c.name;
    EXPECT_EQ(empty.validate_binding(payload), c.on_empty) << c.name;
  }
}

TEST(SchemaRegistry, InvalidateAndLookup) {
  auto registry = SchemaRegistry::standard();
  EXPECT_EQ(registry.lookup(0x1001, 3), token_delta_schema());
  EXPECT_EQ(registry.lookup(0x1001, 4), std::nullopt);
  EXPECT_EQ(registry.invalidate(0x1001, 4), SchemaResult<Outcome>(unexpected(Error::VersionUnknown)));

  EXPECT_EQ(registry.invalidate(0x1001, 3), SchemaResult<Outcome>(Outcome::Invalidated));
  EXPECT_EQ(registry.lookup(0x1001, 3), std::nullopt);
  // A repeated removal reports VersionUnknown although no version of 0x1001 is left, while
  // validate_binding below answers Unknown for the same state.
  EXPECT_EQ(registry.invalidate(0x1001, 3), SchemaResult<Outcome>(unexpected(Error::VersionUnknown)));
  TypedPayloadDescriptor payload;
  payload.compatibility = 2;
  payload.schema_id = 0x1001;
  payload.schema_version = 3;
  EXPECT_EQ(registry.validate_binding(payload), SchemaResult<void>(unexpected(Error::Unknown)));

  // Once removed the key is new again, even under another identity.
  EXPECT_EQ(registry.install(schema(0x1001, 3, 2, 42)), SchemaResult<Outcome>(Outcome::Installed));
  // Identity 42 on a key still held would have been a HashConflict.
  EXPECT_EQ(registry.lookup(0x1001, 3)->identity, 42u);
}

}  // namespace
