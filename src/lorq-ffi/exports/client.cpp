// Client and session exports.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_client_connect(lorq_client_connect_params, lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_client_open_session(lorq_session_open_params, lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_session_open(lorq_session_open_params params, lorq_handle* out) {
  return lorq_client_open_session(params, out);
}

extern "C" lorq_status lorq_client_resume_session(lorq_session_resume_params, lorq_handle*,
                                                  lorq_session_recovery_outcome*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_client_submit(lorq_submit_params, lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_submit(lorq_submit_params params, lorq_handle* out) {
  return lorq_client_submit(params, out);
}

extern "C" lorq_status lorq_client_cancel(lorq_cancel_params) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_client_close(lorq_handle) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_session_close(lorq_handle session) {
  return lorq_client_close(session);
}

extern "C" lorq_status lorq_client_close_connection(lorq_handle) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_connection_close(lorq_handle connection) {
  return lorq_client_close_connection(connection);
}

extern "C" lorq_status lorq_client_session_recovery_ticket(lorq_handle, lorq_handle*, lorq_bytes*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_session_id(lorq_handle, uint32_t*) {
  return run_export([] { return not_built(); });
}
