// The bodies of the await exports: batches of events from a client or a server session.
#pragma once

#include <cstdint>

#include "lorq-ffi/context.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

lorq_status client_await_event(const Context& ctx, const lorq_handle& session, lorq_event_result* out);
lorq_status client_await_events(const Context& ctx, const lorq_await_params& params, lorq_event* events,
                                std::uint64_t capacity, std::uint64_t* count);
lorq_status server_await_events(const Context& ctx, const lorq_await_params& params, lorq_event* events,
                                std::uint64_t capacity, std::uint64_t* count);

}  // namespace lorq::ffi
