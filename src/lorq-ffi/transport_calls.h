// The bodies of the transport exports.
#pragma once

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// Declares the functions that create security configurations, connect, listen, accept, close,
// probe and move packet batches, plus the runtime shutdown. Each takes the shared Context by const
// reference and reports its outcome as a lorq_status; what a call produces goes through its out
// pointers.
lorq_status create_client_security_config(const Context& ctx, const lorq_client_security_config_params& params,
                                          lorq_transport_handle* out);
lorq_status create_server_security_config(const Context& ctx, const lorq_server_security_config_params& params,
                                          lorq_transport_handle* out);
lorq_status listener_endpoint(const Context& ctx, const lorq_transport_handle& listener, lorq_handle* buffer_out,
                              lorq_bytes* view_out);
lorq_status transport_connect(const Context& ctx, const lorq_transport_params& params, lorq_transport_handle* out);
lorq_status transport_listen(const Context& ctx, const lorq_transport_params& params, lorq_transport_handle* out);
lorq_status transport_accept(const Context& ctx, const lorq_transport_accept_params& params,
                             lorq_transport_handle* out);
lorq_status transport_close(const Context& ctx, const lorq_transport_handle& handle);
lorq_status transport_probe(const Context& ctx, const lorq_transport_probe_params& params,
                            lorq_transport_probe_result* out);
lorq_status transport_read_batch(const Context& ctx, const lorq_transport_read_params& params,
                                 lorq_transport_read_result* out);
// There is no output structure here: the status is the whole answer. The batch writer in
// transport_ops.cpp puts the index of the first failing frame in the status's detail.
lorq_status transport_write_batch(const Context& ctx, const lorq_transport_write_params& params);
// Empties the context's stores and shuts FfiRuntime down.
lorq_status runtime_shutdown(const Context& ctx);

}  // namespace lorq::ffi
