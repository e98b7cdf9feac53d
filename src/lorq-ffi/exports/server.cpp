// Server bind, close and result exports.

#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/server_calls.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// The lambda borrows params and out from this call's frame, so it must finish before the export
// returns. process_context() is called inside it, which puts the first-use creation of the handle
// store within run_export too.
extern "C" lorq_status lorq_server_bind(lorq_server_bind_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::server_bind(process_context(), params, out); });
}

// The handle goes on unexamined; whether it names something closable is decided in server_close.
extern "C" lorq_status lorq_server_close(lorq_handle session) {
  return run_export([&] { return lorq::ffi::server_close(process_context(), session); });
}

// With no out parameter, the returned status is the caller's whole answer, unlike the two exports
// below, which also pass a lorq_event_result.
extern "C" lorq_status lorq_server_send_result(lorq_server_send_result_params params) {
  return run_export([&] { return lorq::ffi::server_send_result(process_context(), params); });
}

extern "C" lorq_status lorq_server_send_partial_result(lorq_server_partial_result_params params,
                                                       lorq_event_result* out) {
  return run_export([&] { return lorq::ffi::server_send_partial_result(process_context(), params, out); });
}

extern "C" lorq_status lorq_server_drop_stale_result(lorq_server_drop_reason_params params,
                                                     lorq_event_result* out) {
  return run_export([&] { return lorq::ffi::server_drop_stale_result(process_context(), params, out); });
}
