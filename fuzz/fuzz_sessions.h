// The sessions the inbound fuzz targets start from, and the wire packets their seeds are made
// of. Wire code only, so the seed writer needs no runtime.
//
// Client: session 7 with operations 11..14 submitted under frames 1..4; the client cancelled
// operation 12.
// Server: session 1 with operations 11..13 admitted under frames 3..5; operation 12 cancelled by
// its FRAME_CANCEL; a DEADLINE holds a reservation for operation 14 under frame 6.
#pragma once

#include <cstdint>
#include <vector>

#include "lorq-core/codec.h"
#include "lorq-core/header.h"

namespace lorq::fuzz {

inline constexpr std::uint32_t client_session = 7;
inline constexpr std::uint64_t client_operations[] = {11, 12, 13, 14};  // frames 1..4
inline constexpr std::uint32_t client_cancelled_frame = 2;  // operation 12

inline constexpr std::uint32_t server_session = 1;
inline constexpr std::uint64_t server_operations[] = {11, 12, 13};  // frames 3..5
inline constexpr std::uint64_t server_cancelled = 12;
inline constexpr std::uint64_t server_reserved = 14;  // under frame 6

// One packet as it travels: the header declaring the two lengths, the metadata, the body.
inline std::vector<std::uint8_t> wire_packet(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                                             const std::vector<std::uint8_t>& metadata,
                                             const std::vector<std::uint8_t>& body = {},
                                             std::uint64_t trace_id = 0) {
  auto header = PacketHeader::make(type, session_id, frame_id);
  header.meta_len = static_cast<std::uint32_t>(metadata.size());
  header.body_len = static_cast<std::uint32_t>(body.size());
  header.trace_id = trace_id;
  auto head = *header.encode();
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The record's bytes as laid out, unchecked.
template <class C>
std::vector<std::uint8_t> record_bytes(const typename C::Record& record) {
  std::vector<std::uint8_t> bytes(codec::record_size<C>);
  C::layout.store(record, bytes.data());
  return bytes;
}

}  // namespace lorq::fuzz
