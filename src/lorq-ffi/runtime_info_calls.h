// The bodies of the runtime information exports: the protocol version, the capabilities, the
// empty poll and the dispatch of an event to a host callback.
#pragma once

#include <cstdint>

#include "lorq/lorq.h"

namespace lorq::ffi {

std::uint16_t current_protocol_version();
lorq_capabilities runtime_capabilities();
lorq_status poll_empty(lorq_event_result* out);
// The host's function runs on this thread with no lock held; the event is passed through unread.
lorq_status dispatch_event(const lorq_event_callback& callback, const lorq_event* event);

}  // namespace lorq::ffi
