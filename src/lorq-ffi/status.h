// The status records the exports return, the mappings of protocol and runtime errors to them,
// and the conversions of the C byte views and cache object kind arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-core/expected.h"
#include "lorq-core/invariant.h"
#include "lorq-core/protocol_error.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/export_guard.h"  // run_export, the guard of every export body
#include "lorq-runtime/runtime_error.h"
#include "lorq/lorq.h"

constexpr bool operator==(const lorq_status& a, const lorq_status& b) {
  return a.code == b.code && a.category == b.category && a.aux == b.aux && a.detail == b.detail;
}

namespace lorq::ffi {

constexpr lorq_status make_status(std::uint32_t code, std::uint32_t category, std::uint32_t aux = 0,
                                  std::uint32_t detail = 0) {
  return lorq_status{code, category, aux, detail};
}

constexpr lorq_status status_ok = make_status(LORQ_STATUS_OK, LORQ_CATEGORY_NONE);
// The operation's time-out passed.
constexpr lorq_status status_timed_out = make_status(LORQ_STATUS_NOT_READY, LORQ_CATEGORY_PROTOCOL, 0, 1);
// The operation's task ended without reporting (runtime shut down, internal fault).
constexpr lorq_status status_no_result = make_status(LORQ_STATUS_INTERNAL, LORQ_CATEGORY_PROTOCOL, 0, 1);

constexpr bool is_ok(const lorq_status& status) { return status == status_ok; }

// A failed argument check of an export.
constexpr lorq_status argument_status(std::uint32_t check) {
  return make_status(LORQ_STATUS_INVALID_ARGUMENT, LORQ_CATEGORY_NONE, 0, check);
}
// An unknown, stale or wrong-kind handle where a handle of `expected_kind` was wanted.
constexpr lorq_status invalid_handle_status(std::uint32_t expected_kind) {
  return make_status(LORQ_STATUS_INVALID_HANDLE, LORQ_CATEGORY_LIFECYCLE, 0, expected_kind);
}
// A key that is already in use.
constexpr lorq_status duplicate_key_status(std::uint32_t kind) {
  return make_status(LORQ_STATUS_INVALID_STATE, LORQ_CATEGORY_LIFECYCLE, 0, kind);
}

template <class T>
using StatusResult = Expected<T, lorq_status>;

// The category of a field path carried by ReservedField and FieldLengthMismatch; nothing when
// no prefix matches (the caller then uses the protocol category).
std::optional<std::uint32_t> status_category_for_field(std::string_view path);

// aux and detail are always 0.
lorq_status status_from_core_error(const ProtocolError& error);
// The same, releasing the error's owned token once mapped.
lorq_status status_from_core_error(ProtocolError&& error);

// The runtime error is taken over and released; its text never reaches the host.
lorq_status status_from_runtime_error(RuntimeError error);

// The status of any failure an export meets.
inline lorq_status to_status(const lorq_status& status) { return status; }
inline lorq_status to_status(const ProtocolError& error) { return status_from_core_error(error); }
inline lorq_status to_status(ProtocolError&& error) { return status_from_core_error(std::move(error)); }
inline lorq_status to_status(RuntimeError error) { return status_from_runtime_error(std::move(error)); }

// Success, or the status of the failure an outcome carries.
template <class T, class E>
lorq_status status_of(Expected<T, E>&& outcome) {
  if (outcome.has_value()) return status_ok;
  return to_status(std::move(outcome).error());
}
template <class T, class E>
lorq_status status_of(const Expected<T, E>& outcome) {
  if (outcome.has_value()) return status_ok;
  return to_status(outcome.error());
}

// A caller's read-only view as a byte slice: {null, 0} is empty, {null, n > 0} fails with
// argument_status(check_bytes_null). The slice is valid for the call only.
StatusResult<Bytes> to_bytes(lorq_bytes view);
// A caller's writable buffer as a byte slice: {null, n > 0} fails with
// argument_status(check_mut_bytes_null).
StatusResult<MutBytes> to_mut_bytes(lorq_mut_bytes view);
// A view of library-owned bytes for the host.
lorq_bytes to_c_bytes(Bytes bytes);

// Cache object kinds from a caller's array, in order; each must be 1 to 9, and the first that
// is not fails with UnknownEnumValue for "cache_object_kind". The caller has checked the
// pointer against the count (check_cache_kinds).
ProtocolResult<std::vector<std::uint32_t>> to_cache_object_kinds(const std::uint32_t* kinds, std::uint64_t count);

}  // namespace lorq::ffi
