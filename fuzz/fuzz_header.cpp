// The packet header alone and whole packets.
#include <cstring>

#include "fuzz_support.h"
#include "lorq-core/header.h"

// Decodes the input once as a bare header and once as a whole packet, and reports any result that
// disagrees with the bytes given; refused input passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorq;
  const Bytes input(data, size);
  auto header = PacketHeader::decode(input);
  if (header) {
    auto encoded = header->encode();
    if (!encoded) fuzz::mismatch("a decoded header does not re-encode");
    if (std::memcmp(encoded->data(), data, packet_header_size) != 0) fuzz::mismatch("re-encoded header differs");
    (void)header->total_length();
  }
  auto packet = PacketHeader::decode_packet(input);
  // The sum must be exact, so input with trailing bytes may not decode as a packet.
  if (packet && packet->metadata.size() + packet->body.size() + packet_header_size != size)
    fuzz::mismatch("packet slices do not cover the input");
  return 0;
}
