// The codec exports' target links the exports' guard without the runtime, which it never starts:
// its threads are never workers, so an export's end has nothing to hand over.
#include "lorq-ffi/runtime.h"

namespace lorq::ffi {

void FfiRuntime::hand_over_queued_work(bool) {}

}  // namespace lorq::ffi
