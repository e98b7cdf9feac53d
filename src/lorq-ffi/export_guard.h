// The one wrapper every exported function runs its body in.
#pragma once

#include <exception>

#include "lorq/lorq.h"

namespace lorq::ffi {

// Ends the process when a fault escapes an export body; `fault` may be null when the escaping
// value is not a std::exception.
[[noreturn]] void export_fault(const std::exception* fault) noexcept;

// Runs one export body and returns its result. Nothing unwinds across the C boundary: a fault
// that escapes the body (a broken invariant, an exhausted allocation) ends the process with a
// fixed message, and the host sees no result.
template <class Body>
auto run_export(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& fault) {
    export_fault(&fault);
  } catch (...) {
    export_fault(nullptr);
  }
}

// The answer of an export whose work is not there yet.
inline lorq_status not_built() noexcept {
  return lorq_status{LORQ_STATUS_INTERNAL, LORQ_CATEGORY_INTERNAL, 0, 0};
}

}  // namespace lorq::ffi
