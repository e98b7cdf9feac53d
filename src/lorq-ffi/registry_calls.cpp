// The schema registry bodies: registries kept as handles, each created holding the token delta
// schema. Every call holds the store lock for its whole registry operation, so a registry may
// be shared between host threads.
#include "lorq-ffi/registry_calls.h"

#include "lorq-core/schema.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/roads.h"
#include "lorq-ffi/schema_records.h"

namespace lorq::ffi {

// The null check comes before the lock, so a call refused here draws no handle id.
lorq_status registry_create(const Context& ctx, lorq_handle* out) {
  if (out == nullptr) return argument_status(check_create_out_null);
  auto store = ctx.handles.lock();
  // The id is drawn and the entry inserted under one hold of the lock, so no other call that takes
  // it can come between them.
  const lorq_handle handle =
      make_handle(HandleKind::SchemaRegistry, store->next_handle_id(HandleKind::SchemaRegistry), 1);
  const lorq_status inserted = store->insert_handle(handle, SchemaRegistryEntry{SchemaRegistry::standard()});
  if (!is_ok(inserted)) return inserted;
  *out = handle;
  return status_ok;
}

lorq_status registry_install(const Context& ctx, const lorq_handle& registry, const lorq_schema_descriptor& descriptor,
                             std::uint32_t* out) {
  if (out == nullptr) return argument_status(check_install_out_null);
  if (auto reserved = check_schema_reserved(descriptor); !is_ok(reserved)) return reserved;
  // The out-pointer is checked by hand above, not through the other with_entry overload, because
  // the reserved fields are checked between it and the handle: a call with bad reserved fields and
  // a stale handle gets the status for the reserved fields.
  return with_entry<SchemaRegistryEntry>(ctx, registry, [&](HandleStore&, SchemaRegistryEntry& entry) {
    auto installed = entry.registry.install(to_schema_descriptor(descriptor));
    if (!installed) return status_from_schema_error(installed.error());
    *out = static_cast<std::uint32_t>(*installed);
    return status_ok;
  });
}

lorq_status registry_lookup(const Context& ctx, const lorq_handle& registry, std::uint32_t schema_id,
                            std::uint32_t schema_version, lorq_schema_descriptor* out) {
  return with_entry<SchemaRegistryEntry>(
      ctx, given(out), check_lookup_out_null, registry, [&](HandleStore&, SchemaRegistryEntry& entry) {
        auto found = entry.registry.lookup(schema_id, schema_version);
        // An empty result gives no reason, so an unknown id and an unknown version of a known id
        // get the same status.
        if (!found) return status_from_schema_error(SchemaRegistryError::VersionUnknown);
        *out = to_c_schema_descriptor(*found);
        return status_ok;
      });
}

lorq_status registry_invalidate(const Context& ctx, const lorq_handle& registry, std::uint32_t schema_id,
                                std::uint32_t schema_version, std::uint32_t* out) {
  // `given(out)` is evaluated before with_entry takes the lock, and the lambda runs only once it
  // has held, so the write through `out` needs no check of its own.
  return with_entry<SchemaRegistryEntry>(
      ctx, given(out), check_invalidate_out_null, registry, [&](HandleStore&, SchemaRegistryEntry& entry) {
        auto invalidated = entry.registry.invalidate(schema_id, schema_version);
        if (!invalidated) return status_from_schema_error(invalidated.error());
        *out = static_cast<std::uint32_t>(*invalidated);
        return status_ok;
      });
}

lorq_status registry_validate_binding(const Context& ctx, const lorq_handle& registry,
                                      const lorq_typed_payload_descriptor& descriptor) {
  // Converted before the lock is taken, since this needs no registry; a failed conversion returns
  // its own status and the handle is not looked up.
  auto payload = to_typed_payload_descriptor(descriptor);
  if (!payload) return payload.error();
  return with_entry<SchemaRegistryEntry>(ctx, registry, [&](HandleStore&, SchemaRegistryEntry& entry) {
    return validate_binding_status(entry.registry, *payload);
  });
}

lorq_status registry_release(const Context& ctx, const lorq_handle& registry) {
  // The temporary that holds the lock lives until the whole expression has been evaluated, so the
  // removal runs under it.
  return ctx.handles.lock()->remove_handle(registry, HandleKind::SchemaRegistry);
}

}  // namespace lorq::ffi
