// Flow, result hint, probe and migration records.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lorq::fuzz::round_trip_one_of(lorq::fuzz::FlowProbeFamily{}, data, size);
  return 0;
}
