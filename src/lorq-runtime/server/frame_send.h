// The server's send of one runtime frame on an admitted session: a control, scheduling, flow,
// capability, hint, trace, object or cache message addressed to the client.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "lorq-core/bytes.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/server/session.h"

namespace lorq {

// Sends message type 22-24 or 48-73 given as its fixed record followed by its variable part.
// The frame is checked against the record rules both roles share and against the session's
// operations, then written as one packet. CANCEL and ABORT of an operation and SUPERSEDE move it
// to Cancelled, Failed or Superseded once the packet is written and queue its lifecycle event;
// PARTIAL_RESULT and RESULT_DROP_REASON go through the session's result sending and need
// `identity` (the FRAME_SUBMIT the host answers), which PROGRESS needs as well and every other
// type ignores. `target_frame_id` is read by TRACE_CONTEXT only. Holds the session mutex for
// its whole run; a failure before the write changes nothing, and neither does a failed write.
asio::awaitable<RuntimeStatus> server_frame_send(std::shared_ptr<ServerSession> session,
                                                 std::optional<OperationIdentity> identity,
                                                 std::uint8_t message_type, ByteVector frame,
                                                 std::uint32_t target_frame_id);

}  // namespace lorq
