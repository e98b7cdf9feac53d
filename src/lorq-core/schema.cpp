/*
 * Converts typed payload descriptors between wire bytes and their checked form, and keeps the
 * registry that says whether a payload's schema is known. Decoding goes through a wire record
 * first, so the payload kind is verified as a byte before it becomes a PayloadKind. The registry
 * is an ordered map, and its order lets one search answer whether a schema id has any version or a
 * lower one. Install fills the map, invalidate removes single versions, and binding checks only
 * read it.
 */
#include "lorq-core/schema.h"

namespace lorq {

ProtocolStatus check_payload_kind(const TypedPayloadDescriptorWire& record) {
  // Keeps just the success or failure of the conversion. The codec lists this function among its
  // decode checks, and decode_typed_payload_descriptor relies on that when it unwraps the kind
  // without testing it.
  LORQ_TRY(PayloadKind::from_byte(record.payload_kind));
  return {};
}

ProtocolResult<TypedPayloadDescriptor> decode_typed_payload_descriptor(Bytes input) {
  LORQ_TRY_ASSIGN(auto wire, codec::decode_fixed<TypedPayloadDescriptorCodec>(input));
  TypedPayloadDescriptor d;
  d.compatibility = wire.compatibility;
  d.payload_kind = PayloadKind::from_byte(wire.payload_kind).value();  // checked by the decode
  d.payload_flags = wire.payload_flags;
  d.schema_id = wire.schema_id;
  d.schema_version = wire.schema_version;
  d.payload_param0 = wire.payload_param0;
  d.reserved0 = wire.reserved0;
  d.payload_param1 = wire.payload_param1;
  return d;
}

ProtocolStatus encode_typed_payload_descriptor_into(const TypedPayloadDescriptor& d, MutBytes destination) {
  TypedPayloadDescriptorWire wire;
  wire.compatibility = d.compatibility;
  // No check is needed on the way out, since a PayloadKind can hold only one of its seven
  // single-bit values.
  wire.payload_kind = d.payload_kind.value();
  wire.payload_flags = d.payload_flags;
  wire.schema_id = d.schema_id;
  wire.schema_version = d.schema_version;
  wire.payload_param0 = d.payload_param0;
  wire.reserved0 = d.reserved0;
  wire.payload_param1 = d.payload_param1;
  return codec::encode_into<TypedPayloadDescriptorCodec>(wire, destination);
}

SchemaRegistry SchemaRegistry::standard() {
  SchemaRegistry registry;
  // Failure here would mean that the built-in descriptor breaks the registry's own rules, so it
  // ends in fatal() rather than an error for the caller.
  if (!registry.install(token_delta_schema())) fatal("installing the token delta schema failed");
  return registry;
}

bool SchemaRegistry::holds_schema_id(std::uint32_t schema_id, std::optional<std::uint32_t> below) const {
  // Finds the lowest held version of the id, or else the first key of a higher id. With (5,2) and
  // (9,1) held, a search for id 7 lands on (9,1), so the id must be compared as well.
  auto lowest = schemas_.lower_bound(Key{schema_id, 0});
  if (lowest == schemas_.end() || lowest->first.first != schema_id) return false;
  // Looking at the lowest version is enough: if that one is not under the limit, no other version
  // of the id is.
  return !below || lowest->first.second < *below;
}

SchemaResult<SchemaRegistryOutcome> SchemaRegistry::install(const SchemaDescriptor& descriptor) {
  if (descriptor.compatibility > 2) return unexpected(SchemaRegistryError::UpdateRejected);
  const Key key{descriptor.schema_id, descriptor.schema_version};
  if (auto held = schemas_.find(key); held != schemas_.end()) {
    // Only identity and compatibility are compared. A descriptor that differs in another field,
    // such as its flags, still gives Unchanged, and the held one stays as it was.
    if (held->second.identity != descriptor.identity ||
        held->second.compatibility != descriptor.compatibility)
      return unexpected(SchemaRegistryError::HashConflict);
    return SchemaRegistryOutcome::Unchanged;
  }
  // Only lower versions count. With version 3 held, installing 4 is Upgraded, while installing 2
  // is Installed.
  const bool upgrade = holds_schema_id(descriptor.schema_id, descriptor.schema_version);
  schemas_.emplace(key, descriptor);
  return upgrade ? SchemaRegistryOutcome::Upgraded : SchemaRegistryOutcome::Installed;
}

std::optional<SchemaDescriptor> SchemaRegistry::lookup(std::uint32_t schema_id,
                                                       std::uint32_t schema_version) const {
  // Returns a copy, so the caller's descriptor stays valid after the key is invalidated.
  if (auto held = schemas_.find(Key{schema_id, schema_version}); held != schemas_.end()) return held->second;
  return std::nullopt;
}

SchemaResult<SchemaRegistryOutcome> SchemaRegistry::invalidate(std::uint32_t schema_id,
                                                               std::uint32_t schema_version) {
  if (schemas_.erase(Key{schema_id, schema_version}) == 0)
    return unexpected(SchemaRegistryError::VersionUnknown);
  return SchemaRegistryOutcome::Invalidated;
}

SchemaResult<void> SchemaRegistry::validate_binding(const TypedPayloadDescriptor& payload) const {
  if (payload.compatibility > 2) return unexpected(SchemaRegistryError::UpdateRejected);
  // Compatibility 0 marks a payload bound to no schema, so both id and version must be 0; the
  // registry is not consulted.
  if (payload.compatibility == 0) {
    if (payload.schema_id == 0 && payload.schema_version == 0) return {};
    return unexpected(SchemaRegistryError::Incompatible);
  }
  if (payload.schema_id == 0) return unexpected(SchemaRegistryError::Unknown);
  if (auto held = schemas_.find(Key{payload.schema_id, payload.schema_version}); held != schemas_.end()) {
    // The match is exact, not a minimum: a payload with compatibility 1 does not fit a schema held
    // with 2.
    if (held->second.compatibility == payload.compatibility) return {};
    return unexpected(SchemaRegistryError::Incompatible);
  }
  // Separates a known id with a missing version from an id that is not held at all.
  if (holds_schema_id(payload.schema_id)) return unexpected(SchemaRegistryError::VersionUnknown);
  return unexpected(SchemaRegistryError::Unknown);
}

}  // namespace lorq
