// Test helpers for protocol outcomes: readable failure messages and raw record bytes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "lorq-core/codec.h"

namespace lorq {

// GoogleTest prints a ProtocolError by its display text.
inline void PrintTo(const ProtocolError& error, std::ostream* os) { *os << error.to_string(); }

}  // namespace lorq

namespace lorq::test {

// The error of a result, or nothing when it succeeded.
template <class T, class E>
std::optional<E> error_of(const Expected<T, E>& result) {
  if (result.has_value()) return std::nullopt;
  return result.error();
}

// The record's wire bytes as the layout writes them (reserved fields zero), unchecked; tests
// poke further bytes by offset.
template <class C>
std::vector<std::uint8_t> raw(const typename C::Record& record) {
  std::vector<std::uint8_t> bytes(codec::record_size<C>);
  C::layout.store(record, bytes.data());
  return bytes;
}

}  // namespace lorq::test
