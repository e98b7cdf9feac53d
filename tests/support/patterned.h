// Patterned record bytes: every field filled with a byte pattern, reserved fields zero, then
// adjusted by the record's own rules. Free of any test framework, so the fuzzers' seed writer
// uses it too.
#pragma once

#include <cstdint>
#include <vector>

#include "lorq-core/codec.h"

namespace lorq::test {

template <class C>
std::vector<std::uint8_t> patterned_record(void (*adjust)(typename C::Record&)) {
  constexpr auto size = codec::record_size<C>;
  std::vector<std::uint8_t> pattern(size);
  for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<std::uint8_t>(0x11 + 37 * i);
  auto record = codec::load_unchecked<C>(pattern.data());
  if (adjust) adjust(record);
  std::vector<std::uint8_t> bytes(size);
  C::layout.store(record, bytes.data());
  return bytes;
}

}  // namespace lorq::test
