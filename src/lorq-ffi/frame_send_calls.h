// The body of the runtime frame send export, either role.
#pragma once

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// Checks the frame (type, then the record rules both roles share) before it looks at the
// handle, a Session or an Operation handle; then runs the role's send of the session's
// connection. A RESULT_DROP_REASON sent through a server Operation handle retires that handle.
lorq_status runtime_frame_send(const Context& ctx, const lorq_runtime_frame_params& params);

}  // namespace lorq::ffi
