// Runtime frames: the control, scheduling, flow, capability, hint, trace, object and cache
// messages an application sends on an open session, in either role. The pieces both roles
// share live here: dividing the frame bytes into the fixed record and its variable part, the
// packet header of each type, and the encoding and writing of the packet. The record rules are
// the message table's (record_rules.h); the sending framer is outbound_encode.h.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/header.h"
#include "lorq-core/message_table.h"
#include "lorq-core/protocol_error.h"
#include "lorq-core/record_rules.h"
#include "lorq-runtime/event.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/transport.h"

namespace lorq {

using FrameRole = PeerRole;

// A runtime frame divided: the message's decoded fixed record and the variable part that goes
// out as the packet body.
struct RuntimeFrame {
  MessageType type{};
  RuntimeMessage record;
  ByteVector variable;
};

// Decodes the frame bytes with the type's record decoder. Types with a variable part must declare
// exactly the bytes after the record; the others read only the record and drop what follows it.
// OBJECT_PATCH and OBJECT_DELTA are read with the fixed decoder; everything after it is the body.
RuntimeResult<RuntimeFrame> divide_runtime_frame(std::uint8_t message_type, Bytes frame);

// The declared length against the bytes after the record: RuntimeError::UnexpectedMessage with
// the role's sentence.
RuntimeStatus check_object_delta_length(const ObjectDelta& delta, std::uint64_t variable_bytes, FrameRole role);

// ---- header, encoding and writing

// The header of a runtime frame: flags 0, header word 28 = 0, version 1, wire format 0, header
// length 40; the lengths are set when the packet is built.
PacketHeader runtime_frame_header(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                                  std::uint64_t trace_id = 0);

// The record encoded again with its fixed encoder (reserved fields written as 0).
RuntimeResult<ByteVector> encode_runtime_frame_record(const RuntimeMessage& record);

// The packet of a runtime frame: the record encoded again as the metadata, the variable part as
// the body. A length that does not fit u32 is RuntimeError::Protocol (LengthOverflow).
RuntimeResult<Packet> runtime_frame_packet(PacketHeader header, const RuntimeMessage& record, ByteVector variable);

// Builds the packet and writes it through `transport`, waiting for the write. A length that does
// not fit u32 is RuntimeError::Protocol (LengthOverflow); a write failure is returned as reported.
// `transport` must outlive the wait.
asio::awaitable<RuntimeStatus> write_frame_packet(TransportConnection& transport, PacketHeader header,
                                                  ByteVector metadata, ByteVector body);

}  // namespace lorq
