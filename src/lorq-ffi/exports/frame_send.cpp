// Runtime frame send export.

#include "lorq-ffi/context.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/frame_send_calls.h"
#include "lorq/lorq.h"

using lorq::ffi::process_context;
using lorq::ffi::run_export;

// Writes nothing back but the status; params holds all that the host passes to the send.
extern "C" lorq_status lorq_runtime_frame_send(lorq_runtime_frame_params params) {
  return run_export([&] { return lorq::ffi::runtime_frame_send(process_context(), params); });
}
