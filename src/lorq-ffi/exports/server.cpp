// Server bind, close and result exports.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_server_bind(lorq_server_bind_params, lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_close(lorq_handle) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_send_result(lorq_server_send_result_params) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_send_partial_result(lorq_server_partial_result_params,
                                                       lorq_event_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_drop_stale_result(lorq_server_drop_reason_params,
                                                     lorq_event_result*) {
  return run_export([] { return not_built(); });
}
