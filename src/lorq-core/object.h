// OBJECT_DECLARE, OBJECT_REF, OBJECT_RELEASE, OBJECT_PATCH and OBJECT_DELTA: runtime objects
// that peers declare once and then refer to instead of copying their data.
#pragma once

#include <array>
#include <cstdint>

#include "lorq-core/codec.h"

namespace lorq {

// OBJECT_DECLARE; followed by the object's metadata bytes.
struct ObjectDescriptor {
  // Widths and order follow ObjectDescriptorCodec's layout: 8+2+1+1+4+8+4+2+2+4+4+8 gives its 48
  // bytes. A member that changes width here needs its offset and all later ones changed there.
  std::uint64_t object_param0 = 0;
  std::uint16_t runtime_object_kind = 0;
  std::uint8_t runtime_role = 0;
  std::uint8_t second_runtime_role = 0;
  std::uint32_t object_param1 = 0;
  std::uint64_t object_param2 = 0;
  std::uint32_t object_param3 = 0;
  std::uint16_t memory_location_hint = 0;
  std::uint16_t ownership_hint = 0;
  std::uint32_t object_param4 = 0;
  // Number of metadata bytes behind the 48-byte record; with 10 of them, record and metadata take
  // 58 bytes together.
  std::uint32_t metadata_bytes = 0;
  // Has to be zero in a decoded record; decode_checks names it as object_descriptor.reserved when
  // it is not.
  std::uint64_t reserved = 0;

  // Being defaulted, the comparison covers every member, reserved included, and picks up a newly
  // added member without an edit.
  bool operator==(const ObjectDescriptor&) const = default;
};

// OBJECT_REF; followed by metadata bytes.
struct ObjectReference {
  std::uint64_t reference_param0 = 0;
  std::uint64_t operation_id = 0;  // the operation the reference belongs to
  // Fills offsets 16 to 39 of the record, which is why reference_flags starts at 40. The empty
  // braces zero it, so a default reference compares equal to another one.
  std::array<std::uint8_t, 24> reference_data{};
  // Bits 0 to 2 may be set; the codec applies mask 7 to this field in both directions.
  std::uint32_t reference_flags = 0;
  std::uint32_t metadata_bytes = 0;

  bool operator==(const ObjectReference&) const = default;
};

// OBJECT_RELEASE; followed by a diagnostic text. Laid out like the control request record.
struct ObjectRelease {
  std::uint64_t release_param0 = 0;
  std::uint64_t operation_id = 0;
  std::uint16_t object_release_reason = 0;
  // Held to the same maximum of 7 as the two role bytes of ObjectDescriptor.
  std::uint8_t runtime_role = 0;
  std::uint8_t release_flags = 0;
  // Length of the diagnostic text behind the 32-byte record. It does here what metadata_bytes does
  // in the other three records.
  std::uint32_t diagnostic_bytes = 0;
  std::uint64_t reserved = 0;

  bool operator==(const ObjectRelease&) const = default;
};

// OBJECT_PATCH and OBJECT_DELTA; the body holds the metadata bytes, then the payload bytes.
struct ObjectDelta {
  std::array<std::uint8_t, 16> delta_data{};
  std::uint64_t delta_param0 = 0;
  std::uint32_t delta_param1 = 0;
  // Counts the last part of the body, after the metadata. With 8 metadata bytes the payload starts
  // at 40 + 8 = 48.
  std::uint32_t payload_bytes = 0;
  std::uint32_t delta_flags = 0;
  // The only length the view form of this record takes into account; payload_bytes is left to the
  // holder of the body.
  std::uint32_t metadata_bytes = 0;

  bool operator==(const ObjectDelta&) const = default;
};

// Ties the record to its wire form: where the fields sit, which values are checked in each
// direction and which field counts the trailing bytes. The codec templates take this type as their
// argument, so the functions at the end of the header hold no logic of their own.
struct ObjectDescriptorCodec {
  using Record = ObjectDescriptor;
  using R = ObjectDescriptor;
  // Each offset is the previous offset plus the previous field's width, for example 12 + 4 = 16
  // for object_param2. The last field ends at 40 + 8 = 48, the size given to the template.
  static constexpr auto layout = codec::layout<R, 48>(
      codec::field(0, &R::object_param0), codec::field(8, &R::runtime_object_kind),
      codec::field(10, &R::runtime_role), codec::field(11, &R::second_runtime_role),
      codec::field(12, &R::object_param1), codec::field(16, &R::object_param2),
      codec::field(24, &R::object_param3), codec::field(28, &R::memory_location_hint),
      codec::field(30, &R::ownership_hint), codec::field(32, &R::object_param4),
      codec::field(36, &R::metadata_bytes), codec::reserved(40, &R::reserved));
  // Both role bytes report under the one name "runtime_role".
  static constexpr auto decode_checks =
      codec::checks(codec::zero(&R::reserved, "object_descriptor.reserved"),
                    codec::enum_max(&R::runtime_object_kind, "runtime_object_kind", 12),
                    codec::enum_max(&R::runtime_role, "runtime_role", 7),
                    codec::enum_max(&R::second_runtime_role, "runtime_role", 7),
                    codec::enum_max(&R::memory_location_hint, "memory_location_hint", 6),
                    codec::enum_max(&R::ownership_hint, "ownership_hint", 6));
  // No field rule is listed for encoding, so a caller who fills in the record keeps the kind,
  // roles and hints within the limits above itself.
  static constexpr auto encode_checks = codec::checks();
  static constexpr auto length = codec::length(&R::metadata_bytes, "object_descriptor.metadata_bytes");
};

struct ObjectReferenceCodec {
  using Record = ObjectReference;
  using R = ObjectReference;
  // The fields end at 44 + 4 = 48 with no reserved part, so there is no zero check to go with this
  // record.
  static constexpr auto layout = codec::layout<R, 48>(
      codec::field(0, &R::reference_param0), codec::field(8, &R::operation_id),
      codec::field(16, &R::reference_data), codec::field(40, &R::reference_flags),
      codec::field(44, &R::metadata_bytes));
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::reference_flags, 7));
  // Sharing the list keeps both directions in step: a flag value refused on receipt, such as 8, is
  // refused on sending too.
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::metadata_bytes, "object_reference.metadata_bytes");
};

struct ObjectReleaseCodec {
  using Record = ObjectRelease;
  using R = ObjectRelease;
  // The role and flags bytes at 18 and 19 complete the word begun by the reason at 16, which puts
  // diagnostic_bytes on offset 20.
  static constexpr auto layout = codec::layout<R, 32>(
      codec::field(0, &R::release_param0), codec::field(8, &R::operation_id),
      codec::field(16, &R::object_release_reason), codec::field(18, &R::runtime_role),
      codec::field(19, &R::release_flags), codec::field(20, &R::diagnostic_bytes),
      codec::reserved(24, &R::reserved));
  static constexpr auto decode_checks =
      codec::checks(codec::mask(&R::release_flags, 3), codec::zero(&R::reserved, "object_release.reserved"),
                    codec::enum_max(&R::object_release_reason, "object_release_reason", 7),
                    codec::enum_max(&R::runtime_role, "runtime_role", 7));
  // Shorter than the decode list: only the flags, limited to bits 0 and 1, are checked here. The
  // reason and role limits and the zero check apply when decoding.
  static constexpr auto encode_checks = codec::checks(codec::mask(&R::release_flags, 3));
  static constexpr auto length = codec::length(&R::diagnostic_bytes, "object_release.diagnostic_bytes");
};

// The view form covers the record and its metadata only; whoever holds the whole body checks
// that 40 + metadata_bytes + payload_bytes matches it.
struct ObjectDeltaCodec {
  using Record = ObjectDelta;
  using R = ObjectDelta;
  // The sixteen delta_data bytes come first, so delta_param0 starts at 16; the fields end at 36 +
  // 4 = 40.
  static constexpr auto layout = codec::layout<R, 40>(
      codec::field(0, &R::delta_data), codec::field(16, &R::delta_param0),
      codec::field(24, &R::delta_param1), codec::field(28, &R::payload_bytes),
      codec::field(32, &R::delta_flags), codec::field(36, &R::metadata_bytes));
  static constexpr auto decode_checks = codec::checks(codec::mask(&R::delta_flags, 7));
  static constexpr auto encode_checks = decode_checks;
  static constexpr auto length = codec::length(&R::metadata_bytes, "object_delta.metadata_bytes");
};

// Yields the record by value without the metadata bytes; a caller who needs those uses the view
// form.
inline ProtocolResult<ObjectDescriptor> decode_object_descriptor(Bytes input) {
  return codec::decode_fixed<ObjectDescriptorCodec>(input);
}
inline ProtocolResult<codec::View<ObjectDescriptor>> decode_object_descriptor_view(Bytes input) {
  return codec::decode_view<ObjectDescriptorCodec>(input);
}
// Sees the record but not the metadata, so the caller sets metadata_bytes to the size of what it
// puts behind the encoded record.
inline ProtocolResult<codec::Encoded<ObjectDescriptorCodec>> encode_object_descriptor(const ObjectDescriptor& r) {
  return codec::encode<ObjectDescriptorCodec>(r);
}

inline ProtocolResult<ObjectReference> decode_object_reference(Bytes input) {
  return codec::decode_fixed<ObjectReferenceCodec>(input);
}
inline ProtocolResult<codec::View<ObjectReference>> decode_object_reference_view(Bytes input) {
  return codec::decode_view<ObjectReferenceCodec>(input);
}
inline ProtocolResult<codec::Encoded<ObjectReferenceCodec>> encode_object_reference(const ObjectReference& r) {
  return codec::encode<ObjectReferenceCodec>(r);
}

inline ProtocolResult<ObjectRelease> decode_object_release(Bytes input) {
  return codec::decode_fixed<ObjectReleaseCodec>(input);
}
inline ProtocolResult<codec::View<ObjectRelease>> decode_object_release_view(Bytes input) {
  return codec::decode_view<ObjectReleaseCodec>(input);
}
// The diagnostic text is not an argument, so diagnostic_bytes has to match the text the caller
// adds.
inline ProtocolResult<codec::Encoded<ObjectReleaseCodec>> encode_object_release(const ObjectRelease& r) {
  return codec::encode<ObjectReleaseCodec>(r);
}

inline ProtocolResult<ObjectDelta> decode_object_delta(Bytes input) {
  return codec::decode_fixed<ObjectDeltaCodec>(input);
}
inline ProtocolResult<codec::View<ObjectDelta>> decode_object_delta_view(Bytes input) {
  return codec::decode_view<ObjectDeltaCodec>(input);
}
// Neither metadata nor payload passes through here; the caller sets both lengths and then appends
// the metadata first and the payload second.
inline ProtocolResult<codec::Encoded<ObjectDeltaCodec>> encode_object_delta(const ObjectDelta& r) {
  return codec::encode<ObjectDeltaCodec>(r);
}

}  // namespace lorq
