/*
 * Validates the two sides of the opening handshake: whether a client's offer is usable at all, and
 * whether the server's answer stays within that offer. Both return the first broken rule.
 */
#include "lorq-core/hello.h"

namespace lorq {

ProtocolStatus validate_client_hello(const ClientHello& h) {
  if (h.min_version > h.max_version) return invalid_combination("CLIENT_HELLO version window must be ordered");
  // Given an ordered window, this requires min <= 1 <= max. The window 0 to 3 passes, while 2 to 3
  // and 0 to 0 fail.
  if (h.min_version >= 2 || h.max_version == 0)
    return invalid_combination("CLIENT_HELLO version window must include LORQ/1");
  // Bit n stands for wire format n, so bit 0 must be set.
  if ((h.supported_wire_format_bitmap & 1) == 0)
    return invalid_combination("CLIENT_HELLO supported_wire_format_bitmap must include wire_format 0");
  if (h.supported_profile_bitmap == 0) return invalid_combination("CLIENT_HELLO supported_profile_bitmap");
  if (h.supported_payload_kind_bitmap == 0) return invalid_combination("CLIENT_HELLO supported_payload_kind_bitmap");
  return {};
}

ProtocolStatus check_server_hello_ack(const ServerHelloAck& ack, const ClientHello& hello) {
  if (ack.selected_version < hello.min_version || ack.selected_version > hello.max_version)
    return invalid_combination("SERVER_HELLO_ACK selected version must be inside client window");
  // The range tests come first so that short-circuiting prevents a shift by 16 or more.
  if (ack.selected_wire_format > 63 || ack.selected_wire_format >= 16 ||
      ((hello.supported_wire_format_bitmap >> ack.selected_wire_format) & 1) == 0)
    return invalid_combination("SERVER_HELLO_ACK selected wire format must be client-supported");

  struct Subset {
    std::uint32_t accepted;
    std::uint32_t supported;
    std::string_view rule;
  };
  const Subset subsets[] = {
      {ack.accepted_profile_bitmap, hello.supported_profile_bitmap,
       "SERVER_HELLO_ACK accepted_profile_bitmap"},
      {ack.accepted_payload_kind_bitmap, hello.supported_payload_kind_bitmap,
       "SERVER_HELLO_ACK accepted_payload_kind_bitmap"},
      {ack.accepted_codec_bitmap, hello.supported_codec_bitmap, "SERVER_HELLO_ACK accepted_codec_bitmap"},
      {ack.accepted_compression_bitmap, hello.supported_compression_bitmap,
       "SERVER_HELLO_ACK accepted_compression_bitmap"},
      {ack.accepted_dtype_bitmap, hello.supported_dtype_bitmap, "SERVER_HELLO_ACK accepted_dtype_bitmap"},
      {ack.accepted_layout_bitmap, hello.supported_layout_bitmap, "SERVER_HELLO_ACK accepted_layout_bitmap"},
      {ack.cache_digest_bitmap, hello.supported_cache_digest_bitmap, "SERVER_HELLO_ACK cache_digest_bitmap"},
      {ack.cache_object_bitmap, hello.supported_cache_object_bitmap, "SERVER_HELLO_ACK cache_object_bitmap"},
  };
  // Any bit accepted but not offered is an error: accepted 5 against supported 3 leaves bit 2 and
  // fails. An accepted bitmap of zero passes, and table order decides which rule is reported.
  for (const auto& s : subsets)
    if ((s.accepted & ~s.supported) != 0) return invalid_combination(s.rule);
  return {};
}

}  // namespace lorq
