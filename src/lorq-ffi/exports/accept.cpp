// Server accept exports.

#include "lorq-ffi/accept_calls.h"
#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// The body finishes before run_export returns, so the lambda can capture the parameters by
// reference.
extern "C" lorq_status lorq_server_accept(lorq_accept_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::server_accept(process_context(), params, out); });
}

extern "C" lorq_status lorq_server_accept_begin(lorq_accept_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::server_accept_begin(process_context(), params, out); });
}

// Has no out parameter, so the status is the whole answer.
extern "C" lorq_status lorq_server_accept_wait(lorq_accept_wait_params params) {
  return run_export([&] { return lorq::ffi::server_accept_wait(process_context(), params); });
}

// Takes the same parameter type as begin, not the wait's, and fills a lorq_accepted_session
// instead of a bare handle.
extern "C" lorq_status lorq_server_accept_claim(lorq_accept_params params, lorq_accepted_session* out) {
  return run_export([&] { return lorq::ffi::server_accept_claim(process_context(), params, out); });
}

// The handle comes by value, so the host's own copy still holds the old value afterwards.
extern "C" lorq_status lorq_server_accept_release(lorq_handle pending_accept) {
  return run_export([&] { return lorq::ffi::server_accept_release(process_context(), pending_accept); });
}
