// What every body of the C interface works on: the handle store, the transport store and the
// runtime. The exported functions hand their bodies the process's own; a test can hand a body
// stores of its own.
#pragma once

#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/runtime.h"
#include "lorq-ffi/transport_store.h"

namespace lorq::ffi {

struct Context {
  HandleStore& handles;
  TransportStore& transports;
  // The runtime; the first call that needs one builds it.
  FfiRuntime::Handle (*runtime)() = &FfiRuntime::handle;
};

// The process's own stores and runtime: for the exported functions alone.
Context process_context();

}  // namespace lorq::ffi
