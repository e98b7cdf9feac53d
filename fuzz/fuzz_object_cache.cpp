// The object and cache records.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lorq::fuzz::round_trip_one_of(lorq::fuzz::ObjectCacheFamily{}, data, size);
  return 0;
}
