#include "lorq-core/capability_list.h"

#include <algorithm>
#include <string>

namespace lorq {

namespace {

Unexpected<ProtocolError> body_error(std::string_view rule) {
  return unexpected(ProtocolError::invalid_capability_body(rule));
}

constexpr bool is_token_char(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string_view as_text(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_valid_utf8(Bytes bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto continuation = [&](std::size_t at) { return at < n && (bytes[at] & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the second byte narrows for the lead bytes that could otherwise
    // start an overlong form, a surrogate or a code point above U+10FFFF.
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
      return false;
    }
    if (i + 1 >= n || bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (!continuation(i + k)) return false;
    i += length;
  }
  return true;
}

}  // namespace

ProtocolStatus check_capability_token(std::string_view token) {
  for (const char c : token)
    if (!is_token_char(static_cast<std::uint8_t>(c)))
      return unexpected(ProtocolError::invalid_capability_token(std::string(token)));
  return {};
}

ProtocolResult<CapabilityList> CapabilityList::parse(Bytes body, std::uint16_t count) {
  if (count == 0) {
    if (!body.empty()) return body_error("zero capability count requires an empty body");
    return CapabilityList{};
  }
  if (body.empty()) return body_error("non-zero capability count requires a non-empty body");

  CapabilityList list;
  // Every entry takes at least three bytes, so a count larger than the body can hold does not
  // size the array beyond what the body could fill.
  list.tokens_.reserve(std::min<std::size_t>(count, body.size() / 3));
  std::size_t offset = 0;
  while (offset < body.size()) {
    if (body.size() - offset < 2) return body_error("capability entry is missing its token length");
    const std::size_t length = load_le<std::uint16_t>(body.data() + offset);
    if (length == 0) return body_error("capability token length must be non-zero");
    if (length > body.size() - offset - 2) return body_error("capability token exceeds the declared body");
    const auto bytes = body.subspan(offset + 2, length);
    if (!is_valid_utf8(bytes)) return body_error("capability token must be ASCII");
    const auto token = as_text(bytes);
    LORQ_TRY(check_capability_token(token));
    if (!list.tokens_.empty()) {
      const auto order = list.tokens_.back().compare(token);
      if (order == 0) return body_error("capability tokens must be unique");
      if (order > 0) return body_error("capability tokens must use canonical byte order");
    }
    list.tokens_.push_back(token);
    offset += 2 + length;
  }
  if (list.tokens_.size() != count)
    return unexpected(ProtocolError::field_length_mismatch("capability_count", count, list.tokens_.size()));
  return list;
}

ProtocolStatus check_known_capabilities(const CapabilityList& list,
                                        std::span<const std::string_view> extensions) {
  for (const auto extension : extensions) LORQ_TRY(check_capability_token(extension));
  for (const auto token : list.tokens()) {
    const bool known =
        std::find(known_capability_tokens.begin(), known_capability_tokens.end(), token) !=
            known_capability_tokens.end() ||
        std::find(extensions.begin(), extensions.end(), token) != extensions.end();
    if (!known) return unexpected(ProtocolError::unknown_capability_token(std::string(token)));
  }
  return {};
}

ProtocolResult<CapabilityList> CapabilityList::parse_known(Bytes body, std::uint16_t count,
                                                           std::span<const std::string_view> extensions) {
  LORQ_TRY_ASSIGN(auto list, parse(body, count));
  LORQ_TRY(check_known_capabilities(list, extensions));
  return list;
}

}  // namespace lorq
