// Schema descriptors, typed payload descriptors and the registry that binds one to the other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "lorq-core/codec.h"

namespace lorq {

// One version of a schema, keyed by (schema_id, schema_version).
struct SchemaDescriptor {
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint16_t compatibility = 0;  // 0 to 2; the registry refuses anything above
  std::uint16_t schema_flags = 0;
  std::uint8_t schema_param0 = 0;
  std::uint8_t schema_param1 = 0;
  std::uint16_t reserved0 = 0;
  std::uint32_t schema_param2 = 0;
  std::uint16_t schema_param3 = 0;
  std::uint16_t schema_param4 = 0;
  std::uint64_t identity = 0;  // a second install of the same key must repeat it

  bool operator==(const SchemaDescriptor&) const = default;
};

struct SchemaDescriptorCodec {
  using Record = SchemaDescriptor;
  using R = SchemaDescriptor;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::schema_id), codec::field(4, &R::schema_version),
      codec::field(8, &R::compatibility), codec::field(10, &R::schema_flags),
      codec::field(12, &R::schema_param0), codec::field(13, &R::schema_param1),
      codec::reserved(14, &R::reserved0), codec::field(16, &R::schema_param2),
      codec::field(20, &R::schema_param3), codec::field(22, &R::schema_param4),
      codec::field(24, &R::identity));
  static constexpr auto decode_checks = codec::checks(
      codec::zero(&R::reserved0, "schema_descriptor.reserved0"), codec::mask(&R::schema_flags, 15));
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::schema_flags, 15));
};

inline ProtocolResult<SchemaDescriptor> decode_schema_descriptor(Bytes input) {
  return codec::decode_fixed<SchemaDescriptorCodec>(input);
}
inline ProtocolStatus encode_schema_descriptor_into(const SchemaDescriptor& descriptor, MutBytes destination) {
  return codec::encode_into<SchemaDescriptorCodec>(descriptor, destination);
}

// The standard token delta schema. Its identity is "lorqtok3" read most significant byte first.
inline constexpr std::uint32_t token_delta_schema_id = 0x1001;
inline constexpr std::uint32_t token_delta_schema_version = 3;
inline constexpr std::uint64_t token_delta_schema_identity = [] {
  constexpr std::string_view letters = "lorqtok3";
  std::uint64_t value = 0;
  for (char c : letters) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}();

constexpr SchemaDescriptor token_delta_schema() {
  SchemaDescriptor d;
  d.schema_id = token_delta_schema_id;
  d.schema_version = token_delta_schema_version;
  d.compatibility = 2;
  d.schema_param0 = 1;
  d.schema_param1 = 1;
  d.schema_param4 = 2;
  d.identity = token_delta_schema_identity;
  return d;
}

// The kind of a typed payload: exactly one of bits 0 to 6, so its numbers are 1, 2, 4, ... 64.
// No other value can be made.
class PayloadKind {
 public:
  // The kind of bit 0.
  constexpr PayloadKind() = default;

  template <unsigned Bit>
    requires(Bit < 7)
  static constexpr PayloadKind of_bit() {
    return PayloadKind(static_cast<std::uint8_t>(1u << Bit));
  }

  // Zero, more than one bit, or bit 7: UnknownEnumValue ("payload_kind", the byte).
  static ProtocolResult<PayloadKind> from_byte(std::uint8_t byte) {
    if (byte == 0 || (byte & (byte - 1)) != 0 || byte > 0x40)
      return unexpected(ProtocolError::unknown_enum_value("payload_kind", byte));
    return PayloadKind(byte);
  }

  // The bit value, as written on the wire.
  constexpr std::uint8_t value() const { return value_; }

  bool operator==(const PayloadKind&) const = default;

 private:
  constexpr explicit PayloadKind(std::uint8_t value) : value_(value) {}

  std::uint8_t value_ = 1;
};

// A payload and the schema it is bound to; schema 0 version 0 when unbound.
struct TypedPayloadDescriptor {
  std::uint16_t compatibility = 0;
  PayloadKind payload_kind;
  std::uint8_t payload_flags = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint16_t payload_param0 = 0;
  std::uint16_t reserved0 = 0;
  std::uint64_t payload_param1 = 0;

  bool operator==(const TypedPayloadDescriptor&) const = default;
};

// The typed payload descriptor as its 24 bytes hold it, payload kind still a plain byte.
struct TypedPayloadDescriptorWire {
  std::uint16_t compatibility = 0;
  std::uint8_t payload_kind = 1;
  std::uint8_t payload_flags = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint16_t payload_param0 = 0;
  std::uint16_t reserved0 = 0;
  std::uint64_t payload_param1 = 0;

  bool operator==(const TypedPayloadDescriptorWire&) const = default;
};

ProtocolStatus check_payload_kind(const TypedPayloadDescriptorWire& record);

struct TypedPayloadDescriptorCodec {
  using Record = TypedPayloadDescriptorWire;
  using R = TypedPayloadDescriptorWire;
  static constexpr auto layout = codec::layout<R, 24>(
      codec::field(0, &R::compatibility), codec::field(2, &R::payload_kind),
      codec::field(3, &R::payload_flags), codec::field(4, &R::schema_id),
      codec::field(8, &R::schema_version), codec::field(12, &R::payload_param0),
      codec::reserved(14, &R::reserved0), codec::field(16, &R::payload_param1));
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved0, "typed_payload_descriptor.reserved0"),
                    codec::rule(&check_payload_kind), codec::mask(&R::payload_flags, 15));
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::payload_flags, 15));
};

ProtocolResult<TypedPayloadDescriptor> decode_typed_payload_descriptor(Bytes input);
ProtocolStatus encode_typed_payload_descriptor_into(const TypedPayloadDescriptor& descriptor,
                                                    MutBytes destination);

// What a registry call achieved; install gives the first three, invalidate the last.
enum class SchemaRegistryOutcome : std::uint8_t {
  Installed = 0,    // a new key, and no lower version of its schema id is held
  Unchanged = 1,    // the key was held with the same identity and compatibility
  Upgraded = 2,     // a new key above a lower version of the same schema id
  Invalidated = 3,  // the key was removed
};

template <class T>
using SchemaResult = Expected<T, SchemaRegistryError>;

// Schema descriptors keyed by (schema_id, schema_version), ordered by id, then version. A held
// key is never replaced: installing it again either changes nothing or fails.
class SchemaRegistry {
 public:
  // An empty registry.
  SchemaRegistry() = default;
  // A registry holding the token delta schema alone.
  static SchemaRegistry standard();

  SchemaResult<SchemaRegistryOutcome> install(const SchemaDescriptor& descriptor);
  std::optional<SchemaDescriptor> lookup(std::uint32_t schema_id, std::uint32_t schema_version) const;
  // Invalidated, or VersionUnknown when the key is not held.
  SchemaResult<SchemaRegistryOutcome> invalidate(std::uint32_t schema_id, std::uint32_t schema_version);
  SchemaResult<void> validate_binding(const TypedPayloadDescriptor& payload) const;

 private:
  using Key = std::pair<std::uint32_t, std::uint32_t>;

  // True when some version of `schema_id` is held; with `below`, only versions below it count.
  bool holds_schema_id(std::uint32_t schema_id, std::optional<std::uint32_t> below = {}) const;

  std::map<Key, SchemaDescriptor> schemas_;
};

}  // namespace lorq
