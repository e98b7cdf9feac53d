// The bodies of the accept exports: the blocking accept, and the background accept with its
// wait, claim and release over the pending accept slot.
#pragma once

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

lorq_status server_accept(const Context& ctx, const lorq_accept_params& params, lorq_handle* out);
lorq_status server_accept_begin(const Context& ctx, const lorq_accept_params& params, lorq_handle* out);
lorq_status server_accept_wait(const Context& ctx, const lorq_accept_wait_params& params);
lorq_status server_accept_claim(const Context& ctx, const lorq_accept_params& params, lorq_accepted_session* out);
lorq_status server_accept_release(const Context& ctx, const lorq_handle& pending_accept);

}  // namespace lorq::ffi
