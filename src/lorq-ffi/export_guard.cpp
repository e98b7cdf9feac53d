#include "lorq-ffi/export_guard.h"

#include <cstdio>

#include "lorq-core/invariant.h"

namespace lorq::ffi {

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
