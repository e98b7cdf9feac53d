// The bodies of the client and session exports: connect, open, resume, submit, cancel, close,
// connection close, recovery ticket and the wire session id.
#pragma once

#include <cstdint>

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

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

}  // namespace lorq::ffi
