// Client and session exports.

#include "lorq-ffi/client_calls.h"
#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_client_connect(lorq_client_connect_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::client_connect(process_context(), params, out); });
}

// The guard sits here and not in the alias below, so either name opens one ExportScope per call.
extern "C" lorq_status lorq_client_open_session(lorq_session_open_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::client_open_session(process_context(), params, out); });
}

// Forwards without run_export; a second one would only nest another ExportScope and hand over
// queued work twice on the way out.
extern "C" lorq_status lorq_session_open(lorq_session_open_params params, lorq_handle* out) {
  return lorq_client_open_session(params, out);
}

// The outcome has its own pointer beside the handle, so the host gets it apart from the status.
extern "C" lorq_status lorq_client_resume_session(lorq_session_resume_params params, lorq_handle* out,
                                                  lorq_session_recovery_outcome* outcome_out) {
  return run_export([&] { return lorq::ffi::client_resume_session(process_context(), params, out, outcome_out); });
}

// params is a copy, but memory its members may point to is still the host's.
extern "C" lorq_status lorq_client_submit(lorq_submit_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::client_submit(process_context(), params, out); });
}

// Has no logic of its own, so a change to lorq_client_submit shows under both names.
extern "C" lorq_status lorq_submit(lorq_submit_params params, lorq_handle* out) {
  return lorq_client_submit(params, out);
}

extern "C" lorq_status lorq_client_cancel(lorq_cancel_params params) {
  return run_export([&] { return lorq::ffi::client_cancel(process_context(), params); });
}

// Cannot clear the host's copies of the handle, so a non-zero handle is no sign of an open
// session.
extern "C" lorq_status lorq_client_close(lorq_handle session) {
  return run_export([&] { return lorq::ffi::client_close(process_context(), session); });
}

// Despite the general name, this is the client close.
extern "C" lorq_status lorq_session_close(lorq_handle session) {
  return lorq_client_close(session);
}

// Session and connection handles share one C type, so a host that mixes up the two closes gets no
// compile error.
extern "C" lorq_status lorq_client_close_connection(lorq_handle connection) {
  return run_export([&] { return lorq::ffi::client_close_connection(process_context(), connection); });
}

extern "C" lorq_status lorq_connection_close(lorq_handle connection) {
  return lorq_client_close_connection(connection);
}

// Returns a handle with a view, the same pair of types as lorq_buffer_acquire_copy.
extern "C" lorq_status lorq_client_session_recovery_ticket(lorq_handle session, lorq_handle* buffer_out,
                                                           lorq_bytes* view_out) {
  return run_export([&] {
    return lorq::ffi::client_session_recovery_ticket(process_context(), session, buffer_out, view_out);
  });
}

// Gives the 32-bit wire id, which is not the id inside the handle.
extern "C" lorq_status lorq_session_id(lorq_handle session, uint32_t* out) {
  return run_export([&] { return lorq::ffi::session_wire_id(process_context(), session, out); });
}
