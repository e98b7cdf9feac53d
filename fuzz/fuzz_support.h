// Shared checks of the decoder fuzz targets: decoding never crashes, and whatever decodes
// re-encodes to the very bytes it came from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "fuzz_families.h"
#include "lorq-core/codec.h"

namespace lorq::fuzz {

[[noreturn]] inline void mismatch(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

template <class C>
void round_trip_record(Bytes input) {
  constexpr auto size = codec::record_size<C>;
  auto fixed = codec::decode_fixed<C>(input);
  if (!fixed) {
    (void)fixed.error().to_string();
    return;
  }
  auto encoded = codec::encode<C>(*fixed);
  if (!encoded) mismatch("a decoded record does not re-encode");
  if (std::memcmp(encoded->data(), input.data(), size) != 0) mismatch("re-encoded record differs");
  if constexpr (codec::VariableCodec<C>) {
    auto view = codec::decode_view<C>(input);
    if (!view) return;
    auto whole = codec::encode_with<C>(view->record, view->trailing);
    if (!whole) mismatch("a decoded view does not re-encode");
    if (!std::equal(whole->begin(), whole->end(), input.begin(), input.end()))
      mismatch("re-encoded view differs");
  }
}

// Picks one codec of the family by the first input byte and runs it on the rest.
template <class... Codecs>
void round_trip_one_of(Family<Codecs...>, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t pick = data[0] % sizeof...(Codecs);
  const Bytes rest(data + 1, size - 1);
  std::size_t index = 0;
  ((index++ == pick ? round_trip_record<Codecs>(rest) : void()), ...);
}

}  // namespace lorq::fuzz
