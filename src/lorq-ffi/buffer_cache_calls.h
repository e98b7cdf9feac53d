// The bodies of the buffer and cache exports: synchronous, on the handle store alone.
#pragma once

#include <cstdint>

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// Both outputs are written only on status_ok; a caller must not read them after a failure.
lorq_status buffer_acquire_copy(const Context& ctx, lorq_bytes data, lorq_handle* out, lorq_bytes* view_out);
lorq_status buffer_view(const Context& ctx, const lorq_handle& buffer, lorq_bytes* view_out);
lorq_status buffer_release(const Context& ctx, const lorq_handle& buffer);

lorq_status cache_query(const Context& ctx, const lorq_cache_request& request, lorq_cache_result* out);
// Finds or creates an entry just as cache_query does, so a touch of an unknown item adds it.
lorq_status cache_touch(const Context& ctx, const lorq_cache_request& request, lorq_cache_result* out);
// A count of 0 succeeds even with null arrays.
lorq_status cache_prefetch(const Context& ctx, const lorq_handle& owner, const lorq_cache_item* items,
                           std::uint64_t count, std::uint64_t now, std::uint32_t ttl, lorq_cache_result* results);
lorq_status cache_release(const Context& ctx, const lorq_handle& cache, lorq_cache_result* out);

}  // namespace lorq::ffi
