// The capability token list carried by CAPABILITY_NEGOTIATION and DEGRADE_PROFILE: each token a
// u16 little-endian length (at least 1) and that many bytes of a-z, 0-9, '.', '_' or '-', the
// tokens in strictly ascending byte order, nothing before, between or after. For a given set of
// tokens exactly one body is valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lorq-core/bytes.h"
#include "lorq-core/protocol_error.h"

namespace lorq {

inline constexpr std::array<std::string_view, 18> known_capability_tokens = {
    "object.cost",
    "object.delta",
    "cache.reference",
    "object.lifecycle",
    "object.ownership",
    "control.supersede",
    "control.cancel_abort",
    "control.trace_context",
    "control.budget_update",
    "control.priority_update",
    "control.deadline_expire",
    "control.degrade_profile",
    "control.progress_partial",
    "control.capability_costs",
    "control.recoverable_error",
    "control.result_drop_reason",
    "control.credit_backpressure",
    "control.route_execution_hint",
};

// A parsed list: the tokens in body order, each a view of the body it was parsed from.
class CapabilityList {
 public:
  CapabilityList() = default;

  // Parses a body that declares `count` tokens. The count is compared only after every token
  // has passed its checks.
  static ProtocolResult<CapabilityList> parse(Bytes body, std::uint16_t count);
  // `parse`, then every token must be known or one of `extensions`.
  static ProtocolResult<CapabilityList> parse_known(Bytes body, std::uint16_t count,
                                                    std::span<const std::string_view> extensions);

  const std::vector<std::string_view>& tokens() const { return tokens_; }
  std::size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  std::string_view operator[](std::size_t i) const { return tokens_[i]; }

 private:
  std::vector<std::string_view> tokens_;
};

// One token's characters: InvalidCapabilityToken with a copy of the token otherwise.
ProtocolStatus check_capability_token(std::string_view token);

// Every extension token must be well formed, and every list token known or an extension.
ProtocolStatus check_known_capabilities(const CapabilityList& list,
                                        std::span<const std::string_view> extensions);

}  // namespace lorq
