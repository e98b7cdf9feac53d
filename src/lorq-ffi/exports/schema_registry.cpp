// Schema registry exports: registries kept as handles, each created holding the token delta
// schema. Every call holds the store lock for its whole registry operation, so a registry may
// be shared between host threads.

#include "lorq-core/schema.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/schema_records.h"
#include "lorq-ffi/status.h"
#include "lorq/lorq.h"

using lorq::ffi::run_export;

namespace lorq::ffi {
namespace {

lorq_status registry_create(lorq_handle* out) {
  if (out == nullptr) return argument_status(check_create_out_null);
  auto store = lock_handle_store();
  const lorq_handle handle =
      make_handle(HandleKind::SchemaRegistry, store->next_handle_id(HandleKind::SchemaRegistry), 1);
  const lorq_status inserted = store->insert_handle(handle, SchemaRegistryEntry{SchemaRegistry::standard()});
  if (!is_ok(inserted)) return inserted;
  *out = handle;
  return status_ok;
}

lorq_status registry_install(const lorq_handle& registry, const lorq_schema_descriptor& descriptor,
                             std::uint32_t* out) {
  if (out == nullptr) return argument_status(check_install_out_null);
  if (auto reserved = check_schema_reserved(descriptor); !is_ok(reserved)) return reserved;
  auto store = lock_handle_store();
  auto entry = store->lookup<SchemaRegistryEntry>(registry);
  if (!entry) return entry.error();
  auto installed = (*entry)->registry.install(to_schema_descriptor(descriptor));
  if (!installed) return status_from_schema_error(installed.error());
  *out = static_cast<std::uint32_t>(*installed);
  return status_ok;
}

lorq_status registry_lookup(const lorq_handle& registry, std::uint32_t schema_id, std::uint32_t schema_version,
                            lorq_schema_descriptor* out) {
  if (out == nullptr) return argument_status(check_lookup_out_null);
  auto store = lock_handle_store();
  auto entry = store->lookup<SchemaRegistryEntry>(registry);
  if (!entry) return entry.error();
  auto found = (*entry)->registry.lookup(schema_id, schema_version);
  if (!found) return status_from_schema_error(SchemaRegistryError::VersionUnknown);
  *out = to_c_schema_descriptor(*found);
  return status_ok;
}

lorq_status registry_invalidate(const lorq_handle& registry, std::uint32_t schema_id, std::uint32_t schema_version,
                                std::uint32_t* out) {
  if (out == nullptr) return argument_status(check_invalidate_out_null);
  auto store = lock_handle_store();
  auto entry = store->lookup<SchemaRegistryEntry>(registry);
  if (!entry) return entry.error();
  auto invalidated = (*entry)->registry.invalidate(schema_id, schema_version);
  if (!invalidated) return status_from_schema_error(invalidated.error());
  *out = static_cast<std::uint32_t>(*invalidated);
  return status_ok;
}

lorq_status registry_validate_binding(const lorq_handle& registry, const lorq_typed_payload_descriptor& descriptor) {
  auto payload = to_typed_payload_descriptor(descriptor);
  if (!payload) return payload.error();
  auto store = lock_handle_store();
  auto entry = store->lookup<SchemaRegistryEntry>(registry);
  if (!entry) return entry.error();
  return validate_binding_status((*entry)->registry, *payload);
}

lorq_status registry_release(const lorq_handle& registry) {
  auto store = lock_handle_store();
  return store->remove_handle(registry, HandleKind::SchemaRegistry);
}

}  // namespace
}  // namespace lorq::ffi

extern "C" lorq_status lorq_schema_registry_create(lorq_handle* out) {
  return run_export([&] { return lorq::ffi::registry_create(out); });
}

extern "C" lorq_status lorq_schema_registry_install(lorq_handle registry, lorq_schema_descriptor descriptor,
                                                    uint32_t* out) {
  return run_export([&] { return lorq::ffi::registry_install(registry, descriptor, out); });
}

extern "C" lorq_status lorq_schema_registry_lookup(lorq_handle registry, uint32_t schema_id, uint32_t schema_version,
                                                   lorq_schema_descriptor* out) {
  return run_export([&] { return lorq::ffi::registry_lookup(registry, schema_id, schema_version, out); });
}

extern "C" lorq_status lorq_schema_registry_invalidate(lorq_handle registry, uint32_t schema_id,
                                                       uint32_t schema_version, uint32_t* out) {
  return run_export([&] { return lorq::ffi::registry_invalidate(registry, schema_id, schema_version, out); });
}

extern "C" lorq_status lorq_schema_registry_validate_binding(lorq_handle registry,
                                                             lorq_typed_payload_descriptor descriptor) {
  return run_export([&] { return lorq::ffi::registry_validate_binding(registry, descriptor); });
}

extern "C" lorq_status lorq_schema_registry_release(lorq_handle registry) {
  return run_export([&] { return lorq::ffi::registry_release(registry); });
}
