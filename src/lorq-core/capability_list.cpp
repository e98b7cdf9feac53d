/*
 * Turns the body of a capability message into a list of tokens and refuses any body that is not in
 * the one canonical form. parse walks the length-prefixed entries in a single pass and hands each
 * token to check_capability_token; parse_known then runs check_known_capabilities on the finished
 * list. The tokens point into the caller's body, so that buffer must outlive the list.
 */
#include "lorq-core/capability_list.h"

#include "lorq-core/utf8.h"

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

}  // namespace

ProtocolStatus check_capability_token(std::string_view token) {
  // An empty token has no character to fail on and passes; parse refuses a zero length before it
  // gets here.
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
    // At least two bytes remain at this point, so the subtraction cannot wrap. In a 10-byte body
    // at offset 4, a token may take at most 4 bytes.
    if (length > body.size() - offset - 2) return body_error("capability token exceeds the declared body");
    const auto bytes = body.subspan(offset + 2, length);
    // Malformed UTF-8 ends here with a body error. Well-formed non-ASCII text goes on to the
    // character check, whose error carries a copy of the token.
    if (!is_valid_utf8(bytes)) return body_error("capability token must be ASCII");
    const auto token = as_text(bytes);
    LORQ_TRY(check_capability_token(token));
    // Comparing with the last token alone is enough, because the tokens before it are already
    // strictly ascending.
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
  // Extensions are checked first, so a malformed one fails the call even when the list is empty.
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
