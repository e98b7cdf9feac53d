// The process's one runtime: built by the first caller that needs it, taken out by a shutdown,
// and stopped by an exit handler when the process exits without one.
#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "lorq-core/invariant.h"
#include "lorq-ffi/poison_mutex.h"
#include "lorq-ffi/runtime.h"

namespace lorq::ffi {

namespace {

struct RuntimeSlot {
  PoisonMutex mutex;
  std::unique_ptr<FfiRuntime> runtime;  // guarded by mutex
  bool halt_registered = false;         // guarded by mutex
  pid_t built_by = 0;                   // the process that built the runtime; guarded by mutex
};

RuntimeSlot& runtime_slot() {
  static RuntimeSlot* slot = new RuntimeSlot;  // never destroyed
  return *slot;
}

constexpr const char* slot_poisoned = "transport runtime lock should not be poisoned";

// A process that exits without a shutdown destroys its statics while the workers may still be
// running handlers that use them: the runtime in the slot stops first. A child forked from the
// process has no workers to stop.
void halt_at_exit() {
  auto& slot = runtime_slot();
  auto guard = slot.mutex.lock();
  if (guard.poisoned() || !slot.runtime || slot.built_by != getpid()) return;
  slot.runtime->halt(std::chrono::seconds(1));
}

// Exit handlers run in the reverse order of their registration, so the function-local statics
// that handlers use are built before the halt is registered, and are destroyed after it has run.
void register_halt_at_exit() {
  (void)asio::system_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::error::get_misc_category();
  (void)asio::experimental::error::get_channel_category();
  (void)std::atexit(halt_at_exit);
}

}  // namespace

template <class MakeTime>
FfiRuntime::Handle FfiRuntime::handle_or_build(MakeTime make_time) {
  auto& slot = runtime_slot();
  auto guard = slot.mutex.lock();
  if (guard.poisoned()) fatal(slot_poisoned);
  if (!slot.runtime) {
    if (!std::exchange(slot.halt_registered, true)) register_halt_at_exit();
    try {
      slot.runtime.reset(new FfiRuntime(make_time()));
      slot.built_by = getpid();
    } catch (const std::exception& e) {
      const std::string message = std::string("transport runtime must initialize: ") + e.what();
      fatal(message.c_str());
    } catch (...) {
      fatal("transport runtime must initialize: unknown failure");
    }
  }
  return slot.runtime->handle_of();
}

FfiRuntime::Handle FfiRuntime::handle() {
  return handle_or_build([] { return steady_runtime_time(); });
}

FfiRuntime::Handle FfiRuntime::handle_on(RuntimeTime time) {
  return handle_or_build([&time] { return std::move(time); });
}

std::unique_ptr<FfiRuntime> FfiRuntime::take() {
  auto& slot = runtime_slot();
  auto guard = slot.mutex.lock();
  if (guard.poisoned()) fatal(slot_poisoned);
  return std::move(slot.runtime);
}

}  // namespace lorq::ffi
