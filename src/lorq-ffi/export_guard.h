// The one wrapper every exported function runs its body in.
#pragma once

#include <cstdint>
#include <exception>

#include "lorq/lorq.h"

namespace lorq::ffi {

// Runtime shutdowns as the exports see them: a shutdown counts itself in before it empties the
// stores and out once the runtime it took is shut down.
void shutdown_begins() noexcept;
void shutdown_ends() noexcept;

// Whether a runtime shutdown was under way when the export running on this thread began, or has
// begun since: what the export looked up or made may then belong to a runtime on its way out,
// and must neither reach a task on another runtime nor enter a store. False outside an export.
bool overtaken_by_shutdown() noexcept;

namespace detail {

// What the export running on a thread saw of the shutdowns when it began; an export called from
// within another (a host callback on a worker) has its own, and the outer one's comes back after.
class ExportScope {
 public:
  ExportScope() noexcept;
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;
  ~ExportScope();

 private:
  friend bool lorq::ffi::overtaken_by_shutdown() noexcept;
  struct Seen {
    bool inside = false;
    bool under_way = false;
    std::uint64_t begun = 0;
  };
  static thread_local Seen current_;
  Seen outer_;
};

}  // namespace detail

// Ends the process when a fault escapes an export body; `fault` may be null when the escaping
// value is not a std::exception.
[[noreturn]] void export_fault(const std::exception* fault) noexcept;

// Runs one export body and returns its result. Nothing unwinds across the C boundary: a fault
// that escapes the body (a broken invariant, an exhausted allocation) ends the process with a
// fixed message, and the host sees no result.
template <class Body>
auto run_export(Body&& body) noexcept -> decltype(body()) {
  const detail::ExportScope scope;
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
