/*
 * Serves the buffer and cache calls from the handle store, under its lock. Bytes are copied into a
 * buffer entry, then viewed and removed by handle. The cache calls add the lock, and for a touch
 * one check, and pass on to the functions that take a HandleStore, which need that lock held.
 */
#include "lorq-ffi/buffer_cache_calls.h"

#include "lorq-ffi/cache_entries.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/roads.h"
#include "lorq-ffi/status.h"

namespace lorq::ffi {

lorq_status buffer_acquire_copy(const Context& ctx, lorq_bytes data, lorq_handle* out, lorq_bytes* view_out) {
  if (out == nullptr || view_out == nullptr) return argument_status(check_acquire_out_null);
  auto bytes = to_bytes(data);
  if (!bytes) return bytes.error();
  // The lock is a temporary that ends with this statement, so the outputs below are filled after
  // the store is unlocked.
  auto buffer = ctx.handles.lock()->insert_buffer(ByteVector(bytes->begin(), bytes->end()));
  if (!buffer) return buffer.error();
  *out = buffer->first;
  *view_out = buffer->second;
  return status_ok;
}

lorq_status buffer_view(const Context& ctx, const lorq_handle& buffer, lorq_bytes* view_out) {
  return with_entry<BufferEntry>(ctx, given(view_out), check_view_out_null, buffer,
                                 [&](HandleStore&, BufferEntry& entry) {
                                   *view_out = to_c_bytes(entry.bytes);
                                   return status_ok;
                                 });
}

lorq_status buffer_release(const Context& ctx, const lorq_handle& buffer) {
  return ctx.handles.lock()->remove_handle(buffer, HandleKind::Buffer);
}

lorq_status cache_query(const Context& ctx, const lorq_cache_request& request, lorq_cache_result* out) {
  // One lock spans the search and the insertion, so two queries for the same owner and item cannot
  // both miss and create two entries.
  auto store = ctx.handles.lock();
  return cache_lookup_or_insert(*store, request, out);
}

lorq_status cache_touch(const Context& ctx, const lorq_cache_request& request, lorq_cache_result* out) {
  // A ttl of 0 would leave a found entry's lifetime as it is, so a touch must name one.
  if (request.ttl == 0) return argument_status(check_touch_ttl_zero);
  return cache_query(ctx, request, out);
}

lorq_status cache_prefetch(const Context& ctx, const lorq_handle& owner, const lorq_cache_item* items,
                           std::uint64_t count, std::uint64_t now, std::uint32_t ttl, lorq_cache_result* results) {
  auto store = ctx.handles.lock();
  return cache_prefetch(*store, owner, items, count, now, ttl, results);
}

lorq_status cache_release(const Context& ctx, const lorq_handle& cache, lorq_cache_result* out) {
  auto store = ctx.handles.lock();
  return cache_release(*store, cache, out);
}

}  // namespace lorq::ffi
