// Server accept exports.

#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/server_calls.h"
#include "lorq/lorq.h"

using lorq::ffi::run_export;

extern "C" lorq_status lorq_server_accept(lorq_accept_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::server_accept(lorq::ffi::process_context(), params, out); });
}

extern "C" lorq_status lorq_server_accept_begin(lorq_accept_params params, lorq_handle* out) {
  return run_export([&] { return lorq::ffi::server_accept_begin(lorq::ffi::process_context(), params, out); });
}

extern "C" lorq_status lorq_server_accept_wait(lorq_accept_wait_params params) {
  return run_export([&] { return lorq::ffi::server_accept_wait(lorq::ffi::process_context(), params); });
}

extern "C" lorq_status lorq_server_accept_claim(lorq_accept_params params, lorq_accepted_session* out) {
  return run_export([&] { return lorq::ffi::server_accept_claim(lorq::ffi::process_context(), params, out); });
}

extern "C" lorq_status lorq_server_accept_release(lorq_handle pending_accept) {
  return run_export([&] { return lorq::ffi::server_accept_release(lorq::ffi::process_context(), pending_accept); });
}
