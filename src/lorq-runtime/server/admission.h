// The registry's part of admitting one SESSION_OPEN, apart from the connection's task so that it
// can be decided, and tested, on a table alone.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "lorq-core/bytes.h"
#include "lorq-core/session_messages.h"
#include "lorq-runtime/server/registry.h"

namespace lorq {

// The id an admission gets, and the operation high-water value a resumption carries over; or
// the session error code of the registry's refusal.
struct RegistryDecision {
  std::uint32_t chosen = 0;
  std::uint64_t high_water = 0;
  std::optional<std::uint32_t> refusal;

  bool operator==(const RegistryDecision&) const = default;
};

// Decided under the registry lock, after its sweep. A presented token resumes the requested
// id's record when that is resumable, detached, not reserved, not expired at `now` and holds the
// same token; otherwise ResumeRejected. A requested id is given when it is free; otherwise
// CapacityExceeded. Without one the smallest free id that is not in `avoided` (the ids this
// connection had before) is chosen; none left is CapacityExceeded. Reserves nothing.
RegistryDecision decide_registry(const ServerSessionRegistry::Locked& locked, const SessionOpen& open,
                                 Bytes presented, std::uint64_t now, const std::set<std::uint32_t>& avoided);

}  // namespace lorq
