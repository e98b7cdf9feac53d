// The C schema and typed payload descriptor records as the wire protocol's descriptors, the
// checks the exports run on them before any registry work, and the status of a registry
// outcome.
#pragma once

#include <cstdint>

#include "lorq-core/schema.h"
#include "lorq-ffi/status.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// (4,3,aux,0), aux one per registry error; 0x40005 is not used.
inline lorq_status status_from_schema_error(SchemaRegistryError error) {
  switch (error) {
    case SchemaRegistryError::Unknown:
      return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_SCHEMA, 0x40001);
    case SchemaRegistryError::VersionUnknown:
      return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_SCHEMA, 0x40002);
    case SchemaRegistryError::HashConflict:
      return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_SCHEMA, 0x40003);
    case SchemaRegistryError::Incompatible:
      return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_SCHEMA, 0x40004);
    case SchemaRegistryError::UpdateRejected:
      return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_SCHEMA, 0x40006);
  }
  fatal("schema registry error out of range");
}

inline SchemaDescriptor to_schema_descriptor(const lorq_schema_descriptor& c) {
  SchemaDescriptor d;
  d.schema_id = c.schema_id;
  d.schema_version = c.schema_version;
  d.compatibility = c.compatibility;
  d.schema_flags = c.schema_flags;
  d.schema_param0 = c.schema_param0;
  d.schema_param1 = c.schema_param1;
  d.reserved0 = c.reserved0;
  d.schema_param2 = c.schema_param2;
  d.schema_param3 = c.schema_param3;
  d.schema_param4 = c.schema_param4;
  d.identity = c.identity;
  return d;
}

// `reserved0` is written as 0.
inline lorq_schema_descriptor to_c_schema_descriptor(const SchemaDescriptor& d) {
  lorq_schema_descriptor c{};
  c.schema_id = d.schema_id;
  c.schema_version = d.schema_version;
  c.compatibility = d.compatibility;
  c.schema_flags = d.schema_flags;
  c.schema_param0 = d.schema_param0;
  c.schema_param1 = d.schema_param1;
  c.reserved0 = 0;
  c.schema_param2 = d.schema_param2;
  c.schema_param3 = d.schema_param3;
  c.schema_param4 = d.schema_param4;
  c.identity = d.identity;
  return c;
}

inline lorq_typed_payload_descriptor to_c_typed_payload_descriptor(const TypedPayloadDescriptor& d) {
  lorq_typed_payload_descriptor c{};
  c.compatibility = d.compatibility;
  c.payload_kind = d.payload_kind.value();
  c.payload_flags = d.payload_flags;
  c.schema_id = d.schema_id;
  c.schema_version = d.schema_version;
  c.payload_param0 = d.payload_param0;
  c.reserved0 = 0;
  c.payload_param1 = d.payload_param1;
  return c;
}

// A non-zero `reserved0`: ReservedField "schema_descriptor.reserved0", (4,4,0,0).
inline lorq_status check_schema_reserved(const lorq_schema_descriptor& c) {
  if (c.reserved0 != 0) return status_from_core_error(ProtocolError::reserved_field("schema_descriptor.reserved0"));
  return status_ok;
}

// The typed payload checks before any registry work: `reserved0` (ReservedField
// "typed_payload_descriptor.reserved0"), then `payload_kind` (UnknownEnumValue "payload_kind"),
// both (4,4,0,0).
inline StatusResult<TypedPayloadDescriptor> to_typed_payload_descriptor(const lorq_typed_payload_descriptor& c) {
  if (c.reserved0 != 0)
    return unexpected(status_from_core_error(ProtocolError::reserved_field("typed_payload_descriptor.reserved0")));
  auto kind = PayloadKind::from_byte(c.payload_kind);
  if (!kind) return unexpected(status_from_core_error(std::move(kind).error()));
  TypedPayloadDescriptor d;
  d.compatibility = c.compatibility;
  d.payload_kind = *kind;
  d.payload_flags = c.payload_flags;
  d.schema_id = c.schema_id;
  d.schema_version = c.schema_version;
  d.payload_param0 = c.payload_param0;
  d.reserved0 = 0;
  d.payload_param1 = c.payload_param1;
  return d;
}

// A registry's binding check as a status.
inline lorq_status validate_binding_status(const SchemaRegistry& registry, const TypedPayloadDescriptor& payload) {
  auto valid = registry.validate_binding(payload);
  if (!valid) return status_from_schema_error(valid.error());
  return status_ok;
}

}  // namespace lorq::ffi
