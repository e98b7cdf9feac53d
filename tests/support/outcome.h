// Test helpers for protocol outcomes: readable failure messages; the record bytes tests decode
// come from support/frames.h.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "lorq-core/codec.h"
#include "support/frames.h"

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

}  // namespace lorq::test
