#include "lorq-ffi/export_guard.h"

#include <atomic>
#include <cstdio>

#include "lorq-core/invariant.h"
#include "lorq-ffi/runtime.h"

namespace lorq::ffi {

namespace {
std::atomic<std::uint64_t> shutdowns_begun{0};
std::atomic<std::uint64_t> shutdowns_ended{0};
}  // namespace

void shutdown_begins() noexcept { shutdowns_begun.fetch_add(1, std::memory_order_seq_cst); }
void shutdown_ends() noexcept { shutdowns_ended.fetch_add(1, std::memory_order_seq_cst); }

bool overtaken_by_shutdown() noexcept {
  const auto& seen = detail::ExportScope::current_;
  if (!seen.inside) return false;
  return seen.under_way || shutdowns_begun.load(std::memory_order_seq_cst) != seen.begun;
}

namespace detail {

thread_local ExportScope::Seen ExportScope::current_;

ExportScope::ExportScope() noexcept : outer_(current_) {
  // Ended first: a shutdown that ends between the two reads makes the export look overtaken,
  // never the other way round.
  const std::uint64_t ended = shutdowns_ended.load(std::memory_order_seq_cst);
  const std::uint64_t begun = shutdowns_begun.load(std::memory_order_seq_cst);
  current_ = Seen{true, begun != ended, begun};
}

ExportScope::~ExportScope() {
  current_ = outer_;
  // An export called on a worker (from a host callback, whose wait calls the standby worker in)
  // may have queued work on that worker, and the host's code that follows may block.
  FfiRuntime::hand_over_queued_work(false);
}

}  // namespace detail

void export_fault(const std::exception* fault) noexcept {
  if (fault == nullptr) {
    fatal("lorq export ended by an internal fault");
  }
  char message[256];
  std::snprintf(message, sizeof message, "lorq export ended by an internal fault: %s",
                fault->what());
  fatal(message);
}

}  // namespace lorq::ffi
