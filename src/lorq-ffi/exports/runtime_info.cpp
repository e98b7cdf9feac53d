// Runtime information exports.

#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/runtime_info_calls.h"
#include "lorq/lorq.h"

using lorq::ffi::run_export;

// Has no status to return, so a fault in the body can only end the process.
extern "C" uint16_t lorq_current_protocol_version(void) {
  return run_export([] { return lorq::ffi::current_protocol_version(); });
}

extern "C" lorq_capabilities lorq_runtime_capabilities(void) {
  return run_export([] { return lorq::ffi::runtime_capabilities(); });
}

// Takes no session and passes no process context.
extern "C" lorq_status lorq_poll_empty(lorq_event_result* out) {
  return run_export([&] { return lorq::ffi::poll_empty(out); });
}

// An exception from the host's callback that reaches this body ends the process like any other
// fault.
extern "C" lorq_status lorq_dispatch_event(lorq_event_callback callback, const lorq_event* event) {
  return run_export([&] { return lorq::ffi::dispatch_event(callback, event); });
}
