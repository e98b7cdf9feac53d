// The bodies of the server and accept exports: bind, session close, the three result sends,
// and the blocking and background accepts. Each checks its C arguments, resolves its handles
// under the handle store's lock, runs at most one operation on the shared runtime through the
// bridge with no store lock held, and then updates the store. The exported functions are thin
// wrappers over these, so the ffi suite can call them against the library's own stores.
#pragma once

#include <cstdint>

#include "lorq-ffi/context.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/server/session.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// ---- server exports

lorq_status server_bind(const Context& ctx, const lorq_server_bind_params& params, lorq_handle* out);
lorq_status server_close(const Context& ctx, const lorq_handle& session);
lorq_status server_send_result(const Context& ctx, const lorq_server_send_result_params& params);
lorq_status server_send_partial_result(const Context& ctx, const lorq_server_partial_result_params& params, lorq_event_result* out);
lorq_status server_drop_stale_result(const Context& ctx, const lorq_server_drop_reason_params& params, lorq_event_result* out);

// The identity a server operation's FRAME_SUBMIT event gave it (the event an Operation handle
// of a server session keeps).
OperationIdentity server_operation_identity(const RuntimeEvent& event);

// ---- accept exports

lorq_status server_accept(const Context& ctx, const lorq_accept_params& params, lorq_handle* out);
lorq_status server_accept_begin(const Context& ctx, const lorq_accept_params& params, lorq_handle* out);
lorq_status server_accept_wait(const Context& ctx, const lorq_accept_wait_params& params);
lorq_status server_accept_claim(const Context& ctx, const lorq_accept_params& params, lorq_accepted_session* out);
lorq_status server_accept_release(const Context& ctx, const lorq_handle& pending_accept);

}  // namespace lorq::ffi
