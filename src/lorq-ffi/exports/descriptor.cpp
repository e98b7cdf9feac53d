// Object and cache-reference descriptor exports.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_object_descriptor_create(lorq_object_descriptor, lorq_bytes,
                                                     lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_object_descriptor_view(lorq_handle, lorq_object_descriptor*,
                                                   lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_object_descriptor_metadata_snapshot(lorq_handle, lorq_handle*,
                                                                lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_object_descriptor_release(lorq_handle) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_cache_reference_descriptor_create(lorq_cache_reference_descriptor,
                                                              lorq_bytes, lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_cache_reference_descriptor_view(lorq_handle,
                                                            lorq_cache_reference_descriptor*,
                                                            lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_cache_reference_descriptor_metadata_snapshot(lorq_handle, lorq_handle*,
                                                                         lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_cache_reference_descriptor_release(lorq_handle) {
  return run_export([] { return not_built(); });
}
