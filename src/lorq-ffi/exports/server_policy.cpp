// Completion of a server policy request.

#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" lorq_status lorq_server_policy_complete(lorq_server_policy_completion) {
  return run_export([] { return not_built(); });
}
