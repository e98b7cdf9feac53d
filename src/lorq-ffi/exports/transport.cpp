// Transport exports: security configurations, connect, listen, accept, close, listener endpoint,
// probe, packet batches and the runtime shutdown.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_transport_client_security_config_create(
    lorq_client_security_config_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_server_security_config_create(
    lorq_server_security_config_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_connect(lorq_transport_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_listen(lorq_transport_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_accept(lorq_transport_accept_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_close(lorq_transport_handle) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_listener_endpoint(lorq_transport_handle, lorq_handle*,
                                                        lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_probe(lorq_transport_probe_params,
                                            lorq_transport_probe_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_read_batch(lorq_transport_read_params,
                                                 lorq_transport_read_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_write_batch(lorq_transport_write_params) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_runtime_shutdown(void) {
  return run_export([] { return not_built(); });
}
