// Server accept exports.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_server_accept(lorq_accept_params, lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_accept_begin(lorq_accept_params, lorq_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_accept_wait(lorq_accept_wait_params) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_accept_claim(lorq_accept_params, lorq_accepted_session*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_accept_release(lorq_handle) {
  return run_export([] { return not_built(); });
}
