// Buffer and cache exports: synchronous, on the handle store alone.

#include "lorq-ffi/cache_entries.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/status.h"
#include "lorq/lorq.h"

using lorq::ffi::run_export;

namespace lorq::ffi {
namespace {

lorq_status buffer_acquire_copy(lorq_bytes data, lorq_handle* out, lorq_bytes* view_out) {
  if (out == nullptr || view_out == nullptr) return argument_status(check_acquire_out_null);
  auto bytes = to_bytes(data);
  if (!bytes) return bytes.error();
  auto buffer = insert_buffer_locked(ByteVector(bytes->begin(), bytes->end()));
  if (!buffer) return buffer.error();
  *out = buffer->first;
  *view_out = buffer->second;
  return status_ok;
}

lorq_status buffer_view(const lorq_handle& buffer, lorq_bytes* view_out) {
  if (view_out == nullptr) return argument_status(check_view_out_null);
  auto store = lock_handle_store();
  auto entry = store->lookup<BufferEntry>(buffer);
  if (!entry) return entry.error();
  *view_out = to_c_bytes((*entry)->bytes);
  return status_ok;
}

lorq_status buffer_release(const lorq_handle& buffer) {
  auto store = lock_handle_store();
  return store->remove_handle(buffer, HandleKind::Buffer);
}

}  // namespace
}  // namespace lorq::ffi

extern "C" lorq_status lorq_buffer_acquire_copy(lorq_bytes data, lorq_handle* out, lorq_bytes* view_out) {
  return run_export([&] { return lorq::ffi::buffer_acquire_copy(data, out, view_out); });
}

extern "C" lorq_status lorq_buffer_view(lorq_handle buffer, lorq_bytes* view_out) {
  return run_export([&] { return lorq::ffi::buffer_view(buffer, view_out); });
}

extern "C" lorq_status lorq_buffer_release(lorq_handle buffer) {
  return run_export([&] { return lorq::ffi::buffer_release(buffer); });
}

extern "C" lorq_status lorq_object_metadata_buffer_acquire_copy(lorq_bytes data, lorq_handle* out,
                                                                lorq_bytes* view_out) {
  return lorq_buffer_acquire_copy(data, out, view_out);
}

extern "C" lorq_status lorq_object_metadata_buffer_view(lorq_handle buffer, lorq_bytes* view_out) {
  return lorq_buffer_view(buffer, view_out);
}

extern "C" lorq_status lorq_object_metadata_buffer_release(lorq_handle buffer) {
  return lorq_buffer_release(buffer);
}

extern "C" lorq_status lorq_cache_query(lorq_cache_request request, lorq_cache_result* out) {
  return run_export([&] {
    auto store = lorq::ffi::lock_handle_store();
    return lorq::ffi::cache_lookup_or_insert(*store, request, out);
  });
}

extern "C" lorq_status lorq_cache_touch(lorq_cache_request request, lorq_cache_result* out) {
  return run_export([&] {
    if (request.ttl == 0) return lorq::ffi::argument_status(lorq::ffi::check_touch_ttl_zero);
    auto store = lorq::ffi::lock_handle_store();
    return lorq::ffi::cache_lookup_or_insert(*store, request, out);
  });
}

extern "C" lorq_status lorq_cache_prefetch(lorq_handle owner, const lorq_cache_item* items, uint64_t count,
                                           uint64_t now, uint32_t ttl, lorq_cache_result* results) {
  return run_export([&] {
    auto store = lorq::ffi::lock_handle_store();
    return lorq::ffi::cache_prefetch(*store, owner, items, count, now, ttl, results);
  });
}

extern "C" lorq_status lorq_cache_release(lorq_handle cache, lorq_cache_result* out) {
  return run_export([&] {
    auto store = lorq::ffi::lock_handle_store();
    return lorq::ffi::cache_release(*store, cache, out);
  });
}
