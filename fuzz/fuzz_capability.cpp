// Capability token lists, and the capability, hint and trace records. An input whose first byte
// is even is a token list: a u16 count, then the body; any other picks a record.
#include <algorithm>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorq;
  if (size < 3 || data[0] % 2 != 0) {
    if (size > 0) fuzz::round_trip_one_of(fuzz::CapabilityFamily{}, data + 1, size - 1);
    return 0;
  }
  const std::uint16_t count = load_le<std::uint16_t>(data + 1);
  const Bytes body(data + 3, size - 3);
  auto list = CapabilityList::parse(body, count);
  if (!list) {
    (void)list.error().to_string();
    return 0;
  }
  // Exactly one body is valid for a set of tokens: writing them back gives the input.
  ByteVector again;
  for (auto token : list->tokens()) {
    if (!check_capability_token(token)) fuzz::mismatch("a parsed token fails the token rules");
    again.push_back(static_cast<std::uint8_t>(token.size()));
    again.push_back(static_cast<std::uint8_t>(token.size() >> 8));
    again.insert(again.end(), token.begin(), token.end());
  }
  if (list->tokens().size() != count) fuzz::mismatch("parsed token count differs from the declared count");
  if (!std::equal(again.begin(), again.end(), body.begin(), body.end()))
    fuzz::mismatch("token list does not write back to its body");
  (void)check_known_capabilities(*list, {});
  return 0;
}
