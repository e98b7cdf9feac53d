// The bodies of the object and cache-reference descriptor exports: a host's OBJECT_DECLARE or
// CACHE_REFERENCE record kept in the handle store with its metadata. Synchronous; nothing is sent.
#include "lorq-ffi/descriptor_calls.h"

#include <array>
#include <cstring>

#include "lorq-core/cache.h"
#include "lorq-core/object.h"
#include "lorq-ffi/roads.h"
#include "lorq-ffi/status.h"

namespace lorq::ffi {
namespace {

// What tells the two families apart.
template <class Record>
struct Family;

// Each specialisation supplies the entry type, the codec, the clearing step and the numbers handed
// to argument_status, so the templates below need no branch on the record type. The numbers differ
// between the families, which lets a status tell which family's call was refused.
template <>
struct Family<lorq_object_descriptor> {
  using Entry = ObjectDescriptorEntry;
  using Codec = ObjectDescriptorCodec;
  // Every byte of the C record is one the decoder may check.
  static void clear_uninterpreted(ObjectDescriptor&) {}
  static constexpr std::uint32_t create_out_null = 50;
  static constexpr std::uint32_t metadata_length = 51;
  static constexpr std::uint32_t view_out_null = 52;
  static constexpr std::uint32_t snapshot_out_null = 56;
};

template <>
struct Family<lorq_cache_reference_descriptor> {
  using Entry = CacheReferenceDescriptorEntry;
  using Codec = CacheReferenceCodec;
  // The flags are stored and returned as given, never checked.
  static void clear_uninterpreted(CacheReference& r) { r.cache_reference_flags = 0; }
  // These numbers do not run on from one family to the other: the snapshot ones, 56 and 57, follow
  // both groups of three.
  static constexpr std::uint32_t create_out_null = 53;
  static constexpr std::uint32_t metadata_length = 54;
  static constexpr std::uint32_t view_out_null = 55;
  static constexpr std::uint32_t snapshot_out_null = 57;
};

template <class Record>
using EntryOf = typename Family<Record>::Entry;

// The checks of create are the wire decoder's, in its order, over the record laid out as on the
// wire: the reserved field the C record leaves out is zero, and the bytes the export does not
// interpret are cleared first.
template <class Record>
ProtocolStatus check_record(const Record& record) {
  using Codec = typename Family<Record>::Codec;
  // The braces zero the whole array, and the copy below fills only its front, so the reserved tail
  // that the C record lacks reads as zero.
  std::array<std::uint8_t, codec::record_size<Codec>> wire{};
  // Keeps the copy within the array, and stops the build if the C record ever grows to the full
  // wire size.
  static_assert(sizeof record < wire.size());
  std::memcpy(wire.data(), &record, sizeof record);
  // Loading skips the checks so that the uninterpreted fields can be cleared before the checks see
  // them.
  auto decoded = codec::load_unchecked<Codec>(wire.data());
  Family<Record>::clear_uninterpreted(decoded);
  return Codec::decode_checks.run(decoded);
}

// Create and view copy whole records with memcpy in both directions, so the stored array must have
// exactly the size of the C record.
static_assert(sizeof(lorq_object_descriptor) == std::tuple_size_v<decltype(ObjectDescriptorEntry::record)>);
static_assert(sizeof(lorq_cache_reference_descriptor) ==
              std::tuple_size_v<decltype(CacheReferenceDescriptorEntry::record)>);

}  // namespace

// Arguments are checked first, then the metadata bytes, then the record, and the store is locked
// only once all of that has passed. The out handle is written last, so a failed call leaves it
// untouched.
template <class Record>
lorq_status descriptor_create(const Context& ctx, const Record& record, lorq_bytes metadata, lorq_handle* out) {
  using F = Family<Record>;
  if (out == nullptr) return argument_status(F::create_out_null);
  // The length is held against the record's own count before the bytes are converted. An object
  // record with metadata_bytes of 16 and a metadata.len of 12 is refused with argument 51.
  if (metadata.len != record.metadata_bytes) return argument_status(F::metadata_length);
  auto bytes = to_bytes(metadata);
  if (!bytes) return bytes.error();
  if (auto checked = check_record(record); !checked) return status_from_core_error(std::move(checked).error());

  EntryOf<Record> entry;
  // The record is stored as the host gave it. Clearing in check_record touched only the decoded
  // copy, so a cache reference's flags come back unchanged from a view.
  std::memcpy(entry.record.data(), &record, sizeof record);
  entry.metadata.assign(bytes->begin(), bytes->end());
  constexpr HandleKind kind = entry_kind<EntryOf<Record>>();
  // One lock spans drawing the id and inserting under it. The metadata was copied into the entry
  // before this, which keeps that work outside the lock.
  auto store = ctx.handles.lock();
  const lorq_handle handle = make_handle(kind, store->next_handle_id(kind), 1);
  const lorq_status inserted = store->insert_handle(handle, std::move(entry));
  if (!is_ok(inserted)) return inserted;
  *out = handle;
  return status_ok;
}

template <class Record>
lorq_status descriptor_view(const Context& ctx, const lorq_handle& descriptor, Record* record_out,
                            lorq_bytes* metadata_out) {
  // Both out pointers are tested together and share one argument number, 52 for objects and 55 for
  // cache references, so the status does not tell which of them was null.
  return with_entry<EntryOf<Record>>(ctx, given(record_out, metadata_out), Family<Record>::view_out_null, descriptor,
                                     [&](HandleStore&, EntryOf<Record>& entry) {
                                       std::memcpy(record_out, entry.record.data(), sizeof *record_out);
                                       *metadata_out = to_c_bytes(entry.metadata);
                                       return status_ok;
                                     });
}

// Where a view hands out the metadata with no handle of its own, this places it in a buffer entry
// and returns that buffer's handle along with the bytes.
template <class Record>
lorq_status descriptor_snapshot(const Context& ctx, const lorq_handle& descriptor, lorq_handle* buffer_out,
                                lorq_bytes* view_out) {
  return with_entry<EntryOf<Record>>(ctx, given(buffer_out, view_out), Family<Record>::snapshot_out_null, descriptor,
                                     [&](HandleStore& store, EntryOf<Record>& entry) {
                                       // The buffer goes in through the store reference that
                                       // with_entry passes to the callback. If that fails, neither
                                       // out pointer has been written.
                                       auto buffer = store.insert_buffer(entry.metadata);
                                       if (!buffer) return buffer.error();
                                       *buffer_out = buffer->first;
                                       *view_out = buffer->second;
                                       return status_ok;
                                     });
}

template <class Record>
lorq_status descriptor_release(const Context& ctx, const lorq_handle& descriptor) {
  // The kind comes from the record type, so each family's release names its own kind to the store.
  // The temporary lock lasts until the removal has returned.
  return ctx.handles.lock()->remove_handle(descriptor, entry_kind<EntryOf<Record>>());
}

// The two families.
template lorq_status descriptor_create(const Context&, const lorq_object_descriptor&, lorq_bytes, lorq_handle*);
// The template bodies live in this file alone, so each operation has to be instantiated here for
// both record types, or callers that see only the header would not link.
template lorq_status descriptor_view(const Context&, const lorq_handle&, lorq_object_descriptor*, lorq_bytes*);
// Snapshot and release name the record type explicitly because it appears in none of their
// parameters and cannot be deduced.
template lorq_status descriptor_snapshot<lorq_object_descriptor>(const Context&, const lorq_handle&, lorq_handle*,
                                              lorq_bytes*);
template lorq_status descriptor_release<lorq_object_descriptor>(const Context&, const lorq_handle&);
template lorq_status descriptor_create(const Context&, const lorq_cache_reference_descriptor&, lorq_bytes, lorq_handle*);
template lorq_status descriptor_view(const Context&, const lorq_handle&, lorq_cache_reference_descriptor*, lorq_bytes*);
template lorq_status descriptor_snapshot<lorq_cache_reference_descriptor>(const Context&, const lorq_handle&, lorq_handle*,
                                              lorq_bytes*);
template lorq_status descriptor_release<lorq_cache_reference_descriptor>(const Context&, const lorq_handle&);

}  // namespace lorq::ffi
