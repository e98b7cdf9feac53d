// Buffer and cache exports.

#include "lorq-ffi/buffer_cache_calls.h"
#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// Gives two results, a handle and a view. The handle is the one to keep, since the release takes
// it and not the view.
extern "C" lorq_status lorq_buffer_acquire_copy(lorq_bytes data, lorq_handle* out, lorq_bytes* view_out) {
  return run_export([&] { return lorq::ffi::buffer_acquire_copy(process_context(), data, out, view_out); });
}

// Hands out no handle, so viewing a Buffer leaves nothing extra to release.
extern "C" lorq_status lorq_buffer_view(lorq_handle buffer, lorq_bytes* view_out) {
  return run_export([&] { return lorq::ffi::buffer_view(process_context(), buffer, view_out); });
}

// Sees only the handle; views the host copied earlier are not reset and must be dropped by the
// host.
extern "C" lorq_status lorq_buffer_release(lorq_handle buffer) {
  return run_export([&] { return lorq::ffi::buffer_release(process_context(), buffer); });
}

// The target has its own guard, so none is needed here. A handle made under this name also works
// with lorq_buffer_view and lorq_buffer_release.
extern "C" lorq_status lorq_object_metadata_buffer_acquire_copy(lorq_bytes data, lorq_handle* out,
                                                                lorq_bytes* view_out) {
  return lorq_buffer_acquire_copy(data, out, view_out);
}

extern "C" lorq_status lorq_object_metadata_buffer_view(lorq_handle buffer, lorq_bytes* view_out) {
  return lorq_buffer_view(buffer, view_out);
}

// The same release under a second name: one Buffer takes one call, through either name.
extern "C" lorq_status lorq_object_metadata_buffer_release(lorq_handle buffer) {
  return lorq_buffer_release(buffer);
}

extern "C" lorq_status lorq_cache_query(lorq_cache_request request, lorq_cache_result* out) {
  return run_export([&] { return lorq::ffi::cache_query(process_context(), request, out); });
}

extern "C" lorq_status lorq_cache_touch(lorq_cache_request request, lorq_cache_result* out) {
  return run_export([&] { return lorq::ffi::cache_touch(process_context(), request, out); });
}

// One now and one ttl serve the whole batch, and both come from the caller. There is no separate
// capacity for results; count is the only length passed.
extern "C" lorq_status lorq_cache_prefetch(lorq_handle owner, const lorq_cache_item* items, uint64_t count,
                                           uint64_t now, uint32_t ttl, lorq_cache_result* results) {
  return run_export(
      [&] { return lorq::ffi::cache_prefetch(process_context(), owner, items, count, now, ttl, results); });
}

// Goes by the cache handle, not by a request, yet still reports through out.
extern "C" lorq_status lorq_cache_release(lorq_handle cache, lorq_cache_result* out) {
  return run_export([&] { return lorq::ffi::cache_release(process_context(), cache, out); });
}
