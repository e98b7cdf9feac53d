// Runtime frame send export.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_runtime_frame_send(lorq_runtime_frame_params) {
  return run_export([] { return not_built(); });
}
