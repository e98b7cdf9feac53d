// The shared round trip over every wire record: patterned bytes (reserved fields zero, then
// adjusted by the record's own rules) decode and re-encode to the same bytes, and every
// truncated prefix fails with SourceTooShort and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lorq-core/codec.h"
#include "support/patterned.h"

namespace lorq::test {

template <class C>
void check_round_trip(void (*adjust)(typename C::Record&) = nullptr) {
  constexpr auto size = codec::record_size<C>;
  const auto bytes = patterned_record<C>(adjust);

  auto decoded = codec::decode_fixed<C>(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  auto encoded = codec::encode<C>(*decoded);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  EXPECT_EQ(std::vector<std::uint8_t>(encoded->begin(), encoded->end()), bytes);

  std::vector<std::uint8_t> into(size + 3, 0xEE);
  ASSERT_TRUE(codec::encode_into<C>(*decoded, into).has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(into.begin(), into.begin() + size), bytes);

  for (std::size_t len = 0; len < size; ++len) {
    auto result = codec::decode_fixed<C>(Bytes(bytes.data(), len));
    ASSERT_FALSE(result.has_value()) << "prefix of " << len;
    EXPECT_EQ(result.error(), ProtocolError::source_too_short(size, len)) << result.error().to_string();
  }

  // Longer input: the fixed part reads only its own bytes.
  auto longer = bytes;
  longer.push_back(0xAB);
  auto again = codec::decode_fixed<C>(longer);
  ASSERT_TRUE(again.has_value());

  if constexpr (codec::VariableCodec<C>) {
    // The view form with a trailing part exactly as long as the record declares.
    auto record = *decoded;
    record.*(C::length.member) = 5;
    auto with = codec::encode_with<C>(record, std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    ASSERT_TRUE(with.has_value()) << with.error().to_string();
    auto view = codec::decode_view<C>(*with);
    ASSERT_TRUE(view.has_value()) << view.error().to_string();
    EXPECT_EQ(std::vector<std::uint8_t>(view->trailing.begin(), view->trailing.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    for (std::size_t len = 0; len < size; ++len) {
      auto result = codec::decode_view<C>(Bytes(with->data(), len));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ProtocolError::source_too_short(size, len));
    }
  }
}

}  // namespace lorq::test
