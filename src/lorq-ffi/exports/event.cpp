// Await exports.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

// Gives a fixed internal status and writes no result; the parameters are unnamed because nothing
// reads them.
extern "C" lorq_status lorq_client_await_event(lorq_handle, lorq_event_result*) {
  return run_export([] { return not_built(); });
}

// Leaves the array and count untouched, so count still holds whatever the host put there.
extern "C" lorq_status lorq_client_await_events(lorq_await_params, lorq_event*, uint64_t,
                                                uint64_t*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_server_await_events(lorq_await_params, lorq_event*, uint64_t,
                                                uint64_t*) {
  return run_export([] { return not_built(); });
}
