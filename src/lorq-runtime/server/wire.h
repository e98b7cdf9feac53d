// Small helpers for the packets the server writes.
#pragma once

#include <cstdint>

#include "lorq-core/bytes.h"
#include "lorq-core/header.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/runtime_error.h"

namespace lorq {

// A packet of `type` for `session_id` with that frame id; every other header field is 0 (version
// 1, wire format 0, header length 40).
RuntimeResult<Packet> server_packet(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                                    Bytes metadata, Bytes body);

}  // namespace lorq
