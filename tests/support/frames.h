// Builders for the bytes tests send and decode: a record's bytes as the layout writes them, a
// frame (record bytes followed by a variable part) with or without the record's checks, and a
// record with one change made to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-core/codec.h"
#include "lorq-core/invariant.h"

namespace lorq::test {

// The record's wire bytes as the layout writes them (reserved fields zero), unchecked; tests
// poke further bytes by offset.
template <class C>
std::vector<std::uint8_t> raw(const typename C::Record& record) {
  std::vector<std::uint8_t> bytes(codec::record_size<C>);
  C::layout.store(record, bytes.data());
  return bytes;
}

namespace detail {

inline ByteVector joined(const std::vector<std::uint8_t>& fixed, const ByteVector& variable) {
  // Sized once and copied into: an insert behind the fixed bytes draws a false -Warray-bounds
  // from g++ 12 at -O3.
  ByteVector out(fixed.size() + variable.size());
  std::copy(fixed.begin(), fixed.end(), out.begin());
  std::copy(variable.begin(), variable.end(), out.begin() + static_cast<std::ptrdiff_t>(fixed.size()));
  return out;
}

}  // namespace detail

// The frame bytes of `record`, encoded with its checks, followed by `variable`; the length
// fields are not checked against `variable`.
template <class C>
ByteVector frame(const typename C::Record& record, ByteVector variable = {}) {
  auto fixed = codec::encode<C>(record);
  if (!fixed) lorq::fatal("test frame does not encode");
  return detail::joined(std::vector<std::uint8_t>(fixed->begin(), fixed->end()), variable);
}

// The frame bytes of `record` as laid out, without its checks, followed by `variable`, so tests
// can send invalid records.
template <class C>
ByteVector frame_unchecked(const typename C::Record& record, ByteVector variable = {}) {
  return detail::joined(raw<C>(record), variable);
}

// `record` with `change` made to it: with(base, [](auto& r) { r.field = value; }).
template <class R, class F>
R with(R record, F change) {
  change(record);
  return record;
}

}  // namespace lorq::test
