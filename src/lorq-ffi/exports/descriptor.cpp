// Object and cache-reference descriptor exports.

#include "lorq-ffi/context.h"
#include "lorq-ffi/descriptor_calls.h"
#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// The type of record alone selects the kind of descriptor; the same call with a
// lorq_cache_reference_descriptor makes the other one.
extern "C" lorq_status lorq_object_descriptor_create(lorq_object_descriptor record, lorq_bytes metadata,
                                                     lorq_handle* out) {
  return run_export([&] { return lorq::ffi::descriptor_create(process_context(), record, metadata, out); });
}

// Here the pointer type of record_out carries the kind, so no template argument is written.
extern "C" lorq_status lorq_object_descriptor_view(lorq_handle descriptor, lorq_object_descriptor* record_out,
                                                   lorq_bytes* metadata_out) {
  return run_export([&] { return lorq::ffi::descriptor_view(process_context(), descriptor, record_out, metadata_out); });
}

// A lorq_handle says nothing of the descriptor's kind and no other parameter does, so the template
// argument must name it.
extern "C" lorq_status lorq_object_descriptor_metadata_snapshot(lorq_handle descriptor, lorq_handle* buffer_out,
                                                                lorq_bytes* view_out) {
  return run_export([&] {
    return lorq::ffi::descriptor_snapshot<lorq_object_descriptor>(process_context(), descriptor, buffer_out, view_out);
  });
}

// The argument must match the record type the descriptor was created with.
extern "C" lorq_status lorq_object_descriptor_release(lorq_handle descriptor) {
  return run_export(
      [&] { return lorq::ffi::descriptor_release<lorq_object_descriptor>(process_context(), descriptor); });
}

// Apart from the record type this is the object form word for word, so that type must not be
// changed on its own.
extern "C" lorq_status lorq_cache_reference_descriptor_create(lorq_cache_reference_descriptor record,
                                                              lorq_bytes metadata, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::descriptor_create(process_context(), record, metadata, out); });
}

// Handles of both kinds have the same C type, so the signature cannot stop a host from passing an
// object descriptor here.
extern "C" lorq_status lorq_cache_reference_descriptor_view(lorq_handle descriptor,
                                                            lorq_cache_reference_descriptor* record_out,
                                                            lorq_bytes* metadata_out) {
  return run_export([&] { return lorq::ffi::descriptor_view(process_context(), descriptor, record_out, metadata_out); });
}

// Returns the metadata with a handle of its own, whereas the view export gives a bare lorq_bytes.
extern "C" lorq_status lorq_cache_reference_descriptor_metadata_snapshot(lorq_handle descriptor,
                                                                         lorq_handle* buffer_out,
                                                                         lorq_bytes* view_out) {
  return run_export([&] {
    return lorq::ffi::descriptor_snapshot<lorq_cache_reference_descriptor>(process_context(), descriptor, buffer_out,
                                                                           view_out);
  });
}

// Differs from the object release in the template argument alone; a copy that kept the wrong one
// would still compile.
extern "C" lorq_status lorq_cache_reference_descriptor_release(lorq_handle descriptor) {
  return run_export(
      [&] { return lorq::ffi::descriptor_release<lorq_cache_reference_descriptor>(process_context(), descriptor); });
}
