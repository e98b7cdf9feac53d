// The bodies of the client, session and await exports. Each checks its C arguments, resolves
// its handles under the handle store's lock, runs one operation on the shared runtime through
// the bridge with no store lock held, and then updates the store. The exported functions are
// thin wrappers over these, so the ffi suite can call them against the library's own stores.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "lorq-ffi/context.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/packet.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// ---- client and session exports

lorq_status client_connect(const Context& ctx, const lorq_client_connect_params& params, lorq_handle* out);
lorq_status client_open_session(const Context& ctx, const lorq_session_open_params& params, lorq_handle* out);
lorq_status client_resume_session(const Context& ctx, const lorq_session_resume_params& params, lorq_handle* out,
                                  lorq_session_recovery_outcome* outcome_out);
lorq_status client_submit(const Context& ctx, const lorq_submit_params& params, lorq_handle* out);
lorq_status client_cancel(const Context& ctx, const lorq_cancel_params& params);
lorq_status client_close(const Context& ctx, const lorq_handle& session);
lorq_status client_close_connection(const Context& ctx, const lorq_handle& connection);
lorq_status client_session_recovery_ticket(const Context& ctx, const lorq_handle& session, lorq_handle* buffer_out,
                                           lorq_bytes* view_out);
lorq_status session_wire_id(const Context& ctx, const lorq_handle& session, std::uint32_t* out);

// ---- await exports

lorq_status client_await_event(const Context& ctx, const lorq_handle& session, lorq_event_result* out);
lorq_status client_await_events(const Context& ctx, const lorq_await_params& params, lorq_event* events, std::uint64_t capacity,
                                std::uint64_t* count);
lorq_status server_await_events(const Context& ctx, const lorq_await_params& params, lorq_event* events, std::uint64_t capacity,
                                std::uint64_t* count);

// ---- runtime frame send, either role

// Checks the frame (type, then the record rules both roles share) before it looks at the
// handle, a Session or an Operation handle; then runs the role's send of the session's
// connection. A RESULT_DROP_REASON sent through a server Operation handle retires that handle.
lorq_status runtime_frame_send(const Context& ctx, const lorq_runtime_frame_params& params);

}  // namespace lorq::ffi
