// Transport exports.

#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/transport_calls.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// Configurations, connections, listeners and accepted transports all come back through the same
// lorq_transport_handle type. It is distinct from lorq_handle: the HandleStore has no kind for
// transports, and Context carries transport_store() for them.
extern "C" lorq_status lorq_transport_client_security_config_create(
    lorq_client_security_config_params params, lorq_transport_handle* out) {
  return run_export([&] { return lorq::ffi::create_client_security_config(process_context(), params, out); });
}

extern "C" lorq_status lorq_transport_server_security_config_create(
    lorq_server_security_config_params params, lorq_transport_handle* out) {
  return run_export([&] { return lorq::ffi::create_server_security_config(process_context(), params, out); });
}

// Takes the same lorq_transport_params type as lorq_transport_listen, so the choice of export, not
// the parameter type, decides between connecting and listening.
extern "C" lorq_status lorq_transport_connect(lorq_transport_params params, lorq_transport_handle* out) {
  return run_export([&] { return lorq::ffi::transport_connect(process_context(), params, out); });
}

extern "C" lorq_status lorq_transport_listen(lorq_transport_params params, lorq_transport_handle* out) {
  return run_export([&] { return lorq::ffi::transport_listen(process_context(), params, out); });
}

extern "C" lorq_status lorq_transport_accept(lorq_transport_accept_params params, lorq_transport_handle* out) {
  return run_export([&] { return lorq::ffi::transport_accept(process_context(), params, out); });
}

// The handle is passed by value, so the caller's own copy is left unchanged and still holds the
// old number after the call.
extern "C" lorq_status lorq_transport_close(lorq_transport_handle handle) {
  return run_export([&] { return lorq::ffi::transport_close(process_context(), handle); });
}

// The one transport export with two outputs, a lorq_handle beside a lorq_bytes view.
// HandleStore::insert_buffer yields the same pair of types, and a view from there lasts only until
// its Buffer is removed.
extern "C" lorq_status lorq_transport_listener_endpoint(lorq_transport_handle listener, lorq_handle* buffer_out,
                                                        lorq_bytes* view_out) {
  return run_export([&] { return lorq::ffi::listener_endpoint(process_context(), listener, buffer_out, view_out); });
}

extern "C" lorq_status lorq_transport_probe(lorq_transport_probe_params params, lorq_transport_probe_result* out) {
  return run_export([&] { return lorq::ffi::transport_probe(process_context(), params, out); });
}

extern "C" lorq_status lorq_transport_read_batch(lorq_transport_read_params params, lorq_transport_read_result* out) {
  return run_export([&] { return lorq::ffi::transport_read_batch(process_context(), params, out); });
}

extern "C" lorq_status lorq_transport_write_batch(lorq_transport_write_params params) {
  return run_export([&] { return lorq::ffi::transport_write_batch(process_context(), params); });
}

// Nothing is captured because there are no arguments; the process-wide Context is all that
// runtime_shutdown receives.
extern "C" lorq_status lorq_transport_runtime_shutdown(void) {
  return run_export([] { return lorq::ffi::runtime_shutdown(process_context()); });
}
