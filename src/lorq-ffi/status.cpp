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

struct CoreErrorStatus {
  std::uint32_t code;
  std::uint32_t category;
  CategoryRule rule = CategoryRule::Fixed;
};

constexpr std::uint32_t kRejected = LORQ_STATUS_REJECTED;
constexpr std::uint32_t kInvalidState = LORQ_STATUS_INVALID_STATE;
constexpr std::uint32_t kInvalidArgument = LORQ_STATUS_INVALID_ARGUMENT;
constexpr std::uint32_t kProtocol = LORQ_CATEGORY_PROTOCOL;
constexpr std::uint32_t kLifecycle = LORQ_CATEGORY_LIFECYCLE;
constexpr std::uint32_t kControl = LORQ_CATEGORY_CONTROL;
constexpr std::uint32_t kObject = LORQ_CATEGORY_OBJECT;
constexpr std::uint32_t kCacheCategory = LORQ_CATEGORY_CACHE;

// Indexed by the ProtocolError kind.
constexpr std::array<CoreErrorStatus, 26> kCoreErrorStatuses{{
    {kRejected, kProtocol},                             // 0 UnsupportedWireFormat
    {kInvalidArgument, LORQ_CATEGORY_NONE},             // 1 SourceTooShort
    {kInvalidArgument, LORQ_CATEGORY_NONE},             // 2 DestinationTooShort
    {kRejected, kProtocol},                             // 3 InvalidMagic
    {kRejected, kProtocol},                             // 4 InvalidHeaderLength
    {kRejected, kProtocol},                             // 5 UnsupportedVersion
    {kRejected, kProtocol},                             // 6 UnknownMessageType
    {kRejected, kProtocol, CategoryRule::ByEnumField},  // 7 UnknownEnumValue
    {kRejected, kProtocol},                             // 8 ReservedBits
    {kRejected, kLifecycle},                            // 9 InvalidCombination
    {kInvalidState, kLifecycle},                        // 10 ConnectionNotOpen
    {kInvalidState, kLifecycle},                        // 11 ConnectionClosed
    {kInvalidState, kLifecycle},                        // 12 SessionExists
    {kInvalidState, kLifecycle},                        // 13 SessionUnknown
    {kInvalidState, kLifecycle},                        // 14 SessionNotOpen
    {kInvalidState, kLifecycle},                        // 15 OperationExists
    {kInvalidState, kLifecycle},                        // 16 OperationUnknown
    {kRejected, kLifecycle},                            // 17 InvalidRelationship
    {kRejected, kLifecycle},                            // 18 InvalidTransition
    {kRejected, kProtocol, CategoryRule::ByFieldPath},  // 19 ReservedField
    {kRejected, kProtocol},                             // 20 PacketLengthMismatch
    {kRejected, kProtocol, CategoryRule::ByFieldPath},  // 21 FieldLengthMismatch
    {kRejected, kProtocol},                             // 22 LengthOverflow
    {kRejected, kControl},                              // 23 InvalidCapabilityBody
    {kRejected, kControl},                              // 24 InvalidCapabilityToken
    {kRejected, kControl},                              // 25 UnknownCapabilityToken
}};

struct NamedCategory {
  std::string_view name;
  std::uint32_t category;
};

// UnknownEnumValue: the whole field name decides; any other name is the protocol category.
constexpr std::array<NamedCategory, 16> kEnumFieldCategories{{
    {"error_scope", kControl},
    {"pressure_level", kControl},
    {"result_hint_reason", kControl},
    {"result_hint_budget_policy", kControl},
    {"result_hint_congestion_state", kControl},
    {"runtime_role", kObject},
    {"ownership_hint", kObject},
    {"cache_reuse_scope", kObject},
    {"cache_miss_reason", kObject},
    {"runtime_object_kind", kObject},
    {"memory_location_hint", kObject},
    {"object_release_reason", kObject},
    {"cache_ack_status", kCacheCategory},
    {"cache_object_kind", kCacheCategory},
    {"cache_invalidate_scope", kCacheCategory},
    {"transport_id", kProtocol},
}};

// Field paths: the first prefix the path starts with decides, so the longer cache prefixes
// come before "cache_".
constexpr std::array<NamedCategory, 14> kFieldPathPrefixes{{
    {"control_", kControl},
    {"result_hint", kControl},
    {"scheduling", kControl},
    {"partial_result", kControl},
    {"pressure", kControl},
    {"capability", kControl},
    {"route_hint", kControl},
    {"trace_context", kControl},
    {"drop_reason", kControl},
    {"supersede", kControl},
    {"object_", kObject},
    {"cache_reference", kObject},
    {"cache_miss", kObject},
    {"cache_", kCacheCategory},
}};

std::uint32_t enum_field_category(std::string_view name) {
  for (const auto& entry : kEnumFieldCategories)
    if (entry.name == name) return entry.category;
  return kProtocol;
}

struct RuntimeErrorStatus {
  std::uint32_t code;
  std::uint32_t detail;
};

constexpr std::uint32_t kInternal = LORQ_STATUS_INTERNAL;

// Indexed by the RuntimeError variant number. Protocol and SessionOpenRejected carry what
// decides their status and are mapped apart; their rows are not read.
constexpr std::array<RuntimeErrorStatus, 20> kRuntimeErrorStatuses{{
    {kInternal, 106},         // 0 Io
    {0, 0},                   // 1 Protocol
    {kInvalidArgument, 104},  // 2 Route
    {kInvalidState, 105},     // 3 TransportSelection
    {kInvalidArgument, 104},  // 4 DuplicateClientTransport
    {kInvalidArgument, 104},  // 5 DuplicateServerTransport
    {kInvalidArgument, 104},  // 6 DuplicateClientProviderId
    {kInvalidArgument, 104},  // 7 DuplicateServerProviderId
    {kInvalidArgument, 104},  // 8 ServerRouteRejected
    {kInvalidState, 105},     // 9 NoServerListener
    {LORQ_STATUS_NOT_READY, 1},  // 10 AcceptTimedOut, as a time-out of the bridge
    {kInvalidState, 105},     // 11 ClientProviderUnavailable
    {kInvalidArgument, 104},  // 12 UnsupportedTransport
    {kInternal, 106},         // 13 FrameIdOverflow
    {kInvalidArgument, 104},  // 14 FrameTooLarge
    {kInvalidState, 105},     // 15 TransportClosed
    {kInvalidState, 105},     // 16 UnexpectedMessage
    {kInvalidArgument, 104},  // 17 InvalidRecoveryTicket
    {0, 0},                   // 18 SessionOpenRejected
    {kInternal, 106},         // 19 Internal
}};

static_assert(std::variant_size_v<RuntimeError::Variant> == kRuntimeErrorStatuses.size());

}  // namespace

std::optional<std::uint32_t> status_category_for_field(std::string_view path) {
  for (const auto& prefix : kFieldPathPrefixes)
    if (path.starts_with(prefix.name)) return prefix.category;
  return std::nullopt;
}

lorq_status status_from_core_error(const ProtocolError& error) {
  const std::size_t kind = error.kind_code();
  if (kind >= kCoreErrorStatuses.size()) fatal("protocol error kind out of range");
  const CoreErrorStatus& row = kCoreErrorStatuses[kind];
  switch (row.rule) {
    case CategoryRule::Fixed:
      return make_status(row.code, row.category);
    case CategoryRule::ByEnumField:
      return make_status(row.code, enum_field_category(error.text()));
    case CategoryRule::ByFieldPath:
      return make_status(row.code, status_category_for_field(error.text()).value_or(kProtocol));
  }
  fatal("protocol error category rule out of range");
}

lorq_status status_from_core_error(ProtocolError&& error) {
  ProtocolError released = std::move(error);
  return status_from_core_error(released);
}

lorq_status status_from_runtime_error(RuntimeError error) {
  if (const auto* protocol = error.get<RuntimeError::Protocol>()) return status_from_core_error(protocol->error);
  if (const auto* rejected = error.get<RuntimeError::SessionOpenRejected>())
    return make_status(LORQ_STATUS_REJECTED, LORQ_CATEGORY_SESSION, rejected->code, 108);
  const RuntimeErrorStatus& row = kRuntimeErrorStatuses[error.index()];
  return make_status(row.code, LORQ_CATEGORY_PROTOCOL, 0, row.detail);
}

StatusResult<Bytes> to_bytes(lorq_bytes view) {
  if (view.ptr == nullptr) {
    if (view.len != 0) return unexpected(argument_status(kCheckBytesNull));
    return Bytes{};
  }
  return Bytes{view.ptr, static_cast<std::size_t>(view.len)};
}

StatusResult<MutBytes> to_mut_bytes(lorq_mut_bytes view) {
  if (view.ptr == nullptr) {
    if (view.len != 0) return unexpected(argument_status(kCheckMutBytesNull));
    return MutBytes{};
  }
  return MutBytes{view.ptr, static_cast<std::size_t>(view.len)};
}

lorq_bytes to_c_bytes(Bytes bytes) { return lorq_bytes{bytes.data(), bytes.size()}; }

ProtocolResult<std::vector<std::uint32_t>> to_cache_object_kinds(const std::uint32_t* kinds, std::uint64_t count) {
  std::vector<std::uint32_t> list;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t kind = kinds[i];
    if (kind < 1 || kind > 9) return unexpected(ProtocolError::unknown_enum_value("cache_object_kind", kind));
    list.push_back(kind);
  }
  return list;
}

}  // namespace lorq::ffi
