// Completion of a server policy request.

#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/server_policy.h"
#include "lorq/lorq.h"

using lorq::ffi::run_export;

// No Context is passed here, so server_policy_complete gets the completion alone and neither of
// the process's stores.
extern "C" lorq_status lorq_server_policy_complete(lorq_server_policy_completion completion) {
  return run_export([&] { return lorq::ffi::server_policy_complete(completion); });
}
