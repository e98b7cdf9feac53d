// The syntax check of a TLS server name. GnuTLS takes any string, so the check is ours.
#include <arpa/inet.h>

#include <array>
#include <string>

#include "lorq-transport-quic/quic_link.h"

namespace lorq::quic {

namespace {

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ip_literal(std::string_view name) {
  const std::string text(name);
  std::array<unsigned char, 16> scratch{};
  return inet_pton(AF_INET, text.c_str(), scratch.data()) == 1 ||
         inet_pton(AF_INET6, text.c_str(), scratch.data()) == 1;
}

// Labels of 1 to 63 letters, digits and inner hyphens, at most 253 characters in all, one
// optional final dot; the last label is not all digits, so "1.2.3" is no host name.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_letter_or_digit(c) && c != '-') return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

}  // namespace

bool is_valid_server_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  return is_ip_literal(name) || is_dns_name(name);
}

}  // namespace lorq::quic
