// Runtime information exports.

#include "lorq-core/header.h"
#include "lorq-ffi/export_guard.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

extern "C" uint16_t lorq_current_protocol_version(void) {
  return run_export([] { return static_cast<uint16_t>(lorq::protocol_version); });
}

extern "C" lorq_capabilities lorq_runtime_capabilities(void) {
  return run_export([] {
    lorq_capabilities capabilities{};
    capabilities.field_0 = 4;
    capabilities.field_2 = 4;
    capabilities.protocol_version = lorq::protocol_version;
    capabilities.field_10 = 1;
    capabilities.field_16 = 4;
    capabilities.field_18 = 26;
    capabilities.field_24 = 1;
    capabilities.field_32 = 0x1E3FFF;
    return capabilities;
  });
}

extern "C" lorq_status lorq_poll_empty(lorq_event_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_dispatch_event(lorq_event_callback, const lorq_event*) {
  return run_export([] { return not_built(); });
}
