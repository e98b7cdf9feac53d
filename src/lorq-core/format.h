// Number formatting for display texts, without locale or allocation beyond the output.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace lorq {

inline void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

// "0x" followed by lower-case hex digits, left-padded with zeros to `min_digits`.
inline void append_hex(std::string& out, std::uint64_t value, int min_digits = 1) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  (void)ec;
  out += "0x";
  for (auto n = end - digits; n < min_digits; ++n) out += '0';
  out.append(digits, end);
}

}  // namespace lorq
