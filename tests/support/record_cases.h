// Tables of check cases for one record codec: each case edits a valid record and names the
// error its decode (or encode) must give, or none.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <vector>

#include "lorq-core/codec.h"
#include "support/outcome.h"

namespace lorq::test {

// The record's bytes with every field as the record holds it, reserved fields included, so
// that a test can put a non-zero reserved field on the wire.
template <class C>
std::vector<std::uint8_t> wire_bytes(const typename C::Record& record) {
  std::vector<std::uint8_t> bytes(codec::record_size<C>);
  std::apply([&](auto... field) { ((field.is_reserved = false, field.store(record, bytes.data())), ...); },
             C::layout.fields);
  return bytes;
}

// The record's wire bytes followed by `count` zero bytes of variable part.
template <class C>
std::vector<std::uint8_t> with_trailing(const typename C::Record& record, std::size_t count) {
  auto bytes = wire_bytes<C>(record);
  bytes.resize(bytes.size() + count);
  return bytes;
}

template <class C>
struct CheckCase {
  const char* name;
  void (*edit)(typename C::Record&);
  std::optional<ProtocolError> error;  // none: the call succeeds
};

// Decodes each edited record from its wire bytes; a success must give the record back.
template <class C>
void expect_decode_cases(const typename C::Record& valid, std::initializer_list<CheckCase<C>> cases) {
  for (const auto& c : cases) {
    auto record = valid;
    c.edit(record);
    auto decoded = codec::decode_fixed<C>(wire_bytes<C>(record));
    if (c.error) {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error(), *c.error) << c.name << ": " << decoded.error().to_string();
    } else {
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().to_string();
      EXPECT_TRUE(*decoded == record) << c.name;
    }
  }
}

// Encodes each edited record; a success must write the record's bytes with reserved fields 0.
template <class C>
void expect_encode_cases(const typename C::Record& valid, std::initializer_list<CheckCase<C>> cases) {
  for (const auto& c : cases) {
    auto record = valid;
    c.edit(record);
    auto encoded = codec::encode<C>(record);
    if (c.error) {
      ASSERT_FALSE(encoded.has_value()) << c.name;
      EXPECT_EQ(encoded.error(), *c.error) << c.name << ": " << encoded.error().to_string();
    } else {
      ASSERT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error().to_string();
      std::vector<std::uint8_t> expected(codec::record_size<C>);
      C::layout.store(record, expected.data());
      EXPECT_EQ(std::vector<std::uint8_t>(encoded->begin(), encoded->end()), expected) << c.name;
    }
  }
}

}  // namespace lorq::test
