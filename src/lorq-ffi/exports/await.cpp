// Await exports.

#include "lorq-ffi/await_calls.h"
#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// Reports through a single lorq_event_result, where the plural forms take an array of lorq_event.
extern "C" lorq_status lorq_client_await_event(lorq_handle session, lorq_event_result* out) {
  return run_export([&] { return lorq::ffi::client_await_event(process_context(), session, out); });
}

// The array is the caller's. capacity comes by value and count by pointer, so a number can only
// come back through count.
extern "C" lorq_status lorq_client_await_events(lorq_await_params params, lorq_event* events, uint64_t capacity,
                                                uint64_t* count) {
  return run_export([&] { return lorq::ffi::client_await_events(process_context(), params, events, capacity, count); });
}

// Same signature as the client form; the choice of export is what selects the server call.
extern "C" lorq_status lorq_server_await_events(lorq_await_params params, lorq_event* events, uint64_t capacity,
                                                uint64_t* count) {
  return run_export([&] { return lorq::ffi::server_await_events(process_context(), params, events, capacity, count); });
}
