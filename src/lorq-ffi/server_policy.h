// The host's admission policy: each SESSION_OPEN a bound server would admit is handed to the
// host's begin callback under a fresh request id, and the decision comes back through
// lorq_server_policy_complete, from any thread, at any later time or from inside the callback.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "lorq-runtime/server/config.h"
#include "lorq/lorq.h"

namespace lorq::ffi {

// Every decision the host policy makes on its own is a rejection with this code.
inline constexpr std::uint32_t policy_reject_code = session_error_request_unsupported;

class HostPolicy final : public ServerPolicy {
 public:
  HostPolicy(lorq_server_policy_begin_fn begin, void* user_data) : begin_(begin), user_data_(user_data) {}

  // Registers the request, calls the callback on the current worker with no lock held, and
  // waits for the completion. Abandoned while it waits, it takes its request out again, so a
  // later completion of that id finds nothing.
  asio::awaitable<PolicyDecision> evaluate(SessionOpen open) override;

 private:
  lorq_server_policy_begin_fn begin_;
  void* user_data_;
};

// The body of lorq_server_policy_complete.
lorq_status server_policy_complete(const lorq_server_policy_completion& completion);

// Takes the request out of the map, if it is there; its waiting evaluation then finishes with
// the cancelled rejection.
void remove_policy_request(std::uint64_t request_id);

// Requests waiting for a completion (tests).
std::size_t live_policy_request_count();

}  // namespace lorq::ffi
