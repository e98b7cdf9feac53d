/*
 * Turns the library's protocol and runtime errors into the C status record, and converts between C
 * views and internal ones. Both error paths are table lookups by the error's own number, so the
 * order of the rows is part of the mapping. Some protocol errors also need the field's name to
 * find their category, and a runtime error that wraps a protocol error takes the protocol path.
 */
#include "lorq-ffi/status.h"

#include <array>
#include <variant>

namespace lorq::ffi {

namespace {

// How the category of a protocol error is found.
enum class CategoryRule : std::uint8_t {
  Fixed,         // the table's category
  ByEnumField,   // UnknownEnumValue: the exact field name
  ByFieldPath,   // ReservedField, FieldLengthMismatch: the field path's prefix
};

// `category` counts only under the Fixed rule; the other two rules work it out from the error's
// text and do not read it.
struct CoreErrorStatus {
  std::uint32_t code;
  std::uint32_t category;
  CategoryRule rule = CategoryRule::Fixed;
};

constexpr std::uint32_t status_rejected = LORQ_STATUS_REJECTED;
constexpr std::uint32_t invalid_state = LORQ_STATUS_INVALID_STATE;
constexpr std::uint32_t invalid_argument = LORQ_STATUS_INVALID_ARGUMENT;
constexpr std::uint32_t category_protocol = LORQ_CATEGORY_PROTOCOL;
constexpr std::uint32_t category_lifecycle = LORQ_CATEGORY_LIFECYCLE;
constexpr std::uint32_t category_control = LORQ_CATEGORY_CONTROL;
constexpr std::uint32_t category_object = LORQ_CATEGORY_OBJECT;
constexpr std::uint32_t cache_category = LORQ_CATEGORY_CACHE;

// Indexed by the ProtocolError kind.
constexpr std::array<CoreErrorStatus, 26> core_error_statuses{{
    {status_rejected, category_protocol},                             // 0 UnsupportedWireFormat
    {invalid_argument, LORQ_CATEGORY_NONE},             // 1 SourceTooShort
    {invalid_argument, LORQ_CATEGORY_NONE},             // 2 DestinationTooShort
    {status_rejected, category_protocol},                             // 3 InvalidMagic
    {status_rejected, category_protocol},                             // 4 InvalidHeaderLength
    {status_rejected, category_protocol},                             // 5 UnsupportedVersion
    {status_rejected, category_protocol},                             // 6 UnknownMessageType
    {status_rejected, category_protocol, CategoryRule::ByEnumField},  // 7 UnknownEnumValue
    {status_rejected, category_protocol},                             // 8 ReservedBits
    {status_rejected, category_lifecycle},                            // 9 InvalidCombination
    {invalid_state, category_lifecycle},                        // 10 ConnectionNotOpen
    {invalid_state, category_lifecycle},                        // 11 ConnectionClosed
    {invalid_state, category_lifecycle},                        // 12 SessionExists
    {invalid_state, category_lifecycle},                        // 13 SessionUnknown
    {invalid_state, category_lifecycle},                        // 14 SessionNotOpen
    {invalid_state, category_lifecycle},                        // 15 OperationExists
    {invalid_state, category_lifecycle},                        // 16 OperationUnknown
    {status_rejected, category_lifecycle},                            // 17 InvalidRelationship
    {status_rejected, category_lifecycle},                            // 18 InvalidTransition
    {status_rejected, category_protocol, CategoryRule::ByFieldPath},  // 19 ReservedField
    {status_rejected, category_protocol},                             // 20 PacketLengthMismatch
    {status_rejected, category_protocol, CategoryRule::ByFieldPath},  // 21 FieldLengthMismatch
    {status_rejected, category_protocol},                             // 22 LengthOverflow
    {status_rejected, category_control},                              // 23 InvalidCapabilityBody
    {status_rejected, category_control},                              // 24 InvalidCapabilityToken
    {status_rejected, category_control},                              // 25 UnknownCapabilityToken
}};

// Serves both tables below: `name` is a whole field name in the first and a prefix in the second.
struct NamedCategory {
  std::string_view name;
  std::uint32_t category;
};

// UnknownEnumValue: the whole field name decides; any other name is the protocol category.
constexpr std::array<NamedCategory, 16> enum_field_categories{{
    {"error_scope", category_control},
    {"pressure_level", category_control},
    {"result_hint_reason", category_control},
    {"result_hint_budget_policy", category_control},
    {"result_hint_congestion_state", category_control},
    {"runtime_role", category_object},
    {"ownership_hint", category_object},
    {"cache_reuse_scope", category_object},
    {"cache_miss_reason", category_object},
    {"runtime_object_kind", category_object},
    {"memory_location_hint", category_object},
    {"object_release_reason", category_object},
    {"cache_ack_status", cache_category},
    {"cache_object_kind", cache_category},
    {"cache_invalidate_scope", cache_category},
    {"transport_id", category_protocol},
}};

// Field paths: the first prefix the path starts with decides, so the longer cache prefixes
// come before "cache_".
constexpr std::array<NamedCategory, 14> field_path_prefixes{{
    {"control_", category_control},
    {"result_hint", category_control},
    {"scheduling", category_control},
    {"partial_result", category_control},
    {"pressure", category_control},
    {"capability", category_control},
    {"route_hint", category_control},
    {"trace_context", category_control},
    {"drop_reason", category_control},
    {"supersede", category_control},
    {"object_", category_object},
    {"cache_reference", category_object},
    {"cache_miss", category_object},
    {"cache_", cache_category},
}};

// Only an exact match counts: "cache_miss_reason" is in the object category, while "payload_kind"
// is not listed and falls back to protocol.
std::uint32_t enum_field_category(std::string_view name) {
  for (const auto& entry : enum_field_categories)
    if (entry.name == name) return entry.category;
  return category_protocol;
}

// There is no category column because status_from_runtime_error gives each error it looks up here
// the protocol category.
struct RuntimeErrorStatus {
  std::uint32_t code;
  std::uint32_t detail;
};

constexpr std::uint32_t status_internal = LORQ_STATUS_INTERNAL;

// Indexed by the RuntimeError variant number. Protocol and SessionOpenRejected carry what
// decides their status and are mapped apart; their rows are not read.
constexpr std::array<RuntimeErrorStatus, 20> runtime_error_statuses{{
    {status_internal, 106},         // 0 Io
    {0, 0},                   // 1 Protocol
    {invalid_argument, 104},  // 2 Route
    {invalid_state, 105},     // 3 TransportSelection
    {invalid_argument, 104},  // 4 DuplicateClientTransport
    {invalid_argument, 104},  // 5 DuplicateServerTransport
    {invalid_argument, 104},  // 6 DuplicateClientProviderId
    {invalid_argument, 104},  // 7 DuplicateServerProviderId
    {invalid_argument, 104},  // 8 ServerRouteRejected
    {invalid_state, 105},     // 9 NoServerListener
    {LORQ_STATUS_NOT_READY, 1},  // 10 AcceptTimedOut, as a time-out of the bridge
    {invalid_state, 105},     // 11 ClientProviderUnavailable
    {invalid_argument, 104},  // 12 UnsupportedTransport
    {status_internal, 106},         // 13 FrameIdOverflow
    {invalid_argument, 104},  // 14 FrameTooLarge
    {invalid_state, 105},     // 15 TransportClosed
    {invalid_state, 105},     // 16 UnexpectedMessage
    {invalid_argument, 104},  // 17 InvalidRecoveryTicket
    {0, 0},                   // 18 SessionOpenRejected
    {status_internal, 106},         // 19 Internal
}};

// Adding a variant without a row fails to compile. Only the count is compared, so a changed order
// of variants would pass and give wrong statuses.
static_assert(std::variant_size_v<RuntimeError::Variant> == runtime_error_statuses.size());

}  // namespace

// An empty result means that no prefix fits and leaves the fallback to the caller. "cache_miss.x"
// stops at "cache_miss" and is object; "cache_entry.x" gets as far as "cache_" and is cache.
std::optional<std::uint32_t> status_category_for_field(std::string_view path) {
  for (const auto& prefix : field_path_prefixes)
    if (path.starts_with(prefix.name)) return prefix.category;
  return std::nullopt;
}

lorq_status status_from_core_error(const ProtocolError& error) {
  const std::size_t kind = error.kind_code();
  // This table's size is not tied to the number of kinds at compile time, so a kind of 26 or more
  // is caught here before it is used as an index.
  if (kind >= core_error_statuses.size()) fatal("protocol error kind out of range");
  const CoreErrorStatus& row = core_error_statuses[kind];
  switch (row.rule) {
    case CategoryRule::Fixed:
      return make_status(row.code, row.category);
    case CategoryRule::ByEnumField:
      return make_status(row.code, enum_field_category(error.text()));
    case CategoryRule::ByFieldPath:
      // A path with no listed prefix, such as "typed_payload_descriptor.reserved0", becomes the
      // protocol category.
      return make_status(row.code, status_category_for_field(error.text()).value_or(category_protocol));
  }
  // Reached only if a row holds a value outside the enum; each named rule returns above.
  fatal("protocol error category rule out of range");
}

// Takes the error over, so its contents are released when this call returns. `released` is a named
// object, so the call below picks the const reference overload and does not recurse.
lorq_status status_from_core_error(ProtocolError&& error) {
  ProtocolError released = std::move(error);
  return status_from_core_error(released);
}

// The two errors that carry their own details are handled first, because their table rows are only
// placeholders of zeros.
lorq_status status_from_runtime_error(RuntimeError error) {
  if (const auto* protocol = error.get<RuntimeError::Protocol>()) return status_from_core_error(protocol->error);
  // The rejection's code is passed through in the third status field, so the host sees the reason
  // as it was given.
  if (const auto* rejected = error.get<RuntimeError::SessionOpenRejected>())
    return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_SESSION, rejected->code, 108);
  // The variant's index picks the row: NoServerListener is number 9 and gives an invalid state
  // with detail 105.
  const RuntimeErrorStatus& row = runtime_error_statuses[error.index()];
  return make_status(row.code, LORQ_CATEGORY_PROTOCOL, 0, row.detail);
}

// Null with length 0 is an empty view; null with a length is refused. The result borrows the
// caller's memory and must not outlive it.
StatusResult<Bytes> to_bytes(lorq_bytes view) {
  if (view.ptr == nullptr) {
    if (view.len != 0) return unexpected(argument_status(check_bytes_null));
    return Bytes{};
  }
  return Bytes{view.ptr, static_cast<std::size_t>(view.len)};
}

// Same rule as to_bytes, but with a check number of its own, so the caller can tell an output
// buffer from an input one.
StatusResult<MutBytes> to_mut_bytes(lorq_mut_bytes view) {
  if (view.ptr == nullptr) {
    if (view.len != 0) return unexpected(argument_status(check_mut_bytes_null));
    return MutBytes{};
  }
  return MutBytes{view.ptr, static_cast<std::size_t>(view.len)};
}

// Borrows the bytes: their owner must keep them alive for as long as the C view is in use.
lorq_bytes to_c_bytes(Bytes bytes) { return lorq_bytes{bytes.data(), bytes.size()}; }

// The array is read only inside the loop, so null is fine with a count of 0. Order and duplicates
// are kept as given.
ProtocolResult<std::vector<std::uint32_t>> to_cache_object_kinds(const std::uint32_t* kinds, std::uint64_t count) {
  std::vector<std::uint32_t> list;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t kind = kinds[i];
    // The first bad kind ends the conversion and the partial list is dropped: {1, 9, 10} fails at
    // 10, and 0 fails as well.
    if (kind < 1 || kind > 9) return unexpected(ProtocolError::unknown_enum_value("cache_object_kind", kind));
    list.push_back(kind);
  }
  return list;
}

}  // namespace lorq::ffi
