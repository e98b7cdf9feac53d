// The bodies of the schema registry exports.
#pragma once

#include <cstdint>

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// `out` is written only on success, here and in the calls below that take one.
lorq_status registry_create(const Context& ctx, lorq_handle* out);
// Checked in this order: null `out`, reserved fields, handle, then the registry's own answer.
lorq_status registry_install(const Context& ctx, const lorq_handle& registry, const lorq_schema_descriptor& descriptor,
                             std::uint32_t* out);
// A null `out` is reported ahead of a bad handle.
lorq_status registry_lookup(const Context& ctx, const lorq_handle& registry, std::uint32_t schema_id,
                            std::uint32_t schema_version, lorq_schema_descriptor* out);
lorq_status registry_invalidate(const Context& ctx, const lorq_handle& registry, std::uint32_t schema_id,
                                std::uint32_t schema_version, std::uint32_t* out);
// The status alone carries the verdict.
lorq_status registry_validate_binding(const Context& ctx, const lorq_handle& registry,
                                      const lorq_typed_payload_descriptor& descriptor);
lorq_status registry_release(const Context& ctx, const lorq_handle& registry);

}  // namespace lorq::ffi
