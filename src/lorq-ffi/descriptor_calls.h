// The bodies of the descriptor exports, one template per operation over the two record types,
// lorq_object_descriptor and lorq_cache_reference_descriptor.
#pragma once

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

template <class Record>
lorq_status descriptor_create(const Context& ctx, const Record& record, lorq_bytes metadata, lorq_handle* out);
template <class Record>
lorq_status descriptor_view(const Context& ctx, const lorq_handle& descriptor, Record* record_out,
                            lorq_bytes* metadata_out);
template <class Record>
lorq_status descriptor_snapshot(const Context& ctx, const lorq_handle& descriptor, lorq_handle* buffer_out,
                                lorq_bytes* view_out);
template <class Record>
lorq_status descriptor_release(const Context& ctx, const lorq_handle& descriptor);

}  // namespace lorq::ffi
