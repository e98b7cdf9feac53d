// The bodies of the server exports: bind, session close and the three result sends.
#pragma once

#include <cstdint>

#include "lorq-ffi/context.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/server/session.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

lorq_status server_bind(const Context& ctx, const lorq_server_bind_params& params, lorq_handle* out);
lorq_status server_close(const Context& ctx, const lorq_handle& session);
lorq_status server_send_result(const Context& ctx, const lorq_server_send_result_params& params);
lorq_status server_send_partial_result(const Context& ctx, const lorq_server_partial_result_params& params,
                                       lorq_event_result* out);
lorq_status server_drop_stale_result(const Context& ctx, const lorq_server_drop_reason_params& params,
                                     lorq_event_result* out);

// The identity a server operation's FRAME_SUBMIT event gave it (the event an Operation handle
// of a server session keeps).
OperationIdentity server_operation_identity(const RuntimeEvent& event);

}  // namespace lorq::ffi
