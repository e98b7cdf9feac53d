// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lorq-core/bytes.h"

namespace lorq {

// The sequence that starts at `at`: its length by the lead byte (0 for a byte that cannot
// start one) and how many of its bytes are present and well formed, the lead included.
struct Utf8Sequence {
  std::size_t length = 0;
  std::size_t valid = 0;
};

constexpr Utf8Sequence utf8_sequence_at(Bytes bytes, std::size_t at) {
  const std::uint8_t lead = bytes[at];
  if (lead < 0x80) return {1, 1};
  // The allowed range of the second byte narrows for the lead bytes that could otherwise
  // start an overlong form, a surrogate or a code point above U+10FFFF.
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  std::size_t valid = 1;
  while (valid < length && at + valid < bytes.size()) {
    const std::uint8_t next = bytes[at + valid];
    if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
    ++valid;
  }
  return {length, valid};
}

constexpr bool is_valid_utf8(Bytes bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto sequence = utf8_sequence_at(bytes, i);
    if (sequence.length == 0 || sequence.valid != sequence.length) return false;
    i += sequence.length;
  }
  return true;
}

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(Bytes bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto sequence = utf8_sequence_at(bytes, i);
    if (sequence.length != 0 && sequence.valid == sequence.length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), sequence.length);
    } else {
      out += replacement;
    }
    i += sequence.valid == 0 ? 1 : sequence.valid;
  }
  return out;
}

}  // namespace lorq
