// Buffer and cache exports.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_buffer_acquire_copy(lorq_bytes, lorq_handle*, lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_buffer_view(lorq_handle, lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_buffer_release(lorq_handle) {
  return run_export([] { return not_built(); });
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

extern "C" lorq_status lorq_cache_query(lorq_cache_request, lorq_cache_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_cache_touch(lorq_cache_request, lorq_cache_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_cache_prefetch(lorq_handle, const lorq_cache_item*, uint64_t, uint64_t,
                                           uint32_t, lorq_cache_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_cache_release(lorq_handle, lorq_cache_result*) {
  return run_export([] { return not_built(); });
}
