// The hello and session records, and the acknowledgement check against a hello.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorq;
  fuzz::round_trip_one_of(fuzz::HelloSessionFamily{}, data, size);
  if (size >= 144) {
    auto hello = decode_client_hello(Bytes(data, 64));
    auto ack = decode_server_hello_ack(Bytes(data + 64, 80));
    if (hello && ack) (void)check_server_hello_ack(*ack, *hello);
  }
  return 0;
}
