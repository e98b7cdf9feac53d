// CACHE_PUT, CACHE_ACK, CACHE_INVALIDATE, CACHE_REFERENCE and CACHE_MISS: data the peers share
// through a cache instead of sending it again.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "lorq-core/codec.h"

namespace lorq {

// CACHE_PUT; followed by the cached payload.
struct CacheObject {
  std::uint32_t cache_param0 = 0;
  // Zero is not a valid kind, so a default-constructed record gets past the encoder's checks but
  // is refused by decode_cache_object; set this before encoding.
  std::uint32_t cache_object_kind = 0;  // 1 to 9
  std::array<std::uint8_t, 16> cache_data{};
  std::uint64_t cache_param1 = 0;
  std::uint32_t cache_param2 = 0;
  // Tested against mask 3 in both directions, unlike the kind, which is tested only when decoding.
  std::uint32_t cache_put_flags = 0;

  bool operator==(const CacheObject&) const = default;
};

// CACHE_ACK; no body.
struct CacheAck {
  std::uint32_t cache_param0 = 0;
  // Decoding accepts 0 to 2. The encoder lists no check for it, so the caller must keep to that
  // range.
  std::uint32_t cache_ack_status = 0;
  std::array<std::uint8_t, 16> cache_data{};
  std::uint64_t cache_param1 = 0;
  std::uint32_t cache_param2 = 0;
  // Must be zero on decoding. It also takes part in operator==, so two records that differ only
  // here compare unequal.
  std::uint32_t reserved = 0;

  bool operator==(const CacheAck&) const = default;
};

// CACHE_INVALIDATE; no body. The scope says how long a prefix of the identity fields names the
// entries to drop: scope 0 none of them, 1 identity0, 2 identity0 and the low half of identity1,
// 3 all three. Fields beyond the prefix must be zero.
struct CacheInvalidate {
  // Decides which identity fields may be nonzero, so change it together with them: going from
  // scope 3 to 1 means clearing identity1 and identity2, or encoding fails.
  std::uint32_t cache_invalidate_scope = 0;
  std::uint32_t identity0 = 0;
  // Under scope 2 only the low 32 bits may be set: 5 is accepted, 0x100000005 is refused.
  std::uint64_t identity1 = 0;
  std::uint64_t identity2 = 0;
  std::uint32_t invalidate_param0 = 0;
  std::uint32_t reserved = 0;

  bool operator==(const CacheInvalidate&) const = default;
};

// CACHE_REFERENCE; followed by metadata bytes.
struct CacheReference {
  std::uint32_t cache_param0 = 0;
  std::uint16_t cache_param3 = 0;
  std::uint16_t cache_reuse_scope = 0;
  std::array<std::uint8_t, 32> cache_reference_data{};
  std::uint32_t cache_param2 = 0;
  // The encoder is given only this record, so the caller must set this to the size of the metadata
  // that will follow.
  std::uint32_t metadata_bytes = 0;
  std::uint32_t cache_reference_flags = 0;
  std::uint32_t reserved = 0;

  bool operator==(const CacheReference&) const = default;
};

// CACHE_MISS; followed by a diagnostic text.
struct CacheMiss {
  std::uint32_t cache_param0 = 0;
  std::uint16_t cache_param3 = 0;
  std::uint16_t cache_miss_reason = 0;
  std::array<std::uint8_t, 16> cache_data{};
  // Set by the caller to the size of the text in bytes; the encoder never sees the text.
  std::uint32_t diagnostic_bytes = 0;
  std::uint32_t reserved = 0;

  bool operator==(const CacheMiss&) const = default;
};

// A view of a string literal, so it stays valid however long an error refers to it.
inline constexpr std::string_view cache_invalidate_scope_rule =
    "cache invalidate identity fields must match invalidate_scope";

// cache_object_kind 0 or above 9: UnknownEnumValue ("cache_object_kind", value).
ProtocolStatus check_cache_object_kind(const CacheObject& record);
// The identity fields a scope leaves unused must be zero; scope 3 (and any higher value, which
// only the encoder can meet) requires nothing.
ProtocolStatus check_cache_invalidate_scope(const CacheInvalidate& record);

struct CacheObjectCodec {
  using Record = CacheObject;
  using R = CacheObject;
  // Each offset is the previous one plus that field's size: the 16 data bytes run from 8 to 24,
  // and the 4-byte flags at 36 end the record at 40 with no gap. Widening a field moves everything
  // after it and the total.
  static constexpr auto layout = codec::layout<R, 40>(
      codec::field(0, &R::cache_param0), codec::field(4, &R::cache_object_kind),
      codec::field(8, &R::cache_data), codec::field(24, &R::cache_param1),
      codec::field(32, &R::cache_param2), codec::field(36, &R::cache_put_flags));
  // A maximum alone would let kind 0 through, so the range is tested by a function.
  static constexpr auto decode_checks =
      codec::checks(codec::mask(&R::cache_put_flags, 3), codec::rule(&check_cache_object_kind));
  // The kind rule is absent: a record with kind 0 or 10 gets past this list, though its bytes fail
  // on decoding.
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::cache_put_flags, 3));
};

struct CacheAckCodec {
  using Record = CacheAck;
  using R = CacheAck;
  static constexpr auto layout = codec::layout<R, 40>(
      codec::field(0, &R::cache_param0), codec::field(4, &R::cache_ack_status),
      codec::field(8, &R::cache_data), codec::field(24, &R::cache_param1),
      codec::field(32, &R::cache_param2), codec::reserved(36, &R::reserved));
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved, "cache_ack.reserved"),
                    codec::enum_max(&R::cache_ack_status, "cache_ack_status", 2));
  // With no checks listed, a status of 3 passes here and fails the decode check above.
  static constexpr auto encode_checks = codec::checks();
};

// The encoder re-checks the scope rule, so the identity fields a scope does not use always
// leave as zero.
struct CacheInvalidateCodec {
  using Record = CacheInvalidate;
  using R = CacheInvalidate;
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::cache_invalidate_scope), codec::field(4, &R::identity0),
      codec::field(8, &R::identity1), codec::field(16, &R::identity2),
      codec::field(24, &R::invalidate_param0), codec::reserved(28, &R::reserved));
  // The maximum is needed beside the scope rule, which by itself lets scope 4 and above pass
  // whatever the identity fields hold.
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved, "cache_invalidate.reserved"),
                    codec::enum_max(&R::cache_invalidate_scope, "cache_invalidate_scope", 3),
                    codec::rule(&check_cache_invalidate_scope));
  // Without a maximum, scope 4 is let through here and refused by the decoder.
  static constexpr auto encode_checks = codec::checks(codec::rule(&check_cache_invalidate_scope));
};

struct CacheReferenceCodec {
  using Record = CacheReference;
  using R = CacheReference;
  // The data field is 32 bytes here, not 16 as in the other cache records, so the fields after it
  // start at 40 and the total is 56.
  static constexpr auto layout = codec::layout<R, 56>(
      codec::field(0, &R::cache_param0), codec::field(4, &R::cache_param3),
      codec::field(6, &R::cache_reuse_scope), codec::field(8, &R::cache_reference_data),
      codec::field(40, &R::cache_param2), codec::field(44, &R::metadata_bytes),
      codec::field(48, &R::cache_reference_flags), codec::reserved(52, &R::reserved));
  static constexpr auto decode_checks =
      codec::checks(codec::mask(&R::cache_reference_flags, 3),
                    codec::zero(&R::reserved, "cache_reference.reserved"),
                    codec::enum_max(&R::cache_reuse_scope, "cache_reuse_scope", 5));
  // The reuse scope is not tested on this side: 6 passes here but exceeds the decoder's maximum of
  // 5.
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::cache_reference_flags, 3));
  // Ties the bytes after the record to metadata_bytes; the string is the label that goes with the
  // field.
  static constexpr auto length = codec::length(&R::metadata_bytes, "cache_reference.metadata_bytes");
};

struct CacheMissCodec {
  using Record = CacheMiss;
  using R = CacheMiss;
  // The two 16-bit fields at 4 and 6 share one 4-byte slot, which keeps the data at 8 and the
  // length at 24.
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::cache_param0), codec::field(4, &R::cache_param3),
      codec::field(6, &R::cache_miss_reason), codec::field(8, &R::cache_data),
      codec::field(24, &R::diagnostic_bytes), codec::reserved(28, &R::reserved));
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved, "cache_miss.reserved"),
                    codec::enum_max(&R::cache_miss_reason, "cache_miss_reason", 7));
  static constexpr auto encode_checks = codec::checks();
  static constexpr auto length = codec::length(&R::diagnostic_bytes, "cache_miss.diagnostic_bytes");
};

// Gives the record alone. Its codec names no length field and there is no view variant, so the
// caller handles the payload itself.
inline ProtocolResult<CacheObject> decode_cache_object(Bytes input) {
  return codec::decode_fixed<CacheObjectCodec>(input);
}
inline ProtocolResult<codec::Encoded<CacheObjectCodec>> encode_cache_object(const CacheObject& r) {
  return codec::encode<CacheObjectCodec>(r);
}

inline ProtocolResult<CacheAck> decode_cache_ack(Bytes input) {
  return codec::decode_fixed<CacheAckCodec>(input);
}
inline ProtocolResult<codec::Encoded<CacheAckCodec>> encode_cache_ack(const CacheAck& r) {
  return codec::encode<CacheAckCodec>(r);
}

inline ProtocolResult<CacheInvalidate> decode_cache_invalidate(Bytes input) {
  return codec::decode_fixed<CacheInvalidateCodec>(input);
}
// Can fail on the caller's own record, for instance scope 0 with identity0 = 7, so test the result
// before using it.
inline ProtocolResult<codec::Encoded<CacheInvalidateCodec>> encode_cache_invalidate(const CacheInvalidate& r) {
  return codec::encode<CacheInvalidateCodec>(r);
}

inline ProtocolResult<CacheReference> decode_cache_reference(Bytes input) {
  return codec::decode_fixed<CacheReferenceCodec>(input);
}
// Returns the metadata as trailing bytes beside the record; decode_cache_reference returns only
// the record.
inline ProtocolResult<codec::View<CacheReference>> decode_cache_reference_view(Bytes input) {
  return codec::decode_view<CacheReferenceCodec>(input);
}
inline ProtocolResult<codec::Encoded<CacheReferenceCodec>> encode_cache_reference(const CacheReference& r) {
  return codec::encode<CacheReferenceCodec>(r);
}

inline ProtocolResult<CacheMiss> decode_cache_miss(Bytes input) {
  return codec::decode_fixed<CacheMissCodec>(input);
}
inline ProtocolResult<codec::View<CacheMiss>> decode_cache_miss_view(Bytes input) {
  return codec::decode_view<CacheMissCodec>(input);
}
// Covers the 32-byte record only; the caller supplies the diagnostic text after it.
inline ProtocolResult<codec::Encoded<CacheMissCodec>> encode_cache_miss(const CacheMiss& r) {
  return codec::encode<CacheMissCodec>(r);
}

}  // namespace lorq
